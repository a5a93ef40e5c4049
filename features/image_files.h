#pragma once

#include <fstream>
#include <opencv2/core/mat.hpp>
#include <opencv2/dnn/dnn.hpp>
#include <string>

// How the extractor reads its files. OpenCV and the C library take a narrow path, which on
// Windows cannot name every file (a path of 248 characters or more, a folder named "trail."
// or "space "): such a file's bytes are read through the platform's name for it
// (platform::accessPath) and handed to OpenCV from memory. Every other file is read by
// OpenCV itself, by its path.

// The image at `path` decoded as 8-bit BGR, as cv::imread with cv::IMREAD_COLOR gives it; an
// empty matrix when it cannot be read or decoded, or holds DICOM, which is refused (see the
// source). OpenCV's errors (an image beyond its pixel limit) pass through as cv::Exception.
cv::Mat readImage(const std::string& path);

// The ONNX network at `path`, as cv::dnn::readNetFromONNX gives it, but that where its input
// has a symbolic height or width, it is read as declared for 1x3 images of `inputSize` (see
// onnx_input.h). Throws cv::Exception, or std::runtime_error when its bytes cannot be read.
cv::dnn::Net readOnnxNetwork(const std::string& path, const cv::Size& inputSize);

// The text file at `path` opened for reading (not open when it cannot be).
std::ifstream openTextFile(const std::string& path);
