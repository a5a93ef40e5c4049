#include <windows.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/windows_calls.h"
#include "platform/windows_paths.h"

namespace platform {

namespace windows {

namespace {

constexpr char kCannotConvertFrom[] = "cannot convert a path from the code page";
constexpr char kCannotConvertTo[] = "cannot convert a path to the code page";

// A full path of this length or more the short form cannot name: a directory's limit, MAX_PATH
// less room for an 8.3 file name, which also leaves room for the "\*" of a listing.
constexpr std::size_t kShortFormLimit = MAX_PATH - 12;

constexpr std::wstring_view kExtendedPrefix = L"\\\\?\\";
constexpr std::wstring_view kExtendedUncPrefix = L"\\\\?\\UNC\\";
constexpr std::wstring_view kDevicePrefix = L"\\\\.\\";

[[noreturn]] void throwConversionError(DWORD code, const char* what) {
  throw std::system_error(systemError(code), what);
}

UINT resolved(unsigned codePage) { return codePage == CP_ACP ? GetACP() : codePage; }

// The conversions themselves, with the flags of `codePage`; 0 when the system refuses.
int toWide(UINT codePage, const std::string& narrow, std::wstring* wide) {
  const int size = static_cast<int>(narrow.size());
  const DWORD flags = conversionFlags(codePage).toWide;
  const int length = MultiByteToWideChar(codePage, flags, narrow.data(), size, nullptr, 0);
  if (length == 0 || wide == nullptr) return length;
  wide->assign(static_cast<std::size_t>(length), L'\0');
  return MultiByteToWideChar(codePage, flags, narrow.data(), size, wide->data(), length);
}

int toNarrow(UINT codePage, const std::wstring& wide, std::string* narrow, BOOL* usedDefault) {
  const int size = static_cast<int>(wide.size());
  const ConversionFlags flags = conversionFlags(codePage);
  BOOL* const asked = flags.asksForDefaultCharacter ? usedDefault : nullptr;
  const int length =
      WideCharToMultiByte(codePage, flags.toNarrow, wide.data(), size, nullptr, 0, nullptr, asked);
  if (length == 0 || narrow == nullptr) return length;
  narrow->assign(static_cast<std::size_t>(length), '\0');
  return WideCharToMultiByte(codePage, flags.toNarrow, wide.data(), size, narrow->data(), length,
                             nullptr, nullptr);
}

bool startsWith(std::wstring_view text, std::wstring_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool isDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

wchar_t upper(wchar_t c) {
  return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c;
}

bool equalsIgnoringCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](wchar_t x, wchar_t y) { return upper(x) == upper(y); });
}

// Whether the short form takes a file of this name for a device, whatever its extension and
// with spaces before the extension: nul.jpg is the null device there.
bool isDeviceName(std::wstring_view part) {
  std::wstring_view base = part.substr(0, part.find(L'.'));
  while (!base.empty() && base.back() == L' ') base.remove_suffix(1);
  for (const std::wstring_view device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
    if (equalsIgnoringCase(base, device)) return true;
  }
  if (base.size() != 4) return false;
  const bool port = equalsIgnoringCase(base.substr(0, 3), L"COM") ||
                    equalsIgnoringCase(base.substr(0, 3), L"LPT");
  const wchar_t number = base[3];
  return port && ((number >= L'0' && number <= L'9') || number == L'\u00b9' ||
                  number == L'\u00b2' || number == L'\u00b3');
}

// A part that the short form would change or take for something else.
bool shortFormMisnames(std::wstring_view part) {
  return part.back() == L'.' || part.back() == L' ' || isDeviceName(part);
}

std::wstring currentDirectory() {
  std::wstring directory;
  DWORD error = 0;
  const auto read = [](wchar_t* buffer, DWORD size) { return GetCurrentDirectoryW(size, buffer); };
  if (!wholeString(read, directory, error)) {
    throw std::system_error(systemError(error), "cannot read the current directory");
  }
  return directory;
}

// The current directory of `drive` (C:), as the system keeps one per drive; the drive's root
// when the system cannot tell it.
std::wstring driveDirectory(const std::wstring& drive) {
  std::wstring directory;
  DWORD error = 0;
  const auto read = [&drive](wchar_t* buffer, DWORD size) {
    return GetFullPathNameW(drive.c_str(), size, buffer, nullptr);
  };
  return wholeString(read, directory, error) ? directory : drive + L"\\";
}

// A full path as its root (C: or \\server\share) and its parts, "." and ".." resolved.
struct FullPath {
  std::wstring root;
  bool unc = false;
  std::vector<std::wstring> parts;
};

FullPath fullPath(const std::wstring& path) {
  FullPath full;
  std::size_t rest = 0;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) {
    // \\server\share\...
    const auto partEnd = [&](std::size_t from) {
      std::size_t end = from;
      while (end < path.size() && !isSeparator(path[end])) ++end;
      return end;
    };
    const std::size_t serverEnd = partEnd(2);
    const std::size_t shareEnd = partEnd(std::min(serverEnd + 1, path.size()));
    full.unc = true;
    full.root = L"\\\\" + path.substr(2, serverEnd - 2);
    if (serverEnd < path.size()) {
      full.root += L"\\" + path.substr(serverEnd + 1, shareEnd - serverEnd - 1);
    }
    rest = shareEnd;
  } else if (path.size() >= 2 && isDriveLetter(path[0]) && path[1] == L':') {
    if (path.size() == 2 || !isSeparator(path[2])) {
      // C:name: below the current directory of that drive.
      return fullPath(driveDirectory(path.substr(0, 2)) + L"\\" + path.substr(2));
    }
    full.root = path.substr(0, 2);
    rest = 2;
  } else if (!path.empty() && isSeparator(path[0])) {
    // \name: on the drive (or share) of the current directory.
    const FullPath current = fullPath(currentDirectory());
    full.root = current.root;
    full.unc = current.unc;
    rest = 0;
  } else {
    return fullPath(currentDirectory() + L"\\" + path);
  }
  std::size_t at = rest;
  while (at < path.size()) {
    while (at < path.size() && isSeparator(path[at])) ++at;
    std::size_t end = at;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    const std::wstring_view part(path.data() + at, end - at);
    if (part == L"..") {
      if (!full.parts.empty()) full.parts.pop_back();
    } else if (!part.empty() && part != L".") {
      full.parts.emplace_back(part);
    }
    at = end;
  }
  return full;
}

}  // namespace

