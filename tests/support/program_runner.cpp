#include "tests/support/program_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

constexpr const char* kCompletionLine = "\n图像检索完成！\n";

bool refersToDatabase(pid_t pid) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink(entry.path(), linkError);
    if (!linkError && target.filename().string().rfind("image_features.db", 0) == 0) return true;
  }
  return false;
}

}  // namespace

fs::path installProgram(const fs::path& directory, const fs::path& modelFile) {
  fs::create_directories(directory);
  const fs::path program = directory / fs::path(PROGRAM_PATH).filename();
  const auto overwrite = fs::copy_options::overwrite_existing;
  fs::copy_file(PROGRAM_PATH, program, overwrite);
  fs::copy_file(fs::path(PROGRAM_PATH).parent_path() / "vec0.so", directory / "vec0.so",
                overwrite);
  if (!modelFile.empty()) fs::copy_file(modelFile, directory / "best_2026n_320.onnx", overwrite);
  writeFile(directory / "cls.names", "first\nsecond\nthird\n");
  return program;
}

ProgramRun runProgram(const fs::path& program, const RunOptions& options) {
  int outPipe[2];
  int errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> arguments = options.wrapper;
  arguments.push_back(program.string());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, STDIN_FILENO);
    if (chdir("/") != 0) _exit(127);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(outPipe[1]);
  close(errPipe[1]);

  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + options.timeout;
  pollfd streams[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* texts[2] = {&run.out, &run.err};
  int open = 2;
  bool completed = false;
  while (open > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      run.timedOut = true;
      break;
    }
    if (poll(streams, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (streams[i].fd < 0 || (streams[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      const ssize_t n = read(streams[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(streams[i].fd);
        streams[i].fd = -1;
        --open;
      }
    }
    if (!completed && run.out.find(kCompletionLine) != std::string::npos) {
      completed = true;
      // The store is closed right after the completion line; give it a moment.
      for (int attempt = 0; attempt < 50 && refersToDatabase(pid); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      run.databaseClosedInPause = !refersToDatabase(pid);
      if (!options.waitThroughPause) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        run.stoppedInPause = waitpid(pid, nullptr, WNOHANG) == 0;
        break;
      }
    }
  }
  for (pollfd& stream : streams) {
    if (stream.fd >= 0) close(stream.fd);
  }
  int status = 0;
  rusage usage{};
  if (run.stoppedInPause || run.timedOut) {
    kill(pid, SIGKILL);
    wait4(pid, &status, 0, &usage);
  } else {
    wait4(pid, &status, 0, &usage);
    if (WIFEXITED(status)) run.exitStatus = WEXITSTATUS(status);
  }
  run.peakMemoryKilobytes = usage.ru_maxrss;
  return run;
}

}  // namespace testing_support
