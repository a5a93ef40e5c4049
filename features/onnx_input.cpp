#include "features/onnx_input.h"

#include <cstring>
#include <limits>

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
  std::size_t tagSize = 0;   // the tag's bytes: a length-delimited field's length comes next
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

// The fields of one message, read one at a time and none kept: what a scan holds does not
// grow with the number of fields. The bytes are no protobuf message where a field cannot be
// read (groups, which ONNX does not use, count as such): the scan then ends, broken().
class Fields {
 public:
  explicit Fields(std::string_view message) : rest(message) {}

  bool next(Field& field) {
    if (rest.empty() || isBroken) return false;
    isBroken = !read(field);
    return !isBroken;
  }

  bool broken() const { return isBroken; }

 private:
  bool read(Field& field) {
    const char* start = rest.data();
    std::uint64_t tag = 0;
    if (!readVarint(rest, tag) || (tag >> 3) == 0) return false;
    field = Field();
    field.number = tag >> 3;
    field.wireType = static_cast<int>(tag & 7);
    field.tagSize = static_cast<std::size_t>(rest.data() - start);
    std::uint64_t length = 0;
    switch (field.wireType) {
      case kVarint:
        if (!readVarint(rest, field.value)) return false;
        break;
      case kFixed64:
      case kFixed32:
        length = field.wireType == kFixed64 ? 8 : 4;
        if (rest.size() < length) return false;
        rest.remove_prefix(length);
        break;
      case kLengthDelimited:
        if (!readVarint(rest, length) || length > rest.size()) return false;
        field.payload = rest.substr(0, length);
        rest.remove_prefix(length);
        break;
      default:
        return false;
    }
    field.whole = std::string_view(start, static_cast<std::size_t>(rest.data() - start));
    return true;
  }

  std::string_view rest;
  bool isBroken = false;
};

// The message field `number` of `message`; none where the message is broken, or the field is
// missing or given more than once (protobuf would merge the copies).
std::optional<Field> onlyMessage(std::string_view message, std::uint64_t number) {
  std::optional<Field> found;
  Fields fields(message);
  Field field;
  while (fields.next(field)) {
    if (field.number != number) continue;
    if (found || field.wireType != kLengthDelimited) return std::nullopt;
    found = field;
  }
  if (fields.broken()) return std::nullopt;
  return found;
}

// The string field `number` as protobuf reads it: the last one given, "" without one; none
// where the message is broken.
std::optional<std::string_view> stringField(std::string_view message, std::uint64_t number) {
  std::string_view value;
  Fields fields(message);
  Field field;
  while (fields.next(field)) {
    if (field.number == number && field.wireType == kLengthDelimited) value = field.payload;
  }
  if (fields.broken()) return std::nullopt;
  return value;
}

// The graph's inputs, a batch of distinct names at a time, in their order, told from its
// initializers by one pass over the graph per batch. The table is sized once: its memory
// does not depend on the file.
class InputBatch {
 public:
  InputBatch() : slots(kSlots, kEmpty) {}

  // Takes the inputs from `from` on, until the batch is full or the graph ends; `next` is
  // where the next batch starts. Where an input of the batch does not read, the batch ends
  // with it, and only the inputs ahead of it count (brokenInput()).
  void fill(std::string_view graph, std::size_t from, std::size_t& next) {
    clear();
    Fields fields(graph.substr(from));
    Field field;
    while (entries.size() < onnx_input::kInputNamesAtOnce) {
      if (!fields.next(field)) {
        next = graph.size();  // a broken graph shows in the pass over it
        return;
      }
      if (field.number != kGraphInput || field.wireType != kLengthDelimited) continue;
      const std::optional<std::string_view> name = stringField(field.payload, kValueInfoName);
      if (!name) {
        endsBroken = true;
        next = graph.size();
        return;
      }
      // A later input of a name already here is an initializer, or comes after the first.
      if (slotOf(*name) == nullptr) add(*name, field);
      next = static_cast<std::size_t>(field.whole.data() + field.whole.size() - graph.data());
    }
  }

  // Marks the inputs that are initializers; false where the graph or an initializer is
  // broken.
  bool markInitializers(std::string_view graph) {
    Fields fields(graph);
    Field field;
    while (fields.next(field)) {
      if (field.number != kGraphInitializer || field.wireType != kLengthDelimited) continue;
      const std::optional<std::string_view> name = stringField(field.payload, kTensorName);
      if (!name) return false;
      if (const std::uint32_t* slot = slotOf(*name)) entries[*slot].initializer = true;
    }
    return !fields.broken();
  }

