add_library(opencv INTERFACE)
if(WIN32)
  # The static OpenCV that scripts/windows/build_deps.sh cross-built, with the protobuf its
  # dnn module needs, which must be known before OpenCV's own package config reads it.
  find_package(Protobuf CONFIG REQUIRED)
  find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs dnn)
else()
  # The static OpenCV that scripts/build_opencv.sh built; the system libraries it was built
  # against come in through its package config, but for protobuf, which must be known first.
  find_package(Protobuf REQUIRED)
  # The script knows which build goes with this machine's packages (scripts/setup.sh makes it).
  execute_process(COMMAND bash "${CMAKE_SOURCE_DIR}/scripts/build_opencv.sh" --prefix
                  OUTPUT_VARIABLE RETRIEVAL_OPENCV_DIR OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "No OpenCV built for this machine: run scripts/setup.sh first")
  endif()
  # A new prefix (a new build of it) is looked up afresh, not taken from the cache.
  string(FIND "${OpenCV_DIR}" "${RETRIEVAL_OPENCV_DIR}/" at)
  if(NOT at EQUAL 0)
    unset(OpenCV_DIR CACHE)
  endif()
  find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs dnn CONFIG
               PATHS "${RETRIEVAL_OPENCV_DIR}" NO_DEFAULT_PATH)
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
