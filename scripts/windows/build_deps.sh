#!/usr/bin/env bash
# Cross-builds the Windows program's dependencies (OpenCV and what it needs) as static
# libraries for x86_64-w64-mingw32, from Debian's source packages with Debian's patches.
# Prints the install prefix as the last line on stdout; everything else goes to stderr or to
# the logs. The prefix is cached outside the work tree, under a key over the pinned sources,
# the compilers, this script and the toolchain file: with nothing changed it returns at once.
#   RETRIEVAL_CACHE_DIR  cache root (default ~/.cache/image-retrieval)
#   RETRIEVAL_JOBS       parallel compile jobs (default: every core)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
cache=${RETRIEVAL_CACHE_DIR:-$HOME/.cache/image-retrieval}
jobs=${RETRIEVAL_JOBS:-$(nproc)}
mingw=/usr/x86_64-w64-mingw32

# The security archive lists newer libpng and tiff uploads than it serves; these are the
# newest that can be fetched.
sources=(
  protobuf=3.21.12-3+deb12u1
  libjpeg-turbo=1:2.1.5-2
  libpng1.6=1.6.39-2+deb12u5
  tiff=4.5.0-6+deb12u4
  opencv=4.6.0+dfsg-12
)
# OpenCV's parallel_for backend: openmp (MinGW's libgomp) or pthreads (OpenCV's own pool on
# winpthread). OpenCV's pool: MinGW's libgomp waits on mutexes and condition variables without
# spinning first, so every parallel loop puts each of its threads to sleep and wakes it again
# through the system; under Wine each of those is a call to wineserver, and the demo network
# ran 3.7 times as long per image as on Linux, a YOLO-style one 20 times. OpenCV's pool spins
# briefly before it sleeps (1.8 and 3.5 times). oneTBB, Debian's choice, would be one more
# library to cross-build, for the same waits on the same system calls.
parallel=pthreads

# A new compiler, assembler, C runtime, zlib or protoc (it writes OpenCV's .pb files) is a
# new build too.
tools=(gcc-mingw-w64-x86-64-posix g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
       mingw-w64-x86-64-dev libz-mingw-w64-dev nasm protobuf-compiler)

log() { echo "build_deps: $*" >&2; }

for tool in "${tools[@]}"; do
  if ! dpkg-query -W -f='${db:Status-Abbrev}' "$tool" 2>/dev/null | grep -q '^ii'; then
    log "$tool is missing: run scripts/windows/setup.sh first"
    exit 1
  fi
done

key=$({ printf '%s\n' "${sources[@]}"
        dpkg-query -W -f='${Package} ${Version}\n' "${tools[@]}"
        cat "$0" "$toolchain"; } | sha256sum | cut -c1-12)
prefix=$cache/windows-deps-$key
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
# One build at a time per cache (a developer's and CI's may overlap); the second one waits
# and then finds the prefix complete.
exec 9>"$cache/.build-deps.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$cache/build/windows-deps-$key
logs=$work/logs
steps=$prefix/.steps
mkdir -p "$logs" "$steps"
log "building into $prefix ($jobs jobs; logs in $logs)"

# Runs one step with its output in its own log, unless an earlier run finished it. A step
# that failed or was cut off starts again from nothing; the steps before it stay done.
step() {
  local name=$1 rc start ms
  shift
  [ -f "$steps/$name" ] && return 0
  log "$name ..."
  start=$(date +%s%N)
  set +e
  (set -e; "$@") >"$logs/$name.log" 2>&1
  rc=$?
  set -e
  if [ $rc -ne 0 ]; then
    log "$name failed (exit $rc); the end of $logs/$name.log:"
    tail -n 40 "$logs/$name.log" >&2
    exit $rc
  fi
  ms=$(( ($(date +%s%N) - start) / 1000000 ))
  printf '%-14s %4d.%d s\n' "$name" $((ms / 1000)) $((ms % 1000 / 100)) | tee -a "$logs/times.txt" >&2
  touch "$steps/$name"
}

# --- Sources -------------------------------------------------------------------------------
# The system's own archives as deb-src, with lists of their own: the system's apt state is
# left alone, and no deb-src line needs to be enabled on the machine.
apt_dir=$cache/apt
src_dir=$cache/debian-src
apt_opts=(-o Dir::Etc::SourceList="$apt_dir/deb-src.sources" -o Dir::Etc::SourceParts=/dev/null
          -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
          -o APT::Sandbox::User="$(id -un)")

