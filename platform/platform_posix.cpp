#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <vector>

#include "platform/platform.h"

namespace platform {

std::filesystem::path executableDirectory() {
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
      // A program at the root keeps its slash: its directory is "/", not "".
      if (lastSlash != std::string::npos) path.resize(lastSlash == 0 ? 1 : lastSlash);
      return path;
    }
    buffer.resize(buffer.size() * 2);
  }
}

// Paths are bytes here, and the kernel takes them as they are.
std::filesystem::path nativePath(const std::string& narrowPath) { return narrowPath; }

std::string narrowPath(const std::filesystem::path& path) { return path.native(); }

std::string shownPath(const std::filesystem::path& path) { return path.native(); }

std::filesystem::path accessPath(const std::string& narrowPath) { return narrowPath; }

bool narrowCallsReach(const std::string&) { return true; }

bool removeEntry(const std::string& narrowPath) { return std::filesystem::remove(narrowPath); }

SqliteFile sqliteFile(const std::string& narrowPath) { return {narrowPath, nullptr}; }

std::string inDirectory(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

std::string sharedLibraryFile(const std::string& baseName) { return baseName + ".so"; }

LibraryFunction loadLibraryFunction(const std::filesystem::path& library, const char* symbol) {
  // By its full path only: dlopen searches for a bare name, and a relative one would be taken
  // from wherever the current directory is.
  const std::string file = library.string();
  if (!library.is_absolute()) {
    throw std::runtime_error("cannot load " + file + ": not a fully qualified path");
  }
  const auto failure = [&](const std::string& what) {
    // dlerror names the file first; the message names it once.
    std::string reason = what;
    if (reason.rfind(file + ": ", 0) == 0) reason.erase(0, file.size() + 2);
    return std::runtime_error("cannot load " + file + ": " + reason);
  };
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) throw failure(dlerror());
  dlerror();
  void* function = dlsym(handle, symbol);
  if (function == nullptr) {
    const char* reason = dlerror();
    const std::string message = reason != nullptr ? reason : std::string(symbol) + " is null";
    dlclose(handle);
    throw failure(message);
  }
  // POSIX lets a function's address travel as a data pointer (dlsym's own contract).
  return reinterpret_cast<LibraryFunction>(function);
}

bool isNotFound(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
         error == std::errc::too_many_symbolic_link_levels;
}

std::string messageOf(const std::exception& error) { return error.what(); }

}  // namespace platform
