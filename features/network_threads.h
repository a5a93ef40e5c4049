#pragma once

#include <opencv2/dnn/dnn.hpp>

// Holds OpenCV's parallel loops (a setting of the whole process) to the calling thread when
// `net` is too small for its workers to pay for their wake-ups at an input of `input`; leaves
// the thread count alone otherwise, and for an empty network or one whose shapes do not fit.
void fitThreadsToTheNetwork(cv::dnn::Net& net, cv::Size input);
