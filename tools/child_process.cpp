/*
 * Runs a command in a forked child and collects what it writes. Both entry points go through
 * start(), which prepares arguments and environment before the fork, so that no strings are built
 * in the child, where another thread's heap lock could stay held. run() then polls both pipes,
 * hands new stdout to the watcher, and reaps the child before returning. Background instead keeps
 * the pid and a reading descriptor between calls and leaves killing and reaping to its destructor.
 */
#include "tools/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <stdexcept>

namespace child_process {

namespace {

// Both ends of a pipe, closed when it goes.
class Pipe {
 public:
  Pipe() {
    // Close-on-exec keeps these descriptors out of the executed program; otherwise a child holding
    // a stray writing end would delay the end of file its reader waits for.
    if (pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  }
  ~Pipe() {
    closeReading();
    closeWriting();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  int reading() const { return ends[0]; }
  int writing() const { return ends[1]; }
  void closeReading() { closeEnd(0); }
  void closeWriting() { closeEnd(1); }

 private:
  void closeEnd(int end) {
    if (ends[end] >= 0) close(ends[end]);
    // The -1 marks the end as closed, so the destructor can follow an explicit close without
    // closing a reused descriptor number.
    ends[end] = -1;
  }
  std::array<int, 2> ends{-1, -1};
};

// While it lives, this thread runs on `cpus` (when there are any).
class RunOn {
 public:
  explicit RunOn(const std::vector<int>& cpus) {
    if (cpus.empty() || sched_getaffinity(0, sizeof saved, &saved) != 0) return;
    cpu_set_t wanted;
    CPU_ZERO(&wanted);
    for (const int cpu : cpus) {
      // Numbers outside the set are skipped: {-1, 3} leaves just CPU 3, and if none remain the
      // thread stays where it was.
      if (cpu >= 0 && cpu < CPU_SETSIZE) CPU_SET(cpu, &wanted);
    }
    moved = CPU_COUNT(&wanted) > 0 && sched_setaffinity(0, sizeof wanted, &wanted) == 0;
  }
  ~RunOn() {
    if (moved) sched_setaffinity(0, sizeof saved, &saved);
  }
  RunOn(const RunOn&) = delete;
  RunOn& operator=(const RunOn&) = delete;

 private:
  cpu_set_t saved{};
  bool moved = false;
};

// The caller's environment with `overrides` (NAME=VALUE) put in.
std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    // The name keeps its '=', so an override "PATH2=x" does not replace "PATH=/bin", whose name is
    // "PATH=".
    const std::string name = text.substr(0, text.find('=') + 1);
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const std::string& o) { return o.rfind(name, 0) == 0; });
    if (!replaced) entries.push_back(text);
  }
  entries.insert(entries.end(), overrides.begin(), overrides.end());
  return entries;
}

// The pointers borrow from `strings`, which must stay alive and unchanged until exec; the closing
// null is how exec finds the end of the list.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the forked child: the standard streams set up, then `command` in place of it.
[[noreturn]] void become(std::vector<char*>& argv, std::vector<char*>& envp, const char* directory,
                         int outFd, int errFd) {
  // The copies made by dup2 don't inherit close-on-exec, so the standard streams survive exec
  // while the original descriptors close.
  dup2(outFd, STDOUT_FILENO);
  dup2(errFd, STDERR_FILENO);
  const int devNull = open("/dev/null", O_RDONLY | O_CLOEXEC);  // stdin keeps its copy
  if (devNull >= 0) dup2(devNull, STDIN_FILENO);
  if (chdir(directory) != 0) _exit(127);
  // A program path with a slash is resolved after the chdir, and the PATH searched is the
  // caller's, not one from the overrides. If exec fails, the parent sees exit status 127 rather
  // than an exception; _exit leaves the stdio buffers copied by fork unflushed.
  execvpe(argv[0], argv.data(), envp.data());
  _exit(127);
}

// Starts `command` (as run() says) with its stdout on `outFd` and its stderr on `errFd`;
// returns its pid.
pid_t start(const std::vector<std::string>& command, const Options& options, int outFd, int errFd) {
  if (command.empty()) throw std::runtime_error("no command to run");
  std::vector<std::string> arguments = command;
  std::vector<char*> argv = pointersTo(arguments);
  std::vector<std::string> environment = environmentWith(options.environment);
  std::vector<char*> envp = pointersTo(environment);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) become(argv, envp, options.workingDirectory.c_str(), outFd, errFd);
  return pid;
}

}  // namespace

