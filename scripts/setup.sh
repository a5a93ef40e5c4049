#!/usr/bin/env bash
# Installs everything the build needs, pinned by upstream version (any Debian revision of it,
# see scripts/debian_packages.sh), and only what is not there yet:
# Debian's packages, the npm packages (SQLite amalgamation, sqlite-vec, and onnxruntime for the
# tests) and the sample photos of the demo gallery. Safe to run again; a second run does nothing
# but check. Then it builds the Linux program's OpenCV (scripts/deps/build.sh linux, once per
# machine, cached).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

debian_packages=(
  cmake=3.25.1
  make
  g++=4:12.2.0
  libgtest-dev=1.12.1
  # OpenCV's source package, checked against Debian's signed indexes (gpg signs the stub
  # archive of the test of that check), and what scripts/deps/build.sh linux builds it against
  dpkg-dev
  gpgv
  gpg
  debian-archive-keyring
  protobuf-compiler=3.21.12
  libprotobuf-dev=3.21.12
  libjpeg62-turbo-dev=1:2.1.5
  libpng-dev=1.6.39
  libtiff-dev=4.5.0
  libwebp-dev=1.2.4
  libopenjp2-7-dev=2.5.0
  zlib1g-dev=1:1.2.13.dfsg
  # the generators of the test networks and images (Debian's OpenCV 4.6 only writes images)
  python3-onnx=1.12.0
  python3-numpy=1:1.24.2
  python3-opencv=4.6.0+dfsg
  # ONNX's own conformance tests (models with their inputs and expected outputs), for the
  # conformance check of the importer and the kernels
  libonnx-testdata=1.12.0
)
# Only for the checks that CI runs besides the tests: fuzzing and memory checking.
if [ "${RETRIEVAL_CHECK_TOOLS:-0}" = 1 ]; then
  debian_packages+=(clang-14=1:14.0.6 libclang-rt-14-dev=1:14.0.6 valgrind=1:3.19.0)
fi
if ! command -v npm >/dev/null; then
  debian_packages+=(npm=9.2.0~ds1)
fi

source "$root/scripts/debian_packages.sh"
install_pinned "${debian_packages[@]}"

# npm checks every package against the integrity hashes of package-lock.json; the install
# scripts (which would download prebuilt binaries) are not run.
if ! cmp -s package-lock.json node_modules/.retrieval-lock 2>/dev/null; then
  npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
  cp package-lock.json node_modules/.retrieval-lock
fi

# The demo gallery's photos: scikit-image's sample data, and the package's copyright file for
# the Windows package's notices, taken out of its Debian package (the newest revision of the
# pinned version, checked by apt against the signed lists) without installing the package
# and its dependencies.
skimage_upstream=0.19.3
if [ ! -d .cache/samples/data ] || [ ! -f .cache/samples/copyright ]; then
  mapfile -t versions < <(archive_versions python3-skimage)
  if [ ${#versions[@]} = 0 ]; then
    as_root apt-get update -qq
    mapfile -t versions < <(archive_versions python3-skimage)
  fi
  skimage_version=$(pick_version python3-skimage "$skimage_upstream" "" "${versions[@]}")
  skimage_dir=.cache/skimage-$skimage_version
  work=$(mktemp -d)
  chmod 755 "$work"
  (cd "$work" && apt-get download -qq "python3-skimage=$skimage_version")
  dpkg-deb -x "$work"/python3-skimage_*.deb "$work/x"
  rm -rf "$skimage_dir"
  mkdir -p "$skimage_dir"
  cp -r "$work/x/usr/lib/python3/dist-packages/skimage/data" "$skimage_dir/data"
  cp "$work/x/usr/share/doc/python3-skimage/copyright" "$skimage_dir/copyright"
  rm -rf "$work"
  # The build and the scripts find the photos under one name, whatever the version.
  ln -sfn "skimage-$skimage_version" .cache/samples
  echo "Demo photos: python3-skimage $skimage_version"
fi

bash "$root/scripts/deps/build.sh" linux >/dev/null
