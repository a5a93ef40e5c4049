#include "bench/pipeline_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>

namespace pipeline {

namespace {

long peakResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// While it lives, this thread runs on the CPUs outside its affinity at construction, if it
// had fewer than all: a child started from a thread confined to some CPUs keeps them to itself.
class StepAside {
 public:
  StepAside() {
    if (sched_getaffinity(0, sizeof saved, &saved) != 0) return;
    cpu_set_t others;
    CPU_ZERO(&others);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    for (int cpu = 0; cpu < online && cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &saved)) CPU_SET(cpu, &others);
    }
    moved = CPU_COUNT(&others) > 0 && sched_setaffinity(0, sizeof others, &others) == 0;
  }
  ~StepAside() {
    if (moved) sched_setaffinity(0, sizeof saved, &saved);
  }
  StepAside(const StepAside&) = delete;
  StepAside& operator=(const StepAside&) = delete;

 private:
  cpu_set_t saved;
  bool moved = false;
};

}  // namespace

ChildRun runChild(const std::vector<std::string>& command, std::chrono::seconds timeout,
                  const std::string& completionLine) {
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> arguments = command;
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    if (chdir("/") != 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  const StepAside aside;

  ChildRun run;
  const auto deadline = start + timeout;
  pollfd streams[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  std::vector<char> buffer(1 << 16);
  int open = 2;
  bool seen = false;
  while (open > 0 && !seen) {
    if (std::chrono::steady_clock::now() > deadline) {
      run.timedOut = true;
      break;
    }
    if (poll(streams, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || (streams[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t n = read(streams[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        std::string& text = *texts[i];
        // Only the new bytes, and a line's length before them, can complete the line.
        const std::size_t from =
            text.size() >= completionLine.size() ? text.size() - completionLine.size() + 1 : 0;
        text.append(buffer.data(), static_cast<size_t>(n));
        if (i == 0 && !completionLine.empty() &&
            text.find(completionLine, from) != std::string::npos) {
          run.seconds = secondsSince(start);
          run.peakResidentKiB = peakResidentKiB(pid);
          seen = true;
        }
      } else if (n == 0 || errno != EINTR) {
        close(streams[i].fd);
        streams[i].fd = -1;
        --open;
      }
    }
  }
  if (seen || run.timedOut) kill(pid, SIGKILL);
  for (pollfd& stream : streams) {
    if (stream.fd >= 0) close(stream.fd);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!seen) run.seconds = secondsSince(start);
  if (!seen && !run.timedOut && WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  run.completed = seen || (completionLine.empty() && run.exitStatus == 0);
  run.maxResidentKiB = usage.ru_maxrss;
  run.minorFaults = usage.ru_minflt;
  return run;
}

}  // namespace pipeline
