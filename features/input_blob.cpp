#include "features/input_blob.h"

#include <opencv2/dnn/dnn.hpp>

namespace {
constexpr double kPixelScale = 1.0 / 255.0;
}  // namespace

void makeInputBlob(const cv::Mat& image, cv::Size size, cv::Mat& blob) {
  cv::dnn::blobFromImage(image, blob, kPixelScale, size, cv::Scalar(), /*swapRB=*/true,
                         /*crop=*/false, CV_32F);
}