ConversionFlags conversionFlags(unsigned codePage) {
  const UINT page = resolved(codePage);
  // UTF-8 and GB 18030 write every character: only an invalid sequence (an unpaired
  // surrogate) can fail, and that flag is the only one allowed.
  if (page == CP_UTF8 || page == 54936) {
    return {MB_ERR_INVALID_CHARS, WC_ERR_INVALID_CHARS, page != CP_UTF8, false};
  }
  const bool takesNoFlags = page == CP_UTF7 || page == 42 || (page >= 50220 && page <= 50229) ||
                            (page >= 57002 && page <= 57011);
  if (takesNoFlags) return {0, 0, page != CP_UTF7, true};
  return {MB_ERR_INVALID_CHARS, WC_NO_BEST_FIT_CHARS, true, false};
}

std::wstring widenIn(unsigned codePage, const std::string& narrow) {
  if (narrow.empty()) return {};
  const UINT page = resolved(codePage);
  std::wstring wide;
  if (toWide(page, narrow, &wide) == 0) throwConversionError(GetLastError(), kCannotConvertFrom);
  if (conversionFlags(page).checkedByRoundTrip) {
    std::string back;
    BOOL usedDefault = FALSE;
    if (toNarrow(page, wide, &back, &usedDefault) == 0 || usedDefault || back != narrow) {
      throwConversionError(ERROR_NO_UNICODE_TRANSLATION, kCannotConvertFrom);
    }
  }
  return wide;
}

std::string narrowIn(unsigned codePage, const std::wstring& wide) {
  if (wide.empty()) return {};
  const UINT page = resolved(codePage);
  BOOL usedDefault = FALSE;
  if (toNarrow(page, wide, nullptr, &usedDefault) == 0) {
    throwConversionError(GetLastError(), kCannotConvertTo);
  }
  if (usedDefault) throwConversionError(ERROR_NO_UNICODE_TRANSLATION, kCannotConvertTo);
  std::string narrow;
  if (toNarrow(page, wide, &narrow, nullptr) == 0)
    throwConversionError(GetLastError(), kCannotConvertTo);
  if (conversionFlags(page).checkedByRoundTrip) {
    std::wstring back;
    if (toWide(page, narrow, &back) == 0 || back != wide) {
      throwConversionError(ERROR_NO_UNICODE_TRANSLATION, kCannotConvertTo);
    }
  }
  return narrow;
}