  // The first input of the batch that is no initializer.
  std::optional<Field> firstInput() const {
    for (const Entry& entry : entries) {
      Field input;
      if (!entry.initializer && Fields(entry.input).next(input)) return input;
    }
    return std::nullopt;
  }

  bool brokenInput() const { return endsBroken; }

 private:
  static constexpr std::size_t kSlots = 2 * onnx_input::kInputNamesAtOnce;  // a power of 2
  static constexpr std::uint32_t kEmpty = std::numeric_limits<std::uint32_t>::max();

  struct Entry {
    std::string_view name;
    std::string_view input;  // the whole field
    bool initializer = false;
  };

  static std::size_t hashOf(std::string_view name) {
    std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return static_cast<std::size_t>(hash);
  }

  // The slot holding `name`'s entry; null where it has none.
  const std::uint32_t* slotOf(std::string_view name) const {
    for (std::size_t at = hashOf(name) & (kSlots - 1);; at = (at + 1) & (kSlots - 1)) {
      if (slots[at] == kEmpty) return nullptr;
      if (entries[slots[at]].name == name) return &slots[at];
    }
  }

  void add(std::string_view name, const Field& input) {
    std::size_t at = hashOf(name) & (kSlots - 1);
    while (slots[at] != kEmpty) at = (at + 1) & (kSlots - 1);
    slots[at] = static_cast<std::uint32_t>(entries.size());
    entries.push_back({name, input.whole, false});
  }

  void clear() {
    for (const Entry& entry : entries) {
      std::size_t at = hashOf(entry.name) & (kSlots - 1);
      while (slots[at] != kEmpty) {
        slots[at] = kEmpty;
        at = (at + 1) & (kSlots - 1);
      }
    }
    entries.clear();
    endsBroken = false;
  }

  std::vector<Entry> entries;
  std::vector<std::uint32_t> slots;
  bool endsBroken = false;
};

// The graph's first input that is not an initializer (older exporters list the initializers
// among the inputs too); none where the graph, an initializer or an input ahead of it is
// broken, where there is none, or where it comes after more than kMostInputsLookedAt names.
std::optional<Field> firstInput(std::string_view graph) {
  InputBatch batch;
  std::size_t from = 0;
  for (std::size_t pass = 0; pass < onnx_input::kMostPasses; ++pass) {
    std::size_t next = 0;
    batch.fill(graph, from, next);
    // Every initializer is read, whether or not the batch has inputs: a broken one makes the
    // graph no ONNX.
    if (!batch.markInitializers(graph)) return std::nullopt;
    if (const std::optional<Field> input = batch.firstInput()) return input;
    if (batch.brokenInput() || next >= graph.size()) return std::nullopt;
    from = next;
  }
  return std::nullopt;
}

// One part of the model written anew: the bytes [from, to) of the model become `bytes`.
struct Replacement {
  std::size_t from = 0;
  std::size_t to = 0;
  std::string bytes;
};

std::size_t offsetIn(std::string_view whole, std::string_view part) {
  return static_cast<std::size_t>(part.data() - whole.data());
}

// The replacements of a TensorShapeProto's dimensions by `dims`, and the change in its
// length; none where its rank is another, a fixed dimension differs, or no dimension but the
// batch is symbolic. Its other fields stay where they are.
bool fixedDimensions(std::string_view model, const Field& shape,
                     const std::vector<std::int64_t>& dims, std::vector<Replacement>& out,
                     std::int64_t& growth) {
  Fields fields(shape.payload);
  Field field;
  std::size_t rank = 0;
  bool symbolic = false;
  growth = 0;
  while (fields.next(field)) {
    if (field.number != kShapeDim) continue;
    if (field.wireType != kLengthDelimited || rank == dims.size()) return false;
    // dim_value and dim_param are one of a kind: the last one given counts.
    bool fixed = false;
    std::uint64_t value = 0;
    std::string others;  // the denotation, kept
    Fields dimension(field.payload);
    Field part;
    while (dimension.next(part)) {
      if (part.number == kDimValue && part.wireType == kVarint) {
        fixed = true;
        value = part.value;
      } else if (part.number == kDimParam) {
        fixed = false;
      } else {
        others.append(part.whole);
      }
    }
    if (dimension.broken()) return false;
    if (fixed && static_cast<std::int64_t>(value) != dims[rank]) return false;
    if (!fixed && rank > 0) symbolic = true;
    std::string contents;
    appendVarint(contents, kDimValue << 3 | kVarint);
    appendVarint(contents, static_cast<std::uint64_t>(dims[rank]));
    contents += others;
    Replacement replacement;
    replacement.from = offsetIn(model, field.whole);
    replacement.to = replacement.from + field.whole.size();
    appendVarint(replacement.bytes, kShapeDim << 3 | kLengthDelimited);
    appendVarint(replacement.bytes, contents.size());
    replacement.bytes += contents;
    growth += static_cast<std::int64_t>(replacement.bytes.size()) -
              static_cast<std::int64_t>(field.whole.size());
    out.push_back(std::move(replacement));
    ++rank;
  }
  return !fields.broken() && rank == dims.size() && symbolic;
}

