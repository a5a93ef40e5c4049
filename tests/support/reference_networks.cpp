#include "tests/support/reference_networks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testing_support {

// The largest differences measured on the four reference images, the same on all cores and on
// one, in the Linux build and (in brackets) the Windows build under Wine: the demo network
// 4.1e-8 (4.1e-8), one unit in the last place of its largest values; the plain classifier
// 1.3e-5 (1.3e-5) and the one with attention 2.8e-6 (1.8e-6), after some 40 layers
// that add up in another order and take exp from another approximation (OpenCV's vectorised
// sigmoid; 3.6e-6 and 2.3e-6 with the C library's expf); LayerNormalization 1.5e-7 (1.5e-7);
// the split and reductions 1.0e-7 (1.0e-7); the MobileNetV3-style classifier 1.8e-7
// (1.8e-7); GELU's three forms over planes of 1 to 65 values 1.4e-6 (1.4e-6), on the AVX-512,
// AVX2 and SSE2 paths alike (values up to 8: 1.5 units in the last place). The tolerances
// leave two to eleven times that.
const std::vector<ReferenceNetwork> kReferenceNetworks = {
    {{"demo"}, 1e-7f},
    {{"yolo_cls_opset12"}, 3e-5f},
    {{"yolo_cls_opset13"}, 3e-5f},
    {{"yolo_attention_opset12"}, 3e-5f},
    {{"yolo_attention_opset13"}, 3e-5f},
    {{"yolo_attention_opset17"}, 3e-5f},
    {{"layer_norm_opset17"}, 1e-6f},
    {{"split_reduce_opset18"}, 5e-7f},
    {{"mobilenet_v3_opset14"}, 2e-6f},
    {{"gelu_sizes_opset20"}, 1e-5f},
};

// Measured the same way, the same in the Linux build and the Windows build under Wine (the
// largest value of the output in brackets): the squeeze-excitation 8.6e-7 (0.35), the uneven
// splits 2.0e-6 (2.6), GroupNormalization-18 2.4e-6 (0.85), Gelu's two forms 1.9e-6 (7.4), the
// padded pools under both producer names 2.1e-7 (0.14), the Einsum attention 2.6e-6 (1.9), the
// graph with a symbolic input size 1.6e-7 (0.43). The tolerances leave four to six times that;
// before the patches the same networks were refused, or off by 1.3e-4 to 4.1e-4 (Gelu),
// 2.2e-2 to 5.7e-2 (the pools) and 1.2 to 2.0 (Einsum, from the second image on).
// The same in the Windows build under Wine (on the SSE2 baseline path, OPENCV_CPU_DISABLE, at
// most a fifth away, the convolutions adding up in another order): the fused patterns over
// other axes 1.6e-5 at opset 13 and 1.2e-5 at 11 (4.2 and 2.6), Softmax before opset 13
// 7.2e-6 (10), Resize nearest 7.0e-7 (0.50) and linear 5.1e-7 (0.61), Resize-10 5.4e-7
// (0.73), Upsample-9 5.8e-7 (0.63), Resize-19 with antialias 5.4e-7 (0.58), the poolings' SAME
// padding and dilations 5.3e-6 (0.83, most of it from averaging a 320x320 map); the
// tolerances leave four to six times that. Before the patches they were off by 2.2, 2.5, 5.6
// and 0.62, the other Resize networks were refused (linear without a coordinate mode) and the
// pools gave 4241 values for 4132.
const std::vector<ReferenceNetwork> kImporterFaultNetworks = {
    {{"squeeze_excitation_opset13"}, 5e-6f},
    {{"split_uneven_opset18"}, 1e-5f},
    {{"group_norm_opset18"}, 1e-5f},
    {{"gelu_tanh_opset20"}, 1e-5f},
    {{"avgpool_padding_pytorch"}, 1e-6f},
    {{"avgpool_padding_other"}, 1e-6f},
    {{"einsum_attention_opset13"}, 1e-5f},
    {{"dynamic_size_opset17"}, 1e-6f},
    {{"fused_axes_opset13"}, 8e-5f},
    {{"fused_axes_opset11"}, 6e-5f},
    {{"softmax_opset12"}, 3e-5f},
    {{"resize_nearest_opset13"}, 4e-6f},
    {{"resize_linear_opset13"}, 3e-6f},
    {{"resize_opset10"}, 3e-6f},
    {{"upsample_opset9"}, 3e-6f},
    {{"resize_antialias_opset19"}, 3e-6f},
    {{"pool_same_padding"}, 3e-5f},
};

namespace {

FeatureVector readFloats(const fs::path& file) {
  const std::string bytes = readFile(file);
  if (bytes.empty() || bytes.size() % sizeof(float) != 0) {
    throw std::runtime_error("no float32 values in " + file.string());
  }
  FeatureVector values(bytes.size() / sizeof(float));
  std::memcpy(values.data(), bytes.data(), bytes.size());
  return values;
}

}  // namespace

std::vector<fs::path> referenceImages() {
  std::vector<fs::path> images;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(fs::path(REFERENCE_DIR) / "images")) {
    images.push_back(entry.path());
  }
  std::sort(images.begin(), images.end());
  return images;
}

FeatureVector referenceInput(const fs::path& image) {
  return readFloats(fs::path(REFERENCE_DIR) / "inputs" / (image.stem().string() + ".f32"));
}

FeatureVector referenceOutput(const std::string& network, const fs::path& image) {
  return readFloats(fs::path(REFERENCE_DIR) / network / (image.stem().string() + ".f32"));
}

testing::AssertionResult agreeWithin(const FeatureVector& actual, const FeatureVector& expected,
                                     float tolerance, const std::string& property) {
  if (actual.size() != expected.size()) {
    return testing::AssertionFailure()
           << actual.size() << " values where onnxruntime gives " << expected.size();
  }
  float largest = 0;
  std::size_t at = 0;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    const float difference = std::abs(actual[i] - expected[i]);
    // NaN compares false: it counts as beyond any tolerance.
    if (!(difference <= largest)) {
      largest = std::isnan(difference) ? INFINITY : difference;
      at = i;
    }
  }
  testing::Test::RecordProperty(property, testing::PrintToString(largest));
  if (largest <= tolerance) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "value " << at << " is " << actual[at] << " where onnxruntime gives " << expected[at]
         << ": a difference of " << largest << ", beyond " << tolerance;
}

}  // namespace testing_support
