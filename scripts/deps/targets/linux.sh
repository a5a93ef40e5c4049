# Sourced by scripts/deps/build.sh: the Linux program's OpenCV, static and position-independent,
# against Debian 12's codec and protobuf libraries, which stay shared and come in through its
# package config; CMake's Release flags (-O3).
setup_script=scripts/setup.sh
packages=(g++ cmake dpkg-dev protobuf-compiler libprotobuf-dev libjpeg62-turbo-dev libpng-dev
          libtiff-dev libwebp-dev libopenjp2-7-dev zlib1g-dev)
# OpenCV is the only source: the rest comes from the system.
sources=()
key_files=()

cmake_common() {
  printf '%s\n' -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON
}

build_opencv() {
  local source=$work/src/opencv options
  mapfile -t options < <(opencv_options "$source" "$work/build/opencv")
  cmake_build opencv "$source" "${options[@]}" -DWITH_WEBP=ON -DWITH_OPENJPEG=ON -DWITH_OPENCL=ON
}

build_steps() {
  step opencv build_opencv
}
