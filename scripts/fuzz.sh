#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build-fuzz, the "fuzz" preset) and runs each for a
# bounded time.
# Usage: scripts/fuzz.sh [seconds per target, default 60]
# The seed inputs are made afresh at every run; what the fuzzer adds to them stays in
# build-fuzz/fuzz/corpus for the next run. A crash, a leak or a hang stops the script with the
# input that caused it in build-fuzz/fuzz/artifacts: turn it into a test, then fix it.
#   RETRIEVAL_JOBS  parallel compile jobs (default: every core)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
build=$root/build-fuzz
work=$build/fuzz

RETRIEVAL_CHECK_TOOLS=1 bash "$root/scripts/setup.sh"
(cd "$root" && cmake --preset fuzz >/dev/null)
cmake --build "$build" -j"${RETRIEVAL_JOBS:-$(nproc)}" --target image_fuzzer gallery_fuzzer \
  onnx_input_fuzzer network_fuzzer models

rm -rf "$work/seeds" "$work/artifacts" "$work/tmp"
mkdir -p "$work/seeds/image" "$work/seeds/gallery" "$work/corpus/image" "$work/corpus/gallery" \
  "$work/seeds/onnx_input" "$work/corpus/onnx_input" "$work/seeds/network" "$work/corpus/network" \
  "$work/artifacts" "$work/tmp"
# The targets make their files and trees under TMPDIR; whatever a killed one leaves goes here.
export TMPDIR=$work/tmp
trap 'rm -rf "$work/tmp"' EXIT

# Image seeds: one small photo in every format this OpenCV writes (and so reads), plus a
# grayscale and a four-channel one.
/usr/bin/python3 - "$work/seeds/image" <<'EOF'
import sys
import cv2
import numpy as np

out = sys.argv[1]
photo = (np.random.RandomState(1).rand(24, 32, 3) * 255).astype(np.uint8)
cv2.circle(photo, (16, 12), 7, (255, 255, 255), -1)
for ext in ["png", "jpg", "bmp", "tiff", "webp", "jp2", "ppm", "pgm", "ras", "hdr", "pfm"]:
    image = photo.astype(np.float32) / 255 if ext in ("hdr", "pfm") else photo
    try:
        cv2.imwrite(f"{out}/photo.{ext}", image)
    except cv2.error:
        pass  # a format this build cannot write
cv2.imwrite(f"{out}/gray.png", cv2.cvtColor(photo, cv2.COLOR_BGR2GRAY))
cv2.imwrite(f"{out}/alpha.png", cv2.cvtColor(photo, cv2.COLOR_BGR2BGRA))
EOF

# Gallery seeds: scripts of gallery_fuzzer.cpp's little language (op byte, then a name as
# length, bytes and ending; see build() there): folders, image files, links and a FIFO.
printf '\x00\x02ab\x00\x01\x03xy\x04\x06\x01\x01\x01cd\x04\x02\x02ln\x04\x00\x00\x03\x03pp\x04' \
  >"$work/seeds/gallery/tree"
printf '\x00\x01ab\x00\x04\x01\x05lo\x04\x02\x01aa\x05\x03\x02\x01me\x04\x02' \
  >"$work/seeds/gallery/links"

# Network seeds: a generated network with a symbolic height and width, and one without.
cp "$build/models/dynamic_size_opset17.onnx" "$build/models/demo.onnx" "$work/seeds/onnx_input/"
# Whole networks for the structure-aware mutator: the small generated ones, which between them
# hold every fused pattern, Split and reduction form and layer the importer's faults were in.
for network in demo two_outputs layer_norm_opset17 split_reduce_opset18 squeeze_excitation_opset13 \
  split_uneven_opset18 group_norm_opset18 gelu_tanh_opset20 avgpool_padding_pytorch \
  einsum_attention_opset13 dynamic_size_opset17 celu_alpha_initializer gelu_computed_factor \
  empty_shape_pieces split_sizes_unnamed slice_huge_step; do
  cp "$build/models/$network.onnx" "$work/seeds/network/"
done

run() { # TARGET [VARIABLE=VALUE...]; rss: its memory limit in MiB
  local target=$1
  shift
  local name=${target%_fuzzer}
  local dictionary=()
  if [ -f "$root/tests/fuzz/$name.dict" ]; then dictionary=(-dict="$root/tests/fuzz/$name.dict"); fi
  echo "== $target for ${seconds}s"
  if ! env "$@" "$build/bin/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb="$rss" \
    -close_fd_mask=3 -print_final_stats=1 -artifact_prefix="$work/artifacts/$target-" \
    "${dictionary[@]}" "$work/corpus/$name" "$work/seeds/$name"; then
    echo "$target found a failing input:" >&2
    ls -l "$work/artifacts" >&2
    exit 1
  fi
}
# The images get a lower pixel ceiling than OpenCV's 2^30: a legal 3 GiB decode would only be
# reported as running out of memory, and the ceiling itself is tested by tests/hostile_image_files_test.cpp.
rss=2048
run image_fuzzer OPENCV_IO_MAX_IMAGE_PIXELS=16777216
run gallery_fuzzer
run onnx_input_fuzzer
# A layer's output may hold 2^28 elements (1 GiB) under the importer's bound: room for two.
rss=3072
run network_fuzzer
echo "fuzzing found nothing in ${seconds}s per target"
