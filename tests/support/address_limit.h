#pragma once

// Runs a piece of a test in a child process whose address space may grow only so far beyond
// what it has at the start, as a machine without room to spare would have it (Linux only).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <functional>

namespace testing_support {

// Whether `body` returned true in a child limited to `room` more bytes of address space.
inline bool succeedsWithRoomFor(std::size_t room, const std::function<bool()>& body) {
  const pid_t child = fork();
  if (child == 0) {
    unsigned long pages = 0;
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    const bool read = statm != nullptr && std::fscanf(statm, "%lu", &pages) == 1;
    if (statm != nullptr) std::fclose(statm);
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                         static_cast<rlim_t>(room);
    const rlimit held = {limit, limit};
    if (!read || setrlimit(RLIMIT_AS, &held) != 0) _exit(2);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

}  // namespace testing_support
