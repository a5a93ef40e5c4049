#pragma once

// What the Windows layer decides on its own, open to its test with inputs that the system it
// runs on cannot be made to give: another code page than the active one, a module name that
// comes back cut short, a path of any form. Windows only; the rest of the program goes
// through platform.h.
#include <functional>
#include <string>

namespace platform::windows {

// The flags with which the conversions to and from `codePage` run; CP_ACP (0) stands for the
// active code page, GetACP(). Each is one that the system's documentation allows for that
// code page, and the strictest it allows.
struct ConversionFlags {
  unsigned long toWide;    // for MultiByteToWideChar: MB_ERR_INVALID_CHARS, or 0
  unsigned long toNarrow;  // for WideCharToMultiByte: WC_NO_BEST_FIT_CHARS,
                           // WC_ERR_INVALID_CHARS (UTF-8, GB 18030), or 0
  // Whether WideCharToMultiByte may be asked whether it put in the default character (not
  // for UTF-8 and UTF-7, where it fails when asked).
  bool asksForDefaultCharacter;
  // For the code pages that take no flag at all (ISO 2022, ISCII, UTF-7, Symbol): the result
  // is converted back and must give the input again.
  bool checkedByRoundTrip;
};
ConversionFlags conversionFlags(unsigned codePage);

// `narrow`, bytes in `codePage` (CP_ACP: the active one), as wide characters. Bytes that are
// not valid there throw std::system_error ("cannot convert a path from the code page").
std::wstring widenIn(unsigned codePage, const std::string& narrow);

// `wide` in `codePage` (CP_ACP: the active one). A character that the code page cannot write,
// or an unpaired surrogate, throws std::system_error ("cannot convert a path to the code
// page"): never a default character, a replacement character or a look-alike, which would
// name another file.
std::string narrowIn(unsigned codePage, const std::wstring& wide);

// GetModuleFileNameW's contract: puts the name, cut short to `size` characters if need be,
// into `buffer` and returns its length, `size` when it was cut short, 0 on failure (with the
// reason for GetLastError).
using ModuleNameReader = std::function<unsigned long(wchar_t* buffer, unsigned long size)>;

// The whole name that `read` gives: read again into a buffer twice as large while it comes
// back cut short, up to 32 768 characters, the longest name the system has and its
// terminator. Throws std::system_error ("cannot read the executable's path") when reading
// fails or the name does not fit even there.
std::wstring wholeModuleName(const ModuleNameReader& read);

// `path` as the system's calls are to take it: the extended-length form (\\?\C:\...,
// \\?\UNC\server\share\...) where the short form cannot name it (see platform::accessPath),
// with the path made full, '/' turned into '\', "." and ".." resolved and repeated
// separators dropped, as the short form would, but every part kept as it is; otherwise
// `path` itself. A path already in the extended-length or the device form stays as it is.
std::wstring accessForm(const std::wstring& path);

// The directory of the module whose whole file name is `moduleName`, as executableDirectory
// gives it: the name in the user's form (userForm) up to its last backslash, which stays only
// at a drive's root (E:\) and in a name that stays in the extended-length form (a volume's
// \\?\Volume{...}\, whose root without it names the volume itself, not its folder).
std::wstring moduleDirectory(const std::wstring& moduleName);

// Whether `path` is in the extended-length form (\\?\...), in which '/' is no separator.
bool isExtendedLength(const std::wstring& path);

// `path` without the \\?\ of an extended-length form, as the user writes it (\\?\C:\a is
// C:\a, \\?\UNC\server\share is \\server\share); any other path as it is.
std::wstring userForm(const std::wstring& path);

}  // namespace platform::windows
