#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace pipeline {

// One run of the built program, from just before it was started to its completion line.
struct ProgramRun {
  bool completed = false;  // it printed its completion line (and was then stopped)
  bool timedOut = false;
  double seconds = 0;           // start to completion line
  long peakResidentKiB = -1;    // VmHWM read from /proc just before stopping it
  long maxResidentKiB = -1;     // ru_maxrss of the child after it was reaped
  std::string out;              // everything it wrote on stdout, in its own bytes
  std::string err;
};

// Starts `program` with no arguments from "/", stdin on /dev/null, both output streams read
// through pipes as they come. Once the completion line appears it samples the peak resident
// memory and kills the program in its final pause. Throws std::runtime_error when the program
// cannot be started.
ProgramRun runUntilCompletion(const std::filesystem::path& program, std::chrono::seconds timeout);

}  // namespace pipeline
