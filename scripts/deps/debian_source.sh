# Sourced by scripts/deps/build.sh: Debian source packages, pinned by upstream version and
# taken at the newest revision of it that Debian's signed indexes list and the archive serves.
# Every run checks again: InRelease by gpgv against Debian's keyring, Sources.xz by the hash
# InRelease gives, every file of the package by the size and SHA-256 its stanza gives, so
# nothing in the cache is trusted for having been written there. The files are kept in
# $src_dir, shared by every key; a file that fails its check is fetched again.
#   RETRIEVAL_DEBIAN_ARCHIVE, RETRIEVAL_DEBIAN_SECURITY, RETRIEVAL_DEBIAN_KEYRING
#       another archive, security archive or keyring (the tests' stub archive)
debian_archive=${RETRIEVAL_DEBIAN_ARCHIVE:-http://deb.debian.org/debian}
debian_security=${RETRIEVAL_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}
keyring=${RETRIEVAL_DEBIAN_KEYRING:-/usr/share/keyrings/debian-archive-keyring.gpg}
# Where Debian 12's own packages are looked for, security fixes first: "ARCHIVE SUITE".
bookworm_suites=("$debian_security bookworm-security" "$debian_archive bookworm-updates"
                 "$debian_archive bookworm")

# download URL FILE [SHA256:HASH]: as the user who runs the build, into the cache that user
# owns; fails when the archive does not serve the file.
download() { /usr/lib/apt/apt-helper -o APT::Sandbox::User="$(id -un)" download-file "$@"; }

dsc_of() { # package=version -> the .dsc's file name (no epoch in file names)
  local name=${1%%=*} version=${1#*=}
  echo "${name}_${version#*:}.dsc"
}

# signed_index ARCHIVE SUITE: prints the path of SUITE's main Sources, checked. Where
# InRelease cannot be fetched (no network), the one fetched before is checked again instead.
signed_index() {
  local archive=$1 suite=$2 dir hash
  dir=$src_dir/index/$suite-$(printf '%s' "$archive" | sha256sum | cut -c1-8)
  mkdir -p "$dir"
  if download "$archive/dists/$suite/InRelease" "$dir/InRelease.new" >"$dir/fetch.log" 2>&1; then
    mv "$dir/InRelease.new" "$dir/InRelease"
  elif [ -f "$dir/InRelease" ]; then
    log "cannot fetch $suite's InRelease: checking the one fetched before"
  else
    echo "cannot fetch $archive/dists/$suite/InRelease" >&2
    return 1
  fi
  if ! gpgv --keyring "$keyring" --output "$dir/Release.new" "$dir/InRelease" >"$dir/gpgv.log" 2>&1; then
    echo "$suite's InRelease is not signed by a key of $keyring:" >&2
    cat "$dir/gpgv.log" >&2
    return 1
  fi
  mv "$dir/Release.new" "$dir/Release"
  hash=$(awk '/^SHA256:/ { s = 1; next } /^[^ ]/ { s = 0 }
              s && $3 == "main/source/Sources.xz" { print $1 }' "$dir/Release")
  [ -n "$hash" ] || { echo "$suite's Release lists no main/source/Sources.xz" >&2; return 1; }
  if ! echo "$hash  $dir/Sources.xz" | sha256sum -c --status 2>/dev/null; then
    rm -f "$dir/Sources.xz"
    download "$archive/dists/$suite/main/source/Sources.xz" "$dir/Sources.xz" "SHA256:$hash" \
      >"$dir/fetch.log" 2>&1 || { echo "cannot fetch $suite's Sources.xz" >&2; return 1; }
    echo "$hash  $dir/Sources.xz" | sha256sum -c --status ||
      { echo "$suite's Sources.xz does not match its Release" >&2; return 1; }
  fi
  xz -dc "$dir/Sources.xz" >"$dir/Sources"
  echo "$dir/Sources"
}

# versions_in NAME INDEX: every version of NAME that INDEX lists, one a line.
versions_in() {
  awk -v p="$1" 'BEGIN { RS = "" }
    index($0, "Package: " p "\n") == 1 && match($0, /\nVersion: [^\n]*/) {
      print substr($0, RSTART + 10, RLENGTH - 10)
    }' "$2"
}

# newest_first: the "VERSION ..." lines of stdin, newest Debian version first; on a tie the
# line read first (the suite searched first) stays first.
newest_first() {
  local lines=() line i j
  mapfile -t lines
  for ((i = 1; i < ${#lines[@]}; i++)); do
    line=${lines[i]}
    for ((j = i; j > 0; j--)); do
      dpkg --compare-versions "${line%% *}" gt "${lines[j - 1]%% *}" || break
      lines[j]=${lines[j - 1]}
    done
    lines[j]=$line
  done
  [ ${#lines[@]} = 0 ] || printf '%s\n' "${lines[@]}"
}

# stanza_of NAME VERSION INDEX: NAME's stanza for VERSION.
stanza_of() {
  awk -v p="$1" -v v="$2" 'BEGIN { RS = "" }
    index($0, "Package: " p "\n") == 1 && index($0, "\nVersion: " v "\n") { print; exit }' "$3"
}

# fetch_files STANZA: the stanza's orig and debian tarballs in $src_dir, each checked by size
# and SHA-256 (a cached one that fails is fetched again), and the .dsc written from the stanza
# for dpkg-source. Fails when the archive does not serve one.
fetch_files() {
  local stanza=$1 wanted='\.debian\.tar\.|\.orig\.tar\.'
  local name version directory sha256s md5s hash size file
  name=$(awk '/^Package:/ { print $2 }' <<<"$stanza")
  version=$(awk '/^Version:/ { print $2 }' <<<"$stanza")
  directory=$(awk '/^Directory:/ { print $2 }' <<<"$stanza")
  sha256s=$(awk '/^Checksums-Sha256:/ { s = 1; next } /^[^ ]/ { s = 0 } s' <<<"$stanza" |
            grep -E "$wanted")
  md5s=$(awk '/^Files:/ { s = 1; next } /^[^ ]/ { s = 0 } s' <<<"$stanza" | grep -E "$wanted")
  while read -r hash size file; do
    if ! echo "$hash  $src_dir/$file" | sha256sum -c --status 2>/dev/null; then
      [ ! -e "$src_dir/$file" ] || log "$file does not match the signed index: fetching it again"
      rm -f "$src_dir/$file"
      download "$source_archive/$directory/$file" "$src_dir/$file" "SHA256:$hash" \
        >"$src_dir/fetch.log" 2>&1 || { rm -f "$src_dir/$file"; return 1; }
      echo "$hash  $src_dir/$file" | sha256sum -c --status ||
        { echo "$file does not match the signed index" >&2; return 1; }
    fi
    [ "$(stat -c %s "$src_dir/$file")" = "$size" ] ||
      { echo "$file: its size is not $size" >&2; return 1; }
  done <<<"$sha256s"
  { echo "Format: $(awk '/^Format:/ { print $2, $3 }' <<<"$stanza")"
    echo "Source: $name"
    echo "Version: $version"
    echo "Checksums-Sha256:"
    echo "$sha256s"
    echo "Files:"
    echo "$md5s"; } >"$src_dir/$(dsc_of "$name=$version")"
  source_hashes=$sha256s
}

# Each suite's index is fetched and checked once a run, for every source taken from it.
declare -A checked_index=()

# take_source NAME=UPSTREAM "ARCHIVE SUITE"...: the newest revision of UPSTREAM that the
# suites' signed indexes list and whose files the archive serves, fetched and checked. Sets
# taken_source (NAME=VERSION), taken_record (one line for the build log, the key and the
# notices: NAME VERSION SUITE, then what newer revision is listed and not served, if any) and
# source_hashes (sha256 size file of each file). Ends the set-up with one line when no index
# lists UPSTREAM or the archive serves none of its listed revisions.
take_source() {
  local name=${1%%=*} upstream=${1#*=} origin index version listed=() seen=()
  shift
  mkdir -p "$src_dir"
  exec 8>"$src_dir/.lock"
  flock 8
  for origin in "$@"; do
    if [ -z "${checked_index[$origin]:-}" ]; then
      checked_index[$origin]=$(signed_index $origin) || exit 1
    fi
    index=${checked_index[$origin]}
    while read -r version; do
      seen+=("$version")
      [ "${version%-*}" != "$upstream" ] || listed+=("$version $origin")
    done < <(versions_in "$name" "$index")
  done
  if [ ${#listed[@]} = 0 ]; then
    echo "$name: no signed index lists version $upstream any more (they list: ${seen[*]:-none})" >&2
    exit 1
  fi
  local archive suite unserved=""
  while read -r version archive suite; do
    source_archive=$archive
    if fetch_files "$(stanza_of "$name" "$version" "${checked_index[$archive $suite]}")"; then
      taken_source=$name=$version
      taken_record="$name $version $suite${unserved:+ (listed and not served: $unserved)}"
      log "source $taken_record"
      exec 8>&-
      return 0
    fi
    log "$name $version is listed in $suite, but the archive does not serve its files"
    unserved="${unserved:+$unserved, }$version in $suite"
  done < <(printf '%s\n' "${listed[@]}" | newest_first)
  echo "$name: the archive serves the files of none of the listed revisions of $upstream: $unserved" >&2
  exit 1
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
