#pragma once

#include <opencv2/core.hpp>

// The side of the square input that the extractor gives the network.
constexpr int kNetworkInputSize = 320;

// The network's input for one decoded 8-bit BGR image, as the extractor makes it: the whole
// image resized to `size` (aspect ratio not kept), RGB order, values scaled to 0..1, one
// 1x3xHxW blob of 32-bit floats in `blob`.
void makeInputBlob(const cv::Mat& image, cv::Size size, cv::Mat& blob);
