// The depthwise convolution kernels of the project's OpenCV (its 3x3 kernel and the KxK one)
// at the edges of their maps: one-row and one-column maps, widths below, at and past a vector,
// every stride, dilation and padding, against onnxruntime. Each network of
// scripts/make_models.py's depthwise set reads one input and has one depthwise Conv per output;
// its input and onnxruntime's outputs were written at build time. CTest runs this on the path
// that OpenCV's dispatch takes on this CPU and again on the baseline one (OPENCV_CPU_DISABLE),
// each on one thread and on OpenCV's pool.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "tests/support/test_support.h"

#if defined(__linux__)
#include "tests/support/address_limit.h"
#endif

namespace {

// The generated networks and onnxruntime's outputs, where the build wrote them; the
// cross-built test, run under Wine, is told where the Linux build has them.
std::filesystem::path dataDir(const char* variable, const char* built) {
  const char* given = std::getenv(variable);
  return given != nullptr && given[0] != '\0' ? std::filesystem::path(given)
                                              : std::filesystem::path(built) / "depthwise";
}
const std::filesystem::path kModels = dataDir("DEPTHWISE_MODELS_DIR", MODELS_DIR);
const std::filesystem::path kExpected = dataDir("DEPTHWISE_REFERENCE_DIR", REFERENCE_DIR);

// Measured: the largest difference from onnxruntime over the 9539 outputs is 2.9e-6 on the
// AVX2, AVX and baseline paths alike (values up to about 9; the sums go in other orders, some
// fused); before the kernels were mended, 161 outputs were off by 0.2 to infinity, or NaN.
constexpr float kTolerance = 1e-5f;

struct DepthwiseOutput {
  std::string name;
  int kernel, stride, dilation, padTop, padLeft, padBottom, padRight, outHeight, outWidth;
};

struct DepthwiseNetwork {
  std::string name;
  int channels, height, width;
  std::vector<DepthwiseOutput> outputs;
};

std::vector<DepthwiseNetwork> readManifest() {
  std::ifstream in(kModels / "manifest.txt");
  std::vector<DepthwiseNetwork> networks;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "model") {
      DepthwiseNetwork network;
      fields >> network.name >> network.channels >> network.height >> network.width;
      networks.push_back(network);
    } else if (kind == "output" && !networks.empty()) {
      DepthwiseOutput o;
      fields >> o.name >> o.kernel >> o.stride >> o.dilation >> o.padTop >> o.padLeft >>
          o.padBottom >> o.padRight >> o.outHeight >> o.outWidth;
      networks.back().outputs.push_back(o);
    }
  }
  return networks;
}

std::vector<float> readFloats(const std::filesystem::path& path) {
  const std::string bytes = testing_support::readFile(path);
  std::vector<float> values(bytes.size() / sizeof(float));
  std::copy(bytes.data(), bytes.data() + values.size() * sizeof(float),
            reinterpret_cast<char*>(values.data()));
  return values;
}

std::string describe(const DepthwiseNetwork& network, const DepthwiseOutput& o) {
  std::ostringstream text;
  text << network.name << " " << o.name << ": kernel " << o.kernel << ", stride " << o.stride
       << ", dilation " << o.dilation << ", pads " << o.padTop << "," << o.padLeft << ","
       << o.padBottom << "," << o.padRight << ", output " << o.outHeight << "x" << o.outWidth;
  return text.str();
}

// Runs `network` on its input; the largest difference from onnxruntime's values goes to
// `largest`, each output beyond the tolerance to `failures`.
void checkNetwork(const DepthwiseNetwork& network, float& largest,
                  std::vector<std::string>& failures) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX((kModels / (network.name + ".onnx")).string());
  const std::vector<float> input = readFloats(kModels / (network.name + ".input.f32"));
  const std::vector<float> expected = readFloats(kExpected / (network.name + ".f32"));
  const int dims[] = {1, network.channels, network.height, network.width};
  cv::Mat blob(4, dims, CV_32F, const_cast<float*>(input.data()));
  ASSERT_EQ(input.size(), blob.total()) << network.name;
  net.setInput(blob);
  std::vector<std::string> names;
  for (const DepthwiseOutput& o : network.outputs) names.push_back(o.name);
  std::vector<cv::Mat> outputs;
  net.forward(outputs, names);
  ASSERT_EQ(outputs.size(), network.outputs.size()) << network.name;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const DepthwiseOutput& o = network.outputs[i];
    const cv::Mat& out = outputs[i];
    const std::size_t count = static_cast<std::size_t>(network.channels) * o.outHeight * o.outWidth;
    if (out.total() != count || out.type() != CV_32F || !out.isContinuous() ||
        offset + count > expected.size()) {
      failures.push_back(describe(network, o) + ": an output of " + std::to_string(out.total()) +
                         " values");
      return;
    }
    const float* values = out.ptr<float>();
    float worst = 0.f;
    for (std::size_t j = 0; j < count; ++j) {
      const float difference = std::fabs(values[j] - expected[offset + j]);
      // NaN compares false: it counts as beyond any tolerance.
      worst = difference <= worst ? worst : (difference == difference ? difference : INFINITY);
    }
    largest = std::max(largest, worst);
    if (!(worst <= kTolerance)) {
      failures.push_back(describe(network, o) + ": a difference of " + std::to_string(worst));
    }
    offset += count;
  }
  EXPECT_EQ(offset, expected.size()) << network.name;
}

