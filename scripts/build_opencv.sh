#!/usr/bin/env bash
# Builds the Linux program's OpenCV (core, imgproc, imgcodecs, dnn) as static libraries from
# Debian's source package with Debian's patches and ours, against Debian 12's codec and
# protobuf libraries, which stay shared. Prints the install prefix as the last line on stdout;
# everything else goes to stderr or to the logs. Cached under a key over the source taken,
# the system packages it builds against and these scripts: with nothing changed it returns
# at once. See scripts/deps/cache.sh for RETRIEVAL_CACHE_DIR and RETRIEVAL_JOBS.
# scripts/setup.sh runs it; with --prefix it only prints where the build is, as CMake asks.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build_name=build_opencv
source "$here/deps/cache.sh"
source "$here/deps/debian_source.sh"
source "$here/deps/opencv.sh"

# What OpenCV is compiled against: a new version of any of them is a new build.
packages=(g++ cmake dpkg-dev protobuf-compiler libprotobuf-dev libjpeg62-turbo-dev libpng-dev
          libtiff-dev libwebp-dev libopenjp2-7-dev zlib1g-dev)
require_packages "${packages[@]}"

take_source "$opencv_upstream" "${opencv_suites[@]}"
opencv_source=$taken_source
key_prefix linux-opencv "$(echo "$taken_record"; echo "$source_hashes"
  dpkg-query -W -f='${Package} ${Version}\n' "${packages[@]}"
  cat "$0"; deps_files_text)"
# --prefix: only say where the build for this machine's packages is (for CMake), or fail.
if [ "${1:-}" = --prefix ]; then
  prefix_is_sound || { log "OpenCV is not built yet: run scripts/setup.sh"; exit 1; }
  echo "$prefix"
  exit 0
fi
open_prefix
echo "$taken_record" >"$prefix/sources.txt"

build() {
  local source=$work/src/opencv build=$work/build/opencv
  unpack "$opencv_source" "$source"
  rm -rf "$build"
  local options
  mapfile -t options < <(opencv_options "$source" "$build")
  cmake -S "$source" -B "$build" -G "Unix Makefiles" "${options[@]}" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DWITH_WEBP=ON -DWITH_OPENJPEG=ON -DWITH_OPENCL=ON
  cmake --build "$build" -j "$jobs"
  cmake --install "$build"
}
step opencv build
close_prefix
