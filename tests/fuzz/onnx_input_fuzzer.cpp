// libFuzzer target: any bytes as a network file, through the rewriting of a symbolic input
// size. Nothing may crash or read outside the bytes, and a rewritten model declares the fixed
// size, so that a second pass finds nothing left to change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "features/onnx_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::int64_t> dims = {1, 3, 320, 320};
  const std::optional<std::string> fixed =
      withInputDimensions(std::string_view(reinterpret_cast<const char*>(data), size), dims);
  if (fixed && withInputDimensions(*fixed, dims)) std::abort();
  return 0;
}