// Which path OpenCV's dispatch takes: the environment of the CTest entry names what it
// disables, and OpenCV must then report it absent.
std::string dispatchedPath() {
  const char* disabled = std::getenv("OPENCV_CPU_DISABLE");
  std::istringstream features(disabled != nullptr ? disabled : "");
  std::string feature;
  while (std::getline(features, feature, ',')) {
    if (feature == "AVX2") {
      EXPECT_FALSE(cv::checkHardwareSupport(CV_CPU_AVX2));
    }
    if (feature == "AVX") {
      EXPECT_FALSE(cv::checkHardwareSupport(CV_CPU_AVX));
    }
  }
  if (cv::checkHardwareSupport(CV_CPU_AVX2)) return "AVX2";
  if (cv::checkHardwareSupport(CV_CPU_AVX)) return "AVX";
  return "baseline";
}

class DepthwiseKernels : public testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    saved = cv::getNumThreads();
    cv::setNumThreads(GetParam());
  }
  void TearDown() override { cv::setNumThreads(saved); }

 private:
  int saved = 0;
};

TEST_P(DepthwiseKernels, AgreeWithOnnxruntimeAtEveryEdge) {
  const std::string path = dispatchedPath();
  RecordProperty("path", path);
  const std::vector<DepthwiseNetwork> networks = readManifest();
  ASSERT_GT(networks.size(), 100u) << kModels / "manifest.txt";
  float largest = 0.f;
  std::vector<std::string> failures;
  std::size_t outputs = 0;
  for (const DepthwiseNetwork& network : networks) {
    if (network.name == "depthwise_far_padding") continue;  // on its own below
    checkNetwork(network, largest, failures);
    outputs += network.outputs.size();
  }
  RecordProperty("largest_difference", std::to_string(largest));
  std::cout << path << ": " << outputs << " outputs, largest difference " << largest << "\n";
  std::string listed;
  for (std::size_t i = 0; i < failures.size() && i < 400; ++i) listed += failures[i] + "\n";
  EXPECT_TRUE(failures.empty()) << failures.size() << " of " << outputs
                                << " outputs beyond " << kTolerance << ":\n" << listed;
}

// A padding far beyond the kernel (46080, stride 46399: a 2x2 output of a 320x320 input), and
// a dilation of 65535 with as much padding, cost what their outputs need, not a padded plane of
// 46400 squared values or more. On one thread: the child that the limit needs gets no copy of
// a running thread pool.
TEST(DepthwiseKernelsFarPadding, AgreesWithOnnxruntimeInBoundedMemory) {
  const std::vector<DepthwiseNetwork> networks = readManifest();
  const auto far = std::find_if(networks.begin(), networks.end(), [](const DepthwiseNetwork& n) {
    return n.name == "depthwise_far_padding";
  });
  ASSERT_NE(far, networks.end());
  const int saved = cv::getNumThreads();
  cv::setNumThreads(1);
  const auto run = [&] {
    float largest = 0.f;
    std::vector<std::string> failures;
    try {
      checkNetwork(*far, largest, failures);
    } catch (const cv::Exception& error) {
      failures.push_back(error.what());
    }
    for (const std::string& failure : failures) std::cerr << failure << "\n";
    return failures.empty() && !testing::Test::HasFailure();
  };
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__)
  std::fflush(nullptr);  // the child would print what is buffered again
  // 256 MiB beyond what the process holds at the start, for the network, its input, its
  // outputs and the layers' buffers; the padded plane of the first case alone takes 8.6 GB.
  EXPECT_TRUE(testing_support::succeedsWithRoomFor(std::size_t{256} << 20, run));
#else
  EXPECT_TRUE(run());
#endif
  cv::setNumThreads(saved);
}

INSTANTIATE_TEST_SUITE_P(Threads, DepthwiseKernels, testing::Values(1, 4),
                         [](const testing::TestParamInfo<int>& threads) {
                           return threads.param == 1 ? std::string("OneThread")
                                                     : std::string("Pool");
                         });

}  // namespace
