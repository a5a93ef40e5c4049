#pragma once

#include <vector>

// The raw output values of the network for one image, every output's elements in output order.
// Its length is the same for every image under one model.
using FeatureVector = std::vector<float>;
