#include "platform/platform.h"

#include <cerrno>
#include <cstdlib>  // tells glibc apart (__GLIBC__)
#include <filesystem>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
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

void keepImageBuffersOnTheHeap() {
#if defined(__GLIBC__)
  // Every image passes through a few megabytes of buffers that are freed again before the
  // next one. glibc would hand them back to the system after each image (the freed space sits
  // on top of its heap) and fault fresh pages in for the next: some 600 page faults per
  // 640x480 image, about as long as the commit of its record. Below these sizes, freed
  // buffers stay on the heap for the next image.
  constexpr int kHeapBufferLimit = 32 * 1024 * 1024;  // glibc's maximum
  constexpr int kHeapTrimThreshold = 64 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kHeapBufferLimit);
  mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
#endif
}

}  // namespace platform
