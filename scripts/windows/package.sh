#!/usr/bin/env bash
# Packs the Windows program with the demo into dist/image_retrieval-windows-x64.zip: one
# folder to unpack and start. Builds it first (scripts/windows/build.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
bash "$root/scripts/windows/build.sh" >/dev/null
bin=$root/build-windows/bin
# shellcheck source=/dev/null
. "$root/build-windows/program_files.sh"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
folder=$stage/image_retrieval
mkdir -p "$folder" "$root/dist"
x86_64-w64-mingw32-strip -o "$folder/image_retrieval.exe" "$bin/image_retrieval.exe"
cp "$bin/vec0.dll" "$bin/$model_file" "$bin/$class_list_file" "$bin/$query_image" "$folder/"
cp -r "$bin/$gallery_dir" "$folder/$gallery_dir"
# Windows' own line ends, for Notepad.
sed 's/$/\r/' "$root/scripts/windows/README.txt" >"$folder/README.txt"
archive=$root/dist/image_retrieval-windows-x64.zip
rm -f "$archive"
(cd "$stage" && /usr/bin/python3 -m zipfile -c "$archive" image_retrieval)
echo "$archive"
