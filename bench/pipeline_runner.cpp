/*
 * Runs one child process and turns its outcome into a ChildRun. A callback sees the output as it
 * arrives and, at the completion line, takes the time and the peak memory while the child is still
 * alive; faults and CPU time come from the usage record after the run.
 */
#include "bench/pipeline_runner.h"

#include <fstream>

#include "tools/child_process.h"

namespace pipeline {

namespace {

// The line reads like "VmHWM:   123456 kB"; std::stol skips the blanks and stops at the unit,
// giving 123456. Without such a line, or without the file, the result is -1.
long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

}  // namespace

ChildRun runChild(const std::vector<std::string>& command, std::chrono::seconds timeout,
                  const std::string& completionLine, const std::vector<int>& readerCpus,
                  int stopSignal) {
  ChildRun run;
  std::chrono::steady_clock::time_point completedAt;
  const auto watch = [&](pid_t pid, const std::string& out, std::size_t newFrom) {
    if (completionLine.empty() || !child_process::completes(out, newFrom, completionLine)) {
      return child_process::Next::keepReading;
    }
    // The clock is read before /proc, so the sampling does not count as the child's time.
    completedAt = std::chrono::steady_clock::now();
    run.peakResidentKiB = peakResidentKiB(pid);
    return child_process::Next::stop;
  };
  child_process::Options options;
  options.timeout = timeout;
  options.stopSignal = stopSignal;
  options.readerCpus = readerCpus;
  child_process::Outcome outcome = child_process::run(command, options, watch);
  if (!outcome.stopped) completedAt = std::chrono::steady_clock::now();
  run.seconds = std::chrono::duration<double>(completedAt - outcome.started).count();
  run.timedOut = outcome.timedOut;
  // When a completion line is expected, exiting with status 0 without printing it does not count
  // as completed.
  run.completed = outcome.stopped || (completionLine.empty() && outcome.exitStatus == 0);
  run.minorFaults = outcome.usage.ru_minflt;
  run.cpuSeconds = child_process::cpuSeconds(outcome.usage);
  run.out = std::move(outcome.out);
  run.err = std::move(outcome.err);
  return run;
}

}  // namespace pipeline
