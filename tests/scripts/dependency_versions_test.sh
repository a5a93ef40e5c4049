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

# publish SUITE-PATH "VERSION SERVED"...: a Sources index of package foo for the suite, and
# the files of each version whose SERVED is yes.
publish() {
  local dists=$stub_root/$1 entry version served pool=$stub_root/${1%%/dists/*}/pool/foo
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
      echo "Files:"
      for f in "$pool/foo_1.0.orig.tar.gz" "$debian"; do
        echo " $(md5sum <"$f" | cut -d' ' -f1) $(stat -c %s "$f") $(basename "$f")"; done
      echo; } >>"$dists/main/source/Sources"
  done
  xz -kf "$dists/main/source/Sources"
  { echo "Suite: stub"; echo "SHA256:"
    echo " $(sha256sum <"$dists/main/source/Sources.xz" | cut -d' ' -f1) $(stat -c %s \
      "$dists/main/source/Sources.xz") main/source/Sources.xz"; } >"$dists/Release"
  rm -f "$dists/InRelease"
  gpg --batch --quiet --clearsign -o "$dists/InRelease" "$dists/Release"
}

take() { # runs take_source for foo=1.0 in a fresh shell; prints its record or its error
  (
    build_name=test
    cache=$tmp/cache src_dir=$tmp/cache/debian-src
    log() { echo "log: $*" >&2; }
    source "$root/scripts/deps/debian_source.sh"
    download() {
      local file=$stub_root/${1#stub://}
      [ -f "$file" ] || return 1
      cp "$file" "$2"
    }
    take_source foo=1.0 "${bookworm_suites[@]}" 2>"$tmp/take.log" && echo "$taken_record"
  ) || tail -n 1 "$tmp/take.log"
}

publish debian-security/dists/bookworm-security "1.0-1+deb12u2 no"
publish debian/dists/bookworm-updates
publish debian/dists/bookworm "1.0-1 yes" "1.0-1+deb12u1 yes"
check "source: the newest served; a newer one listed and not served is named" \
  "foo 1.0-1+deb12u1 bookworm (listed and not served: 1.0-1+deb12u2 in bookworm-security)" "$(take)"
check "source: its .dsc written from the signed stanza" "1.0-1+deb12u1" \
  "$(sed -n 's/^Version: //p' "$tmp/cache/debian-src/foo_1.0-1+deb12u1.dsc")"

publish debian-security/dists/bookworm-security "1.0-1+deb12u2 yes"
check "source: the security suite's revision once it is served" \
  "foo 1.0-1+deb12u2 bookworm-security" "$(take)"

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

publish debian/dists/bookworm "1.0-1 yes"
echo "Suite: forged" >"$stub_root/debian/dists/bookworm/InRelease"
take >/dev/null
check "source: an index without Debian's signature is refused" \
  "bookworm's InRelease is not signed by a key of $tmp/keyring.gpg:" \
  "$(grep -m1 "InRelease is not signed" "$tmp/take.log")"

echo "$passed passed, $failed failed"
[ "$failed" = 0 ]
