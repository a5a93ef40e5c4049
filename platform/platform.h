#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>

// What differs between the operating systems. The rest of the program holds paths as narrow
// strings: on Windows in the process's active code page (what OpenCV and the C library take),
// elsewhere the bytes the kernel hands out. Only this layer turns them into native paths and
// back.
namespace platform {

// The directory of the running executable, without a trailing separator unless it is a root
// ("/", "E:\\"), in native form. On Windows the module's whole file name from
// GetModuleFileNameW (read into a buffer that grows until the name fits, up to the system's
// limit of 32 767 characters), up to its last backslash, without the \\?\ prefix of an
// extended-length name (\\?\C:\..., \\?\UNC\...); a name that keeps it (a program started
// from \\?\Volume{...}\) keeps its last backslash too. Throws std::system_error when the
// executable's path cannot be read.
std::filesystem::path executableDirectory();

// A narrow path as a native one. Throws std::system_error when its bytes are not valid in the
// active code page (Windows only).
std::filesystem::path nativePath(const std::string& narrowPath);

// A native path as a narrow one. Throws std::system_error when it holds a character that the
// active code page cannot represent (Windows only).
std::string narrowPath(const std::filesystem::path& path);

// A native path for a message that must name it even where narrowPath cannot: on Windows each
// character that the active code page cannot write as <U+XXXX>, its code point in hex (no
// Windows name holds '<' or '>', so the form cannot be mistaken for a name's own
// characters), the rest in the code page. Elsewhere the path's bytes.
std::string shownPath(const std::filesystem::path& path);

// The native path under which the system's own calls, and the C library's wide ones (a
// std::ifstream of a std::filesystem::path), reach the file at `narrowPath` as itself. On
// Windows that is the extended-length form (\\?\C:\..., \\?\UNC\...) wherever the short form
// cannot name the file: a full path of 248 characters or more, a part ending in a dot or a
// space (the short form drops them, and names another file), a part that the short form
// takes for a device (nul.jpg, COM1.png); otherwise the path itself. On other systems the path
// itself. Throws as nativePath does.
std::filesystem::path accessPath(const std::string& narrowPath);

// Whether the C library's narrow calls (fopen, and OpenCV's imread and readNetFromONNX, which
// use it) reach the file at `narrowPath` under that name; where they do not, its bytes are to
// be read through accessPath. False on Windows exactly where accessPath is the extended-length
// form; always true elsewhere.
bool narrowCallsReach(const std::string& narrowPath);

// Removes whatever stands at `narrowPath` without following it: a file, an empty directory, a
// link itself. Returns whether there was something. Throws std::filesystem::filesystem_error
// ("cannot remove", with the system's reason and the path as given) when it stays.
bool removeEntry(const std::string& narrowPath);

// How SQLite, which takes UTF-8 file names, is to open the file at `narrowPath`: the name,
// and the VFS to open it with (null for SQLite's default). On Windows the name is in UTF-8
// when the path is not plain ASCII, in the extended-length form where accessPath is, and then
// opened by the VFS that takes names of that length ("win32-longpath"). Throws as nativePath
// does.
struct SqliteFile {
  std::string name;
  const char* vfs = nullptr;
};
SqliteFile sqliteFile(const std::string& narrowPath);

// The file `name` in the narrow `directory`: joined with a '/', or right after the separator
// a root ends in ("/", "E:\\"), so that a program at a root names the files at that root. On
// Windows a directory in the extended-length form (\\?\...), where '/' is no separator, is
// joined with a '\\'. Throws as nativePath does.
std::string inDirectory(const std::string& directory, const std::string& name);

// The file name of the shared library `baseName` on this system: vec0 is vec0.so on Linux,
// vec0.dll on Windows.
std::string sharedLibraryFile(const std::string& baseName);

// A function of a shared library, of whatever type the caller casts it to.
using LibraryFunction = void (*)();

// Loads the shared library at `library`, a fully qualified path, and returns its function
// `symbol`; any other path (a bare name, a relative one, E:vec0.dll) is refused.
// Only that file is loaded, never one found through a search path (the current directory,
// PATH, LD_LIBRARY_PATH): dlopen with the path on Linux, LoadLibraryExW with the path, its
// own directory and the system's for what it needs, on Windows. The library stays loaded for
// the life of the process. Throws std::runtime_error with a message that names the file and
// the system's reason when it cannot be loaded (missing, empty, not a library of this system)
// or lacks the function.
LibraryFunction loadLibraryFunction(const std::filesystem::path& library, const char* symbol);

// Whether a failed status query means there is nothing at the path: a dangling link, a link
// that loops, or a file removed since it was listed.
bool isNotFound(const std::error_code& error);

// The message of `error` as one console line with its paths in narrow form. For the standard
// library's system and filesystem errors: its words for what failed, the system's reason
// without the line breaks of a Windows message, and on Windows each path in the code page
// (in UTF-8, as the library names it, where the code page cannot write it) instead of the
// library's UTF-8. Everything else passes unchanged.
std::string messageOf(const std::exception& error);

}  // namespace platform
