#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/program_files.h"

namespace testing_support {

// What one run of the built program did.
struct ProgramRun {
  std::string out;
  std::string err;
  // The exit status when the program ended by itself (-1 shows as 255).
  std::optional<int> exitStatus;
  // It printed its completion line and was then stopped by the runner, alive, in its pause.
  bool stoppedInPause = false;
  // Once it had printed its completion line, no descriptor of it referred to the database.
  bool databaseClosedInPause = false;
  bool timedOut = false;
  // The largest resident set the program had, in KiB (the child's ru_maxrss).
  long peakMemoryKilobytes = 0;
  // Every line on both streams ended in CR LF, which the Windows runner has turned into LF.
  bool crlfLineEnds = false;
};

struct RunOptions {
  std::chrono::seconds timeout{120};
  // Let the program finish its pause and exit by itself instead of stopping it there.
  bool waitThroughPause = false;
  // Prefix for the command line, e.g. {"valgrind", "--error-exitcode=9"}.
  std::vector<std::string> wrapper;
  // The last line of a complete run as its bytes arrive, line ends included.
  std::string completionLine = std::string("\n") + program_files::kCompletionLine + "\n";
  // NAME=VALUE entries put into the program's environment.
  std::vector<std::string> environment;
  // Where the program starts: an unrelated directory unless told.
  std::filesystem::path workingDirectory = "/";
  // Called with the program's pid and its stdout so far after each read from it, before the
  // runner looks for the completion line; it may signal the program.
  std::function<void(pid_t pid, const std::string& out)> onOutput;
};

// Copies the built program and the sqlite-vec extension into `directory` (created if
// missing), puts `modelFile` there as its network and writes a class list. Returns the
// program's path. Gallery and query image are the test's business.
std::filesystem::path installProgram(const std::filesystem::path& directory,
                                     const std::filesystem::path& modelFile);

// Runs the program with no arguments, from an unrelated working directory unless the options
// name one.
ProgramRun runProgram(const std::filesystem::path& program, const RunOptions& options = {});

}  // namespace testing_support
