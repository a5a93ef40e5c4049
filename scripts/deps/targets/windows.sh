# Sourced by scripts/deps/build.sh: the Windows program's OpenCV and what it needs, static,
# cross-built for x86_64-w64-mingw32 with cmake/mingw-w64-x86_64.cmake.
setup_script=scripts/windows/setup.sh
mingw=/usr/x86_64-w64-mingw32
toolchain=$root/cmake/mingw-w64-x86_64.cmake
# A new compiler, assembler, C runtime, zlib or protoc (it writes OpenCV's .pb files) is a
# new build too.
packages=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
          mingw-w64-x86-64-dev libz-mingw-w64-dev nasm protobuf-compiler dpkg-dev)
# The Debian source packages of what OpenCV needs, by upstream version, each taken at the
# newest revision that Debian 12's signed indexes list and the archive serves.
sources=(
  protobuf=3.21.12
  libjpeg-turbo=1:2.1.5
  libpng1.6=1.6.39
  tiff=4.5.0
)
key_files=("$toolchain")

# The toolchain file adds the assembler flag and the Windows roots (the prefix among them, for
# the libraries built before); -O2 as Debian builds. MinGW ships zlib both static and as an
# import library, and CMake would take the latter.
cmake_common() {
  printf '%s\n' \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DRETRIEVAL_DEPS_PREFIX="$prefix" \
    -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_C_FLAGS_RELEASE=-O2 -DNDEBUG" \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_SHARED_LIBS=OFF \
    -DZLIB_INCLUDE_DIR="$mingw/include" \
    -DZLIB_LIBRARY="$mingw/lib/libz.a"
}

build_protobuf() {
  # Only the runtime: OpenCV's .pb files come from the host's protoc of the same version.
  cmake_build protobuf "$work/src/protobuf" \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF
}

build_libjpeg_turbo() {
  cmake_build libjpeg-turbo "$work/src/libjpeg-turbo" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=/usr/bin/nasm
}

build_libpng() {
  cmake_build libpng1.6 "$work/src/libpng1.6" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DDFA_XTRA="$here/targets/windows/libpng.dfa"
}

build_tiff() {
  # The codecs OpenCV reads besides the built-in ones: Deflate and JPEG. Not PixarLog, a
  # film studio's format no photo gallery holds, whose decoder had heap overflows.
  cmake_build tiff "$work/src/tiff" \
    -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF \
    -Dzlib=ON -Djpeg=ON -Dlibdeflate=OFF -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF \
    -Dwebp=OFF -Dsphinx=OFF -Dpixarlog=OFF
}

build_opencv() {
  local source=$work/src/opencv options
  mapfile -t options < <(opencv_options "$source" "$work/build/opencv")
  # OpenCV looks for pthread.h only on Unix; MinGW has it (winpthread). -O3, as CMake builds
  # the Linux program's OpenCV: the dnn kernels lean on the vectoriser.
  cmake_build opencv "$source" "${options[@]}" \
    -DCMAKE_C_FLAGS_RELEASE="-O3 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG" \
    -DWITH_OPENCL=OFF -DWITH_WEBP=OFF -DWITH_OPENJPEG=OFF -DHAVE_PTHREAD=1
}

build_steps() {
  step protobuf build_protobuf
  step libjpeg-turbo build_libjpeg_turbo
  step libpng build_libpng
  step tiff build_tiff
  step opencv build_opencv
}
