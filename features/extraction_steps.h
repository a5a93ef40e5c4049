#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/dnn/dnn.hpp>
#include <string>
#include <vector>

#include "features/feature_vector.h"

// The steps of FeatureExtractor::extractFeatures, one function each, in their order: the
// extractor is made of them, and the benchmark loops time them on a network of their own.

// Decode: the image at `path` as readImage gives it (8-bit BGR, DICOM refused). Throws
// std::runtime_error "Could not load image: " + path when it cannot be read or decoded;
// OpenCV's errors pass through as cv::Exception.
cv::Mat decodeImage(const std::string& path);

// Blob: `image` made into the network's input at `size` (makeInputBlob, into `blob`, whose
// memory a caller may keep from one image to the next) and set as `net`'s default input.
void setInputBlob(cv::dnn::Net& net, const cv::Mat& image, cv::Size size, cv::Mat& blob);

// Forward: runs `net` for `outputNames` (its unconnected outputs), one blob per name, in
// their order, in `outputs`. Errors of the network pass through as cv::Exception.
void forwardToOutputs(cv::dnn::Net& net, const std::vector<std::string>& outputNames,
                      std::vector<cv::Mat>& outputs);

// Flatten: every element of `outputs`, output after output, each in memory order. Outputs of
// 32-bit floats are copied bit for bit; any other element type is converted to float (as
// cv::Mat::convertTo rounds it).
FeatureVector flattenOutputs(const std::vector<cv::Mat>& outputs);
