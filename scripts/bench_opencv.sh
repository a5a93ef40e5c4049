#!/usr/bin/env bash
# This tree's programs beside those of another checkout (the revision before a change to
# OpenCV's patches, say), and both beside onnxruntime on the same networks; bench_opencv.py
# says what is measured. Not one of the tests. Builds both trees' programs first (and their
# Windows programs with --windows or --windows-only).
#   scripts/bench_opencv.sh OTHER_ROOT [--images N] [--rounds R] [--cpus LIST] [--models ...]
#                           [--work DIR] [--windows | --windows-only]
#   RETRIEVAL_JOBS  parallel compile jobs (default: every core)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[ $# -ge 1 ] || { echo "usage: $0 OTHER_ROOT [options]" >&2; exit 2; }
other=$(cd "$1" && pwd)
shift
jobs=${RETRIEVAL_JOBS:-$(nproc)}
windows=0
for arg in "$@"; do
  case $arg in --windows|--windows-only) windows=1 ;; esac
done
# Each tree's build/ as its own scripts configure it: through its "default" preset, where it
# has one.
for tree in "$root" "$other"; do
  if [ -f "$tree/CMakePresets.json" ]; then
    (cd "$tree" && cmake --preset default >/dev/null)
  else
    cmake -S "$tree" -B "$tree/build" >/dev/null
  fi
  cmake --build "$tree/build" -j"$jobs" --target image_retrieval extraction_loop models demo_data \
    reference_outputs >/dev/null
  if [ $windows = 1 ]; then
    RETRIEVAL_JOBS=$jobs bash "$tree/scripts/windows/build.sh" >/dev/null
  fi
done
/usr/bin/python3 "$root/scripts/bench_opencv.py" "$root" --before "$other" "$@"
