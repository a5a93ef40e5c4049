/*
 * Builds small ONNX models byte by byte in protobuf's wire format and checks what
 * withInputDimensions makes of them. The helpers nest from the inside out: dimensions form a value
 * info, value infos go into a graph, and the graph into a model. A rewritten model is compared
 * with one built at the wanted size, so a stale length or a changed byte elsewhere fails. Where
 * nothing is to be rewritten, the result must be an empty optional.
 */
#include "features/onnx_input.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

const std::vector<std::int64_t> kProgramInput = {1, 3, 320, 320};

// Seven bits a byte, lowest group first, the high bit set on every byte but the last: 320 becomes
// C0 02.
std::string varint(std::uint64_t value) {
  std::string out;
  for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7f) | 0x80);
  return out + static_cast<char>(value);
}

// Wire type 2: key, length, payload. The length is that of the finished payload, so nested
// messages are built innermost first.
std::string bytesField(std::uint64_t number, const std::string& payload) {
  return varint(number << 3 | 2) + varint(payload.size()) + payload;
}

std::string varintField(std::uint64_t number, std::uint64_t value) {
  return varint(number << 3) + varint(value);
}

// A dimension written as in a table: digits for dim_value, a name for dim_param, "?" for
// neither, "=name" for dim_value 320 followed by dim_param (the last one counts).
std::string dimension(const std::string& written) {
  // The empty message still holds its place in the shape; without it the rank would drop.
  if (written == "?") return bytesField(1, "");
  if (written[0] == '=') return bytesField(1, varintField(1, 320) + bytesField(2, written.substr(1)));
  if (std::isdigit(static_cast<unsigned char>(written[0]))) {
    return bytesField(1, varintField(1, std::stoull(written)));
  }
  return bytesField(1, bytesField(2, written));
}

std::string valueInfo(const std::string& name, const std::vector<std::string>& dims) {
  std::string shape;
  for (const std::string& dim : dims) shape += dimension(dim);
  const std::string tensorType = varintField(1, 1) + bytesField(2, shape);  // float
  return bytesField(11, bytesField(1, name) + bytesField(2, bytesField(1, tensorType)));
}

// A model around an input of `dims`, with the other parts of a model about it: a node, an
// initializer (listed among the inputs first, as older exporters write it), an output, the
// version fields and the opset.
std::string model(const std::vector<std::string>& dims) {
  const std::string initializer = bytesField(5, varintField(1, 4) + varintField(2, 1) +
                                                    bytesField(8, "w") + bytesField(9, "abcd"));
  const std::string node = bytesField(1, bytesField(1, "input") + bytesField(1, "w") +
                                             bytesField(2, "output") + bytesField(4, "Mul"));
  const std::string graph = node + bytesField(2, "net") + initializer +
                            valueInfo("w", {"1"}) + valueInfo("input", dims) +
                            valueInfo("output", {"n", "3", "h", "w"});
  // The opset stays last: LeavesBytesThatStopInsideTheGraphAlone finds the graph's end by
  // subtracting this field's size.
  return varintField(1, 8) + bytesField(2, "exporter") + bytesField(7, graph) +
         bytesField(8, varintField(2, 17));
}

struct DimensionsCase : testing_support::LabelledRow<DimensionsCase> {
  std::vector<std::string> dims;
  bool rewritten;
};

// A symbolic batch alone is no reason to rewrite, and a fixed 256 rules it out even beside a named
// height. Once a model is rewritten, named batch and channels become 1 and 3 as well.
const DimensionsCase kDimensionsCases[] = {
    {{"HeightAndWidthNamed"}, {"1", "3", "height", "width"}, true},
    {{"EveryDimensionNamed"}, {"batch", "channels", "height", "width"}, true},
    {{"WidthWithoutValueOrName"}, {"1", "3", "320", "?"}, true},
    {{"NameAfterValue"}, {"1", "3", "320", "=width"}, true},
    {{"BatchAlone"}, {"batch", "3", "320", "320"}, false},
    {{"Fixed"}, {"1", "3", "320", "320"}, false},
    {{"AnotherFixedSize"}, {"1", "3", "height", "256"}, false},
    {{"AnotherRank"}, {"1", "height", "width"}, false},
};

class InputDimensionsTest : public testing::TestWithParam<DimensionsCase> {};

TEST_P(InputDimensionsTest, WritesTheProgramsInputOnlyWhereHeightOrWidthIsSymbolic) {
  const std::optional<std::string> fixed =
      withInputDimensions(model(GetParam().dims), kProgramInput);

  if (GetParam().rewritten) {
    // The same model, byte for byte, but for the input's declared size.
    ASSERT_TRUE(fixed.has_value());
    EXPECT_EQ(*fixed, model({"1", "3", "320", "320"}));
  } else {
    EXPECT_FALSE(fixed.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(OnnxInput, InputDimensionsTest, testing::ValuesIn(kDimensionsCases));

TEST(OnnxInput, KeepsADimensionsDenotation) {
  const auto withDenotation = [](const std::string& value) {
    const std::string dims = bytesField(1, varintField(1, 1)) + bytesField(1, varintField(1, 3)) +
                             bytesField(1, value + bytesField(3, "DATA_FEATURE")) +
                             bytesField(1, varintField(1, 320));
    const std::string type = bytesField(1, varintField(1, 1) + bytesField(2, dims));
    return bytesField(7, bytesField(11, bytesField(1, "input") + bytesField(2, type)));
  };

  // The name's field takes 8 bytes and the value's 3 (08 C0 02), so each length around the
  // dimension, up to the graph's, must shrink by 5 while the denotation stays.
  EXPECT_EQ(withInputDimensions(withDenotation(bytesField(2, "height")), kProgramInput),
            withDenotation(varintField(1, 320)));
}

TEST(OnnxInput, LeavesBytesThatStopInsideTheGraphAlone) {
  const std::string whole = model({"1", "3", "height", "width"});
  // The opset field takes 4 bytes. The loop stops short of graphEnd, because a cut exactly there
  // leaves the graph whole.
  const std::size_t graphEnd = whole.size() - bytesField(8, varintField(2, 17)).size();
  for (std::size_t size = 0; size < graphEnd; ++size) {
    EXPECT_FALSE(withInputDimensions(whole.substr(0, size), kProgramInput).has_value()) << size;
  }
}

TEST(OnnxInput, LeavesWhatIsNoProtobufMessageAlone) {
  // Each input breaks differently: "n" is a key with the undefined wire type 6, 3B opens a group,
  // twelve FF bytes overrun a varint's ten, and the last is a well-formed field 7 whose content is
  // a key of wire type 7.
  for (const std::string& bytes : {std::string("not a model"), std::string("\x3b\x3c", 2),
                                   std::string(12, '\xff'), bytesField(7, "\x0f")}) {
    EXPECT_FALSE(withInputDimensions(bytes, kProgramInput).has_value()) << bytes;
  }
}

TEST(OnnxInput, LeavesAModelWithTwoGraphFieldsAlone) {
  // Protobuf would merge the two; which input OpenCV then sees is its business.
  const std::string graph = valueInfo("input", {"1", "3", "height", "width"});
  EXPECT_FALSE(
      withInputDimensions(bytesField(7, graph) + bytesField(7, graph), kProgramInput).has_value());
}

}  // namespace
