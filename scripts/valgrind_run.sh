#!/usr/bin/env bash
# One complete run of the built program under valgrind's memcheck, on a small gallery with one
# bad image, through its 100-second pause to its exit. Fails on any invalid access, use of
# uninitialised memory or definitely lost block outside scripts/valgrind.supp, and on any exit
# status but 0.
# Usage: scripts/valgrind_run.sh [build directory, default build]   (the program must be built)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
samples=$root/.cache/samples/data
for needed in "$build/program_files.sh" "$build/bin/image_retrieval" "$build/bin/vec0.so" \
  "$build/models/demo.onnx" "$samples/chelsea.png"; do
  [ -e "$needed" ] || { echo "missing $needed: run scripts/setup.sh and build first" >&2; exit 1; }
done
# shellcheck source=/dev/null
. "$build/program_files.sh"
command -v valgrind >/dev/null || RETRIEVAL_CHECK_TOOLS=1 bash "$root/scripts/setup.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/bin/image_retrieval" "$build/bin/vec0.so" "$work/"
cp "$build/models/demo.onnx" "$work/$model_file"
printf 'cat\ndog\n' >"$work/$class_list_file"
gallery=$work/$gallery_dir
mkdir -p "$gallery/more"
cp "$samples/chelsea.png" "$gallery/chelsea.png"
cp "$samples/coffee.png" "$gallery/more/coffee.png"
printf 'not an image\n' >"$gallery/broken.jpg"
cp "$samples/chelsea.png" "$work/$query_image"

echo "valgrind: one complete run, pause included (about two minutes)"
status=0
(cd / && valgrind --error-exitcode=99 --leak-check=full --show-leak-kinds=definite \
  --errors-for-leak-kinds=definite --num-callers=40 --suppressions="$root/scripts/valgrind.supp" \
  --log-file="$work/valgrind.log" "$work/image_retrieval" >"$work/out.txt" 2>"$work/err.txt") ||
  status=$?

out=$(iconv -f GBK -t UTF-8 "$work/out.txt")
err=$(iconv -f GBK -t UTF-8 "$work/err.txt")
if [ "$status" != 0 ] || ! grep -qxF "$completion_line" <<<"$out" ||
  ! grep -q "^处理失败 \[[0-9]*\]: $gallery/broken.jpg " <<<"$err"; then
  echo "valgrind run failed (status $status)" >&2
  tail -n 60 "$work/valgrind.log" >&2
  echo "--- stdout" >&2; tail -n 20 <<<"$out" >&2
  echo "--- stderr" >&2; cat <<<"$err" >&2
  exit 1
fi
grep -E "ERROR SUMMARY|definitely lost|suppressed:" "$work/valgrind.log" | sed 's/^==[0-9]*== *//'
echo "valgrind found nothing"
