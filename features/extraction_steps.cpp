/*
 * Takes an image file through decoding, blob, forward pass and flattening to one feature vector.
 * The functions keep nothing themselves: the network and the buffers belong to the caller, who
 * must set the input before running the forward pass.
 */
#include "features/extraction_steps.h"

#include <stdexcept>
#include <string_view>

#include "features/image_files.h"
#include "features/input_blob.h"

namespace {

constexpr std::string_view kCouldNotLoadImage = "Could not load image: ";

// `values` must be continuous 32-bit floats, since the elements are read as one plain run from the
// first.
void appendFloats(const cv::Mat& values, FeatureVector& features) {
  const float* data = values.ptr<float>();
  features.insert(features.end(), data, data + values.total());
}

}  // namespace

cv::Mat decodeImage(const std::string& path) {
  cv::Mat image = readImage(path);
  if (image.empty()) throw std::runtime_error(std::string(kCouldNotLoadImage) + path);
  return image;
}

void setInputBlob(cv::dnn::Net& net, const cv::Mat& image, cv::Size size, cv::Mat& blob) {
  makeInputBlob(image, size, blob);
  // A scale of 1.0 and a zero mean leave the blob's values as makeInputBlob produced them.
  net.setInput(blob, "", 1.0, cv::Scalar());
}

void forwardToOutputs(cv::dnn::Net& net, const std::vector<std::string>& outputNames,
                      std::vector<cv::Mat>& outputs) {
  net.forward(outputs, outputNames);
}

FeatureVector flattenOutputs(const std::vector<cv::Mat>& outputs) {
  // Summing the sizes first allows a single allocation: outputs of 10 and 5 elements reserve 15
  // floats.
  size_t dimension = 0;
  for (const cv::Mat& output : outputs) dimension += output.total();
  FeatureVector features;
  features.reserve(dimension);
  for (const cv::Mat& output : outputs) {
    if (output.total() == 0) continue;
    // The CPU backend hands out continuous 32-bit float blobs; anything else would be read
    // past its end as floats, so it is converted first.
    if (output.depth() == CV_32F && output.isContinuous()) {
      appendFloats(output, features);
    } else {
      cv::Mat converted;
      output.convertTo(converted, CV_32F);
      appendFloats(converted, features);
    }
  }
  return features;
}
