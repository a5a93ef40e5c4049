// One of ONNX's conformance tests (a folder with model.onnx and test_data_set_*/input_*.pb and
// output_*.pb) through OpenCV's importer, with every output compared with ONNX's expected one.
//
//   onnx_conformance DATA TEST [TABLE]   TEST's verdict (TEST is FOLDER/NAME below DATA); with
//                                        TABLE, exit status 0 only when it is TEST's row there
//   onnx_conformance --table DATA VARIANTS TABLE
//                                        every test below DATA's folders and VARIANTS's
//                                        initializers/ has one row in TABLE, and every row a test
//
// A verdict is "pass", "refused: REASON" (OpenCV threw: the program would report that network
// or that image as failed) or "wrong: WHAT" (a silently wrong result, never an expected one).
// The process limits its own address space and is run under a time limit by ctest, so that a
// test that runs away ends as a failure of its own.
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/conformance/process_limits.h"

namespace fs = std::filesystem;

namespace {

// ONNX's backend tests compare with numpy's assert_allclose at these tolerances.
constexpr double kRelativeTolerance = 1e-3;
constexpr double kAbsoluteTolerance = 1e-7;
// The folders of the package whose tests are run: 'real' holds whole downloaded networks,
// which the package does not ship.
const char* const kFolders[] = {"node", "pytorch-converted", "pytorch-operator", "simple"};
// Room for the largest test with headroom; a test that wants more runs away.
constexpr std::uint64_t kAddressSpaceLimit = 4ull << 30;

// --- The few fields of ONNX's protobuf messages that name the graph's inputs and outputs.

bool readVarint(std::string_view& bytes, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (bytes.empty()) return false;
    const auto byte = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Calls `field(number, payload)` for each length-delimited field of `message`; false where the
// bytes are no protobuf message.
template <typename Visit>
bool forEachField(std::string_view message, Visit visit) {
  while (!message.empty()) {
    std::uint64_t tag = 0, value = 0;
    if (!readVarint(message, tag)) return false;
    switch (tag & 7) {
      case 0:
        if (!readVarint(message, value)) return false;
        break;
      case 1:
        if (message.size() < 8) return false;
        message.remove_prefix(8);
        break;
      case 5:
        if (message.size() < 4) return false;
        message.remove_prefix(4);
        break;
      case 2:
        if (!readVarint(message, value) || value > message.size()) return false;
        visit(tag >> 3, message.substr(0, value));
        message.remove_prefix(value);
        break;
      default:
        return false;
    }
  }
  return true;
}

struct GraphNames {
  std::vector<std::string> inputs;  // the graph's inputs that are no initializers, in order
  std::vector<std::string> outputs;
  // Each node's outputs, by the name of one of them: the importer names a node's layer by
  // its first output, and only a layer's name reaches its other outputs from outside.
  std::map<std::string, std::pair<std::string, int>> producer;
};

std::optional<GraphNames> graphNames(const std::string& model) {
  constexpr std::uint64_t kModelGraph = 7, kGraphNode = 1, kGraphInitializer = 5,
                          kGraphInput = 11, kGraphOutput = 12, kNodeOutput = 2,
                          kTensorName = 8, kValueInfoName = 1;
  std::string_view graph;
  if (!forEachField(model, [&](std::uint64_t n, std::string_view p) {
        if (n == kModelGraph) graph = p;
      }))
    return std::nullopt;
  GraphNames names;
  std::vector<std::string> declared;
  std::set<std::string> initializers;
  bool sound = true;  // every nested message read, as the graph itself below
  const bool graphRead = forEachField(graph, [&](std::uint64_t n, std::string_view p) {
    auto nameField = [&](std::uint64_t field) {
      std::string name;
      sound = forEachField(p, [&](std::uint64_t m, std::string_view q) {
                if (m == field) name = std::string(q);
              }) && sound;
      return name;
    };
    if (n == kGraphInput) declared.push_back(nameField(kValueInfoName));
    if (n == kGraphOutput) names.outputs.push_back(nameField(kValueInfoName));
    if (n == kGraphInitializer) initializers.insert(nameField(kTensorName));
    if (n == kGraphNode) {
      std::vector<std::string> outputs;
      sound = forEachField(p, [&](std::uint64_t m, std::string_view q) {
                if (m == kNodeOutput) outputs.emplace_back(q);
              }) && sound;
      for (std::size_t i = 0; i < outputs.size(); ++i)
        names.producer[outputs[i]] = {outputs[0], static_cast<int>(i)};
    }
  });
  if (!graphRead || !sound) return std::nullopt;
  for (const auto& name : declared)
    if (initializers.count(name) == 0) names.inputs.push_back(name);
  return names;
}

std::optional<std::string> fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// --- Verdicts

// OpenCV's message without what changes with its sources (the file, the line, the function)
// and on one line, so that the table holds only the reason.
std::string reasonOf(const std::string& message) {
  std::string text = message;
  for (std::size_t at; (at = text.find("OpenCV(")) != std::string::npos;) {
    const std::size_t code = text.find("error: (", at);
    const std::size_t close = code == std::string::npos ? code : text.find(") ", code);
    if (close == std::string::npos) break;
    text.erase(at, close + 2 - at);
  }
  for (std::size_t at; (at = text.find(" in function '")) != std::string::npos;) {
    const std::size_t end = text.find('\'', at + 14);
    if (end == std::string::npos) break;
    text.erase(at, end + 1 - at);
  }
  std::string line;
  for (char c : text) {
    // The table is read by CMake too, for which a semicolon splits a list.
    if (c == ';') c = ',';
    const bool space = c == '\n' || c == '\r' || c == '\t' || c == ' ';
    if (space) {
      if (!line.empty() && line.back() != ' ') line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '>')) line.pop_back();
  // Keep rows short; the start of a message says what was refused.
  if (line.size() > 200) line.resize(200);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

std::string shapeText(const std::vector<int>& shape) {
  std::string text = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "," : "") + std::to_string(shape[i]);
  return text + "]";
}

std::vector<int> shapeOf(const cv::Mat& m) {
  if (m.empty()) return {0};
  return std::vector<int>(m.size.p, m.size.p + m.dims);
}

// OpenCV has no 1-D or 0-D Mat: it writes [N] as [N,1] or [1,N] and a scalar as [1,1]. Shapes
// are compared without their ones.
std::vector<int> withoutOnes(const std::vector<int>& shape) {
  std::vector<int> kept;
  for (int d : shape)
    if (d != 1) kept.push_back(d);
  return kept;
}

// What is wrong with `actual` as `expected`, or nothing.
std::optional<std::string> difference(const cv::Mat& actual, const cv::Mat& expected) {
  if (actual.total() != expected.total() ||
      withoutOnes(shapeOf(actual)) != withoutOnes(shapeOf(expected)))
    return "shape " + shapeText(shapeOf(actual)) + " where " + shapeText(shapeOf(expected));
  if (expected.total() == 0) return std::nullopt;
  cv::Mat a, e;
  actual.reshape(1, 1).convertTo(a, CV_64F);
  expected.reshape(1, 1).convertTo(e, CV_64F);
  std::size_t wrong = 0, worst = 0;
  double worstExcess = -1;
  for (std::size_t i = 0; i < e.total(); ++i) {
    const double x = a.at<double>(static_cast<int>(i)), y = e.at<double>(static_cast<int>(i));
    double excess;
    if (std::isnan(y) || std::isnan(x)) {
      excess = std::isnan(x) && std::isnan(y) ? 0 : HUGE_VAL;
    } else if (std::isinf(y) || std::isinf(x)) {
      excess = x == y ? 0 : HUGE_VAL;
    } else {
      excess = std::fabs(x - y) - (kAbsoluteTolerance + kRelativeTolerance * std::fabs(y));
    }
    if (excess > 0) {
      ++wrong;
      if (excess > worstExcess) worstExcess = excess, worst = i;
    }
  }
  if (wrong == 0) return std::nullopt;
  std::ostringstream text;
  text << wrong << " of " << e.total() << " values, e.g. [" << worst << "] "
       << a.at<double>(static_cast<int>(worst)) << " where " << e.at<double>(static_cast<int>(worst));
  return text.str();
}

// A tensor file's element type and, for the two 8-bit types OpenCV's reader does not give as
// they are (it refuses bool and shifts uint8 by -128, its int8 convention for quantized
// weights), its values in an 8-bit Mat; none where the file does not read as a tensor.
struct TensorFile {
  std::uint64_t type = 0;
  cv::Mat bytes;
};
constexpr std::uint64_t kUint8 = 2, kString = 8, kBool = 9;

std::optional<TensorFile> tensorFile(const fs::path& path) {
  constexpr std::uint64_t kDims = 1, kDataType = 2, kInt32Data = 5, kRawData = 9;
  const auto bytes = fileBytes(path);
  if (!bytes) return std::nullopt;
  std::vector<int> dims;
  TensorFile tensor;
  std::vector<unsigned char> values;
  std::string_view message = *bytes;
  while (!message.empty()) {
    std::uint64_t tag = 0, value = 0;
    if (!readVarint(message, tag)) return std::nullopt;
    const auto field = tag >> 3;
    if ((tag & 7) == 0) {
      if (!readVarint(message, value)) return std::nullopt;
      if (field == kDims) dims.push_back(static_cast<int>(value));
      if (field == kDataType) tensor.type = value;
      if (field == kInt32Data) values.push_back(static_cast<unsigned char>(value));
    } else if ((tag & 7) == 2) {
      if (!readVarint(message, value) || value > message.size()) return std::nullopt;
      std::string_view payload = message.substr(0, value);
      message.remove_prefix(value);
      if (field == kRawData)
        for (char c : payload) values.push_back(static_cast<unsigned char>(c));
      for (std::uint64_t v; (field == kDims || field == kInt32Data) && !payload.empty();) {
        if (!readVarint(payload, v)) return std::nullopt;
        if (field == kDims) dims.push_back(static_cast<int>(v));
        else values.push_back(static_cast<unsigned char>(v));
      }
    } else if ((tag & 7) == 1 && message.size() >= 8) {
      message.remove_prefix(8);
    } else if ((tag & 7) == 5 && message.size() >= 4) {
      message.remove_prefix(4);
    } else {
      return std::nullopt;
    }
  }
  if (tensor.type != kUint8 && tensor.type != kBool) return tensor;
  if (dims.empty()) dims.push_back(1);
  tensor.bytes.create(static_cast<int>(dims.size()), dims.data(), CV_8U);
  if (tensor.bytes.total() != values.size()) return std::nullopt;
  std::copy(values.begin(), values.end(), tensor.bytes.ptr<unsigned char>());
  if (tensor.type == kBool) tensor.bytes = tensor.bytes != 0, tensor.bytes /= 255;
  return tensor;
}

// A test's tensor as a Mat, by OpenCV's reader but for uint8 and bool (above).
cv::Mat readTensor(const fs::path& path) {
  const auto tensor = tensorFile(path);
  if (!tensor) CV_Error(cv::Error::StsParseError, "not a tensor: " + path.filename().string());
  if (tensor->type == kString) CV_Error(cv::Error::StsNotImplemented, "string tensors");
  if (!tensor->bytes.empty()) return tensor->bytes;
  return cv::dnn::readTensorFromONNX(path.string());
}

std::vector<fs::path> numberedFiles(const fs::path& dir, const std::string& stem) {
  std::vector<fs::path> files;
  for (int i = 0;; ++i) {
    const fs::path file = dir / (stem + "_" + std::to_string(i) + ".pb");
    if (!fs::exists(file)) return files;
    files.push_back(file);
  }
}

std::string verdictOf(const fs::path& test) {
  const auto model = fileBytes(test / "model.onnx");
  if (!model) return "wrong: no model.onnx";
  const auto names = graphNames(*model);
  if (!names) return "wrong: model.onnx does not read as ONNX";

  cv::dnn::Net net;
  try {
    net = cv::dnn::readNetFromONNX((test / "model.onnx").string());
  } catch (const cv::Exception& e) {
    return "refused: " + reasonOf(e.err);
  } catch (const std::exception& e) {
    return "refused: " + reasonOf(e.what());
  }
  if (net.empty()) return "refused: empty network";

  // Each graph output as the importer names it: a layer, and which of its outputs.
  std::vector<std::string> layers;
  std::vector<std::pair<std::size_t, int>> outputAt;
  for (const auto& output : names->outputs) {
    auto producer = names->producer.find(output);
    std::string layer = output;
    int index = 0;
    if (net.getLayerId(output) < 0 && producer != names->producer.end())
      layer = producer->second.first, index = producer->second.second;
    if (net.getLayerId(layer) < 0)
      return "refused: the graph output '" + output + "' is no layer of the network";
    auto known = std::find(layers.begin(), layers.end(), layer);
    if (known == layers.end()) known = layers.insert(layers.end(), layer);
    outputAt.emplace_back(static_cast<std::size_t>(known - layers.begin()), index);
  }

  std::vector<fs::path> sets;
  for (const auto& entry : fs::directory_iterator(test))
    if (entry.is_directory() && entry.path().filename().string().rfind("test_data_set_", 0) == 0)
      sets.push_back(entry.path());
  std::sort(sets.begin(), sets.end());
  if (sets.empty()) return "wrong: no test_data_set_*";

  for (const auto& set : sets) {
    const auto inputs = numberedFiles(set, "input");
    const auto outputs = numberedFiles(set, "output");
    if (inputs.size() > names->inputs.size())
      return "wrong: " + set.filename().string() + " has more inputs than the graph";
    if (outputs.size() != names->outputs.size())
      return "wrong: " + set.filename().string() + " has not one output file an output";
    std::vector<cv::Mat> expected;
    try {
      for (std::size_t i = 0; i < inputs.size(); ++i)
        net.setInput(readTensor(inputs[i]), names->inputs[i]);
      for (const auto& output : outputs) expected.push_back(readTensor(output));
    } catch (const cv::Exception& e) {
      return "refused: the test's tensors: " + reasonOf(e.err);
    }
    std::vector<std::vector<cv::Mat>> computed;
    try {
      net.forward(computed, layers);
    } catch (const cv::Exception& e) {
      return "refused: " + reasonOf(e.err);
    } catch (const std::exception& e) {
      return "refused: " + reasonOf(e.what());
    }
    for (std::size_t i = 0; i < outputAt.size(); ++i) {
      const auto& [layer, index] = outputAt[i];
      if (layer >= computed.size() || static_cast<std::size_t>(index) >= computed[layer].size())
        return "wrong: no value for the output '" + names->outputs[i] + "'";
      if (auto wrong = difference(computed[layer][index], expected[i]))
        return "wrong: " + set.filename().string() + " output '" + names->outputs[i] + "': " +
               *wrong;
    }
  }
  return "pass";
}

// --- The table: "FOLDER/TEST VERDICT", one a line.

int checkTable(const fs::path& data, const fs::path& variants, const fs::path& table) {
  std::ifstream in(table);
  if (!in) {
    std::cerr << "cannot read " << table << "\n";
    return 1;
  }
  std::set<std::string> rows, tests;
  int faults = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::string name = line.substr(0, line.find(' '));
    if (!rows.insert(name).second) std::cerr << "row twice: " << name << "\n", ++faults;
  }
  // A folder none of whose tests has a second form has no folder of variants.
  auto list = [&](const fs::path& root, const std::string& prefix) {
    for (const char* folder : kFolders) {
      const fs::path dir = root / prefix / folder;
      if (!prefix.empty() && !fs::exists(dir)) continue;
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(dir, error))
        if (entry.is_directory())
          tests.insert(prefix + folder + "/" + entry.path().filename().string());
      if (error) std::cerr << "cannot list " << dir << "\n", ++faults;
    }
  };
  list(data, "");
  list(variants, "initializers/");
  for (const auto& test : tests)
    if (rows.count(test) == 0) std::cerr << "no row for the test " << test << "\n", ++faults;
  for (const auto& row : rows)
    if (tests.count(row) == 0) std::cerr << "no test for the row " << row << "\n", ++faults;
  std::cout << tests.size() << " tests, " << rows.size() << " rows\n";
  return faults == 0 ? 0 : 1;
}

