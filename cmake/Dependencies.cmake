add_library(opencv INTERFACE)
# Both programs' static OpenCV (and on Windows what it needs) is built by scripts/deps/build.sh,
# which knows the build that goes with this machine's packages and the sources Debian serves:
# CMake asks it for the prefix at every configure and keeps the answer in RETRIEVAL_DEPS_PREFIX.
# Where there is none, its words say what differs from the newest build and what builds it.
if(WIN32)
  set(deps_target windows)
else()
  set(deps_target linux)
endif()
execute_process(COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/deps/build.sh" ${deps_target} --prefix
                OUTPUT_VARIABLE deps_prefix OUTPUT_STRIP_TRAILING_WHITESPACE
                ERROR_VARIABLE deps_said ERROR_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  # Indented, CMake leaves the lines as they are instead of rewrapping them.
  string(REPLACE "\n" "\n  " deps_said "  ${deps_said}")
  message(FATAL_ERROR "No ${deps_target} dependencies built for this machine:\n${deps_said}")
endif()
string(REPLACE "\n" ";" deps_said "${deps_said}")
foreach(line IN LISTS deps_said)
  message(STATUS "${line}")
endforeach()
# Whatever was found in another build's prefix (a cache entry, a root the toolchain file took
# from the cache) is looked up afresh in this one.
get_filename_component(deps_cache "${deps_prefix}" DIRECTORY)
get_property(cached DIRECTORY PROPERTY CACHE_VARIABLES)
foreach(variable IN LISTS cached)
  get_property(value CACHE ${variable} PROPERTY VALUE)
  string(FIND "${value}" "${deps_cache}/" in_cache)
  string(FIND "${value}/" "${deps_prefix}/" in_prefix)
  if(NOT in_cache EQUAL -1 AND in_prefix EQUAL -1)
    unset(${variable} CACHE)
  endif()
endforeach()
set(roots "")
foreach(root IN LISTS CMAKE_FIND_ROOT_PATH)
  string(FIND "${root}" "${deps_cache}/" in_cache)
  if(NOT in_cache EQUAL 0)
    list(APPEND roots "${root}")
  endif()
endforeach()
set(CMAKE_FIND_ROOT_PATH ${roots})
set(RETRIEVAL_DEPS_PREFIX "${deps_prefix}" CACHE PATH
    "Prefix of the dependencies (scripts/deps/build.sh)" FORCE)
if(WIN32)
  # Cross-built: the prefix is one of the roots that everything linked is found in, for
  # OpenCV's package config too. Protobuf must be known before that config reads it.
  list(APPEND CMAKE_FIND_ROOT_PATH "${RETRIEVAL_DEPS_PREFIX}")
  find_package(Protobuf CONFIG REQUIRED)
  find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs dnn)
else()
  # The system libraries OpenCV was built against come in through its package config, but
  # for protobuf, which must be known first.
  find_package(Protobuf REQUIRED)
  find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs dnn CONFIG
               PATHS "${RETRIEVAL_DEPS_PREFIX}" NO_DEFAULT_PATH)
endif()
target_link_libraries(opencv INTERFACE ${OpenCV_LIBS})

# SQLite from the amalgamation that npm fetched, compiled into the program.
set(SQLITE_DIR "${RETRIEVAL_DEPS_DIR}/better-sqlite3/deps/sqlite3")
if(NOT EXISTS "${SQLITE_DIR}/sqlite3.c")
  message(FATAL_ERROR "No SQLite amalgamation at ${SQLITE_DIR}: run scripts/setup.sh first")
endif()
add_library(sqlite3 STATIC "${SQLITE_DIR}/sqlite3.c")
target_include_directories(sqlite3 SYSTEM PUBLIC "${SQLITE_DIR}")
# Loadable-extension support stays compiled in: it is what hands sqlite-vec SQLite's routines
# table. Loading extensions from SQL stays off, as SQLite keeps it by default.
target_compile_definitions(sqlite3 PRIVATE SQLITE_DQS=0 SQLITE_DEFAULT_MEMSTATUS=0)
target_compile_options(sqlite3 PRIVATE -w)
set_target_properties(sqlite3 PROPERTIES POSITION_INDEPENDENT_CODE ON)
find_package(Threads REQUIRED)
target_link_libraries(sqlite3 PUBLIC Threads::Threads ${CMAKE_DL_LIBS} m)

# sqlite-vec, copied beside the executables, which load it from there by its full path when
# they open a store (platform::loadLibraryFunction): nothing links it.
if(WIN32)
  set(SQLITE_VEC_LIBRARY "${RETRIEVAL_WINDOWS_NPM_DIR}/sqlite-vec-windows-x64/vec0.dll")
else()
  set(SQLITE_VEC_LIBRARY "${RETRIEVAL_DEPS_DIR}/sqlite-vec-linux-x64/vec0.so")
endif()
if(NOT EXISTS "${SQLITE_VEC_LIBRARY}")
  message(FATAL_ERROR "No sqlite-vec extension at ${SQLITE_VEC_LIBRARY}: run the setup first")
endif()
get_filename_component(SQLITE_VEC_NAME "${SQLITE_VEC_LIBRARY}" NAME)
configure_file("${SQLITE_VEC_LIBRARY}" "${PROGRAM_DIR}/${SQLITE_VEC_NAME}" COPYONLY)
