# Sourced by build_deps.sh and package.sh: the Debian source packages of what OpenCV needs on
# Windows, from this system's release (OpenCV's own is in scripts/deps/opencv.sh). The security
# archive lists newer libpng and tiff uploads than it serves; these are the newest that can be
# fetched.
sources=(
  protobuf=3.21.12-3+deb12u1
  libjpeg-turbo=1:2.1.5-2
  libpng1.6=1.6.39-2+deb12u5
  tiff=4.5.0-6+deb12u4
)
