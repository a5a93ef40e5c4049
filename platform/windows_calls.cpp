/*
 * Reads Windows strings of unknown length by retrying with a larger buffer, and turns Windows
 * error codes into std::error_code.
 */
#include "platform/windows_calls.h"

#include <algorithm>
#include <utility>

namespace platform::windows {

std::error_code systemError(DWORD code) { return {static_cast<int>(code), std::system_category()}; }

bool wholeString(const StringCall& call, std::wstring& text, DWORD& error) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD length = call(buffer.data(), size);
    if (length == 0) {
      error = GetLastError();
      return false;
    }
    // Only a length below the size, which leaves room for the terminator, proves the text whole;
    // `text` stays untouched on failure.
    if (length < size) {
      buffer.resize(length);
      text = std::move(buffer);
      return true;
    }
    if (length > size) {
      buffer.resize(length);  // the size it needs
    } else if (size >= kLongestName) {
      error = ERROR_INSUFFICIENT_BUFFER;
      return false;
    } else {
      // A length equal to the size tells no needed size, so guess: 260, 520, 1040, capped at
      // kLongestName.
      buffer.resize(std::min<std::size_t>(buffer.size() * 2, kLongestName));
    }
  }
}

}  // namespace platform::windows
