#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "platform/platform.h"

namespace platform {

namespace {

// What a status query fails with when the path leads to nothing.
constexpr std::array<DWORD, 7> kNotFoundErrors = {
    ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH, ERROR_NETNAME_DELETED,
    ERROR_INVALID_NAME,   ERROR_BAD_PATHNAME,   ERROR_DIRECTORY};

[[noreturn]] void throwConversionError(DWORD code, const char* what) {
  throw std::system_error(static_cast<int>(code), std::system_category(), what);
}

std::wstring widen(const std::string& narrow) {
  if (narrow.empty()) return {};
  const int narrowSize = static_cast<int>(narrow.size());
  const int size =
      MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrow.data(), narrowSize, nullptr, 0);
  if (size == 0) throwConversionError(GetLastError(), "cannot convert a path from the code page");
  std::wstring wide(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, narrow.data(), narrowSize, wide.data(), size);
  return wide;
}

// `wide` in `codePage`; a character the code page lacks is an error, never a '?' or a
// look-alike (which would name another file).
std::string narrowIn(UINT codePage, const std::wstring& wide) {
  if (wide.empty()) return {};
  const bool utf8 = codePage == CP_UTF8;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  const int wideSize = static_cast<int>(wide.size());
  BOOL usedDefault = FALSE;
  BOOL* const usedDefaultOut = utf8 ? nullptr : &usedDefault;  // not allowed with UTF-8
  const int size = WideCharToMultiByte(codePage, flags, wide.data(), wideSize, nullptr, 0, nullptr,
                                       usedDefaultOut);
  if (size == 0) throwConversionError(GetLastError(), "cannot convert a path to the code page");
  if (usedDefault) {
    throwConversionError(ERROR_NO_UNICODE_TRANSLATION, "cannot convert a path to the code page");
  }
  std::string narrow(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(codePage, flags, wide.data(), wideSize, narrow.data(), size, nullptr,
                      nullptr);
  return narrow;
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from == to) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::filesystem::path executableDirectory() {
  // 260 wide characters, terminator included; a longer path comes back cut short.
  wchar_t buffer[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  std::wstring path(buffer);
  const auto lastBackslash = path.rfind(L'\\');
  if (lastBackslash != std::wstring::npos) path.resize(lastBackslash);
  return path;
}

// MinGW's std::filesystem takes narrow strings as UTF-8, so the code page is applied here.
std::filesystem::path nativePath(const std::string& narrowPath) { return widen(narrowPath); }

std::string narrowPath(const std::filesystem::path& path) {
  return narrowIn(CP_ACP, path.native());
}

std::string sqliteFileName(const std::string& narrowPath) {
  const bool ascii = std::all_of(narrowPath.begin(), narrowPath.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return ascii ? narrowPath : narrowIn(CP_UTF8, widen(narrowPath));
}

bool isNotFound(const std::error_code& error) {
  // The C library behind std::filesystem reports errno values, the system its own codes.
  if (error.category() == std::system_category()) {
    return std::find(kNotFoundErrors.begin(), kNotFoundErrors.end(),
                     static_cast<DWORD>(error.value())) != kNotFoundErrors.end();
  }
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

std::string messageOf(const std::exception& error) {
  std::string message = error.what();
  if (const auto* fileError = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    for (const std::filesystem::path* path : {&fileError->path1(), &fileError->path2()}) {
      if (path->empty()) continue;
      try {
        replaceAll(message, "[" + path->u8string() + "]", "[" + narrowPath(*path) + "]");
      } catch (const std::exception&) {
        // Not representable in the code page: the path stays as the library wrote it.
      }
    }
  }
  // A localized system message ends in its own line end (libstdc++ trims only an English
  // ".\r\n"); file names cannot hold one, so none belongs in the line.
  if (dynamic_cast<const std::system_error*>(&error) != nullptr) {
    message.erase(std::remove_if(message.begin(), message.end(),
                                 [](char c) { return c == '\r' || c == '\n'; }),
                  message.end());
  }
  return message;
}

// The heap has no such setting: it allocates and frees large blocks as virtual memory, each
// time.
bool keepImageBuffersOnTheHeap() { return false; }

}  // namespace platform
