# Sourced by scripts/deps/build.sh: the OpenCV both programs are built on, and how.
# 4.10 is the newest 4.x that Debian ships. Its ONNX importer reads what current exporters
# write by default (Split with its sizes as an input, LayerNormalization, opset 18's Split and
# reductions), which 4.6 (Debian 12's) refuses or computes wrong. It comes from trixie: the
# later revisions in unstable change only what this build leaves out (FFmpeg, VTK, CMake 4,
# ppc64el). Debian's tarball holds no 3rdparty/; the system's libraries stand in for it.
# Pinned by upstream version; the revision is the newest that trixie's signed indexes list
# (scripts/deps/debian_source.sh, which is sourced first).
opencv_upstream=opencv=4.10.0+dfsg
opencv_suites=("$debian_security trixie-security" "$debian_archive trixie-updates"
               "$debian_archive trixie")

# OpenCV's parallel loops run on its own thread pool on both systems. Where a worker cannot
# start, the pool leaves it out; TBB (Debian's choice) failed in a worker and ended the
# process. On Windows MinGW's libgomp waits on mutexes and condition variables without
# spinning first, so every parallel loop puts each of its threads to sleep and wakes it again
# through the system; under Wine each of those is a call to wineserver, and the demo network
# ran 3.7 times as long per image as on Linux, a YOLO-style one 20 times. OpenCV's pool spins
# briefly before it sleeps (1.8 and 3.5 times).

# The options of both builds: the four modules the program uses, static, on OpenCV's pool,
# with the codecs left to the caller; one option a line. No plugins: their loaders fall back
# to a bare file name (opencv_core_parallel_tbb4100_64.dll at start-up, opencv_dnn_openvino
# for a request of that backend), which Windows searches for in the current directory and on
# PATH; core's parallel backends and dnn's are the only ones in these four modules. Debian's
# x86-64 baseline, with the faster code chosen at run time where the CPU has it. OpenCV's messages name its sources
# from the source root (modules/dnn/src/net.cpp), not from this machine's cache.
opencv_options() { # source-dir build-dir
  local off=(
    WITH_IPP WITH_ITT WITH_ADE WITH_EIGEN WITH_LAPACK WITH_JASPER WITH_OPENEXR WITH_GDAL
    WITH_GDCM WITH_VA WITH_VA_INTEL WITH_VULKAN WITH_CUDA WITH_HALIDE WITH_QUIRC WITH_FFMPEG
    WITH_GSTREAMER WITH_1394 WITH_V4L WITH_GTK WITH_QT WITH_MSMF WITH_DSHOW WITH_DIRECTX
    WITH_WIN32UI WITH_OPENVINO WITH_SPNG WITH_AVIF WITH_FLATBUFFERS WITH_OPENMP WITH_TBB
    PARALLEL_ENABLE_PLUGINS DNN_ENABLE_PLUGINS
    BUILD_ZLIB BUILD_JPEG BUILD_PNG BUILD_TIFF BUILD_WEBP BUILD_OPENJPEG BUILD_JASPER
    BUILD_OPENEXR BUILD_PROTOBUF BUILD_TESTS BUILD_PERF_TESTS BUILD_EXAMPLES BUILD_opencv_apps
    BUILD_DOCS BUILD_JAVA BUILD_opencv_python2 BUILD_opencv_python3 ENABLE_PRECOMPILED_HEADERS
    OPENCV_GENERATE_PKGCONFIG BUILD_SHARED_LIBS
  )
  local option
  for option in "${off[@]}"; do echo "-D$option=OFF"; done
  printf '%s\n' -DBUILD_LIST=core,imgproc,imgcodecs,dnn \
    -DWITH_PROTOBUF=ON -DPROTOBUF_UPDATE_FILES=ON -DWITH_JPEG=ON -DWITH_PNG=ON -DWITH_TIFF=ON \
    -DWITH_PTHREADS_PF=ON \
    -DCPU_BASELINE=SSE2 -DCPU_BASELINE_DISABLE=SSE3 \
    "-DCPU_DISPATCH=SSE4_1;SSE4_2;AVX;FP16;AVX2;AVX512_SKX" \
    "-DOPENCV_EXTRA_FLAGS=-ffile-prefix-map=$1/= -ffile-prefix-map=$2/=" \
    -DBUILD_INFO_SKIP_TIMESTAMP=ON -DOPENCV_DOWNLOAD_TRIES_LIST= -DOPENCV_PYTHON_SKIP_DETECTION=ON
}