std::wstring wholeModuleName(const ModuleNameReader& read) {
  std::wstring name;
  DWORD error = 0;
  if (!wholeString(read, name, error)) {
    throw std::system_error(systemError(error != 0 ? error : ERROR_INVALID_DATA),
                            "cannot read the executable's path");
  }
  return name;
}

std::wstring accessForm(const std::wstring& path) {
  if (path.empty() || isExtendedLength(path) || startsWith(path, kDevicePrefix)) {
    return path;
  }
  const FullPath full = fullPath(path);
  std::wstring joined = full.root;
  for (const std::wstring& part : full.parts) joined.append(L"\\").append(part);
  if (full.parts.empty()) joined.append(L"\\");
  const bool misnamed =
      std::any_of(full.parts.begin(), full.parts.end(),
                  [](const std::wstring& part) { return shortFormMisnames(part); });
  if (joined.size() < kShortFormLimit && !misnamed) return path;
  if (full.unc) return std::wstring(kExtendedUncPrefix) + joined.substr(2);
  return std::wstring(kExtendedPrefix) + joined;
}

bool isExtendedLength(const std::wstring& path) { return startsWith(path, kExtendedPrefix); }

std::wstring moduleDirectory(const std::wstring& moduleName) {
  std::wstring path = userForm(moduleName);
  const auto lastBackslash = path.rfind(L'\\');
  if (lastBackslash == std::wstring::npos) return path;
  // Where the name stays extended, the names joined to the directory follow a backslash too.
  path.resize(isExtendedLength(path) ? lastBackslash + 1 : lastBackslash);
  // At a drive's root the backslash stays: "E:" alone names that drive's current directory.
  if (path.size() == 2 && path[1] == L':') path += L'\\';
  return path;
}

std::wstring userForm(const std::wstring& path) {
  if (startsWith(path, kExtendedUncPrefix)) return L"\\\\" + path.substr(kExtendedUncPrefix.size());
  const std::wstring_view rest =
      std::wstring_view(path).substr(std::min(path.size(), kExtendedPrefix.size()));
  if (isExtendedLength(path) && rest.size() >= 3 && isDriveLetter(rest[0]) && rest[1] == L':' &&
      rest[2] == L'\\') {
    return std::wstring(rest);
  }
  return path;
}

}  // namespace windows

namespace {

// What a status query fails with when the path leads to nothing; a link that loops comes back
// as ERROR_CANT_RESOLVE_FILENAME, the system's ELOOP.
constexpr std::array<DWORD, 8> kNotFoundErrors = {
    ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND, ERROR_BAD_NETPATH, ERROR_NETNAME_DELETED,
    ERROR_INVALID_NAME,   ERROR_BAD_PATHNAME,   ERROR_DIRECTORY,   ERROR_CANT_RESOLVE_FILENAME};

constexpr char kNotFull[] = "not a fully qualified path";

// SQLite's VFS for names in the extended-length form, which may be longer than the MAX_PATH
// characters that its default one takes.
constexpr char kLongNameVfs[] = "win32-longpath";

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from == to || from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string withoutLineEnds(std::string text) {
  text.erase(
      std::remove_if(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }),
      text.end());
  return text;
}

// `path` for a library's message: in the code page where it can be, as the standard library
// writes it (UTF-8) where it cannot.
std::string messagePath(const std::filesystem::path& path) {
  try {
    return narrowPath(path);
  } catch (const std::exception&) {
    return path.string();
  }
}

