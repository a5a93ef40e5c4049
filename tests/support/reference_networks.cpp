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
    {{"reduce_three_axes_opset13"}, 1e-5f},
    {{"coord_concat_opset13"}, 2e-6f},
    {{"squeeze_sum_div_opset13"}, 1e-7f},
    // Valid networks that ended the process (SIGSEGV, SIGFPE), gave an empty output or were
    // computed wrong before the patches: CELU with alpha as an initializer 3.6e-7 (1.4), Gelu's
    // chain with a computed divisor 3.6e-7 (1.3) and with one divisor a channel 2.4e-7 (0.92;
    // fused into Gelu before, 4.7e-3 off on a grey input), Concat of shapes with pieces of no
    // elements 3.0e-6 (1.0; a mean of 1600 values), Split-13 with its sizes unnamed 6.0e-7
    // (1.8), a Slice step of 2^40 4.8e-7 (2.3); the same in the Windows build under Wine.
    {{"celu_alpha_initializer"}, 2e-6f},
    {{"gelu_computed_factor"}, 2e-6f},
    {{"gelu_divisor_per_channel"}, 1e-6f},
    {{"empty_shape_pieces"}, 1.5e-5f},
    {{"split_sizes_unnamed"}, 3e-6f},
    {{"slice_huge_step"}, 2e-6f},
    // The dynamo exporter's Constant and Pad-18 forms 2.6e-6 (3.6), LpNormalization with
    // multi-axis Unsqueeze 2.7e-6 (2.2); 2.9e-6 and 2.5e-6 on OpenCV's SSE2 path, the same in
    // the Windows build under Wine. Before the patches both were refused.
    {{"dynamo_forms_opset18"}, 1e-5f},
    {{"lp_norm_unsqueeze_opset13"}, 1e-5f},
};

namespace {
constexpr const char* kParseError = "in function 'handleNode'";  // then "Node [Op@domain]:(name)"
constexpr const char* kWiring = "in function 'checkNodeInputs'";
constexpr const char* kTensor = "in function 'checkTensorData'";
}  // namespace

