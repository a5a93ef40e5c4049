// libFuzzer target: a network file, through the extractor as the program loads it (the
// rewriting of its input size, OpenCV's importer) and one forward pass on a photo. Its custom
// mutator works on the network's structure: it parses the input as an ONNX model and changes
// an attribute, a tensor's dims or data, a node's wiring or the input's declaration, as a
// damaged or crafted file would. Whatever the network, the extractor gives a vector or throws:
// a signal, a sanitizer's report, a hang or an allocation past the limit is a finding.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

#include "features/feature_extractor.h"
#include "onnx.pb.h"

namespace {

// Swallows what is written to it: the extractor's lines and OpenCV's messages.
class Discard : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// What every input shares: the quiet console, one thread, the photo, the network's file.
struct Bench {
  Bench() {
    std::cout.rdbuf(&discard);
    std::cerr.rdbuf(&discard);
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    cv::setNumThreads(0);  // the calling thread only: the same work on any machine
    std::string pattern =
        (std::filesystem::temp_directory_path() / "network-fuzzer-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    directory = pattern;
    modelPath = directory + "/network.onnx";
    imagePath = directory + "/photo.png";
    cv::Mat photo(320, 320, CV_8UC3);
    cv::randu(photo, 0, 256);
    if (!cv::imwrite(imagePath, photo)) std::abort();
  }
  ~Bench() {
    unlink(modelPath.c_str());
    unlink(imagePath.c_str());
    rmdir(directory.c_str());
  }

  Discard discard;
  std::string directory;
  std::string modelPath;
  std::string imagePath;
};

// Values that sit at the edges of what the importer and the layers compute with.
std::int64_t interestingInt(std::mt19937_64& rng) {
  static const std::int64_t values[] = {0,          1,          -1,         2,
                                        3,          -2,         7,          16,
                                        1000,       65535,      65536,      46080,
                                        1 << 20,    INT32_MAX,  INT32_MIN,  1LL << 31,
                                        1LL << 32,  INT64_MAX,  INT64_MIN,  -(1LL << 31) - 1};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(values) + 1);
  const std::size_t i = pick(rng);
  if (i < std::size(values)) return values[i];
  return std::uniform_int_distribution<std::int64_t>(-8, 64)(rng);
}

float interestingFloat(std::mt19937_64& rng) {
  static const float values[] = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1e-30f, 1e30f, 1e9f,
                                 std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::quiet_NaN()};
  return values[std::uniform_int_distribution<std::size_t>(0, std::size(values) - 1)(rng)];
}

template <typename T>
std::size_t below(std::mt19937_64& rng, T count) {
  return std::uniform_int_distribution<std::size_t>(0, static_cast<std::size_t>(count) - 1)(rng);
}

// Every tensor of the model: the initializers and the Constant nodes' values.
std::vector<onnx::TensorProto*> tensors(onnx::GraphProto& graph) {
  std::vector<onnx::TensorProto*> all;
  for (onnx::TensorProto& tensor : *graph.mutable_initializer()) all.push_back(&tensor);
  for (onnx::NodeProto& node : *graph.mutable_node()) {
    for (onnx::AttributeProto& attribute : *node.mutable_attribute()) {
      if (attribute.has_t()) all.push_back(attribute.mutable_t());
    }
  }
  return all;
}

// Every name the graph gives: its inputs, its initializers and its nodes' outputs.
std::vector<std::string> names(const onnx::GraphProto& graph) {
  std::vector<std::string> all;
  for (const auto& input : graph.input()) all.push_back(input.name());
  for (const auto& tensor : graph.initializer()) all.push_back(tensor.name());
  for (const auto& node : graph.node()) {
    for (const std::string& output : node.output()) all.push_back(output);
  }
  return all;
}

void mutateAttribute(onnx::GraphProto& graph, std::mt19937_64& rng) {
  if (graph.node_size() == 0) return;
  onnx::NodeProto& node = *graph.mutable_node(below(rng, graph.node_size()));
  if (node.attribute_size() == 0 || below(rng, 8) == 0) {
    // An attribute the node did not have, of a name the layers read.
    static const char* const known[] = {"group",   "axis",      "axes",   "kernel_shape",
                                        "strides", "dilations", "pads",   "num_groups",
                                        "alpha",   "keepdims",  "split",  "num_outputs"};
    onnx::AttributeProto& attribute = *node.add_attribute();
    attribute.set_name(known[below(rng, std::size(known))]);
    attribute.set_type(onnx::AttributeProto::INT);
    attribute.set_i(interestingInt(rng));
    return;
  }
  onnx::AttributeProto& attribute = *node.mutable_attribute(below(rng, node.attribute_size()));
  if (attribute.ints_size() > 0) {
    switch (below(rng, 3)) {
      case 0: attribute.set_ints(below(rng, attribute.ints_size()), interestingInt(rng)); break;
      case 1: attribute.add_ints(interestingInt(rng)); break;
      default: attribute.mutable_ints()->RemoveLast(); break;
    }
  } else if (attribute.has_i()) {
    attribute.set_i(interestingInt(rng));
  } else if (attribute.has_f()) {
    attribute.set_f(interestingFloat(rng));
  } else if (attribute.floats_size() > 0) {
    attribute.set_floats(below(rng, attribute.floats_size()), interestingFloat(rng));
  } else if (attribute.has_t()) {
    attribute.mutable_t()->add_dims(interestingInt(rng));
  }
}