// The system's reason for `code` in the code page, on one line and without its closing
// full stop, as the standard library gives it for messages without inserts; the file's name
// stands for the "%1" that some hold ("%1 is not a valid Win32 application"), for which the
// standard library has only "Unknown error code".
std::string systemReason(DWORD code, const std::string& file) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string reason;
  if (length > 0) {
    const std::wstring wide(text, length);
    LocalFree(text);
    try {
      reason = withoutLineEnds(windows::narrowIn(CP_ACP, wide));
    } catch (const std::system_error&) {
      reason.clear();  // a character the code page lacks: the code alone
    }
  }
  while (!reason.empty() && (reason.back() == ' ' || reason.back() == '.')) reason.pop_back();
  if (reason.empty()) return "system error " + std::to_string(code);
  replaceAll(reason, "%1", file);
  return reason;
}

// Every DLL that anything in the process asks for by a bare name (a library's plugin, say) is
// looked for in the program's folder and in System32 only, never in the current directory or
// on PATH, where anyone may have put a file of that name. Run before every other initializer
// of the program's static libraries, OpenCV's among them. A system without the call (Windows 7
// before KB2533623) at least leaves the current directory out.
__attribute__((constructor(101))) void restrictLibrarySearch() {
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  using SetDefaultDllDirectoriesCall = BOOL(WINAPI*)(DWORD);
  const auto setDefault = reinterpret_cast<SetDefaultDllDirectoriesCall>(
      reinterpret_cast<void (*)()>(GetProcAddress(kernel, "SetDefaultDllDirectories")));
  if (setDefault != nullptr &&
      setDefault(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    return;
  }
  SetDllDirectoryW(L"");
}

}  // namespace

std::filesystem::path executableDirectory() {
  return windows::moduleDirectory(
      windows::wholeModuleName([](wchar_t* buffer, unsigned long size) {
        return GetModuleFileNameW(nullptr, buffer, size);
      }));
}

// MinGW's std::filesystem takes narrow strings as UTF-8, so the code page is applied here.
std::filesystem::path nativePath(const std::string& narrowPath) {
  return windows::widenIn(CP_ACP, narrowPath);
}

std::string narrowPath(const std::filesystem::path& path) {
  return windows::narrowIn(CP_ACP, path.native());
}

std::string shownPath(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  std::string shown;
  for (std::size_t at = 0; at < wide.size();) {
    // One character: a surrogate pair stands for one.
    const bool pair = at + 1 < wide.size() && wide[at] >= 0xD800 && wide[at] <= 0xDBFF &&
                      wide[at + 1] >= 0xDC00 && wide[at + 1] <= 0xDFFF;
    const std::size_t length = pair ? 2 : 1;
    try {
      shown += windows::narrowIn(CP_ACP, wide.substr(at, length));
    } catch (const std::system_error&) {
      const unsigned long codePoint =
          pair ? 0x10000 + ((static_cast<unsigned long>(wide[at]) - 0xD800) << 10) +
                     (static_cast<unsigned long>(wide[at + 1]) - 0xDC00)
               : static_cast<unsigned long>(wide[at]);
      char escape[16];
      std::snprintf(escape, sizeof escape, "<U+%04lX>", codePoint);
      shown += escape;
    }
    at += length;
  }
  return shown;
}

std::filesystem::path accessPath(const std::string& narrowPath) {
  return windows::accessForm(windows::widenIn(CP_ACP, narrowPath));
}

bool narrowCallsReach(const std::string& narrowPath) {
  std::wstring wide;
  try {
    wide = windows::widenIn(CP_ACP, narrowPath);
  } catch (const std::system_error&) {
    return true;  // no name of any file: the narrow calls fail on it as they would
  }
  return windows::accessForm(wide) == wide && !windows::isExtendedLength(wide);
}

bool removeEntry(const std::string& narrowPath) {
  const std::filesystem::path path = nativePath(narrowPath);
  const std::wstring access = windows::accessForm(path.native());
  // The entry itself: a link's attributes are its own, and it is removed, not its target.
  const DWORD attributes = GetFileAttributesW(access.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    if (isNotFound(windows::systemError(error))) return false;
    throw std::filesystem::filesystem_error("cannot remove", path, windows::systemError(error));
  }
  const bool removed = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                           ? RemoveDirectoryW(access.c_str()) != 0
                           : DeleteFileW(access.c_str()) != 0;
  if (!removed) {
    throw std::filesystem::filesystem_error("cannot remove", path,
                                            windows::systemError(GetLastError()));
  }
  return true;
}

