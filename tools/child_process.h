#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Runs another program as a user would, with both of its output streams read as they come:
// the one fork/exec/poll/reap loop behind the tests' and the benchmarks' runners.
namespace child_process {

// What the watcher wants once it has seen new output on stdout.
enum class Next { keepReading, stop };

// Called after every read from the child's stdout with everything read so far; `newFrom` is
// where the bytes of this read begin.
using Watcher = std::function<Next(pid_t pid, const std::string& out, std::size_t newFrom)>;

struct Options {
  std::chrono::seconds timeout{120};
  int stopSignal = SIGKILL;  // sent when the watcher stops the run
  // While the child runs, the calling thread reads its output on these CPUs (none: where it
  // ran), so that a child confined to others keeps them to itself.
  std::vector<int> readerCpus;
  // NAME=VALUE entries that the child gets on top of (or in place of) the caller's
  // environment.
  std::vector<std::string> environment;
  // Where the child starts.
  std::string workingDirectory = "/";
};

struct Outcome {
  std::string out;  // in the child's own bytes
  std::string err;
  std::optional<int> exitStatus;                  // when it exited by itself (-1 shows as 255)
  bool stopped = false;                           // the watcher stopped it
  bool timedOut = false;                          // killed at the timeout
  rusage usage{};                                 // of the reaped child
  std::chrono::steady_clock::time_point started;  // just before it was started
};

// Starts `command` (its first word looked up in PATH) from the options' working directory
// ("/" unless told), stdin on /dev/null, and reads its output until it closes both streams,
// the watcher stops it or the timeout passes; then reaps it. Throws std::runtime_error when
// it cannot be started.
Outcome run(const std::vector<std::string>& command, const Options& options,
            const Watcher& watch = {});

// User and system time together, in seconds.
inline double cpuSeconds(const rusage& usage) {
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A program started in the background, its stdout read on demand and its stderr discarded;
// killed and reaped when it goes.
class Background {
 public:
  // Starts `command` as run() does (from its working directory, stdin on /dev/null). Throws
  // std::runtime_error when it cannot be started.
  Background(const std::vector<std::string>& command, const Options& options);
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Reads its stdout until `line` has come, the program has closed it or the timeout of its
  // options has passed; returns whether the line came.
  bool waitForLine(const std::string& line);

 private:
  pid_t pid = -1;
  int out = -1;
  std::string text;
  std::chrono::seconds timeout;
};

// Whether the line `line` (not empty) is in `out`, looking only where the last read can have
// completed it.
bool completes(const std::string& out, std::size_t newFrom, const std::string& line);

}  // namespace child_process
