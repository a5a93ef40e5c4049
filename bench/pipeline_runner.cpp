#include "bench/pipeline_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace pipeline {

namespace {

// The program's last line before its pause, in the GBK bytes it writes (this file is compiled
// with the same execution character set as the program).
constexpr char kCompletionLine[] = "\n图像检索完成！\n";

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

}  // namespace

ProgramRun runUntilCompletion(const std::filesystem::path& program, std::chrono::seconds timeout) {
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    throw std::runtime_error("pipe failed");
  }
  const std::string path = program.string();

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    if (devNull >= 0) dup2(devNull, STDIN_FILENO);
    if (chdir("/") != 0) _exit(127);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);

  ProgramRun run;
  const auto deadline = start + timeout;
  pollfd streams[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  const std::size_t lineLength = std::strlen(kCompletionLine);
  std::vector<char> buffer(1 << 16);
  int open = 2;
  while (open > 0 && !run.completed) {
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
        // Only the new bytes (and a line's length before them) can complete the line.
        const std::size_t from = text.size() >= lineLength ? text.size() - lineLength + 1 : 0;
        text.append(buffer.data(), static_cast<size_t>(n));
        if (i == 0 && text.find(kCompletionLine, from) != std::string::npos) {
          run.seconds = secondsSince(start);
          run.peakResidentKiB = peakResidentKiB(pid);
          run.completed = true;
        }
      } else if (n == 0 || errno != EINTR) {
        close(streams[i].fd);
        streams[i].fd = -1;
        --open;
      }
    }
  }
  if (!run.completed) run.seconds = secondsSince(start);
  kill(pid, SIGKILL);
  for (pollfd& stream : streams) {
    if (stream.fd >= 0) close(stream.fd);
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.maxResidentKiB = usage.ru_maxrss;
  return run;
}

}  // namespace pipeline
