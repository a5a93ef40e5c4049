#!/usr/bin/env bash
# Cross-builds the Windows program into build-windows/bin (the "windows" preset of
# CMakePresets.json): image_retrieval.exe with vec0.dll beside it (everything else is linked
# in), the demo laid out as for the Linux build, and the test programs that the Linux build's
# Windows tests run under Wine (tests/windows). Installs what is missing and builds the
# dependencies once (cached: scripts/deps/build.sh windows, whose prefix CMake asks for).
#   RETRIEVAL_JOBS  parallel compile jobs (default: every core)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${RETRIEVAL_JOBS:-$(nproc)}

bash "$root/scripts/setup.sh"
bash "$root/scripts/windows/setup.sh"
RETRIEVAL_JOBS=$jobs bash "$root/scripts/deps/build.sh" windows >/dev/null
(cd "$root" && cmake --preset windows >/dev/null)
cmake --build "$root/build-windows" -j"$jobs"
