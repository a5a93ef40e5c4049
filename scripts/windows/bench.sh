#!/usr/bin/env bash
# The Windows program under Wine beside the Linux program, on the same images in one run
# (bench.py says what is measured). Not one of the tests. Options go to bench.py:
#   --images N (800)  --large N (4000, for the memory)  --rounds R (3)  --cpu CPU (all on one)
#   --model NAME (demo; a network of build/models, such as yolo_cls_opset13)
# Both programs come from their presets' folders, build-windows and build/.
#   RETRIEVAL_JOBS  parallel compile jobs (default: every core)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${RETRIEVAL_JOBS:-$(nproc)}
RETRIEVAL_JOBS=$jobs bash "$root/scripts/windows/build.sh" >/dev/null
(cd "$root" && cmake --preset default >/dev/null)
cmake --build "$root/build" -j"$jobs" --target image_retrieval extraction_loop models demo_data \
  >/dev/null
/usr/bin/python3 "$root/scripts/windows/bench.py" "$root" "$@"
