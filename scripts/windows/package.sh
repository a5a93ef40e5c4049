#!/usr/bin/env bash
# Packs the Windows program with the demo into dist/image_retrieval-windows-x64.zip: one
# folder to unpack and start. Builds it first (scripts/windows/build.sh). Refuses an
# executable that imports a DLL a user's system may lack, and writes THIRD-PARTY-NOTICES.txt
# from the licence files of the components' packages.
#   RETRIEVAL_CACHE_DIR  where scripts/deps/build.sh keeps Debian's sources (default
#                        ~/.cache/image-retrieval)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
cache=${RETRIEVAL_CACHE_DIR:-$HOME/.cache/image-retrieval}

# The DLLs the executable imports: the system's own, which every Windows has, and may import:
# sqlite-vec's, which lies beside it (none once the program loads it at run time).
required_imports=(KERNEL32.dll msvcrt.dll)
optional_imports=(vec0.dll)

# What is linked into the program or shipped beside it, with where its licence is read from.
# Debian's source packages that scripts/deps/build.sh windows took (its prefix's sources.txt: NAME VERSION
# SUITE, and any newer revision listed but not served), whose debian/copyright is taken.
declare -A component_of=([opencv]=OpenCV [libpng1.6]=libpng [tiff]=libtiff)
# Installed Debian packages of the toolchain whose libraries are linked in statically:
# NAME|PACKAGE, whose /usr/share/doc/PACKAGE/copyright is taken.
installed_packages=(
  "zlib|libz-mingw-w64-dev"
  "MinGW-w64 runtime, with winpthreads|mingw-w64-x86-64-dev"
  "GCC's runtime libraries libgcc and libstdc++|g++-mingw-w64-x86-64-posix"
)
sqlite_header=$root/node_modules/better-sqlite3/deps/sqlite3/sqlite3.h
sqlite_vec_package=$root/scripts/windows/node_modules/sqlite-vec-windows-x64/package.json
# sqlite-vec's npm packages carry no licence file of their own.
sqlite_vec_licence=$root/scripts/windows/licenses/sqlite-vec.txt

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

bash "$root/scripts/windows/build.sh" >/dev/null
# The dependencies' prefix that build.sh has just configured the program with: built from the
# newest revisions that the signed indexes list and the archive serves (they are in its key).
deps=$(sed -n 's/^RETRIEVAL_DEPS_PREFIX:PATH=//p' "$root/build-windows/CMakeCache.txt")
[ -f "$deps/sources.txt" ] && [ -f "$deps/key.txt" ] ||
  fail "no $deps/sources.txt or key.txt: the dependencies' build is incomplete"
bin=$root/build-windows/bin
# shellcheck source=/dev/null
. "$root/build-windows/program_files.sh"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
folder=$stage/image_retrieval
mkdir -p "$folder" "$root/dist"
x86_64-w64-mingw32-strip -o "$folder/image_retrieval.exe" "$bin/image_retrieval.exe"

