#!/usr/bin/env bash
# How the set-up chooses Debian revisions, without the network: the binary packages' choice
# against a stub package database and archive, and the source packages' against a stub
# archive whose indexes are signed with a key made here. Prints one line a case and
# "N passed, N failed" at the end; exits non-zero when any failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
passed=0 failed=0

check() { # name expected actual
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1)); echo "ok   $1"
  else
    failed=$((failed + 1)); printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
  fi
}

# --- Binary packages -------------------------------------------------------------------------
source "$root/scripts/debian_packages.sh"

# name | pinned upstream | installed | archive's versions | expected choice (or the error)
while IFS='|' read -r case upstream installed available expected; do
  read -ra versions <<<"$available"
  actual=$(pick_version pkg "$upstream" "$installed" "${versions[@]}" 2>&1)
  check "pick: $case" "$expected" "$actual"
done <<'EOF'
a newer revision installed is kept|2.36|2.36-9+deb12u15|2.36-9+deb12u14|
the pinned revision gone: the one served|1.6.39||1.6.39-2+deb12u6|1.6.39-2+deb12u6
two revisions listed: the newer|3.21.12||3.21.12-3 3.21.12-3+deb12u1|3.21.12-3+deb12u1
an epoch is part of the version|1:2.1.5||1:2.1.5-2 2.1.5-9|1:2.1.5-2
another upstream version installed is replaced|4.5.0|4.4.0-1|4.5.0-6+deb12u5 4.6.0-1|4.5.0-6+deb12u5
pinned by name only: whatever is installed||2.36-9+deb12u14|2.36-9+deb12u15|
pinned by name only, missing: the newest|||2.36-9+deb12u14 2.36-9+deb12u15|2.36-9+deb12u15
none left|4.5.0||4.6.0-1 4.7.0-1|pkg: the archive has no revision of version 4.5.0 (it has: 4.6.0-1 4.7.0-1)
never a downgrade|3.25.1|3.26.0-1|3.25.1-1|pkg: 3.26.0-1 is installed, newer than the build's 3.25.1: not downgrading it
EOF

# install_pinned against a stub package database (dpkg-query) and archive (apt-cache
# madison); apt-get records what it was asked to install.
stubs=$tmp/bin
mkdir -p "$stubs"
cat >"$stubs/dpkg-query" <<'EOF'
#!/bin/sh
for name; do :; done
line=$(grep "^$name " "$STUB_DIR/installed") || exit 1
echo "ii  ${line#* }"
EOF
cat >"$stubs/apt-cache" <<'EOF'
#!/bin/sh
grep "^$2 " "$STUB_DIR/archive" | while read -r name version; do
  echo "  $name | $version | stub bookworm/main amd64 Packages"; done
