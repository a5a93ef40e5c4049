#include "features/network_threads.h"

#include <opencv2/core/utils/logger.hpp>

namespace {

// Below this much work per image, a network is through its layers before OpenCV's workers
// would be woken for each of them, and runs fastest on the calling thread alone: the demo
// network (12 MFLOPs) takes half the time there, where a YOLO-style classifier (870 MFLOPs)
// needs every core to keep up.
constexpr double kOneThreadFlops = 100e6;

}  // namespace

bool runsBestOnOneThread(const cv::dnn::Net& net, cv::Size input) {
  if (net.empty()) return false;
  // A network whose shapes do not fit the input keeps every thread: each image then fails on
  // its own. OpenCV's log lines for the failed shape inference are held back.
  const cv::utils::logging::LogLevel level =
      cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  double flops = -1;
  try {
    flops = static_cast<double>(net.getFLOPS(cv::dnn::MatShape{1, 3, input.height, input.width}));
  } catch (const cv::Exception&) {
  }
  cv::utils::logging::setLogLevel(level);
  return flops >= 0 && flops < kOneThreadFlops;
}
