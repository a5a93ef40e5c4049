#!/usr/bin/env bash
# Installs what the Windows cross-build needs, pinned by upstream version, and only what is not
# there yet: Debian's MinGW-w64 toolchain, Wine to run the programs, nasm and protoc for the
# dependency build, and sqlite-vec's Windows extension (vec0.dll) from npm. Safe to run again; a second
# run does nothing but check. scripts/setup.sh installs the rest (cmake, make).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

debian_packages=(
  g++-mingw-w64-x86-64-posix=12.2.0
  gcc-mingw-w64-x86-64-posix=12.2.0
  binutils-mingw-w64-x86-64=2.40
  mingw-w64-x86-64-dev=10.0.0
  libz-mingw-w64-dev=1.2.13+dfsg
  wine64=8.0~repack
  wine=8.0~repack
  nasm=2.16.01
  protobuf-compiler=3.21.12
  dpkg-dev
  # the Chinese locale from which the tests give Wine code page 936
  locales
)
if ! command -v npm >/dev/null; then
  debian_packages+=(npm=9.2.0~ds1)
fi

source "$here/../debian_packages.sh"
install_pinned "${debian_packages[@]}"

# The package declares os=win32: --force lets npm put it on Linux, where it is only copied
# beside the .exe. npm still checks it against the integrity hash of package-lock.json.
if ! cmp -s package-lock.json node_modules/.retrieval-lock 2>/dev/null; then
  npm ci --force --ignore-scripts --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.retrieval-lock
fi
