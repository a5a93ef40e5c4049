#include "features/feature_extractor.h"

#include <cstdint>
#include <exception>
#include <fstream>
#include <iostream>
#include <string_view>

#include "console/console.h"
#include "features/extraction_steps.h"
#include "features/image_files.h"
#include "features/input_blob.h"
#include "features/network_threads.h"
#include "timing/steady_clock.h"

namespace {

constexpr auto kRequestedBackend = cv::dnn::DNN_BACKEND_INFERENCE_ENGINE;
constexpr auto kRequestedTarget = cv::dnn::DNN_TARGET_CPU;

constexpr std::string_view kErrorLoadingModel = "Error loading model: ";
constexpr std::string_view kPreprocessingTime = "图片前期处理耗时: ";
constexpr std::string_view kInferenceTime = "模型推理耗时: ";
constexpr std::string_view kTotalTime = "总耗时: ";
constexpr std::string_view kMilliseconds = " 毫秒";

std::string millisecondsLine(std::string_view label, std::int64_t nanoseconds) {
  return console::join(label, std::to_string(nanoseconds / 1000000), kMilliseconds);
}

}  // namespace

FeatureExtractor::FeatureExtractor(const std::string& modelPath, const std::string& classListPath)
    : inputWidth(kNetworkInputSize), inputHeight(kNetworkInputSize) {
  try {
    net = readOnnxNetwork(modelPath, cv::Size(inputWidth, inputHeight));
    // This build has no Inference Engine: OpenCV refuses the selection at once, and the
    // network stays on its default backend and keeps working.
    net.setPreferableBackend(kRequestedBackend);
    net.setPreferableTarget(kRequestedTarget);
    loadClassNames(classListPath);
  } catch (const std::exception& error) {
    // Not a failure of the run: it goes on without a network, and every image then fails on
    // its own. Hence standard output, among the start-up lines, rather than stderr.
    console::writeLine(std::cout, std::string(kErrorLoadingModel) + error.what());
  }
}

void FeatureExtractor::loadClassNames(const std::string& classListPath) {
  std::ifstream file = openTextFile(classListPath);
  std::string line;
  while (std::getline(file, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    classNames.push_back(line);
  }
}

FeatureVector FeatureExtractor::extractFeatures(const std::string& imagePath) {
  const std::int64_t t0 = timing::steadyNanoseconds();
  const cv::Mat image = decodeImage(imagePath);
  cv::Mat blob;
  setInputBlob(net, image, cv::Size(inputWidth, inputHeight), blob);
  const std::int64_t t1 = timing::steadyNanoseconds();

  std::vector<cv::Mat> outputs;
  forwardToOutputs(net, net.getUnconnectedOutLayersNames(), outputs);
  const std::int64_t t2 = timing::steadyNanoseconds();

  FeatureVector features = flattenOutputs(outputs);

  // Each write to a pipe or terminal costs a system call and wakes the reader: the three
  // lines wait for the caller's next line (the indexing stage's progress line, say).
  console::holdLine(std::cout, console::join(millisecondsLine(kPreprocessingTime, t1 - t0), "\n",
                                             millisecondsLine(kInferenceTime, t2 - t1), "\n",
                                             millisecondsLine(kTotalTime, t2 - t0)));
  return features;
}

bool FeatureExtractor::networkRunsBestOnOneThread() const {
  return runsBestOnOneThread(net, cv::Size(inputWidth, inputHeight));
}
