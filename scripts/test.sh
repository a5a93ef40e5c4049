#!/usr/bin/env bash
# Installs what is missing, builds build/ (the "default" preset of CMakePresets.json: warnings
# as errors) and runs the fast suite (the "default" test preset).
# Under CI (CI=true) or with --all it also runs the slow checks: the Windows program
# cross-built and tested under Wine, the 100-second pause of a complete run (the "all" test
# preset), the whole suite again under AddressSanitizer and UndefinedBehaviorSanitizer (the
# "sanitize" presets), the fuzzing targets for a bounded time, and one complete run under
# valgrind.
#   RETRIEVAL_JOBS  parallel compile jobs and tests (default: every core)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
all=0
[ "${CI:-}" = true ] && all=1
[ "${1:-}" = --all ] && all=1
jobs=${RETRIEVAL_JOBS:-$(nproc)}
export RETRIEVAL_JOBS=$jobs

if [ $all = 1 ]; then
  RETRIEVAL_CHECK_TOOLS=1 bash scripts/setup.sh
  # The Windows program, cross-built and packed, whose tests run under Wine with the others
  # (build/ always names build-windows and the package; the fast suite leaves them out).
  bash scripts/windows/package.sh >/dev/null
else
  bash scripts/setup.sh
fi

cmake --preset default >/dev/null
cmake --build --preset default -j"$jobs"
if [ $all = 1 ]; then
  ctest --preset all -j"$jobs"
else
  ctest --preset default -j"$jobs"
fi

if [ $all = 1 ]; then
  cmake --preset sanitize >/dev/null
  cmake --build --preset sanitize -j"$jobs"
  ctest --preset sanitize -j"$jobs"
  bash scripts/fuzz.sh
  bash scripts/valgrind_run.sh "$root/build"
fi
