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

// The directory of the running executable, without a trailing separator, in native form. On
// Windows the module's file name as GetModuleFileNameW puts it into 260 wide characters (a
// longer one comes back cut short), up to its last backslash. Throws std::system_error when
// the executable's path cannot be read.
std::filesystem::path executableDirectory();

// A narrow path as a native one. Throws std::system_error when its bytes are not valid in the
// active code page (Windows only).
std::filesystem::path nativePath(const std::string& narrowPath);

// A native path as a narrow one. Throws std::system_error when it holds a character that the
// active code page cannot represent (Windows only).
std::string narrowPath(const std::filesystem::path& path);

// The name under which SQLite, which takes UTF-8 file names, opens the file at `narrowPath`.
// Throws as nativePath does.
std::string sqliteFileName(const std::string& narrowPath);

// Whether a failed status query means there is nothing at the path: a dangling link, a link
// that loops, or a file removed since it was listed.
bool isNotFound(const std::error_code& error);

// The message of `error` as one console line with its paths in narrow form. The standard
// library's filesystem errors name their paths in its own encoding (UTF-8 with MinGW) and
// may carry the line end of a localized system message; everything else passes unchanged.
std::string messageOf(const std::exception& error);

// Keeps the buffers of one image, freed before the next, on the C library's heap for reuse
// instead of returning them to the system after every image. Call once, before the first
// allocation that should follow the setting. Returns false where the C library has no such
// setting (Windows, whose heap gives every block of half a MiB or more back to the system).
bool keepImageBuffersOnTheHeap();

}  // namespace platform
