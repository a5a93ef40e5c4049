#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "features/feature_vector.h"
#include "tests/support/test_support.h"

// The networks whose outputs the tests check against onnxruntime's, computed at build time
// from the reference images: photos at the networks' input size, stored losslessly, so that the
// program's blob is their pixels over 255 and onnxruntime gets the same input without OpenCV.
namespace testing_support {

// A generated network, by its label, and how far each of the program's values may lie from
// onnxruntime's (absolute). Measured: OpenCV and onnxruntime add up in other orders and take
// exp from other libraries.
struct ReferenceNetwork : LabelledRow<ReferenceNetwork> {
  float tolerance;
};

// Every network checked, with the tolerance measured for it.
extern const std::vector<ReferenceNetwork> kReferenceNetworks;

// The networks that meet faults of OpenCV 4.10's importer, which the project's patches to
// OpenCV (and, for a symbolic input size, the program) mend; checked the same way.
extern const std::vector<ReferenceNetwork> kImporterFaultNetworks;

// A network with one fault (scripts/make_hostile_networks.py, by its label), which OpenCV's
// importer refuses: what the "Error loading model: " line holds (the importer's step), and what
// OpenCV's message holds besides (the node or tensor it names, and what is wrong with it).
struct HostileNetwork : LabelledRow<HostileNetwork> {
  const char* step;
  const char* names;
  const char* reason;
};

// Every fault class: node inputs, tensor data, constants of no elements, fused patterns,
// attribute ranges and sizes beyond the bounds.
extern const std::vector<HostileNetwork> kHostileNetworks;

// The file of a hostile network.
std::filesystem::path hostileNetwork(const std::string& label);

// The reference images, sorted by name.
std::vector<std::filesystem::path> referenceImages();
// The 1x3x320x320 tensor that onnxruntime was given for `image`.
FeatureVector referenceInput(const std::filesystem::path& image);
// Every value of every output that onnxruntime computed with `network` for `image`.
FeatureVector referenceOutput(const std::string& network, const std::filesystem::path& image);

// Whether `actual` has the length of `expected` and no value further from it than `tolerance`;
// the largest difference is recorded as the test's property `property`.
testing::AssertionResult agreeWithin(const FeatureVector& actual, const FeatureVector& expected,
                                     float tolerance, const std::string& property);

}  // namespace testing_support
