#include "features/input_blob.h"

#include <opencv2/imgproc.hpp>

namespace {
constexpr double kPixelScale = 1.0 / 255.0;
}  // namespace

// What cv::dnn::blobFromImage(image, blob, kPixelScale, size, Scalar(), swapRB, no crop)
// computes, in float: OpenCV 4.10 multiplies by the scale as a Scalar, in double precision,
// block by block (a 640x480 image took some 2.4 ms on one core of a busy machine, against
// 2.1 ms for this). The values agree within one unit in the last place.
void makeInputBlob(const cv::Mat& image, cv::Size size, cv::Mat& blob) {
  CV_CheckTypeEQ(image.type(), CV_8UC3, "the extractor decodes images to 8-bit BGR");
  cv::Mat resized = image;
  if (image.size() != size) cv::resize(image, resized, size, 0, 0, cv::INTER_LINEAR);
  cv::Mat scaled;
  resized.convertTo(scaled, CV_32F, kPixelScale);
  const int shape[] = {1, 3, size.height, size.width};
  blob.create(4, shape, CV_32F);
  // The blob's planes in RGB order, over its own memory: red is the image's third channel.
  cv::Mat planes[3];
  for (int c = 0; c < 3; ++c) planes[c] = cv::Mat(size, CV_32F, blob.ptr<float>(0, 2 - c));
  cv::split(scaled, planes);
}
