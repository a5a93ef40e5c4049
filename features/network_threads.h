#pragma once

#include <opencv2/dnn/dnn.hpp>

// Whether `net` is too small at an input of `input` for OpenCV's workers to pay for their
// wake-ups, so that its parallel loops run fastest held to the calling thread. False for an
// empty network and for one whose shapes do not fit `input`.
bool runsBestOnOneThread(const cv::dnn::Net& net, cv::Size input);
