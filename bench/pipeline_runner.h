#pragma once

#include <chrono>
#include <csignal>
#include <string>
#include <vector>

namespace pipeline {

// One run of a child process, from just before it was started to its completion line or exit.
struct ChildRun {
  bool completed = false;  // printed the completion line, or exited with status 0 without one
  bool timedOut = false;
  double seconds = 0;         // start to completion line (or exit)
  long peakResidentKiB = -1;  // VmHWM from /proc at the completion line (or -1)
  long minorFaults = -1;      // ru_minflt once reaped
  double cpuSeconds = 0;      // user + system time once reaped
  std::string out;            // everything it wrote on stdout, in its own bytes
  std::string err;
};

// Starts `command` (the program's path first) from "/", stdin on /dev/null, both output
// streams read through pipes as they come. With a `completionLine`, the moment it appears on
// stdout ends the measurement: the peak resident memory is sampled and the child, in whatever
// pause follows, is sent `stopSignal` and reaped. Without one, the child runs to its end.
// The child inherits the calling thread's CPUs; while it runs, the calling thread reads on
// `readerCpus` (none: where it ran). Throws std::runtime_error when the child cannot be
// started.
ChildRun runChild(const std::vector<std::string>& command, std::chrono::seconds timeout,
                  const std::string& completionLine, const std::vector<int>& readerCpus = {},
                  int stopSignal = SIGKILL);

}  // namespace pipeline
