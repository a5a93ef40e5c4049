# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# std::thread and OpenCV's thread pool need), and runs what it builds under Wine. The program:
#   cmake --preset windows
# The dependencies' own builds (scripts/deps/build.sh windows) pass their prefix in
# RETRIEVAL_DEPS_PREFIX; the program's build asks that script for it (cmake/Dependencies.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# The static libraries of scripts/deps/build.sh windows (OpenCV and what it needs).
set(RETRIEVAL_DEPS_PREFIX "" CACHE PATH "Prefix of the dependencies (scripts/deps/build.sh)")
# try_compile projects get the toolchain file but not the cache: hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RETRIEVAL_DEPS_PREFIX)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
if(RETRIEVAL_DEPS_PREFIX)
  list(APPEND CMAKE_FIND_ROOT_PATH "${RETRIEVAL_DEPS_PREFIX}")
endif()
# Tools (protoc, nasm, python) come from the host; everything that is linked, from the roots.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Debian's wine 8 runs 64-bit programs with plain `wine`.
find_program(RETRIEVAL_WINE wine PATHS /usr/bin NO_DEFAULT_PATH)
if(RETRIEVAL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${RETRIEVAL_WINE}")
endif()

# GCC cannot keep the Win64 stack aligned beyond 16 bytes, so its AVX/AVX-512 spills with
# aligned moves would fault; the assembler rewrites them as unaligned moves.
set(CMAKE_C_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
set(CMAKE_CXX_FLAGS_INIT "-Wa,-muse-unaligned-vector-move")
# One self-contained .exe: no libstdc++, libgcc or winpthread DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
