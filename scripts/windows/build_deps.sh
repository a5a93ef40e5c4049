#!/usr/bin/env bash
# Cross-builds the Windows program's dependencies (OpenCV and what it needs) as static
# libraries for x86_64-w64-mingw32, from Debian's source packages with Debian's patches.
# Prints the install prefix as the last line on stdout; everything else goes to stderr or to
# the logs. The prefix is cached outside the work tree, under a key over the pinned sources,
# the compilers, these scripts and the toolchain file: with nothing changed it returns at once.
# See scripts/deps/cache.sh for RETRIEVAL_CACHE_DIR and RETRIEVAL_JOBS.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
mingw=/usr/x86_64-w64-mingw32
build_name=build_deps
setup_script=scripts/windows/setup.sh
source "$root/scripts/deps/cache.sh"
source "$root/scripts/deps/debian_source.sh"
source "$root/scripts/deps/opencv.sh"
source "$here/sources.sh"

# A new compiler, assembler, C runtime, zlib or protoc (it writes OpenCV's .pb files) is a
# new build too.
tools=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
       mingw-w64-x86-64-dev libz-mingw-w64-dev nasm protobuf-compiler dpkg-dev)
require_packages "${tools[@]}"

# Each source at the newest revision of its pinned version that is listed and served.
declare -A source_of=()
records=() hashes=()
for pinned in "${sources[@]}"; do
  take_source "$pinned" "${bookworm_suites[@]}"
  source_of[${pinned%%=*}]=$taken_source
  records+=("$taken_record") hashes+=("$source_hashes")
done
take_source "$opencv_upstream" "${opencv_suites[@]}"
source_of[opencv]=$taken_source
records+=("$taken_record") hashes+=("$source_hashes")

key_prefix windows-deps "$(printf '%s\n' "${records[@]}" "${hashes[@]}"
  dpkg-query -W -f='${Package} ${Version}\n' "${tools[@]}"
  cat "$0" "$here/sources.sh" "$here/libpng.dfa" "$toolchain"; deps_files_text)"
open_prefix
# What the package's notices and its check of the revisions read.
printf '%s\n' "${records[@]}" >"$prefix/sources.txt"

# --- Builds --------------------------------------------------------------------------------
# The toolchain file adds the assembler flag and the Windows roots; -O2 as Debian builds.
cmake_common=(
  -DCMAKE_TOOLCHAIN_FILE="$toolchain"
  -DRETRIEVAL_WINDOWS_DEPS="$prefix"
  -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_C_FLAGS_RELEASE="-O2 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG"
  -DCMAKE_INSTALL_PREFIX="$prefix"
  -DBUILD_SHARED_LIBS=OFF
  # MinGW ships zlib both static and as an import library, and CMake would take the latter.
  -DZLIB_INCLUDE_DIR="$mingw/include"
  -DZLIB_LIBRARY="$mingw/lib/libz.a"
)

cmake_build() { # name source-dir cmake-options...
  local name=$1 source=$2
  shift 2
  unpack "${source_of[$name]}" "$source"
  rm -rf "$work/build/$name"
  cmake -S "$source" -B "$work/build/$name" -G "Unix Makefiles" "${cmake_common[@]}" "$@"
  cmake --build "$work/build/$name" -j "$jobs"
  cmake --install "$work/build/$name"
  rm -rf "$work/build/$name" "$work/src/$name"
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
    -DDFA_XTRA="$here/libpng.dfa"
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

step protobuf build_protobuf
step libjpeg-turbo build_libjpeg_turbo
step libpng build_libpng
step tiff build_tiff
step opencv build_opencv

close_prefix
