#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace console {

// Writes `text` and a line end in one piece, byte for byte, and leaves the flush to the next
// writeLine on the stream (std::cerr flushes std::cout before it writes, as its tie). Lines
// that always come right before another are held back this way, so that both go out in one
// write.
inline void holdLine(std::ostream& stream, std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  stream.write(line.data(), static_cast<std::streamsize>(line.size()));
}

// Writes `text` and a line end in one piece, then flushes, so that lines of the two streams
// never interleave mid-line. The text is written byte for byte.
inline void writeLine(std::ostream& stream, std::string_view text) {
  holdLine(stream, text);
  stream.flush();
}

// The pieces of one console line put together (strings, string views, C strings).
template <class... Pieces>
std::string join(const Pieces&... pieces) {
  std::string line;
  (line.append(pieces), ...);
  return line;
}

// `value` as `stream` would write it with its current format flags (booleans as words once
// the stream has boolalpha; floats in the default general format).
template <class T>
std::string formatAs(const std::ostream& stream, const T& value) {
  std::ostringstream out;
  out.copyfmt(stream);
  out << value;
  return out.str();
}

}  // namespace console
