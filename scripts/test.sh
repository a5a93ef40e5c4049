#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs the tests.
# Under CI (CI=true) or with --all it also runs the slow checks: the Windows program
# cross-built and tested under Wine, the 100-second pause of a complete run, the whole suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer, the fuzzing targets for a
# bounded time, and one complete run under valgrind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
all=0
[ "${CI:-}" = true ] && all=1
[ "${1:-}" = --all ] && all=1
jobs=$(nproc)

if [ $all = 1 ]; then
  RETRIEVAL_CHECK_TOOLS=1 bash "$root/scripts/setup.sh"
else
  bash "$root/scripts/setup.sh"
fi

# The Windows program, cross-built and packed, whose tests run under Wine with the others.
windows=(-DRETRIEVAL_WINDOWS_BUILD= -DRETRIEVAL_WINDOWS_PACKAGE=)
if [ $all = 1 ]; then
  archive=$(bash "$root/scripts/windows/package.sh" | tail -n 1)
  windows=(-DRETRIEVAL_WINDOWS_BUILD="$root/build-windows" -DRETRIEVAL_WINDOWS_PACKAGE="$archive")
fi

cmake -S "$root" -B "$root/build" -DRETRIEVAL_WERROR=ON "${windows[@]}" >/dev/null
cmake --build "$root/build" -j"$jobs"
if [ $all = 1 ]; then
  ctest --test-dir "$root/build" -j"$jobs" --output-on-failure
else
  ctest --test-dir "$root/build" -j"$jobs" --output-on-failure -LE pause
fi

if [ $all = 1 ]; then
  # No -Werror here: the sanitizers make GCC warn falsely (-Wmaybe-uninitialized in std::regex),
  # and GCC's manual advises against combining the two. The build above holds warnings to zero.
  cmake -S "$root" -B "$root/build-sanitize" -DRETRIEVAL_WERROR=OFF -DRETRIEVAL_SANITIZE=ON \
    -DRETRIEVAL_BENCH=OFF >/dev/null
  cmake --build "$root/build-sanitize" -j"$jobs"
  ctest --test-dir "$root/build-sanitize" -j"$jobs" --output-on-failure -LE pause
  bash "$root/scripts/fuzz.sh"
  bash "$root/scripts/valgrind_run.sh" "$root/build"
fi
