# Sourced by build_deps.sh and package.sh: the Debian source packages of what OpenCV needs on
# Windows, by upstream version, each taken at the newest revision that Debian 12's signed
# indexes list and the archive serves (OpenCV's own is in scripts/deps/opencv.sh).
sources=(
  protobuf=3.21.12
  libjpeg-turbo=1:2.1.5
  libpng1.6=1.6.39
  tiff=4.5.0
)