dsc_of() { # package=version -> the .dsc's file name (no epoch in file names)
  local name=${1%%=*} version=${1#*=}
  echo "${name}_${version#*:}.dsc"
}

fetch_sources() {
  local system=/etc/apt/sources.list.d/debian.sources
  [ -f "$system" ] || { echo "no $system to take the archives from"; return 1; }
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$src_dir"
  # Each stanza of the system's file again, as deb-src.
  awk '/^Types:/ { print "Types: deb-src"; next } /^#/ { next } { print }' "$system" \
    >"$apt_dir/deb-src.sources"
  cat "$apt_dir/deb-src.sources"
  apt-get "${apt_opts[@]}" update
  (cd "$src_dir" && apt-get "${apt_opts[@]}" source --download-only "${sources[@]}")
}

missing_source=0
for pinned in "${sources[@]}"; do
  [ -f "$src_dir/$(dsc_of "$pinned")" ] || missing_source=1
done
# Downloads are shared by every key; they never go stale, as their versions are pinned.
if [ $missing_source = 1 ]; then
  rm -f "$steps/fetch"
  step fetch fetch_sources
fi

unpack() { # package -> source tree under $work/src, Debian's patches applied
  local pinned
  for pinned in "${sources[@]}"; do
    if [ "${pinned%%=*}" = "$1" ]; then
      rm -rf "$work/src/$1"
      mkdir -p "$work/src"
      dpkg-source -x "$src_dir/$(dsc_of "$pinned")" "$work/src/$1"
      return
    fi
  done
  echo "no pinned source for $1"
  return 1
}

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
  rm -rf "$work/build/$name"
  cmake -S "$source" -B "$work/build/$name" -G "Unix Makefiles" "${cmake_common[@]}" "$@"
  cmake --build "$work/build/$name" -j "$jobs"
  cmake --install "$work/build/$name"
  rm -rf "$work/build/$name" "$work/src/$name"
}

build_protobuf() {
  unpack protobuf
  # Only the runtime: OpenCV's .pb files come from the host's protoc of the same version.
  cmake_build protobuf "$work/src/protobuf" \
    -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_LIBPROTOC=OFF -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF
}

build_libjpeg_turbo() {
  unpack libjpeg-turbo
  cmake_build libjpeg-turbo "$work/src/libjpeg-turbo" \
    -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF \
    -DWITH_SIMD=ON -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=/usr/bin/nasm
}

build_libpng() {
  unpack libpng1.6
  cmake_build libpng1.6 "$work/src/libpng1.6" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF
}

build_tiff() {
  unpack tiff
  # The codecs OpenCV reads besides the built-in ones: Deflate and JPEG.
  cmake_build tiff "$work/src/tiff" \
    -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF -Dtiff-docs=OFF -Dcxx=OFF \
    -Dzlib=ON -Djpeg=ON -Dlibdeflate=OFF -Djbig=OFF -Dlerc=OFF -Dlzma=OFF -Dzstd=OFF \
    -Dwebp=OFF -Dsphinx=OFF
}

build_opencv() {
  unpack opencv
  local threads
  case $parallel in
    # OpenCV compiles with -fopenmp but exports no link to libgomp; linked into every module
    # (Windows builds add nothing else there), the static config hands it on to the program.
    openmp) threads=(-DWITH_OPENMP=ON -DWITH_PTHREADS_PF=OFF -DOPENCV_LINKER_LIBS=gomp) ;;
    # OpenCV looks for pthread.h only on Unix; MinGW has it (winpthread).
    pthreads) threads=(-DWITH_OPENMP=OFF -DWITH_PTHREADS_PF=ON -DHAVE_PTHREAD=1) ;;
    *) echo "parallel=$parallel: openmp or pthreads"; return 1 ;;
  esac
  local off=(
    WITH_IPP WITH_ITT WITH_ADE WITH_OPENCL WITH_EIGEN WITH_LAPACK WITH_WEBP WITH_OPENJPEG
    WITH_JASPER WITH_OPENEXR WITH_GDAL WITH_GDCM WITH_VA WITH_VA_INTEL WITH_VULKAN WITH_CUDA
    WITH_HALIDE WITH_TBB WITH_QUIRC WITH_FFMPEG WITH_GSTREAMER WITH_MSMF WITH_DSHOW
    WITH_DIRECTX WITH_WIN32UI WITH_OPENVINO WITH_SPNG
    BUILD_ZLIB BUILD_JPEG BUILD_PNG BUILD_TIFF BUILD_WEBP BUILD_OPENJPEG BUILD_JASPER
    BUILD_OPENEXR BUILD_PROTOBUF BUILD_TESTS BUILD_PERF_TESTS BUILD_EXAMPLES BUILD_opencv_apps
    BUILD_DOCS BUILD_JAVA BUILD_opencv_python2 BUILD_opencv_python3 ENABLE_PRECOMPILED_HEADERS
    OPENCV_GENERATE_PKGCONFIG
  )
  local options=() option
  for option in "${off[@]}"; do options+=("-D$option=OFF"); done
  cmake_build opencv "$work/src/opencv" "${options[@]}" \
    -DBUILD_LIST=core,imgproc,imgcodecs,dnn "${threads[@]}" \
    -DWITH_PROTOBUF=ON -DPROTOBUF_UPDATE_FILES=ON \
    -DWITH_JPEG=ON -DWITH_PNG=ON -DWITH_TIFF=ON \
    -DCPU_BASELINE=SSE2 -DCPU_BASELINE_DISABLE=SSE3 \
    -DCPU_DISPATCH="SSE4_1;SSE4_2;AVX;FP16;AVX2;AVX512_SKX" \
    -DBUILD_INFO_SKIP_TIMESTAMP=ON -DOPENCV_DOWNLOAD_TRIES_LIST= -DOPENCV_PYTHON_SKIP_DETECTION=ON
}

step protobuf build_protobuf
step libjpeg-turbo build_libjpeg_turbo
step libpng build_libpng
step tiff build_tiff
step opencv build_opencv

cp "$logs/times.txt" "$prefix/build-times.txt"
rm -rf "$work/src" "$work/build"
touch "$prefix/.complete"
log "done"
echo "$prefix"
