#!/usr/bin/env bash
# Builds one program's dependencies as static libraries from Debian's source packages, with
# Debian's patches and ours (scripts/deps/patches), into a prefix cached outside the work tree:
#   scripts/deps/build.sh linux     OpenCV (core, imgproc, imgcodecs, dnn) against Debian 12's
#                                   codec and protobuf libraries, which stay shared
#   scripts/deps/build.sh windows   OpenCV and what it needs (protobuf, libjpeg-turbo, libpng,
#                                   libtiff), cross-built for x86_64-w64-mingw32
#   scripts/deps/build.sh TARGET --prefix
#                                   only prints where TARGET's build for this machine is, or
#                                   fails when there is none: how CMake finds both
#                                   (cmake/Dependencies.cmake runs this for the system it builds
#                                   for and keeps the answer in RETRIEVAL_DEPS_PREFIX)
# Prints the prefix, RETRIEVAL_CACHE_DIR/TARGET-deps-KEY, as the last line on stdout; everything
# else goes to stderr or to the logs. KEY is over the sources taken (revisions and hashes), the
# Debian packages the build is compiled with, and every file here that the target reads,
# computed once as the build starts: with nothing changed the script returns at once. The
# prefix's key.txt is what went into KEY, one line each; a lookup that finds no build says how
# it differs from the newest one. Its sources.txt names the sources taken
# (scripts/windows/package.sh writes the notices from it). scripts/setup.sh builds the Linux
# target, scripts/windows/build.sh the Windows one. What each target builds, and how, is in
# scripts/deps/targets/TARGET.sh; see scripts/deps/cache.sh for RETRIEVAL_CACHE_DIR and
# RETRIEVAL_JOBS.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
target=${1:-}
case $target in
  linux | windows) ;;
  *) echo "usage: $0 linux|windows [--prefix]" >&2; exit 2 ;;
esac
build_name="deps $target"
source "$here/cache.sh"
source "$here/debian_source.sh"
source "$here/opencv.sh"
# Sets what differs between the targets, under the same names: setup_script, packages (what
# the build is compiled with: a new version of any is a new build), sources (Debian 12's
# source packages besides OpenCV), key_files (files outside scripts/deps in the key),
# cmake_common (the options of every CMake build into the prefix, one a line) and build_steps.
source "$here/targets/$target.sh"
require_packages "${packages[@]}"

# Each source at the newest revision of its pinned version that is listed and served.
declare -A stanza_of=()
records=() hashes=()
take() { # PINNED "ARCHIVE SUITE"...
  take_source "$@"
  stanza_of[${1%%=*}]=$taken_stanza
  records+=("$taken_record") hashes+=("$source_hashes")
}
for pinned in ${sources[@]+"${sources[@]}"}; do take "$pinned" "${bookworm_suites[@]}"; done
take "$opencv_upstream" "${opencv_suites[@]}"

# The key, once: what this build is made from, as the prefix's key.txt records it.
key_text=$(printf 'source %s\n' "${records[@]}"
  printf '%s\n' "${hashes[@]}" | awk '{ print "tarball", $3, $1, $2 }'
  package_lines "${packages[@]}"
  deps_files_sums "$target"
  for file in ${key_files[@]+"${key_files[@]}"}; do
    echo "file ${file#"$root/"} $(sha256sum <"$file" | cut -d' ' -f1)"
  done)
key_prefix "$target-deps" "$key_text"
if [ "${2:-}" = --prefix ]; then
  prefix_is_sound || explain_missing "$target" "$key_text" || exit 1
  echo "$prefix"
  exit 0
fi
open_prefix "$key_text"
printf '%s\n' "${records[@]}" >"$prefix/sources.txt"

# cmake_build NAME SOURCE-DIR CMAKE-OPTIONS...: NAME's source unpacked into SOURCE-DIR, built
# with the target's common options and then these, installed into the prefix.
cmake_build() {
  local name=$1 source=$2 common
  shift 2
  mapfile -t common < <(cmake_common)
  unpack "${stanza_of[$name]}" "$source"
  rm -rf "$work/build/$name"
  cmake -S "$source" -B "$work/build/$name" -G "Unix Makefiles" "${common[@]}" "$@"
  cmake --build "$work/build/$name" -j "$jobs"
  cmake --install "$work/build/$name"
  rm -rf "$work/build/$name" "$work/src/$name"
}

build_steps
key_still_holds "$target" "$key_text" "${packages[@]}"
close_prefix