Background::Background(const std::vector<std::string>& command, const Options& options)
    : timeout(options.timeout) {
  Pipe outPipe;
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid = start(command, options, outPipe.writing(), devNull);
  if (devNull >= 0) close(devNull);
  // The pipe closes both its ends when the constructor returns, so the reading end is duplicated
  // to outlive it. Dropping the writing end here lets the program's own close show as end of file.
  out = fcntl(outPipe.reading(), F_DUPFD_CLOEXEC, 0);
}

Background::~Background() {
  if (out >= 0) close(out);
  // Until it is reaped the pid can't be reused, so the signal must come before waitpid.
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Text accumulates across calls, so a line read earlier is found at once, while each call gets the
// full timeout afresh.
bool Background::waitForLine(const std::string& line) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  while (text.find(line) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd stream = {out, POLLIN, 0};
    if (poll(&stream, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = read(out, buffer, sizeof buffer);
    if (n == 0) return false;
    if (n > 0) text.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool completes(const std::string& out, std::size_t newFrom, const std::string& line) {
  // Steps back by one byte less than the line: with 5 bytes and newFrom 10 the search starts at 6,
  // since a match at 5 would end at byte 9, before the new data.
  const std::size_t from = newFrom >= line.size() ? newFrom - line.size() + 1 : 0;
  return out.find(line, from) != std::string::npos;
}

Outcome run(const std::vector<std::string>& command, const Options& options, const Watcher& watch) {
  Pipe outPipe;
  Pipe errPipe;
  Outcome outcome;
  outcome.started = std::chrono::steady_clock::now();
  const pid_t pid = start(command, options, outPipe.writing(), errPipe.writing());
  // While the parent holds a writing end, read would never report end of file.
  outPipe.closeWriting();
  errPipe.closeWriting();
  // Comes after the fork because a child inherits its parent's CPU affinity.
  const RunOn reader(options.readerCpus);

  const auto deadline = outcome.started + options.timeout;
  pollfd streams[2] = {{outPipe.reading(), POLLIN, 0}, {errPipe.reading(), POLLIN, 0}};
  Pipe* pipes[2] = {&outPipe, &errPipe};
  std::string* texts[2] = {&outcome.out, &outcome.err};
  std::vector<char> buffer(1 << 16);
  int open = 2;
  // Reads until both streams are closed, the deadline passes or, while `watching`, the
  // watcher stops the run.
  const auto pump = [&](bool watching) {
    while (open > 0 && !(watching && outcome.stopped)) {
      if (std::chrono::steady_clock::now() > deadline) {
        outcome.timedOut = true;
        return;
      }
      // Waking at least every 100 ms lets the deadline be noticed even when the child is silent.
      if (poll(streams, 2, 100) < 0 && errno != EINTR) return;
      for (int i = 0; i < 2; ++i) {
        if (streams[i].fd < 0 || (streams[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        const ssize_t n = read(streams[i].fd, buffer.data(), buffer.size());
        if (n > 0) {
          const std::size_t newFrom = texts[i]->size();
          texts[i]->append(buffer.data(), static_cast<size_t>(n));
          if (watching && i == 0 && watch && watch(pid, outcome.out, newFrom) == Next::stop) {
            outcome.stopped = true;
            return;
          }
        } else if (n == 0 || errno != EINTR) {
          pipes[i]->closeReading();
          // poll ignores negative descriptors, so the other stream can go on alone.
          streams[i].fd = -1;
          --open;
        }
      }
    }
  };
  pump(true);
  if (outcome.stopped) {
    kill(pid, options.stopSignal);
    // A child that may still end in its own way (callgrind writing its profile on SIGTERM)
    // is read to its end, so that it never meets a closed pipe.
    if (options.stopSignal != SIGKILL) pump(false);
  }
  if (outcome.timedOut) kill(pid, SIGKILL);
  // A child still writing now gets an error or SIGPIPE instead of blocking on a full pipe while
  // wait4 waits for it.
  outPipe.closeReading();
  errPipe.closeReading();
  int status = 0;
  while (wait4(pid, &status, 0, &outcome.usage) < 0 && errno == EINTR) {
  }
  // The status stays empty when the child died from a signal, was stopped or timed out.
  if (!outcome.stopped && !outcome.timedOut && WIFEXITED(status)) {
    outcome.exitStatus = WEXITSTATUS(status);
  }
  return outcome;
}

}  // namespace child_process
