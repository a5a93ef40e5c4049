#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// OpenCV 4.10's importer folds Shape of a tensor into a constant as it reads the graph, and
// cannot where the input's height or width is symbolic (an export with dynamic axes): it
// refuses the network. The program gives every network the same input, so before the import
// the input's symbolic dimensions are written as the ones it will get.

// Rewrites the serialized ONNX model `model` in place so that the graph's first input that is
// not an initializer declares `dims` in place of its symbolic dimensions (those without a
// value, or with a name in place of one), and returns true. Returns false and leaves `model`
// as it is where nothing needs to change or may: a symbolic batch alone (OpenCV takes it as
// 1), an input of another rank, a fixed dimension other than the one in `dims`, bytes that do
// not read as ONNX up to that input, or more than kMostInputsLookedAt distinct input names
// ahead of that input; the model is then given to OpenCV as it is. Everything else in the
// model stays byte for byte.
//
// The fields are read one at a time and none is kept, and only the input's dimensions and the
// lengths of the messages around them are written anew: the memory this takes beyond `model`
// grows with the size of the input's dimensions, not with the number of fields in the file
// (a fixed table of at most kInputNamesAtOnce names tells the inputs from the initializers).
// Where the model grows (a dimension without a value gains one), `model` grows by a few
// bytes: kGrowthRoom reserved beyond its size spares a second copy.
bool fixInputDimensions(std::string& model, const std::vector<std::int64_t>& dims);

// The same on a copy: the rewritten model, or none where fixInputDimensions leaves it alone.
std::optional<std::string> withInputDimensions(std::string_view model,
                                               const std::vector<std::int64_t>& dims);

namespace onnx_input {
// The inputs' names looked at in one pass over the initializers, and the passes at most.
constexpr std::size_t kInputNamesAtOnce = 16384;
constexpr std::size_t kMostPasses = 32;
constexpr std::size_t kMostInputsLookedAt = kInputNamesAtOnce * kMostPasses;
// More than a rewrite of four dimensions can add to a model.
constexpr std::size_t kGrowthRoom = 4096;
}  // namespace onnx_input
