#!/usr/bin/env bash
# Installs what the Windows cross-build needs, pinned, and only what is not there yet:
# Debian's MinGW-w64 toolchain, Wine to run the programs, nasm and protoc for the dependency
# build, and sqlite-vec's Windows extension (vec0.dll) from npm. Safe to run again; a second
# run does nothing but check. scripts/setup.sh installs the rest (cmake, make).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"

debian_packages=(
  g++-mingw-w64-x86-64-posix=12.2.0-14+deb12u1+25.2+b1
  gcc-mingw-w64-x86-64-posix=12.2.0-14+deb12u1+25.2+b1
  binutils-mingw-w64-x86-64=2.40-2+10.4
  mingw-w64-x86-64-dev=10.0.0-3
  libz-mingw-w64-dev=1.2.13+dfsg-1
  wine64=8.0~repack-4
  wine=8.0~repack-4
  nasm=2.16.01-1
  protobuf-compiler=3.21.12-3+deb12u1
  dpkg-dev=1.21.23
  # the Chinese locale from which the tests give Wine code page 936
  locales=2.36-9+deb12u14
)
if ! command -v npm >/dev/null; then
  debian_packages+=(npm=9.2.0~ds1-1)
fi

source "$here/../debian_packages.sh"
install_pinned "${debian_packages[@]}"

# The package declares os=win32: --force lets npm put it on Linux, where it is only copied
# beside the .exe. npm still checks it against the integrity hash of package-lock.json.
if ! cmp -s package-lock.json node_modules/.retrieval-lock 2>/dev/null; then
  npm ci --force --ignore-scripts --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.retrieval-lock
fi