EOF
cat >"$stubs/apt-get" <<'EOF'
#!/bin/sh
[ "$1" = update ] && exit 0
for a; do case $a in *=*) echo "${a%%=*} ${a#*=}" >>"$STUB_DIR/installed"; echo "$a" >>"$STUB_DIR/asked";; esac; done
EOF
printf '#!/bin/sh\nexec "$@"\n' >"$stubs/sudo"
chmod +x "$stubs"/*
export STUB_DIR=$tmp
printf '%s\n' "locales 2.36-9+deb12u15" "libc6 2.36-9+deb12u15" "cmake 3.25.1-1" >"$tmp/installed"
printf '%s\n' "locales 2.36-9+deb12u14" "cmake 3.25.1-1" "libpng-dev 1.6.39-2+deb12u5" \
  "libpng-dev 1.6.39-2+deb12u6" >"$tmp/archive"
output=$(PATH=$stubs:$PATH install_pinned locales cmake=3.25.1 2>&1)
check "install: a machine that moved on installs nothing" "" "$output"
output=$(PATH=$stubs:$PATH install_pinned locales cmake=3.25.1 libpng-dev=1.6.39 2>&1)
check "install: the newest revision served, and says so" \
  "Installing: libpng-dev=1.6.39-2+deb12u6
Installed: libpng-dev 1.6.39-2+deb12u6" "$output"
check "install: only what was missing is asked for" "libpng-dev=1.6.39-2+deb12u6" "$(cat "$tmp/asked")"

# --- Source packages -------------------------------------------------------------------------
# A stub archive: the indexes signed with a key made here, served by a download() that copies
# from the archive's folder and fails for a file that is not there.
export GNUPGHOME=$tmp/gnupg
mkdir -m 700 "$GNUPGHOME"
gpg --batch --quiet --passphrase '' --quick-gen-key stub-archive@invalid ed25519 sign never 2>/dev/null
gpg --batch --export >"$tmp/keyring.gpg"
stub_root=$tmp/archive-root
export RETRIEVAL_DEBIAN_ARCHIVE=stub://debian RETRIEVAL_DEBIAN_SECURITY=stub://debian-security
export RETRIEVAL_DEBIAN_KEYRING=$tmp/keyring.gpg

# When an index is dated, in Release's form.
release_date() { date -u -d "$1" '+%a, %d %b %Y %H:%M:%S UTC'; }

# publish SUITE-PATH "VERSION SERVED"...: a Sources index of package foo for the suite, and
# the files of each version whose SERVED is yes. Its Release is for the suite (Codename; the
# Suite is an alias), dated an hour ago and valid for a week, unless codename=, date= or
# valid= (empty: none) say otherwise; md5=no leaves out the MD5 sums (Files), as the security
# archive does.
publish() {
  local dists=$stub_root/$1 entry version served pool=$stub_root/${1%%/dists/*}/pool/foo
  local suite=${1##*/}
  shift
  mkdir -p "$dists/main/source" "$pool"
  : >"$dists/main/source/Sources"
  for entry in "$@"; do
    read -r version served <<<"$entry"
    [ -f "$pool/foo_1.0.orig.tar.gz" ] || echo "upstream 1.0" >"$pool/foo_1.0.orig.tar.gz"
    local debian=$tmp/foo_$version.debian.tar.xz
    echo "debian $version" >"$debian"
    [ "$served" = yes ] && cp "$debian" "$pool/"
    { echo "Package: foo"; echo "Version: $version"; echo "Format: 3.0 (quilt)"
      echo "Directory: pool/foo"
      echo "Checksums-Sha256:"
      for f in "$pool/foo_1.0.orig.tar.gz" "$debian"; do
        echo " $(sha256sum <"$f" | cut -d' ' -f1) $(stat -c %s "$f") $(basename "$f")"; done
      if [ "${md5-yes}" = yes ]; then
        echo "Files:"
        for f in "$pool/foo_1.0.orig.tar.gz" "$debian"; do
          echo " $(md5sum <"$f" | cut -d' ' -f1) $(stat -c %s "$f") $(basename "$f")"; done
      fi
      echo; } >>"$dists/main/source/Sources"
  done
  xz -kf "$dists/main/source/Sources"
  { echo "Origin: Stub"; echo "Suite: stub-$suite"; echo "Codename: ${codename-$suite}"
    echo "Date: ${date-$(release_date '1 hour ago')}"
    [ -z "${valid-x}" ] || echo "Valid-Until: ${valid-$(release_date '7 days')}"
    echo "SHA256:"
    echo " $(sha256sum <"$dists/main/source/Sources.xz" | cut -d' ' -f1) $(stat -c %s \
      "$dists/main/source/Sources.xz") main/source/Sources.xz"; } >"$dists/Release"
  rm -f "$dists/InRelease"
  gpg --batch --quiet --clearsign -o "$dists/InRelease" "$dists/Release"
}

