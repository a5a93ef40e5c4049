#!/usr/bin/env bash
# Writes the table of the conformance check (tests/conformance/expected_verdicts.txt) from
# what the built harness gives each test now: its verdict where it passes or is refused. A
# wrong result is never expected: its row says pass, so that the check keeps failing on it
# until it is mended or refused, and it is listed on stderr.
#   scripts/conformance_table.sh [BUILD-DIR] [DATA-DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
data=${2:-/usr/share/libonnx-testdata/data}
harness=$build/bin/onnx_conformance
[ -x "$harness" ] || harness=$build/tests/onnx_conformance
table=$root/tests/conformance/expected_verdicts.txt
rows=$(mktemp)
trap 'rm -f "$rows"' EXIT
# verdicts DATA FOLDER...: "TEST VERDICT" for each test below those of DATA's FOLDERs that
# are there (no test of pytorch-converted has a second form)
verdicts() {
  local root=$1
  shift
  local folder
  for folder; do
    [ ! -d "$root/$folder" ] || (cd "$root" && ls -d "$folder"/*/)
  done | sed 's#/$##' | LC_ALL=C sort |
    xargs -P "${RETRIEVAL_JOBS:-4}" -I{} sh -c '
      verdict=$(timeout 60 "$1" "$2" "$3" 2>/dev/null) || verdict="wrong: ended with status $?"
      echo "$3 ${verdict:-wrong: printed nothing}"' sh "$harness" "$root" {}
}
folders=(node pytorch-converted pytorch-operator simple)
{
  verdicts "$data" "${folders[@]}"
  verdicts "$build/conformance" "${folders[@]/#/initializers/}"
} >"$rows"
{
  echo "# The expected verdict of each of ONNX's conformance tests (libonnx-testdata 1.12.0)"
  echo "# through the project's OpenCV (initializers/: with the parameters that they feed as graph"
  echo "# inputs stored as initializers): pass, or refused with OpenCV's reason."
  echo "# Written by scripts/conformance_table.sh; a wrong result is never written here."
  LC_ALL=C sort "$rows" | sed 's/ wrong: .*/ pass/'
} >"$table"
grep ' wrong: ' "$rows" | LC_ALL=C sort >&2 || true
