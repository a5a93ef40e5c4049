#pragma once

// What the Windows layer's sources share in calling the system; internal to platform/, and
// Windows only.
#include <windows.h>

#include <functional>
#include <string>
#include <system_error>
#include <utility>

namespace platform::windows {

// The longest name the system has: UNICODE_STRING_MAX_CHARS and a terminator.
constexpr DWORD kLongestName = 32768;

// `code`, one of the system's error codes (GetLastError), as an error code of the system
// category, whose message is the system's own.
std::error_code systemError(DWORD code);

// Both separators that the system takes in a path.
constexpr bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A system call that puts a string into `buffer` of `size` characters, terminator included.
// It returns the string's length when the string fits, 0 on failure (with the reason for
// GetLastError), and when the string does not fit either the size it needs, terminator
// included (GetCurrentDirectoryW's way), or `size` with the string cut short
// (GetModuleFileNameW's way).
using StringCall = std::function<DWORD(wchar_t* buffer, DWORD size)>;

// Puts the whole string that `call` gives into `text`: called with MAX_PATH characters first,
// then again with the size it asks for, or with twice as many (up to kLongestName) while it
// cuts the string short. False when the call fails, with the reason it leaves for
// GetLastError in `error` (0 if it leaves none), or when the string does not fit even in
// kLongestName characters, with ERROR_INSUFFICIENT_BUFFER in `error`.
bool wholeString(const StringCall& call, std::wstring& text, DWORD& error);

// A handle that CloseHandle closes, closed when the owner goes; move-only. Holds
// INVALID_HANDLE_VALUE (CreateFileW's failure) when it owns none.
class OwnedHandle {
 public:
  explicit OwnedHandle(HANDLE owned) : handle(owned) {}
  ~OwnedHandle() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  OwnedHandle(OwnedHandle&& other) noexcept
      : handle(std::exchange(other.handle, INVALID_HANDLE_VALUE)) {}
  OwnedHandle& operator=(OwnedHandle&&) = delete;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;

  HANDLE get() const { return handle; }
  bool valid() const { return handle != INVALID_HANDLE_VALUE; }
  // Hands the handle over to the caller, who closes it.
  HANDLE release() { return std::exchange(handle, INVALID_HANDLE_VALUE); }

 private:
  HANDLE handle;
};

}  // namespace platform::windows