# --- The executable's imports --------------------------------------------------------------
imports=$(x86_64-w64-mingw32-objdump -p "$folder/image_retrieval.exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
lower() { tr '[:upper:]' '[:lower:]'; }
allowed=$(printf '%s\n' "${required_imports[@]}" "${optional_imports[@]}" | lower)
while read -r dll; do
  [ -n "$dll" ] || continue
  grep -qxF "$(lower <<<"$dll")" <<<"$allowed" ||
    fail "image_retrieval.exe imports $dll, which a user's system may not have (allowed: ${required_imports[*]} ${optional_imports[*]})"
done <<<"$imports"
for dll in "${required_imports[@]}"; do
  lower <<<"$imports" | grep -qxF "$(lower <<<"$dll")" ||
    fail "image_retrieval.exe does not import $dll; its imports: $(echo $imports)"
done
# The exponential and logarithm come from msvcrt.dll (memory/c_math_windows.cpp): MinGW's
# static ones would take several times as long for every sigmoid of a network.
crt_functions=$(x86_64-w64-mingw32-objdump -p "$folder/image_retrieval.exe" |
  awk '/DLL Name:/ { crt = tolower($3) == "msvcrt.dll"; next } crt && NF == 3 { print $3 }')
for function in expf exp logf log; do
  grep -qxF "$function" <<<"$crt_functions" ||
    fail "image_retrieval.exe does not take $function from msvcrt.dll"
done

cp "$bin/vec0.dll" "$bin/$model_file" "$bin/$class_list_file" "$bin/$query_image" "$folder/"
cp -r "$bin/$gallery_dir" "$folder/$gallery_dir"

# As Notepad reads text on any Windows: UTF-8 with a byte-order mark, CR LF line ends.
windows_text() { # source -> target
  grep -q $'\r' "$1" && fail "$1 has CR line ends already"
  { printf '\xef\xbb\xbf'; sed 's/$/\r/' "$1"; } >"$2"
}
windows_text "$root/scripts/windows/README.txt" "$folder/README.txt"

# --- The demo's notices --------------------------------------------------------------------
# The demo photos' sources and terms, in scikit-image's own words (its loaders, in the data
# that setup.sh took out of Debian's python3-skimage), and that package's copyright file,
# taken out with them; the demo network is the project's own. Writes to stdout.
demo_notices() {
  local samples
  samples=$(readlink -f "$root/.cache/samples") || fail "no $root/.cache/samples: run scripts/setup.sh"
  [ -f "$samples/copyright" ] || fail "no $samples/copyright: run scripts/setup.sh"
  /usr/bin/python3 "$root/scripts/windows/demo_notices.py" "$root/scripts/make_demo.py" \
    "$samples/data" "$samples/copyright"
}

# --- THIRD-PARTY-NOTICES.txt ---------------------------------------------------------------
notices=$stage/notices.txt
texts=$stage/texts
mkdir -p "$texts"
section() { # title, text file
  [ -s "$2" ] || fail "no licence text for $1 in $2"
  printf '%s\n%s\n\n' "$1" "$(printf '%s' "$1" | tr -c '\n' '=')"
  cat "$2"
  printf '\n\n'
}
{
  echo "Third-party components of image_retrieval for Windows"
  echo
  echo "The program is linked statically with the components below, and ships sqlite-vec as"
  echo "vec0.dll beside it. Each section gives a component's copyright and licence as its"
  echo "package states them; the licences those refer to by a path on a Debian system follow"
  echo "at the end."
  echo
  echo
} >"$notices"
n=0
while read -r package version suite rest; do
  name=${component_of[$package]:-$package}
  # The Debian tarball the prefix was built from, as its key has it from the signed index;
  # read under the sources' lock, which a build holds while it replaces a damaged file.
  checksum=$(awk -v p="${package}_${version#*:}.debian.tar." \
               '$1 == "tarball" && index($2, p) == 1 { print $3 "  " $2 }' "$deps/key.txt")
  [ -n "$checksum" ] || fail "$deps/key.txt names no Debian tarball for $name $version"
  tarball=${checksum#*  }
  n=$((n + 1))
  flock -s "$cache/debian-src/.lock" sh -c 'cd "$1" &&
    sha256sum -c --status && tar -xOf "$2" debian/copyright' sh "$cache/debian-src" "$tarball" \
    <<<"$checksum" >"$texts/$n" ||
    fail "$cache/debian-src/$tarball does not match the signed index or has no debian/copyright ($name)"
  section "$name $version (Debian source package from $suite; its debian/copyright)" \
    "$texts/$n" >>"$notices"
  # A newer revision that is listed but not served: said here and in the notices.
  if [ -n "$rest" ]; then
    newer=${rest#(listed and not served: }
    newer=${newer%)}
    echo "package.sh: warning: $package is built from $version ($suite); Debian lists $newer, whose sources its archive does not serve" >&2
    printf 'Note: Debian lists a newer revision of %s, %s, whose sources its archive did not
serve when this package was built.

' "$name" "$newer" >>"$notices"
  fi
done <"$deps/sources.txt"
for entry in "${installed_packages[@]}"; do
  name=${entry%%|*} package=${entry#*|}
  copyright=/usr/share/doc/$package/copyright
  [ -f "$copyright" ] || fail "no $copyright for $name: is $package installed?"
  version=$(dpkg-query -W -f='${Version}' "$package") || fail "$package is not installed"
  n=$((n + 1))
  cp "$copyright" "$texts/$n"
  section "$name $version (Debian package $package; its copyright file)" "$texts/$n" >>"$notices"
done
[ -f "$sqlite_header" ] || fail "no $sqlite_header: run scripts/setup.sh"
sqlite_version=$(sed -n 's/^#define SQLITE_VERSION  *"\(.*\)"$/\1/p' "$sqlite_header")
# The amalgamation's own words: its header's opening comment.
awk '/The author disclaims copyright/ { on = 1 } on { sub(/^\*\* ?/, ""); print }
     on && /May you share freely/ { exit }' "$sqlite_header" >"$texts/sqlite"
section "SQLite $sqlite_version (from the npm package better-sqlite3)" "$texts/sqlite" >>"$notices"
[ -f "$sqlite_vec_package" ] || fail "no $sqlite_vec_package: run scripts/windows/setup.sh"
sqlite_vec_version=$(sed -n 's/.*"version": *"\([^"]*\)".*/\1/p' "$sqlite_vec_package")
[ -n "$sqlite_vec_version" ] || fail "no version in $sqlite_vec_package"
section "sqlite-vec $sqlite_vec_version (vec0.dll; npm package sqlite-vec-windows-x64)" \
  "$sqlite_vec_licence" >>"$notices"
demo_notices >"$texts/demo" || fail "cannot write the demo's notices"
section "The demo: its network, and its photos (scikit-image's sample data)" "$texts/demo" \
  >>"$notices"
# The licences that the copyright files name by their place on a Debian system, each once
# (GPL is a link to GPL-3, say).
referenced=$(grep -oh '/usr/share/common-licenses/[A-Za-z0-9.+-]*[A-Za-z0-9+]' "$texts"/[0-9]* |
  sort -u)
while read -r licence; do
  [ -n "$licence" ] || continue
  [ -f "$licence" ] || fail "the notices refer to $licence, which is missing"
  readlink -f "$licence"
done <<<"$referenced" | sort -u >"$stage/licences"
while read -r licence; do
  section "$licence, to which the notices above refer" "$licence" >>"$notices"
done <"$stage/licences"
windows_text "$notices" "$folder/THIRD-PARTY-NOTICES.txt"

archive=$root/dist/image_retrieval-windows-x64.zip
rm -f "$archive"
(cd "$stage" && /usr/bin/python3 -m zipfile -c "$archive" image_retrieval)
echo "$archive"
