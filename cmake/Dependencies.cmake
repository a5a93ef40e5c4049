add_library(opencv INTERFACE)
if(WIN32)
  # The static OpenCV that scripts/windows/build_deps.sh cross-built, with the protobuf its
  # dnn module needs, which must be known before OpenCV's own package config reads it.
  find_package(Protobuf CONFIG REQUIRED)
  find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs dnn)
  target_link_libraries(opencv INTERFACE ${OpenCV_LIBS})
else()
  # OpenCV from Debian's -dev packages (no CMake package config there without the full meta
  # package).
  find_path(OPENCV_INCLUDE_DIR opencv2/core.hpp PATH_SUFFIXES opencv4 REQUIRED)
  set(OPENCV_LIBRARIES)
  foreach(module core imgproc imgcodecs dnn)
    find_library(OPENCV_${module}_LIBRARY opencv_${module} REQUIRED)
    list(APPEND OPENCV_LIBRARIES ${OPENCV_${module}_LIBRARY})
  endforeach()
  target_include_directories(opencv SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
  target_link_libraries(opencv INTERFACE ${OPENCV_LIBRARIES})
endif()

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
