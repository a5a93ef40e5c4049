/*
 * Sets up a folder with the built program and runs it as a child process, gathering its output,
 * exit status and peak memory into one result. While the child runs, a callback looks at the
 * output after a read and decides whether reading goes on. Once the completion line appears, the
 * callback checks through /proc whether the child still has the database open, and by default has
 * it stopped in its pause.
 */
#include "tests/support/program_runner.h"

#include <sys/wait.h>

#include <thread>
#include <vector>

#include "app/program_files.h"
#include "tools/child_process.h"
#include "tools/program_folder.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

bool refersToDatabase(pid_t pid) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink(entry.path(), linkError);
    // Only the beginning is compared, as the link's name can be longer than the database's: SQLite
    // appends endings such as -journal, and Linux appends " (deleted)" once a file is unlinked.
    if (!linkError && target.filename().string().rfind(program_files::kDatabase, 0) == 0) return true;
  }
  return false;
}

}  // namespace

fs::path installProgram(const fs::path& directory, const fs::path& modelFile) {
  return program_folder::install(directory, PROGRAM_PATH,
                                 program_folder::extensionBeside(PROGRAM_PATH), modelFile);
}

ProgramRun runProgram(const fs::path& program, const RunOptions& options) {
  std::vector<std::string> command = options.wrapper;
  command.push_back(program.string());
  ProgramRun run;
  bool completed = false;
  const auto watch = [&](pid_t pid, const std::string& out, std::size_t newFrom) {
    if (options.onOutput) options.onOutput(pid, out);
    // With waitThroughPause, reading goes on after the completion line; the flag keeps later calls
    // from repeating the checks and overwriting their results.
    if (completed || !child_process::completes(out, newFrom, options.completionLine)) {
      return child_process::Next::keepReading;
    }
    completed = true;
    // The store is closed right after the completion line; give it a moment.
    for (int attempt = 0; attempt < 50 && refersToDatabase(pid); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    run.databaseClosedInPause = !refersToDatabase(pid);
    if (options.waitThroughPause) return child_process::Next::keepReading;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Still alive? Asked without reaping it: one that has ended is read to its end and reaped
    // with its exit status.
    siginfo_t info{};
    // With WNOHANG, waitid also returns 0 for a child that is still running, so the zeroed si_pid
    // is what tells the two cases apart.
    run.stoppedInPause =
        waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == 0;
    return run.stoppedInPause ? child_process::Next::stop : child_process::Next::keepReading;
  };
  child_process::Options runOptions;
  runOptions.timeout = options.timeout;
  runOptions.environment = options.environment;
  runOptions.workingDirectory = options.workingDirectory.string();
  child_process::Outcome outcome = child_process::run(command, runOptions, watch);
  run.out = std::move(outcome.out);
  run.err = std::move(outcome.err);
  run.exitStatus = outcome.exitStatus;
  run.timedOut = outcome.timedOut;
  run.peakMemoryKilobytes = outcome.usage.ru_maxrss;
  return run;
}

}  // namespace testing_support