std::optional<std::string> expectedVerdict(const fs::path& table, const std::string& test) {
  std::ifstream in(table);
  for (std::string line; std::getline(in, line);)
    if (line.size() > test.size() && line.compare(0, test.size(), test) == 0 &&
        line[test.size()] == ' ')
      return line.substr(test.size() + 1);
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--table") return checkTable(argv[2], argv[3], argv[4]);
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: onnx_conformance DATA TEST [TABLE] | --table DATA VARIANTS TABLE\n";
    return 2;
  }
  std::optional<std::string> expected;
  if (argc == 4 && !(expected = expectedVerdict(argv[3], argv[2]))) {
    std::cerr << "no row for " << argv[2] << " in " << argv[3] << "\n";
    return 2;
  }
  if (!conformance::limitAddressSpace(kAddressSpaceLimit)) {
    std::cerr << "cannot limit the address space\n";
    return 2;
  }
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  // A fixed pool, whatever the machine, so that the parallel loops split their work the same
  // way everywhere.
  cv::setNumThreads(4);
  const std::string verdict = verdictOf(fs::path(argv[1]) / argv[2]);
  std::cout << verdict << "\n";
  if (!expected || verdict == *expected) return 0;
  std::cout << "expected: " << *expected << "\n";
  return 1;
}