# take: runs take_source for foo=1.0 in a fresh shell; prints its record or its error, and
# writes the .dsc of what it took to $tmp/taken.dsc. The stub download() copies from the
# archive's folder, fails as a 404 for a file that is not there, serves a file damaged as many
# times as FILE.damaged says (failing then as apt does, for a hash mismatch), and notes every
# file it serves in $tmp/fetched.
take() {
  (
    set -euo pipefail # as scripts/deps/build.sh runs
    build_name=test
    cache=$tmp/cache src_dir=$tmp/cache/debian-src
    log() { echo "log: $*" >&2; }
    source "$root/scripts/deps/debian_source.sh"
    download() {
      local file=$stub_root/${1#stub://} damaged
      [ -f "$file" ] || return 1
      echo "${file##*/}" >>"$tmp/fetched"
      damaged=$(cat "$file.damaged" 2>/dev/null || echo 0)
      if [ "$damaged" -gt 0 ]; then
        echo $((damaged - 1)) >"$file.damaged"
        echo "damaged in transit" >"$2"
      else
        cp "$file" "$2"
      fi
      # As apt's download: a copy that is not of the hash asked for is kept aside, a failure.
      if [ -n "${3:-}" ] && ! echo "${3#SHA256:}  $2" | sha256sum -c --status; then
        mv "$2" "$2.FAILED"
        printf 'Err:1 %s\n  Hash Sum mismatch\n' "$1"
        return 2
      fi
    }
    take_source foo=1.0 "${bookworm_suites[@]}" 2>"$tmp/take.log"
    write_dsc "$taken_stanza" "$tmp/taken.dsc"
    echo "$taken_record"
  )
  # (not on the left of ||, which would turn set -e off inside)
  [ $? = 0 ] || tail -n 1 "$tmp/take.log"
}

publish debian-security/dists/bookworm-security "1.0-1+deb12u2 no"
publish debian/dists/bookworm-updates
publish debian/dists/bookworm "1.0-1 yes" "1.0-1+deb12u1 yes"
check "source: the newest served; a newer one listed and not served is named" \
  "foo 1.0-1+deb12u1 bookworm (listed and not served: 1.0-1+deb12u2 in bookworm-security)" "$(take)"
grep -q "foo 1.0-1+deb12u2 is listed in bookworm-security, but the archive does not serve its files: taking the revision before it" \
  "$tmp/take.log"
check "source: ... and the log says so" 0 $?
check "source: its .dsc written from the signed stanza" "1.0-1+deb12u1" \
  "$(sed -n 's/^Version: //p' "$tmp/taken.dsc")"
hashes() { sed -n '/^Checksums-Sha256:/,/^Files:/p' | grep '^ '; }
check "source: ... with the stanza's hashes" \
  "$(awk 'BEGIN { RS = "" } /\nVersion: 1.0-1\+deb12u1\n/' \
       "$stub_root/debian/dists/bookworm/main/source/Sources" | hashes)" "$(hashes <"$tmp/taken.dsc")"

md5=no publish debian-security/dists/bookworm-security "1.0-1+deb12u2 yes"
check "source: the security suite's revision once it is served" \
  "foo 1.0-1+deb12u2 bookworm-security" "$(take)"
check "source: ... its .dsc written though its stanza has no MD5 sums" "1.0-1+deb12u2" \
  "$(sed -n 's/^Version: //p' "$tmp/taken.dsc")"

echo "tampered" >"$tmp/cache/debian-src/foo_1.0-1+deb12u2.debian.tar.xz"
check "source: a tampered cached tarball is fetched again" \
  "foo 1.0-1+deb12u2 bookworm-security" "$(take)"
grep -q "foo_1.0-1+deb12u2.debian.tar.xz does not match the signed index: fetching it again" \
  "$tmp/take.log"
check "source: ... and the log says so" 0 $?

echo "tampered" >"$tmp/cache/debian-src/foo_1.0-1+deb12u2.debian.tar.xz"
rm "$stub_root/debian-security/pool/foo/foo_1.0-1+deb12u2.debian.tar.xz"
check "source: a tampered tarball that cannot be fetched again is never used" \
  "foo 1.0-1+deb12u1 bookworm (listed and not served: 1.0-1+deb12u2 in bookworm-security)" "$(take)"

publish debian-security/dists/bookworm-security "2.0-1 yes"
publish debian/dists/bookworm "2.0-1 yes"
check "source: a pinned version that no index lists any more ends the set-up" \
  "foo: no signed index lists version 1.0 any more (they list: 2.0-1 2.0-1)" "$(take)"

# A damaged download: the file is fetched again once, and one that stays damaged ends the
# build naming it; it never makes the build take the revision before.
# case | copy in the cache | times the archive serves it damaged | expected | fetches of it
damaged_end="foo_1.0-1+deb12u2.debian.tar.xz: two fetches from stub://debian-security gave no copy of the size and SHA-256 that the signed index gives (Hash Sum mismatch): ending here, not taking another revision"
while IFS='|' read -r case cached damaged expected fetches; do
  rm -rf "$tmp/cache" "$tmp/fetched"
  publish debian-security/dists/bookworm-security "1.0-1+deb12u2 yes"
  publish debian/dists/bookworm "1.0-1 yes" "1.0-1+deb12u1 yes"
  served=$stub_root/debian-security/pool/foo/foo_1.0-1+deb12u2.debian.tar.xz
  echo "$damaged" >"$served.damaged"
  if [ "$cached" = damaged ]; then
    mkdir -p "$tmp/cache/debian-src"
    echo "tampered" >"$tmp/cache/debian-src/foo_1.0-1+deb12u2.debian.tar.xz"
  fi
  check "damaged: $case" "$expected" "$(take)"
  check "damaged: $case: fetches" "$fetches" "$(grep -c 'deb12u2.debian' "$tmp/fetched")"
  rm -f "$served.damaged"
done <<EOF
damaged once in transit: fetched again and taken|none|1|foo 1.0-1+deb12u2 bookworm-security|2
damaged twice in transit: the build ends naming it|none|2|$damaged_end|2
a damaged cached copy, then a good one|damaged|0|foo 1.0-1+deb12u2 bookworm-security|1
a damaged cached copy, then one damaged in transit|damaged|1|foo 1.0-1+deb12u2 bookworm-security|2
a damaged cached copy, then two|damaged|2|$damaged_end|2
EOF
grep -q "foo_1.0-1+deb12u2.debian.tar.xz: the copy fetched is damaged or cut off: fetching it once more" \
  "$tmp/take.log"
check "damaged: ... and the log says it fetches it once more" 0 $?

# The indexes' own checks. Each case starts from an index accepted an hour ago, then the
# archive serves what the case says at a suite's address; the expected line is the build's
# last. A refused index leaves the one accepted before in place: with the archive then
# unreachable for that suite, the build goes on from it.
two_years=$(release_date '2 years ago') two_years_on=$(release_date '2 years ago + 7 days')
yesterday=$(release_date '1 day ago') hour_ago=$(release_date '1 hour ago')
good="foo 1.0-1+deb12u2 bookworm-security"
# case | the suite's address | how it is served | expected
while IFS='|' read -r case path how expected; do
  rm -rf "$tmp/cache"
  date=$hour_ago publish debian-security/dists/bookworm-security "1.0-1+deb12u2 yes"
  date=$hour_ago publish debian/dists/bookworm "1.0-1 yes" "1.0-1+deb12u1 yes"
  first=$(take)
  case $how in
    replayed) date=$two_years valid=$two_years_on publish "$path" "1.0-1+deb12u1 yes" ;;
    older) date=$yesterday valid='' publish "$path" "1.0-1 yes" ;;
    newer) date=$(release_date now) publish "$path" "1.0-1+deb12u2 yes" ;;
    undated) date='' publish "$path" "1.0-1+deb12u2 yes" ;;
    bookworm) cp "$stub_root/debian/dists/bookworm/InRelease" "$stub_root/$path/InRelease" ;;
    unsigned) echo "Suite: forged" >"$stub_root/$path/InRelease" ;;
  esac
  check "index: $case" "$expected" "$(take)"
  rm "$stub_root/$path/InRelease"
  check "index: $case: then offline" "$first" "$(take)"
