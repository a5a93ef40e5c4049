# Sourced by the dependency builds: Debian source packages, fetched into $src_dir (shared by
# every key: their versions are pinned, so they never go stale) and checked against an
# archive's signed index, then unpacked with Debian's patches applied.
archive=http://deb.debian.org/debian
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
# Downloads as the user who runs the build, into the cache that user owns.
apt_helper() { /usr/lib/apt/apt-helper -o APT::Sandbox::User="$(id -un)" "$@"; }

dsc_of() { # package=version -> the .dsc's file name (no epoch in file names)
  local name=${1%%=*} version=${1#*=}
  echo "${name}_${version#*:}.dsc"
}

# fetch_release_sources PACKAGE=VERSION... : from this system's own release (the archives of
# /etc/apt/sources.list.d/debian.sources, as deb-src, with lists of their own: the system's
# apt state is left alone, and no deb-src line needs to be enabled on the machine). apt checks
# every file against the signed lists.
fetch_release_sources() {
  local system=/etc/apt/sources.list.d/debian.sources apt_dir=$cache/apt
  [ -f "$system" ] || { echo "no $system to take the archives from"; return 1; }
  local apt_opts=(-o Dir::Etc::SourceList="$apt_dir/deb-src.sources"
                  -o Dir::Etc::SourceParts=/dev/null -o Dir::State::Lists="$apt_dir/lists"
                  -o Dir::Cache="$apt_dir/cache" -o APT::Sandbox::User="$(id -un)")
  mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$src_dir"
  awk '/^Types:/ { print "Types: deb-src"; next } /^#/ { next } { print }' "$system" \
    >"$apt_dir/deb-src.sources"
  apt-get "${apt_opts[@]}" update
  (cd "$src_dir" && apt-get "${apt_opts[@]}" source --download-only "$@")
}

# fetch_suite_source SUITE PACKAGE=VERSION [COMPONENT...]: a source package of another
# release of the same archive, taken from that suite's Sources index. The archive serves the
# tarballs but not always the .dsc, so the index stanza is the record: InRelease is checked
# against Debian's keyring, Sources.xz against InRelease, every file against Sources.xz, and
# a .dsc is written from the stanza for dpkg-source. Extra orig components (orig-contrib,
# say) are fetched only when named.
fetch_suite_source() {
  local suite=$1 pinned=$2 name=${2%%=*} version=${2#*=}
  shift 2
  local index=$src_dir/index-$suite
  mkdir -p "$index"
  rm -f "$index/InRelease" "$index/Release" "$index/Sources.xz" "$index/Sources"
  apt_helper download-file "$archive/dists/$suite/InRelease" "$index/InRelease"
  gpgv --keyring "$keyring" --output "$index/Release" "$index/InRelease"
  local sources_hash
  sources_hash=$(awk '/^SHA256:/ { s = 1; next } /^[^ ]/ { s = 0 }
                      s && $3 == "main/source/Sources.xz" { print $1 }' "$index/Release")
  [ -n "$sources_hash" ] || { echo "$suite's Release lists no main/source/Sources.xz"; return 1; }
  apt_helper download-file "$archive/dists/$suite/main/source/Sources.xz" \
    "$index/Sources.xz" "SHA256:$sources_hash"
  local stanza
  xz -dc "$index/Sources.xz" >"$index/Sources"
  stanza=$(awk -v p="$name" -v v="$version" '
    BEGIN { RS = "" }
    index($0, "Package: " p "\n") == 1 && index($0, "\nVersion: " v "\n") { print; exit }
  ' "$index/Sources")
  [ -n "$stanza" ] || { echo "$suite's Sources lists no $pinned"; return 1; }
  local directory
  directory=$(awk '/^Directory:/ { print $2 }' <<<"$stanza")
  # sha256 size name, then md5 size name, for the files to fetch.
  local wanted='\.debian\.tar\.|\.orig\.tar\.'
  local component
  for component in "$@"; do wanted="$wanted|\\.orig-$component\\.tar\\."; done
  local sha256s md5s
  sha256s=$(awk '/^Checksums-Sha256:/ { s = 1; next } /^[^ ]/ { s = 0 } s' <<<"$stanza" |
            grep -E "$wanted")
  md5s=$(awk '/^Files:/ { s = 1; next } /^[^ ]/ { s = 0 } s' <<<"$stanza" | grep -E "$wanted")
  local hash size file
  while read -r hash size file; do
    if ! echo "$hash  $src_dir/$file" | sha256sum -c --status 2>/dev/null; then
      apt_helper download-file "$archive/$directory/$file" "$src_dir/$file" "SHA256:$hash"
    fi
    [ "$(stat -c %s "$src_dir/$file")" = "$size" ] || { echo "$file: size is not $size"; return 1; }
  done <<<"$sha256s"
  { echo "Format: $(awk '/^Format:/ { print $2, $3 }' <<<"$stanza")"
    echo "Source: $name"
    echo "Version: $version"
    echo "Checksums-Sha256:"
    echo "$sha256s"
    echo "Files:"
    echo "$md5s"; } >"$src_dir/$(dsc_of "$pinned")"
}

# fetch_missing STEP FETCH PACKAGE=VERSION...: runs `FETCH PACKAGE=VERSION...` as the build
# step STEP unless every one of those sources is here already.
fetch_missing() {
  local name=$1 fetch=$2 pinned
  shift 2
  for pinned in "$@"; do
    if [ ! -f "$src_dir/$(dsc_of "$pinned")" ]; then
      rm -f "$steps/$name"
      step "$name" "$fetch" "$@"
      return
    fi
  done
}

# The project's own patches on a source package, applied after Debian's, in name order:
# scripts/deps/patches/PACKAGE/NNNN-what-it-fixes.patch, each one change, in -p1 form.
patches_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/patches

# unpack PACKAGE=VERSION DIR: the source tree in DIR, Debian's patches applied, then ours.
unpack() {
  local name=${1%%=*} patch
  rm -rf "$2"
  mkdir -p "$(dirname "$2")"
  dpkg-source -x "$src_dir/$(dsc_of "$1")" "$2"
  for patch in "$patches_dir/$name"/*.patch; do
    [ -f "$patch" ] || continue
    echo "applying ${patch#"$patches_dir/"}"
    patch -d "$2" -p1 --batch --forward --no-backup-if-mismatch -s <"$patch"
  done
}
