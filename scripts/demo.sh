#!/usr/bin/env bash
# The main job: installs what is missing, builds the program in build/ (the "default" preset,
# as scripts/test.sh has it), lays the demo gallery next to the program and runs it, showing
# its GBK console text as UTF-8. The program pauses 100 seconds after its last line before it
# exits (Ctrl-C ends it sooner).
#   RETRIEVAL_JOBS  parallel compile jobs (default: every core)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${RETRIEVAL_JOBS:-$(nproc)}
bash "$root/scripts/setup.sh"
(cd "$root" && cmake --preset default >/dev/null)
cmake --build "$root/build" -j"$jobs" --target image_retrieval demo_data models
echo "Running $root/build/bin/image_retrieval"
# iconv would hold everything back until the program ends; convert line by line instead.
"$root/build/bin/image_retrieval" 2>&1 | /usr/bin/python3 -u -c '
import sys
for line in sys.stdin.buffer:
    sys.stdout.write(line.decode("gbk", "replace"))
    sys.stdout.flush()
'
