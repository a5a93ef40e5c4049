#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace platform {

// An exclusive lock on a file, taken without waiting, that lasts as long as the object. The
// operating system keeps the lock with the open file and drops it when the file is closed or
// the process ends in any way (killed with SIGKILL, say): a lock file left behind keeps no
// later process from taking it. The file itself stays; removing it could let two processes
// hold a lock each, on two files under one name. Move-only.
class RunLock {
 public:
  enum class Outcome {
    taken,          // this object holds the lock
    heldElsewhere,  // another process, or another RunLock on the same file, holds it
    notPermitted,   // the file is missing and cannot be made here (no right to write there)
  };

  // Tries to lock `path` (narrow, in the active code page), creating it when it is missing.
  // Throws std::system_error when the file can be neither opened nor made for another reason
  // (a directory in its place, say), or the lock fails otherwise than by being held.
  explicit RunLock(const std::string& path);
  ~RunLock() { release(); }
  // A moved-from lock holds nothing.
  RunLock(RunLock&& other) noexcept
      : file(std::exchange(other.file, kNoFile)), result(other.result) {}
  RunLock& operator=(RunLock&& other) noexcept {
    if (this != &other) {
      release();
      file = std::exchange(other.file, kNoFile);
      result = other.result;
    }
    return *this;
  }
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  // What the constructor found.
  Outcome outcome() const { return result; }
  bool holds() const { return file != kNoFile; }

 private:
  // Closes the file, which drops the lock; does nothing when none is open.
  void release() noexcept;

  // A file descriptor, or a Windows HANDLE; kNoFile when none is open.
  static constexpr std::intptr_t kNoFile = -1;
  std::intptr_t file = kNoFile;
  Outcome result = Outcome::notPermitted;
};

}  // namespace platform
