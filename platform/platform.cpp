#include "platform/platform.h"

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace platform {

#ifdef _WIN32

std::string executableDirectory() {
  // 260 wide characters, terminator included; a longer path comes back cut short.
  wchar_t buffer[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  std::wstring path(buffer);
  const auto lastBackslash = path.rfind(L'\\');
  if (lastBackslash != std::wstring::npos) path.resize(lastBackslash);
  // Converts through the active code page; throws on a character it cannot represent.
  return std::filesystem::path(path).string();
}

#else

std::string executableDirectory() {
  // /proc/self/exe has no length limit of its own, so grow the buffer until the link fits.
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot read the executable's path from /proc/self/exe");
    }
    if (static_cast<size_t>(length) < buffer.size()) {
      std::string path(buffer.data(), static_cast<size_t>(length));
      const auto lastSlash = path.rfind('/');
      if (lastSlash != std::string::npos) path.resize(lastSlash);
      return path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

#endif

}  // namespace platform
