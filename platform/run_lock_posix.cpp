#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/run_lock.h"

namespace platform {

RunLock::RunLock(const std::string& path) {
  // Reading is all that flock needs, so a lock file that an earlier run made is taken even
  // where it can no longer be written. O_NONBLOCK: a FIFO put in its place does not stall the
  // open.
  const int descriptor =
      open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0644);
  if (descriptor < 0) {
    const int error = errno;
    struct stat status {};
    const bool missing = lstat(path.c_str(), &status) != 0 && errno == ENOENT;
    if (missing && (error == EACCES || error == EPERM || error == EROFS)) {
      result = Outcome::notPermitted;
      return;
    }
    throw std::system_error(error, std::generic_category(), "cannot open the lock file " + path);
  }
  // flock, not fcntl: the lock belongs to this open file, so a second RunLock on it conflicts
  // even within one process, as on Windows, and no other descriptor's close can drop it.
  int locked;
  while ((locked = flock(descriptor, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (locked != 0) {
    const int error = errno;
    close(descriptor);
    if (error == EWOULDBLOCK) {
      result = Outcome::heldElsewhere;
      return;
    }
    throw std::system_error(error, std::generic_category(), "cannot lock " + path);
  }
  file = descriptor;
  result = Outcome::taken;
}

void RunLock::release() noexcept {
  if (file == kNoFile) return;
  close(static_cast<int>(file));  // drops the lock
  file = kNoFile;
}

}  // namespace platform
