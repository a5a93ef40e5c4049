# Cross-builds for 64-bit Windows with Debian's MinGW-w64 (the posix thread model, which
# std::thread and OpenMP need), and runs what it builds under Wine.
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DRETRIEVAL_WINDOWS_DEPS="$(scripts/windows/build_deps.sh | tail -n 1)" ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)

# The static libraries of scripts/windows/build_deps.sh (OpenCV and what it needs).
set(RETRIEVAL_WINDOWS_DEPS "" CACHE PATH "Prefix of the cross-built Windows dependencies")
# try_compile projects get the toolchain file but not the cache: hand the prefix on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RETRIEVAL_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
if(RETRIEVAL_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH "${RETRIEVAL_WINDOWS_DEPS}")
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
# One self-contained .exe: no libstdc++, libgcc, winpthread or libgomp DLL beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