// The node names are those OpenCV gives a node without a name: its first output's.
const std::vector<HostileNetwork> kHostileNetworks = {
    // Inputs that name nothing given before them, and an output given twice.
    {{"misspelt_weight"}, kWiring, "node 't2' (Conv): input 1 'b0'", "is given by no earlier node"},
    {{"unnamed_matmul_input"}, kWiring, "node 'output' (MatMul): input 0", "has no name"},
    {{"input_produced_later"}, kWiring, "node 't2' (AveragePool): input 0 't1'",
     "is given by no earlier node"},
    {{"cycle"}, kWiring, "node 't2' (Relu): input 0 't3'", "is given by no earlier node"},
    {{"output_given_twice"}, kWiring, "node 'twice' (Sigmoid): output 'twice'", "given twice"},
    {{"reduce_of_a_constant"}, kParseError, "node 'onnx_node_output_0!t2' (ReduceMean)",
     "the operator on inputs that are all constants is not supported"},
    // Tensor data against its dims.
    {{"weight_dims_beyond_data"}, kTensor, "tensor 'c0'", "give 54000 elements, its data holds 54"},
    {{"weight_dims_slightly_beyond_data"}, kTensor, "tensor 'c0'",
     "give 81 elements, its data holds 54"},
    {{"dims_overflow"}, kTensor, "tensor 'c0'", "dimension 0 is 2147483648"},
    {{"shape_without_data"}, kTensor, "tensor 'c2'", "give 2 elements, its data holds 0"},
    // Constants of no elements where their first is read.
    {{"clip_min_empty"}, kParseError, "[Clip@ai.onnx]:(onnx_node_output_0!t2)",
     "input 1 'c2' holds 0 elements"},
    {{"split_sizes_empty"}, kParseError, "[Split@ai.onnx]:(onnx_node_output_0!t2)",
     "one size for each output"},
    {{"range_empty"}, kParseError, "[Range@ai.onnx]:(onnx_node_output_0!t2)",
     "input 0 'c2' holds 0 elements"},
    {{"prelu_slope_empty"}, kParseError, "[PRelu@ai.onnx]:(onnx_node_output_0!t2)",
     "input 1 'c2' holds 0 elements"},
    {{"batchnorm_bias_short"}, kParseError, "[BatchNormalization@ai.onnx]:(onnx_node_output_0!t2)",
     "one value a channel"},
    {{"conv_weight_zero_dim"}, kParseError, "[Conv@ai.onnx]:(onnx_node_output_0!t2)",
     "input 1 'c2' holds 0 elements"},
    {{"constant_of_shape_value_empty"}, kParseError,
     "[ConstantOfShape@ai.onnx]:(onnx_node_output_0!t2)", "its value holds one element"},
    {{"expand_shape_empty"}, kParseError, "[Expand@ai.onnx]:(onnx_node_output_0!t2)",
     "input 1 'c2' holds 0 elements"},
    {{"gather_no_indices_of_a_map"}, kParseError, "[Gather@ai.onnx]:(onnx_node_output_0!t2)",
     "Gather with no indices"},
    // A fused pattern's constant of no elements: not fused, and its Div refused.
    {{"gelu_divisor_empty"}, kParseError, "[Div@ai.onnx]:(onnx_node_output_0!t2)",
     "nary_eltwise_layers.cpp"},
    // Attributes out of range.
    {{"conv_group_zero"}, kParseError, "[Conv@ai.onnx]:(onnx_node_output_0!t2)", "Conv: group"},
    {{"conv_transpose_group_zero"}, kParseError, "[ConvTranspose@ai.onnx]:(onnx_node_output_0!t2)",
     "ConvTranspose: group"},
    {{"conv_strides_beyond_kernel"}, kParseError, "[Conv@ai.onnx]:(onnx_node_output_0!t2)",
     "one stride a kernel dim"},
    {{"depthwise_dilation_huge"}, kParseError, "[Conv@ai.onnx]:(onnx_node_output_0!t2)",
     "attribute 'dilations' holds 4294967296"},
    {{"conv_input_of_rank_five"}, kParseError, "[Conv@ai.onnx]:(onnx_node_output_0!t1)",
     "an input of the kernel's dims and two more"},
    {{"conv_kernel_beyond_weight"}, kParseError, "[Conv@ai.onnx]:(", "for a kernel of other dims"},
    {{"tile_repeats_beyond_rank"}, kParseError, "[Tile@ai.onnx]:(onnx_node_output_0!t2)",
     "no more repeats than the input has dims"},
    {{"argmax_axis_out_of_range"}, kParseError, "[ArgMax@ai.onnx]:(onnx_node_output_0!t2)",
     "Arg: axis"},
    {{"group_norm_groups_above_channels"}, kParseError,
     "[GroupNormalization@ai.onnx]:(onnx_node_output_0!t2)", "num_groups divides the channels"},
    {{"matmul_third_input"}, kParseError, "[MatMul@ai.onnx]:(onnx_node_output_0!output)",
     "a third input is a constant bias"},
    {{"mod_by_zero"}, kParseError, "[Mod@ai.onnx]:(onnx_node_output_0!t3)",
     "Mod: a divisor of 0"},
    // Sizes beyond the bounds.
    {{"range_of_a_billion"}, kParseError, "[Range@ai.onnx]:(onnx_node_output_0!t2)",
     "more than 2^28 elements"},
    {{"constant_of_shape_huge"}, kParseError, "[ConstantOfShape@ai.onnx]:(onnx_node_output_0!t2)",
     "more than 2^28 elements"},
    {{"resize_huge_then_pool"}, kParseError, "[Resize@ai.onnx]:(onnx_node_output_0!t2)",
     "[ 1 16 8000 8000 ] is more than 2^28 elements"},
    {{"average_pool_kernel_1000"}, kParseError, "[AveragePool@ai.onnx]:(onnx_node_output_0!t3)",
     "more than 2^34 operations"},
};

fs::path hostileNetwork(const std::string& label) {
  return fs::path(MODELS_DIR) / "hostile" / (label + ".onnx");
}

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
