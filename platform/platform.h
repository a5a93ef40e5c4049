#pragma once

#include <string>

namespace platform {

// The directory of the running executable, without a trailing separator, as a narrow path in
// the process's code page (on Linux the bytes the kernel reports). Throws std::system_error
// when the executable's path cannot be read, and the standard library's conversion error when
// the path cannot be represented in the active code page (Windows only).
std::string executableDirectory();

// Keeps the buffers of one image, freed before the next, on the C library's heap for reuse
// instead of returning them to the system after every image. Call once, before the first
// allocation that should follow the setting. Does nothing where the C library has no such
// setting.
void keepImageBuffersOnTheHeap();

}  // namespace platform
