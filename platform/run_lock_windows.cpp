#include <windows.h>

#include <system_error>

#include "platform/platform.h"
#include "platform/run_lock.h"
#include "platform/windows_calls.h"

namespace platform {

RunLock::RunLock(const std::string& path) {
  const std::wstring wide = accessPath(path).native();
  // Reading is all that LockFileEx needs, so a lock file that an earlier run made is taken
  // even where it can no longer be written. Shared for reading and writing, so that another
  // run can open it to try the lock; not for deletion, so that it cannot go while held.
  windows::OwnedHandle handle(CreateFileW(wide.c_str(), GENERIC_READ,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle.valid()) {
    const DWORD error = GetLastError();
    const bool missing = GetFileAttributesW(wide.c_str()) == INVALID_FILE_ATTRIBUTES;
    if (missing && (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT)) {
      result = Outcome::notPermitted;
      return;
    }
    throw std::system_error(windows::systemError(error), "cannot open the lock file " + path);
  }
  // The whole file and beyond its end, which Windows allows; the lock goes with the handle.
  OVERLAPPED fromTheStart{};
  if (!LockFileEx(handle.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD,
                  MAXDWORD, &fromTheStart)) {
    const DWORD error = GetLastError();
    if (error == ERROR_LOCK_VIOLATION) {
      result = Outcome::heldElsewhere;
      return;
    }
    throw std::system_error(windows::systemError(error), "cannot lock " + path);
  }
  file = reinterpret_cast<std::intptr_t>(handle.release());
  result = Outcome::taken;
}

void RunLock::release() noexcept {
  if (file == kNoFile) return;
  CloseHandle(reinterpret_cast<HANDLE>(file));  // drops the lock
  file = kNoFile;
}

}  // namespace platform