void mutateTensor(onnx::GraphProto& graph, std::mt19937_64& rng) {
  const std::vector<onnx::TensorProto*> all = tensors(graph);
  if (all.empty()) return;
  onnx::TensorProto& tensor = *all[below(rng, all.size())];
  switch (below(rng, 6)) {
    case 0:  // a dim changed
      if (tensor.dims_size() > 0) tensor.set_dims(below(rng, tensor.dims_size()), interestingInt(rng));
      break;
    case 1: tensor.add_dims(below(rng, 4) == 0 ? interestingInt(rng) : 1); break;
    case 2:
      if (tensor.dims_size() > 0) tensor.mutable_dims()->RemoveLast();
      break;
    case 3: {  // the data cut short, or a value overwritten
      std::string& raw = *tensor.mutable_raw_data();
      if (raw.empty()) break;
      if (below(rng, 2) == 0) {
        raw.resize(below(rng, raw.size()));
      } else {
        const std::int64_t value = interestingInt(rng);
        const std::size_t at = below(rng, raw.size());
        std::memcpy(&raw[at], &value, std::min(sizeof value, raw.size() - at));
      }
      break;
    }
    case 4:  // no data at all
      tensor.clear_raw_data();
      tensor.clear_float_data();
      tensor.clear_int64_data();
      tensor.clear_int32_data();
      break;
    default:  // another type
      tensor.set_data_type(static_cast<std::int32_t>(below(rng, 17)));
      break;
  }
}

void mutateWiring(onnx::GraphProto& graph, std::mt19937_64& rng) {
  if (graph.node_size() == 0) return;
  const std::vector<std::string> given = names(graph);
  if (given.empty()) return;  // a mutant that names nothing leaves nothing to wire to
  onnx::NodeProto& node = *graph.mutable_node(below(rng, graph.node_size()));
  switch (below(rng, 6)) {
    case 0:  // an input named after another tensor: earlier, later, itself
      if (node.input_size() > 0) node.set_input(below(rng, node.input_size()), given[below(rng, given.size())]);
      break;
    case 1:  // an input left unnamed, or misspelt by a bit
      if (node.input_size() > 0) {
        std::string& input = *node.mutable_input(below(rng, node.input_size()));
        if (below(rng, 2) == 0 || input.empty()) {
          input.clear();
        } else {
          input[below(rng, input.size())] ^= 1;
        }
      }
      break;
    case 2: node.add_input(given[below(rng, given.size())]); break;
    case 3:
      if (node.input_size() > 0) node.mutable_input()->RemoveLast();
      break;
    case 4:  // an output name given twice
      if (node.output_size() > 0) node.set_output(0, given[below(rng, given.size())]);
      break;
    default:  // two nodes swapped
      graph.mutable_node()->SwapElements(below(rng, graph.node_size()), below(rng, graph.node_size()));
      break;
  }
}

void mutateInput(onnx::GraphProto& graph, std::mt19937_64& rng) {
  if (graph.input_size() == 0) return;
  onnx::TensorShapeProto& shape =
      *graph.mutable_input(0)->mutable_type()->mutable_tensor_type()->mutable_shape();
  if (shape.dim_size() == 0 || below(rng, 4) == 0) {
    shape.add_dim()->set_dim_value(below(rng, 4));
  } else {
    shape.mutable_dim(below(rng, shape.dim_size()))->set_dim_value(interestingInt(rng));
  }
}

}  // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t maxSize, unsigned int seed) {
  onnx::ModelProto model;
  std::mt19937_64 rng(seed);
  // Now and then a byte-level change, which a damaged download makes.
  if (below(rng, 16) == 0 || !model.ParseFromArray(data, static_cast<int>(size)) ||
      !model.has_graph()) {
    return LLVMFuzzerMutate(data, size, maxSize);
  }
  onnx::GraphProto& graph = *model.mutable_graph();
  for (std::size_t changes = 1 + below(rng, 3); changes > 0; --changes) {
    switch (below(rng, 4)) {
      case 0: mutateAttribute(graph, rng); break;
      case 1: mutateTensor(graph, rng); break;
      case 2: mutateWiring(graph, rng); break;
      default: mutateInput(graph, rng); break;
    }
  }
  const std::string bytes = model.SerializeAsString();
  if (bytes.size() > maxSize) return size;
  std::memcpy(data, bytes.data(), bytes.size());
  return bytes.size();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bench bench;
  {
    std::ofstream file(bench.modelPath, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file) std::abort();
  }
  try {
    FeatureExtractor extractor(bench.modelPath, "");
    extractor.extractFeatures(bench.imagePath);
  } catch (const std::exception&) {
    // Refused, as a network that cannot give a vector is.
  }
  return 0;
}
