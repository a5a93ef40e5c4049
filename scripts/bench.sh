#!/usr/bin/env bash
# The indexing benchmark; not part of the tests. Builds the program and bench/pipeline_bench in
# Release (build-bench, the "bench" preset), generates (once, cached) galleries of photo-like JPEGs, then measures on the same
# files with the demo network: the program's whole run up to its results, the bare loop of
# decoding + blob + forward pass, the same loop with one committed insertion per image, the
# query's latency and the program's peak memory. Takes about a quarter of an hour.
#
#   scripts/bench.sh                        640x480 at 1 000 and 20 000, 1920x1080 at 100 and 1 000
#   scripts/bench.sh --set 640x480:1000x3   other sets: WIDTHxHEIGHT:COUNTxROUNDS[,...], repeatable
#   scripts/bench.sh --cpu 3                everything on CPU 3 alone (OpenCV then on one thread)
#   scripts/bench.sh --side-by-side 3,5,7   (a), (b) and (c) at the same time, each alone on one
#                                           of these CPUs, rotated from round to round: slow
#                                           changes in what the machine does fall on all three
#   scripts/bench.sh --instructions         instead of times, the instructions that (a), (b) and
#                                           (c) execute per image, counted by callgrind on one
#                                           CPU (default set 640x480:200); they repeat exactly
#
# BENCH_BUILD_DIR (build-bench), BENCH_CACHE_DIR (.cache/bench-galleries) and BENCH_WORK_DIR
# (the build directory's bench-runs) move its directories; the cache and the work directory
# should share a file system, so that the galleries are hard-linked rather than copied.
# RETRIEVAL_JOBS: parallel compile jobs (default: every core).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
cache=${BENCH_CACHE_DIR:-$root/.cache/bench-galleries}
work=${BENCH_WORK_DIR:-$build/bench-runs}

sets=()
pin=()
mode=measure
while [ $# -gt 0 ]; do
  case "$1" in
    --set | --cpu | --side-by-side)
      [ $# -ge 2 ] || { echo "$1 needs a value" >&2; exit 2; }
      if [ "$1" = --set ]; then sets+=("$2"); else pin=("$1" "$2"); fi
      shift 2 ;;
    --instructions) mode=instructions; shift ;;
    *) echo "usage: $0 [--set WxH:COUNTxROUNDS[,...]]... [--cpu N | --side-by-side A,B,C]" \
            "[--instructions]" >&2
       exit 2 ;;
  esac
done
if [ ${#sets[@]} -eq 0 ]; then
  if [ $mode = measure ]; then
    sets=(640x480:1000x3,20000x1 1920x1080:100x3,1000x1)
  else
    sets=(640x480:200)
  fi
fi

# The instruction counts need valgrind, one of the check tools.
if [ $mode = instructions ]; then
  RETRIEVAL_CHECK_TOOLS=1 bash "$root/scripts/setup.sh"
else
  bash "$root/scripts/setup.sh"
fi
(cd "$root" && cmake --preset bench -B "$build" >/dev/null)
cmake --build "$build" -j"${RETRIEVAL_JOBS:-$(nproc)}" --target pipeline_bench >/dev/null
bench=$build/bin/pipeline_bench

# Each gallery holds as many pictures as its largest count; smaller counts take the first ones.
for set in "${sets[@]}"; do
  largest=0
  IFS=, read -ra counts <<<"${set#*:}"
  for count in "${counts[@]}"; do
    images=${count%%x*}
    if [ "$images" -gt "$largest" ]; then largest=$images; fi
  done
  "$bench" gallery "$cache" "${set%%:*}" "$largest"
done

measure=()
for set in "${sets[@]}"; do measure+=(--set "$set"); done
mkdir -p "$work"
"$bench" $mode --program "$build/bin/image_retrieval" --model "$build/models/demo.onnx" \
  --cache "$cache" --work "$work" "${measure[@]}" ${pin[@]+"${pin[@]}"}