done <<EOF
a newer one is taken|debian-security/dists/bookworm-security|newer|$good
a replayed expired one|debian-security/dists/bookworm-security|replayed|bookworm-security's InRelease expired on $two_years_on (its Valid-Until): refused as stale or replayed
an older one without Valid-Until|debian/dists/bookworm|older|bookworm's InRelease is dated $yesterday, older than the one accepted before ($hour_ago): refused as replayed
another suite's at this address|debian-security/dists/bookworm-security|bookworm|bookworm-security's InRelease is another suite's (Suite: stub-bookworm, Codename: bookworm): refused
one without a Date|debian-security/dists/bookworm-security|undated|bookworm-security's InRelease has no Date that can be read (none): refused
one without the archive's signature|debian/dists/bookworm|unsigned|bookworm's InRelease is not signed by a key of $tmp/keyring.gpg (gpgv's words: $tmp/cache/debian-src/index/bookworm-$(printf stub://debian | sha256sum | cut -c1-8)/gpgv.log): refused
EOF

# --- What a lookup says when no build matches --------------------------------------------
# The differences between the newest build's key and this machine's: lines of each key
# separated by ";".
build_name="deps linux"
source "$root/scripts/deps/cache.sh"
# case | newest build's key | this machine's key | expected
while IFS='|' read -r case old new expected; do
  check "key: $case" "$(tr ';' '\n' <<<"$expected")" \
    "$(key_differences <(tr ';' '\n' <<<"$old") <(tr ';' '\n' <<<"$new"))"
done <<'EOF'
the same|package g++ 4:12.2.0-3;file scripts/deps/build.sh aa|package g++ 4:12.2.0-3;file scripts/deps/build.sh aa|
a package upgraded|package g++ 4:12.2.0-3;package dpkg-dev 1.21.22|package g++ 4:12.2.0-3;package dpkg-dev 1.21.23|package dpkg-dev: was 1.21.22, is 1.21.23
a new revision, its tarballs with it|source tiff 4.5.0-6+deb12u5 bookworm-security;tarball tiff_4.5.0.orig.tar.bz2 aa 10;tarball tiff_4.5.0-6+deb12u5.debian.tar.xz bb 20|source tiff 4.5.0-6+deb12u6 bookworm-security;tarball tiff_4.5.0.orig.tar.bz2 aa 10;tarball tiff_4.5.0-6+deb12u6.debian.tar.xz cc 21|source tiff: was 4.5.0-6+deb12u5 bookworm-security, is 4.5.0-6+deb12u6 bookworm-security
a tarball whose hash changed|tarball tiff_4.5.0.orig.tar.bz2 aa 10|tarball tiff_4.5.0.orig.tar.bz2 ab 10|tarball tiff_4.5.0.orig.tar.bz2: changed
a script changed, a patch added, one gone|file scripts/deps/build.sh aa;file scripts/deps/patches/opencv/0001-a.patch bb|file scripts/deps/build.sh ab;file scripts/deps/patches/opencv/0002-b.patch cc|file scripts/deps/build.sh: changed;file scripts/deps/patches/opencv/0001-a.patch: gone;file scripts/deps/patches/opencv/0002-b.patch: new
a package the build no longer uses|package nasm 2.16.01-1;package g++ 4:12.2.0-3|package g++ 4:12.2.0-3|package nasm: gone (was 2.16.01-1)
EOF

# The lookup names the newest complete build of the target that records its key (not an older
# one, nor the other target's) and the command that builds the one it looked for.
cache=$tmp/lookup
made_build() { # NAME KEY-LINES WHEN
  mkdir -p "$cache/$1"
  tr ';' '\n' <<<"$2" >"$cache/$1/key.txt"
  touch -d "$3" "$cache/$1/.complete"
}
made_build linux-deps-000000000001 "package g++ 4:12.2.0-2;package dpkg-dev 1.21.21" "2027-01-01 10:00 UTC"
made_build linux-deps-000000000002 "package g++ 4:12.2.0-3;package dpkg-dev 1.21.22" "2027-01-02 10:00 UTC"
made_build windows-deps-000000000003 "package nasm 2.16.01-1;package dpkg-dev 1.21.23" "2027-01-03 10:00 UTC"
# a build from before the prefixes recorded their keys
made_build linux-deps-000000000007 "" "2027-01-03 10:00 UTC"
rm "$cache/linux-deps-000000000007/key.txt"
prefix=$cache/linux-deps-000000000004
check "lookup: what differs from the newest build, and the command" \
  "deps linux: none built for this machine; the newest build, $cache/linux-deps-000000000002 (finished 2027-01-02 10:00 UTC), differs:
  package dpkg-dev: was 1.21.22, is 1.21.23
deps linux: to build it: scripts/deps/build.sh linux" \
  "$(explain_missing linux "$(printf '%s\n' "package g++ 4:12.2.0-3" "package dpkg-dev 1.21.23")" 2>&1)"
rm -rf "$cache/linux-deps-"*
check "lookup: no build of the target yet" \
  "deps linux: no linux dependencies built in $cache that record what went into them
deps linux: to build it: scripts/deps/build.sh linux" \
  "$(explain_missing linux "package g++ 4:12.2.0-3" 2>&1)"

# A package upgraded while a build ran ends it, naming the package, with its prefix removed:
# the prefix would be of both versions and keyed as of the first.
target=linux prefix=$cache/linux-deps-000000000005 work=$cache/build/linux-deps-000000000005
mkdir -p "$prefix/.steps" "$work" "$tmp/bin-versions"
# dpkg-query -W -f=FORMAT NAME...: FORMAT for each installed NAME, from $STUB_DIR/installed.
cat >"$tmp/bin-versions/dpkg-query" <<'EOF'
#!/bin/bash
format=${2#-f=}; shift 2
for name; do
  version=$(awk -v n="$name" '$1 == n { print $2 }' "$STUB_DIR/installed")
  line=${format//'${Package}'/$name}; printf "${line//'${Version}'/$version}"
done
EOF
chmod +x "$tmp/bin-versions/dpkg-query"
stubs=$tmp/bin-versions
printf '%s\n' "dpkg-dev 1.21.23" "g++ 4:12.2.0-3" >"$tmp/installed"
output=$(PATH=$stubs:$PATH key_still_holds linux \
           "$(printf '%s\n' "package g++ 4:12.2.0-3" "package dpkg-dev 1.21.22")" g++ dpkg-dev 2>&1)
check "upgraded while it built: the build ends" \
  "deps linux: packages changed while it built, so $prefix is not what its key says:
  package dpkg-dev: was 1.21.22, is 1.21.23
deps linux: to build it again: scripts/deps/build.sh linux" "$output"
check "upgraded while it built: its prefix is removed" "no" \
  "$([ -e "$prefix" ] || [ -e "$work" ] && echo yes || echo no)"
output=$(PATH=$stubs:$PATH key_still_holds linux \
           "$(printf '%s\n' "package g++ 4:12.2.0-3" "package dpkg-dev 1.21.23")" g++ dpkg-dev 2>&1)
check "nothing upgraded while it built: the build goes on" "" "$output"

# Two builds of the same target that overlap (a developer's and CI's): the second waits on
# the prefix's lock while the first builds, then finds the prefix complete and builds nothing.
cache=$tmp/serial prefix=$tmp/serial/linux-deps-000000000006 jobs=1
wait_for() { until eval "$1"; do sleep 0.05; done; }
build_one() { # NAME: a build into the prefix whose one step lasts until $tmp/go is there
  open_prefix "package g++ 4:12.2.0-3" >/dev/null
  echo "$1 builds" >>"$tmp/serial.log"
  step work wait_for '[ -e "$tmp/go" ]'
  close_prefix >/dev/null
} 2>/dev/null
build_one first &
first=$!
wait_for '[ -s "$tmp/serial.log" ]'
build_one second &
second=$!
# (the second is waiting on a lock, or has gone on to build: then the check below fails)
wait_for '[[ "$(ps -o wchan= --ppid $second)" == *lock* ]] || grep -q second "$tmp/serial.log"'
touch "$tmp/go"
wait "$first" "$second"
check "overlapping builds: the second waits, then builds nothing" "first builds" "$(cat "$tmp/serial.log")"
check "overlapping builds: the prefix is complete and sound" 0 "$(prefix_is_sound; echo $?)"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
