// The bare extraction loop, built for both systems so that they can be set side by side on the
// same images: the extractor's decoding, blob and forward pass (extraction_steps.h) for every
// image of a directory, after one image outside the timing (OpenCV's one-time set-up), with
// the program's heap setting.
//   extraction_loop MODEL IMAGE_DIR
// Prints OpenCV's threads and the milliseconds per image: in all, decoding with the blob, the
// decoding alone, and the forward pass.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn/dnn.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/extraction_steps.h"
#include "features/input_blob.h"
#include "features/network_threads.h"
#include "memory/memory.h"

namespace fs = std::filesystem;

namespace {

double millisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s MODEL IMAGE_DIR\n", argv[0]);
    return 2;
  }
  keepBlocks();  // as the program does
  try {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    std::vector<std::string> paths;
    for (const auto& entry : fs::directory_iterator(argv[2]))
      paths.push_back(entry.path().string());
    std::sort(paths.begin(), paths.end());
    if (paths.empty()) throw std::runtime_error("no images");

    cv::dnn::Net net = cv::dnn::readNetFromONNX(argv[1]);
    const cv::Size input(kNetworkInputSize, kNetworkInputSize);
    if (runsBestOnOneThread(net, input)) cv::setNumThreads(1);  // as the program
    const std::vector<std::string> outputNames = net.getUnconnectedOutLayersNames();
    cv::Mat blob;
    std::vector<cv::Mat> outputs;
    const auto extract = [&](const std::string& path, double& preprocessing, double& decoding,
                             double& inference) {
      const auto start = std::chrono::steady_clock::now();
      const cv::Mat image = decodeImage(path);
      decoding += millisecondsSince(start);
      setInputBlob(net, image, input, blob);
      preprocessing += millisecondsSince(start);
      const auto forwardStart = std::chrono::steady_clock::now();
      forwardToOutputs(net, outputNames, outputs);
      inference += millisecondsSince(forwardStart);
    };
    double ignored = 0;
    extract(paths.front(), ignored, ignored, ignored);

    double preprocessing = 0;
    double decoding = 0;
    double inference = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : paths) extract(path, preprocessing, decoding, inference);
    const double total = millisecondsSince(start);
    const double count = static_cast<double>(paths.size());
    std::printf(
        "threads %d\nms_per_image %.3f\npreprocessing_ms %.3f\ndecoding_ms %.3f\n"
        "inference_ms %.3f\n",
        cv::getNumThreads(), total / count, preprocessing / count, decoding / count,
        inference / count);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "extraction_loop: %s\n", error.what());
    return 1;
  }
}
