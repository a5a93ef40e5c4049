#!/usr/bin/env bash
# The Windows program under Wine beside the Linux program, on the same images in one run
# (bench.py says what is measured). Not one of the tests. Options go to bench.py:
#   --images N (800)  --large N (4000, for the memory)  --rounds R (3)  --cpu CPU (all on one)
#   --model NAME (demo; a network of build/models, such as yolo_cls_opset13)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/windows/build.sh" >/dev/null
cmake -S "$root" -B "$root/build" >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target image_retrieval extraction_loop models demo_data \
  >/dev/null
/usr/bin/python3 "$root/scripts/windows/bench.py" "$root" "$@"
