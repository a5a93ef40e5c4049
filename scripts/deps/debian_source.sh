# Sourced by scripts/deps/build.sh: Debian source packages, pinned by upstream version and
# taken at the newest revision of it that Debian's signed indexes list and the archive serves.
# Every run checks again: InRelease by gpgv against Debian's keyring and by its own fields (for
# the suite asked for, not expired, not older than the one accepted before), Sources.xz by the
# hash InRelease gives, every file of the package by the size and SHA-256 its stanza gives, so
# nothing in the cache is trusted for having been written there. The files are kept in
# $src_dir, shared by every key, and changed only under its lock: a file that fails its check
# is fetched again, once. Defines take_source (which sets taken_source, taken_record,
# taken_stanza and source_hashes), write_dsc and unpack.
#   RETRIEVAL_DEBIAN_ARCHIVE, RETRIEVAL_DEBIAN_SECURITY, RETRIEVAL_DEBIAN_KEYRING
#       another archive, security archive or keyring (the tests' stub archive)
debian_archive=${RETRIEVAL_DEBIAN_ARCHIVE:-http://deb.debian.org/debian}
debian_security=${RETRIEVAL_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}
keyring=${RETRIEVAL_DEBIAN_KEYRING:-/usr/share/keyrings/debian-archive-keyring.gpg}
# Where Debian 12's own packages are looked for, security fixes first: "ARCHIVE SUITE".
bookworm_suites=("$debian_security bookworm-security" "$debian_archive bookworm-updates"
                 "$debian_archive bookworm")

# download URL FILE [SHA256:HASH]: as the user who runs the build, into the cache that user
# owns, with apt's messages on stdout. Returns 1 when the archive answers that it does not
# have the file (404), 2 for any other failure (a damaged or cut-off transfer, no network).
download() {
  local out rc=0
  out=$(/usr/lib/apt/apt-helper -o APT::Sandbox::User="$(id -un)" download-file "$@" 2>&1) || rc=$?
  echo "$out"
  [ $rc = 0 ] && return 0
  grep -q ' 404 ' <<<"$out" && return 1
  return 2
}

# release_field NAME RELEASE: the value of the Release file's field NAME; empty when absent.
release_field() { awk -v f="$1:" '$1 == f { sub(/^[^:]*: */, ""); print; exit }' "$2"; }

# release_checks SUITE RELEASE ACCEPTED: whether RELEASE, the signed text of SUITE's InRelease,
# is for SUITE (its Suite or its Codename), has not expired (Valid-Until, where it has one)
# and is not older than the Date in ACCEPTED (the one accepted before; none the first time).
# Otherwise prints the check that failed, in one line, and returns 1.
release_checks() {
  local suite=$1 release=$2 accepted=$3 name codename valid until date epoch last last_date
  name=$(release_field Suite "$release")
  codename=$(release_field Codename "$release")
  if [ "$name" != "$suite" ] && [ "$codename" != "$suite" ]; then
    echo "$suite's InRelease is another suite's (Suite: ${name:-none}, Codename: ${codename:-none}): refused"
    return 1
  fi
  valid=$(release_field Valid-Until "$release")
  if [ -n "$valid" ]; then
    until=$(date -d "$valid" +%s 2>/dev/null) ||
      { echo "$suite's InRelease has a Valid-Until that cannot be read ($valid): refused"; return 1; }
    [ "$until" -gt "$(date +%s)" ] ||
      { echo "$suite's InRelease expired on $valid (its Valid-Until): refused as stale or replayed"; return 1; }
  fi
  date=$(release_field Date "$release")
  [ -n "$date" ] && epoch=$(date -d "$date" +%s 2>/dev/null) ||
    { echo "$suite's InRelease has no Date that can be read (${date:-none}): refused"; return 1; }
  if [ -f "$accepted" ]; then
    read -r last last_date <"$accepted"
    [ "$epoch" -ge "$last" ] ||
      { echo "$suite's InRelease is dated $date, older than the one accepted before ($last_date): refused as replayed"; return 1; }
  fi
}

# signed_index ARCHIVE SUITE: prints the path of SUITE's main Sources, checked. Where
# InRelease cannot be fetched (no network), the one accepted before is checked again instead;
# a fresh one replaces it only once it passed every check. The Date of the one accepted last
# is kept beside it (accepted-date: seconds, then the Date as written) and outlives a refusal.
signed_index() {
  local archive=$1 suite=$2 dir hash inrelease failure
  dir=$src_dir/index/$suite-$(printf '%s' "$archive" | sha256sum | cut -c1-8)
  mkdir -p "$dir"
  rm -f "$dir/InRelease.new" "$dir/Release.new"
  if download "$archive/dists/$suite/InRelease" "$dir/InRelease.new" >"$dir/fetch.log"; then
    inrelease=$dir/InRelease.new
  elif [ -f "$dir/InRelease" ]; then
    log "cannot fetch $suite's InRelease: checking the one accepted before"
    inrelease=$dir/InRelease
  else
    echo "cannot fetch $archive/dists/$suite/InRelease" >&2
    return 1
  fi
  if ! gpgv --keyring "$keyring" --output "$dir/Release.new" "$inrelease" >"$dir/gpgv.log" 2>&1; then
    echo "$suite's InRelease is not signed by a key of $keyring (gpgv's words: $dir/gpgv.log): refused" >&2
    rm -f "$dir/InRelease.new" "$dir/Release.new"
    return 1
  fi
  if ! failure=$(release_checks "$suite" "$dir/Release.new" "$dir/accepted-date"); then
    echo "$failure" >&2
    rm -f "$dir/InRelease.new" "$dir/Release.new"
    return 1
  fi
  [ "$inrelease" = "$dir/InRelease" ] || mv "$dir/InRelease.new" "$dir/InRelease"
  mv "$dir/Release.new" "$dir/Release"
  echo "$(date -d "$(release_field Date "$dir/Release")" +%s) $(release_field Date "$dir/Release")" \
    >"$dir/accepted-date"
  hash=$(awk '/^SHA256:/ { s = 1; next } /^[^ ]/ { s = 0 }
              s && $3 == "main/source/Sources.xz" { print $1 }' "$dir/Release")
  [ -n "$hash" ] || { echo "$suite's Release lists no main/source/Sources.xz" >&2; return 1; }
  if ! echo "$hash  $dir/Sources.xz" | sha256sum -c --status 2>/dev/null; then
    rm -f "$dir/Sources.xz"
    download "$archive/dists/$suite/main/source/Sources.xz" "$dir/Sources.xz" "SHA256:$hash" \
      >"$dir/fetch.log" || { echo "cannot fetch $suite's Sources.xz" >&2; return 1; }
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

# file_checks PATH HASH SIZE: whether PATH is of SIZE bytes and SHA-256 HASH.
file_checks() {
  [ "$(stat -c %s "$1" 2>/dev/null)" = "$3" ] && echo "$2  $1" | sha256sum -c --status 2>/dev/null
}

# fetch_checked FILE HASH SIZE: FILE in $src_dir from $source_archive/$directory, of SIZE bytes
# and SHA-256 HASH. A cached copy that fails is fetched again, and so is a fetched copy that
# fails (or a transfer that broke off), once; failing again ends the build naming the file, for
# a damaged download is never a reason to take another revision. Returns 1 only when the
# archive answers that it does not have the file.
fetch_checked() {
  local file=$1 hash=$2 size=$3 path=$src_dir/$1 attempt rc reason
  file_checks "$path" "$hash" "$size" && return 0
  [ ! -e "$path" ] || log "$file does not match the signed index: fetching it again"
  for attempt in 1 2; do
    rm -f "$path" "$path.FAILED"
    rc=0
    download "$source_archive/$directory/$file" "$path" "SHA256:$hash" >"$src_dir/fetch.log" || rc=$?
    [ $rc = 1 ] && { rm -f "$path"; return 1; }
    [ $rc = 0 ] && file_checks "$path" "$hash" "$size" && return 0
    [ $attempt = 2 ] || log "$file: the copy fetched is damaged or cut off: fetching it once more"
  done
  rm -f "$path" "$path.FAILED"
  reason=$(awk '/^Err/ { getline; sub(/^ +/, ""); print; exit }' "$src_dir/fetch.log")
  echo "$file: two fetches from $source_archive gave no copy of the size and SHA-256 that the signed index gives (${reason:-a copy that differs}): ending here, not taking another revision" >&2
  exit 1
}

# fetch_files STANZA: the stanza's orig and debian tarballs in $src_dir, each checked by size
# and SHA-256 (fetch_checked). Sets source_hashes (" SHA256 SIZE FILE" a line, as the stanza
# gives them). Returns 1 when the archive does not serve one of them; ends the build when one
# stays damaged.
fetch_files() {
  local stanza=$1 hash size file
  directory=$(awk '/^Directory:/ { print $2 }' <<<"$stanza")
  source_hashes=$(stanza_files Checksums-Sha256 "$stanza") ||
    { echo "$(awk '/^Package:/ { print $2 }' <<<"$stanza"): its stanza lists no tarballs" >&2; exit 1; }
  while read -r hash size file; do
    fetch_checked "$file" "$hash" "$size" || return 1
  done <<<"$source_hashes"
}

# stanza_files FIELD STANZA: the orig and debian tarballs' lines of the stanza's FIELD.
stanza_files() {
  awk -v f="$1:" '$1 == f { s = 1; next } /^[^ ]/ { s = 0 } s' <<<"$2" |
    grep -E '\.debian\.tar\.|\.orig\.tar\.'
}

# Each suite's index is fetched and checked once a run, for every source taken from it.
declare -A checked_index=()

# take_source NAME=UPSTREAM "ARCHIVE SUITE"...: the newest revision of UPSTREAM that the
# suites' signed indexes list and whose files the archive serves, fetched and checked, under
# $src_dir's lock. Sets taken_source (NAME=VERSION), taken_record (one line for the build log,
# the key and the notices: NAME VERSION SUITE, then what newer revision is listed and not
# served, if any), taken_stanza (its stanza in the signed index, for write_dsc) and
# source_hashes (sha256 size file of each file). Ends the build with one line when an index
# fails its checks, no index lists UPSTREAM, a file stays damaged, or the archive serves none
# of UPSTREAM's listed revisions.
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
  local archive suite stanza unserved=""
  while read -r version archive suite; do
    source_archive=$archive
    stanza=$(stanza_of "$name" "$version" "${checked_index[$archive $suite]}")
    if fetch_files "$stanza"; then
      taken_source=$name=$version
      taken_record="$name $version $suite${unserved:+ (listed and not served: $unserved)}"
      taken_stanza=$stanza
      log "source $taken_record"
      exec 8>&-
      return 0
    fi
    log "$name $version is listed in $suite, but the archive does not serve its files: taking the revision before it"
    unserved="${unserved:+$unserved, }$version in $suite"
  done < <(printf '%s\n' "${listed[@]}" | newest_first)
  echo "$name: the archive serves the files of none of the listed revisions of $upstream: $unserved" >&2
  exit 1
}

# write_dsc STANZA FILE: the .dsc that dpkg-source reads, written from the signed stanza.
write_dsc() {
  { echo "Format: $(awk '/^Format:/ { print $2, $3 }' <<<"$1")"
    echo "Source: $(awk '/^Package:/ { print $2 }' <<<"$1")"
    echo "Version: $(awk '/^Version:/ { print $2 }' <<<"$1")"
    echo "Checksums-Sha256:"
    stanza_files Checksums-Sha256 "$1"
    # The security archive's stanzas give no MD5 (Files), which dpkg-source does without.
    echo "Files:"
    stanza_files Files "$1" || true; } >"$2"
}

# The project's own patches on a source package, applied after Debian's, in name order:
# scripts/deps/patches/PACKAGE/NNNN-what-it-fixes.patch, each one change, in -p1 form.
patches_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/patches

# unpack STANZA DIR: the stanza's source tree in DIR, Debian's patches applied, then ours. The
# .dsc is this build's own, beside DIR, with the tarballs linked from $src_dir; dpkg-source
# reads them under a shared hold of $src_dir's lock, so no other build (or a configure's
# lookup) replaces one meanwhile.
unpack() {
  local stanza=$1 dir=$2 name version file patch
  name=$(awk '/^Package:/ { print $2 }' <<<"$stanza")
  version=$(awk '/^Version:/ { print $2 }' <<<"$stanza")
  rm -rf "$dir" "$dir.dsc"
  mkdir -p "$dir.dsc"
  write_dsc "$stanza" "$dir.dsc/${name}_${version#*:}.dsc"
  while read -r _ _ file; do ln -s "$src_dir/$file" "$dir.dsc/$file"; done \
    < <(stanza_files Checksums-Sha256 "$stanza")
  flock -s "$src_dir/.lock" dpkg-source -x "$dir.dsc/${name}_${version#*:}.dsc" "$dir"
  rm -rf "$dir.dsc"
  for patch in "$patches_dir/$name"/*.patch; do
    [ -f "$patch" ] || continue
    echo "applying ${patch#"$patches_dir/"}"
    patch -d "$dir" -p1 --batch --forward --no-backup-if-mismatch -s <"$patch"
  done
}