// The replacement of a length-delimited field's length by its contents' new length, and the
// change in the field's size.
Replacement newLength(std::string_view model, const Field& field, std::int64_t growth,
                      std::int64_t& fieldGrowth) {
  Replacement replacement;
  replacement.from = offsetIn(model, field.whole) + field.tagSize;
  replacement.to = offsetIn(model, field.payload);
  const auto length = static_cast<std::uint64_t>(static_cast<std::int64_t>(field.payload.size()) +
                                                 growth);
  appendVarint(replacement.bytes, length);
  fieldGrowth = growth + static_cast<std::int64_t>(replacement.bytes.size()) -
                static_cast<std::int64_t>(replacement.to - replacement.from);
  return replacement;
}

// `bytes` with each of `replacements` (in order, none overlapping) made in place: only the
// runs between them move, each once.
void applyInPlace(std::string& bytes, const std::vector<Replacement>& replacements) {
  struct Run {
    std::size_t source, target, size;
  };
  std::vector<Run> runs;
  runs.reserve(replacements.size() + 1);
  std::size_t source = 0;
  std::size_t target = 0;
  for (const Replacement& replacement : replacements) {
    runs.push_back({source, target, replacement.from - source});
    target += replacement.from - source + replacement.bytes.size();
    source = replacement.to;
  }
  runs.push_back({source, target, bytes.size() - source});
  const std::size_t newSize = target + (bytes.size() - source);
  if (newSize > bytes.size()) bytes.resize(newSize);
  // The runs that move towards the start go first, from the first on, then those that move
  // towards the end, from the last on: none overwrites what another has still to move.
  for (const Run& run : runs) {
    if (run.target < run.source) std::memmove(&bytes[run.target], &bytes[run.source], run.size);
  }
  for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
    if (run->target > run->source) {
      std::memmove(&bytes[run->target], &bytes[run->source], run->size);
    }
  }
  for (std::size_t i = 0; i < replacements.size(); ++i) {
    const std::size_t at = runs[i].target + runs[i].size;
    std::memcpy(&bytes[at], replacements[i].bytes.data(), replacements[i].bytes.size());
  }
  bytes.resize(newSize);
}

}  // namespace

bool fixInputDimensions(std::string& model, const std::vector<std::int64_t>& dims) {
  const std::string_view whole = model;
  const std::optional<Field> graph = onlyMessage(whole, kModelGraph);
  if (!graph) return false;
  const std::optional<Field> input = firstInput(graph->payload);
  if (!input) return false;
  const std::optional<Field> type = onlyMessage(input->payload, kValueInfoType);
  if (!type) return false;
  const std::optional<Field> tensorType = onlyMessage(type->payload, kTypeTensorType);
  if (!tensorType) return false;
  const std::optional<Field> shape = onlyMessage(tensorType->payload, kTensorTypeShape);
  if (!shape) return false;
  std::vector<Replacement> dimensions;
  std::int64_t growth = 0;
  if (!fixedDimensions(whole, *shape, dims, dimensions, growth)) return false;

  // Each enclosing message's length anew, from the shape outwards; in the model they come
  // the other way round, ahead of the dimensions.
  std::vector<Replacement> replacements;
  for (const Field* field : {&*shape, &*tensorType, &*type, &*input, &*graph}) {
    std::int64_t fieldGrowth = 0;
    replacements.push_back(newLength(whole, *field, growth, fieldGrowth));
    growth = fieldGrowth;
  }
  std::vector<Replacement> ordered(replacements.rbegin(), replacements.rend());
  for (Replacement& replacement : dimensions) ordered.push_back(std::move(replacement));
  applyInPlace(model, ordered);
  return true;
}

std::optional<std::string> withInputDimensions(std::string_view model,
                                               const std::vector<std::int64_t>& dims) {
  std::string copy(model);
  if (!fixInputDimensions(copy, dims)) return std::nullopt;
  return copy;
}
