#!/usr/bin/env bash
# Cross-builds the Windows program into build-windows/bin: image_retrieval.exe with vec0.dll
# beside it (everything else is linked in), the demo laid out as for the Linux build, and the
# test programs that the Linux build's Windows tests run under Wine (tests/windows).
# Installs what is missing and builds the dependencies once (cached, see build_deps.sh).
#   RETRIEVAL_JOBS  parallel compile jobs (default: every core)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${RETRIEVAL_JOBS:-$(nproc)}

bash "$root/scripts/setup.sh"
bash "$root/scripts/windows/setup.sh"
deps=$(RETRIEVAL_JOBS=$jobs bash "$root/scripts/windows/build_deps.sh" | tail -n 1)

# Packages found in another prefix stay in CMake's cache: a new prefix starts a new cache.
cache=$root/build-windows/CMakeCache.txt
if [ -f "$cache" ] && ! grep -qxF "RETRIEVAL_WINDOWS_DEPS:PATH=$deps" "$cache"; then
  rm -f "$cache"
fi
cmake -S "$root" -B "$root/build-windows" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" -DRETRIEVAL_WINDOWS_DEPS="$deps" \
  -DRETRIEVAL_TESTS=ON -DRETRIEVAL_BENCH=ON -DRETRIEVAL_WERROR=ON >/dev/null
cmake --build "$root/build-windows" -j"$jobs"