SqliteFile sqliteFile(const std::string& narrowPath) {
  const std::wstring wide = windows::widenIn(CP_ACP, narrowPath);
  const std::wstring access = windows::accessForm(wide);
  if (access != wide) return {windows::narrowIn(CP_UTF8, access), kLongNameVfs};
  const bool ascii = std::all_of(narrowPath.begin(), narrowPath.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  return {ascii ? narrowPath : windows::narrowIn(CP_UTF8, wide), nullptr};
}

std::string inDirectory(const std::string& directory, const std::string& name) {
  // Told on the wide form: in a code page of two-byte characters (932, 936) a trail byte may
  // have the backslash's value.
  const std::wstring wide = windows::widenIn(CP_ACP, directory);
  // The extended-length form takes a backslash alone: the system passes it on unchanged.
  if (windows::isExtendedLength(wide)) {
    return wide.back() == L'\\' ? directory + name : directory + "\\" + name;
  }
  if (!wide.empty() && windows::isSeparator(wide.back())) return directory + name;
  return directory + "/" + name;
}

std::string sharedLibraryFile(const std::string& baseName) { return baseName + ".dll"; }

LibraryFunction loadLibraryFunction(const std::filesystem::path& library, const char* symbol) {
  // By its full path only: LoadLibraryExW would search for a bare name, and it takes one
  // relative to a drive (E:vec0.dll) or to the current one (\vec0.dll) from wherever the
  // current directory is.
  const std::string shown = messagePath(library);
  if (!library.is_absolute()) throw std::runtime_error("cannot load " + shown + ": " + kNotFull);
  const std::wstring access = windows::accessForm(library.native());
  // The DLL by its full path, and what it needs from its own folder and System32 only, never
  // from the current directory or PATH. A system without these flags (Windows 7 before
  // KB2533623) lacks AddDllDirectory too; there the DLL's own folder comes first.
  static const bool searchFlagsKnown =
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "AddDllDirectory") != nullptr;
  const DWORD flags = searchFlagsKnown
                          ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32
                          : LOAD_WITH_ALTERED_SEARCH_PATH;
  const HMODULE module = LoadLibraryExW(access.c_str(), nullptr, flags);
  if (module == nullptr) {
    const DWORD error = GetLastError();
    throw std::runtime_error("cannot load " + shown + ": " + systemReason(error, shown));
  }
  const FARPROC function = GetProcAddress(module, symbol);
  if (function == nullptr) {
    const DWORD error = GetLastError();
    FreeLibrary(module);
    throw std::runtime_error("cannot load " + shown + ": no " + symbol +
                             " in it: " + systemReason(error, shown));
  }
  return reinterpret_cast<LibraryFunction>(function);
}

bool isNotFound(const std::error_code& error) {
  // The C library behind std::filesystem reports errno values, the system its own codes.
  if (error.category() == std::system_category()) {
    return std::find(kNotFoundErrors.begin(), kNotFoundErrors.end(),
                     static_cast<DWORD>(error.value())) != kNotFoundErrors.end();
  }
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
         error == std::errc::too_many_symbolic_link_levels;
}

std::string messageOf(const std::exception& error) {
  const auto* systemError = dynamic_cast<const std::system_error*>(&error);
  if (systemError == nullptr) return error.what();
  // What failed is worded only in what(), ahead of the reason (the standard library has no
  // other accessor for it); the reason and the paths come from the error itself.
  const std::string what = error.what();
  const std::string reason = systemError->code().message();
  const std::size_t reasonAt = reason.empty() ? std::string::npos : what.find(reason);
  if (reasonAt == std::string::npos) return what;
  // The system's message ends in its own line break (libstdc++ cuts only an English one's
  // closing ".\r\n"), and a long one breaks within as well: the console line holds none.
  std::string line = what.substr(0, reasonAt) + withoutLineEnds(reason);
  const auto* fileError = dynamic_cast<const std::filesystem::filesystem_error*>(&error);
  if (fileError == nullptr) return line + what.substr(reasonAt + reason.size());
  const std::filesystem::path& first = fileError->path1();
  const std::filesystem::path& second = fileError->path2();
  if (!first.empty() || !second.empty()) line += " [" + messagePath(first) + "]";
  if (!second.empty()) line += " [" + messagePath(second) + "]";
  return line;
}

}  // namespace platform
