#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// OpenCV 4.10's importer folds Shape of a tensor into a constant as it reads the graph, and
// cannot where the input's height or width is symbolic (an export with dynamic axes): it
// refuses the network. The program gives every network the same input, so before the import
// the input's symbolic dimensions are written as the ones it will get.

// A copy of the serialized ONNX model `model` in which the graph's first input that is not an
// initializer declares `dims` in place of its symbolic dimensions (those without a value, or
// with a name in place of one). None where nothing needs to change or may: a symbolic batch
// alone (OpenCV takes it as 1), an input of another rank, a fixed dimension other than the
// one in `dims`, or bytes that do not read as ONNX up to that input; the model is then given
// to OpenCV as it is. Everything else in the model is copied byte for byte.
std::optional<std::string> withInputDimensions(std::string_view model,
                                               const std::vector<std::int64_t>& dims);
