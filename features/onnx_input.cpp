#include "features/onnx_input.h"

#include <set>

namespace {

// The protobuf fields of ONNX's messages on the way from the model to its input's dimensions
// (onnx.proto).
constexpr std::uint64_t kModelGraph = 7;
constexpr std::uint64_t kGraphInitializer = 5;
constexpr std::uint64_t kGraphInput = 11;
constexpr std::uint64_t kTensorName = 8;
constexpr std::uint64_t kValueInfoName = 1;
constexpr std::uint64_t kValueInfoType = 2;
constexpr std::uint64_t kTypeTensorType = 1;
constexpr std::uint64_t kTensorTypeShape = 2;
constexpr std::uint64_t kShapeDim = 1;
constexpr std::uint64_t kDimValue = 1;
constexpr std::uint64_t kDimParam = 2;

enum WireType { kVarint = 0, kFixed64 = 1, kLengthDelimited = 2, kFixed32 = 5 };

struct Field {
  std::uint64_t number = 0;
  int wireType = 0;
  std::uint64_t value = 0;   // a varint's value
  std::string_view payload;  // a length-delimited field's contents
  std::string_view whole;    // the field with its tag, within the message it was read from
};

bool readVarint(std::string_view& bytes, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (bytes.empty()) return false;
    const auto byte = static_cast<unsigned char>(bytes.front());
    bytes.remove_prefix(1);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

void appendVarint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// The fields of one message in their order; none where the bytes are no protobuf message
// (groups, which ONNX does not use, count as none).
std::optional<std::vector<Field>> fieldsOf(std::string_view message) {
  std::vector<Field> fields;
  while (!message.empty()) {
    const char* start = message.data();
    Field field;
    std::uint64_t tag = 0;
    if (!readVarint(message, tag) || (tag >> 3) == 0) return std::nullopt;
    field.number = tag >> 3;
    field.wireType = static_cast<int>(tag & 7);
    std::uint64_t length = 0;
    switch (field.wireType) {
      case kVarint:
        if (!readVarint(message, field.value)) return std::nullopt;
        break;
      case kFixed64:
      case kFixed32:
        length = field.wireType == kFixed64 ? 8 : 4;
        if (message.size() < length) return std::nullopt;
        message.remove_prefix(length);
        break;
      case kLengthDelimited:
        if (!readVarint(message, length) || length > message.size()) return std::nullopt;
        field.payload = message.substr(0, length);
        message.remove_prefix(length);
        break;
      default:
        return std::nullopt;
    }
    field.whole = std::string_view(start, static_cast<std::size_t>(message.data() - start));
    fields.push_back(field);
  }
  return fields;
}

std::string lengthDelimited(std::uint64_t number, std::string_view payload) {
  std::string out;
  appendVarint(out, number << 3 | kLengthDelimited);
  appendVarint(out, payload.size());
  out.append(payload);
  return out;
}

// `message` with `payload` in place of the contents of `field`, one of its own fields.
std::string replaced(std::string_view message, const Field& field, std::string_view payload) {
  const auto at = static_cast<std::size_t>(field.whole.data() - message.data());
  std::string out(message.substr(0, at));
  out += lengthDelimited(field.number, payload);
  out.append(message.substr(at + field.whole.size()));
  return out;
}

// The message field `number` of `fields`; none where it is missing, or given more than once
// (protobuf would merge the copies).
std::optional<Field> onlyMessage(const std::vector<Field>& fields, std::uint64_t number) {
  std::optional<Field> found;
  for (const Field& field : fields) {
    if (field.number != number) continue;
    if (found || field.wireType != kLengthDelimited) return std::nullopt;
    found = field;
  }
  return found;
}

// The string field `number` as protobuf reads it: the last one given, "" without one.
std::string_view stringField(const std::vector<Field>& fields, std::uint64_t number) {
  std::string_view value;
  for (const Field& field : fields) {
    if (field.number == number && field.wireType == kLengthDelimited) value = field.payload;
  }
  return value;
}

// The contents of a TensorShapeProto with `dims` for its dimensions; none where its rank is
// another, a fixed dimension differs, or no dimension but the batch is symbolic.
std::optional<std::string> fixedShape(std::string_view shape,
                                      const std::vector<std::int64_t>& dims) {
  const std::optional<std::vector<Field>> fields = fieldsOf(shape);
  if (!fields) return std::nullopt;
  std::string out;
  std::size_t rank = 0;
  bool symbolic = false;
  for (const Field& field : *fields) {
    if (field.number != kShapeDim) {
      out.append(field.whole);
      continue;
    }
    if (field.wireType != kLengthDelimited || rank == dims.size()) return std::nullopt;
    const std::optional<std::vector<Field>> dimension = fieldsOf(field.payload);
    if (!dimension) return std::nullopt;
    // dim_value and dim_param are one of a kind: the last one given counts.
    std::optional<std::uint64_t> value;
    std::string others;  // the denotation, kept
    for (const Field& part : *dimension) {
      if (part.number == kDimValue && part.wireType == kVarint) {
        value = part.value;
      } else if (part.number == kDimParam) {
        value.reset();
      } else {
        others.append(part.whole);
      }
    }
    if (value && static_cast<std::int64_t>(*value) != dims[rank]) return std::nullopt;
    if (!value && rank > 0) symbolic = true;
    std::string fixed;
    appendVarint(fixed, kDimValue << 3 | kVarint);
    appendVarint(fixed, static_cast<std::uint64_t>(dims[rank]));
    fixed += others;
    out += lengthDelimited(kShapeDim, fixed);
    ++rank;
  }
  if (rank != dims.size() || !symbolic) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> withInputDimensions(std::string_view model,
                                               const std::vector<std::int64_t>& dims) {
  const std::optional<std::vector<Field>> modelFields = fieldsOf(model);
  if (!modelFields) return std::nullopt;
  const std::optional<Field> graph = onlyMessage(*modelFields, kModelGraph);
  if (!graph) return std::nullopt;
  const std::optional<std::vector<Field>> graphFields = fieldsOf(graph->payload);
  if (!graphFields) return std::nullopt;

  // Older exporters list the initializers among the inputs too.
  std::set<std::string_view> initializers;
  for (const Field& field : *graphFields) {
    if (field.number != kGraphInitializer || field.wireType != kLengthDelimited) continue;
    const std::optional<std::vector<Field>> tensor = fieldsOf(field.payload);
    if (!tensor) return std::nullopt;
    initializers.insert(stringField(*tensor, kTensorName));
  }
  std::optional<Field> input;
  std::optional<std::vector<Field>> inputFields;
  for (const Field& field : *graphFields) {
    if (field.number != kGraphInput || field.wireType != kLengthDelimited) continue;
    inputFields = fieldsOf(field.payload);
    if (!inputFields) return std::nullopt;
    if (initializers.count(stringField(*inputFields, kValueInfoName)) == 0) {
      input = field;
      break;
    }
  }
  if (!input) return std::nullopt;

  const std::optional<Field> type = onlyMessage(*inputFields, kValueInfoType);
  if (!type) return std::nullopt;
  const std::optional<std::vector<Field>> typeFields = fieldsOf(type->payload);
  if (!typeFields) return std::nullopt;
  const std::optional<Field> tensorType = onlyMessage(*typeFields, kTypeTensorType);
  if (!tensorType) return std::nullopt;
  const std::optional<std::vector<Field>> tensorTypeFields = fieldsOf(tensorType->payload);
  if (!tensorTypeFields) return std::nullopt;
  const std::optional<Field> shape = onlyMessage(*tensorTypeFields, kTensorTypeShape);
  if (!shape) return std::nullopt;
  const std::optional<std::string> fixed = fixedShape(shape->payload, dims);
  if (!fixed) return std::nullopt;

  // Each enclosing message again, with its new length, from the shape outwards.
  const std::string newTensorType = replaced(tensorType->payload, *shape, *fixed);
  const std::string newType = replaced(type->payload, *tensorType, newTensorType);
  const std::string newInput = replaced(input->payload, *type, newType);
  const std::string newGraph = replaced(graph->payload, *input, newInput);
  return replaced(model, *graph, newGraph);
}
