// The built program against gallery files that change between the scan and their extraction:
// removed, replaced or emptied, each fails like an unreadable file and the run goes on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/hostile_run.h"
#include "tests/support/program_lines.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::expectIndexing;
using testing_support::InstalledTableTest;
using testing_support::kCouldNotLoad;
using testing_support::LabelledRow;
using testing_support::patient;
using testing_support::ProgramRun;
using testing_support::writeFile;

namespace {

// Holds a write lease on a file: another process's open of it waits until the lease is given
// up, and the holder can see that open coming. So a test can act at the moment the program
// starts reading that file, with no guess at timing.
class OpenGate {
 public:
  explicit OpenGate(const fs::path& file) {
    // The lease breaks by sending SIGIO, which would end the test process.
    struct sigaction ignore = {};
    ignore.sa_handler = [](int) {};
    sigaction(SIGIO, &ignore, &savedAction);
    descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0 || fcntl(descriptor, F_SETLEASE, F_WRLCK) != 0) {
      throw std::runtime_error("cannot take a lease on " + file.string());
    }
  }
  ~OpenGate() {
    release();
    close(descriptor);
    sigaction(SIGIO, &savedAction, nullptr);
  }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  // Waits until another process tries to open the file; false when none has within `patience`.
  bool awaitOpen(std::chrono::seconds patience) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (fcntl(descriptor, F_GETLEASE) == F_WRLCK) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Lets the waiting open go on.
  void release() const { fcntl(descriptor, F_SETLEASE, F_UNLCK); }

 private:
  int descriptor = -1;
  struct sigaction savedAction = {};
};

struct ChangeCase : LabelledRow<ChangeCase> {
  void (*change)(const fs::path& image);
};

const ChangeCase kChangeCases[] = {
    {"Removed", [](const fs::path& image) { fs::remove(image); }},
    {"ReplacedByADirectory",
     [](const fs::path& image) {
       fs::remove(image);
       fs::create_directory(image);
     }},
    {"EmptiedInPlace", [](const fs::path& image) { writeFile(image, ""); }},
    {"ReplacedByADanglingLink",
     [](const fs::path& image) {
       fs::remove(image);
       fs::create_symlink("never-there.png", image);
     }},
};

using ChangedFileTest = InstalledTableTest<ChangeCase>;

// The second image changes while the program waits to open the first, which is after the scan
// and before the second image's extraction.
TEST_P(ChangedFileTest, FailsWithItsLineLikeAnUnreadableFileAndTheRunGoesOn) {
  const std::vector<std::string> scan = app.addImages({"a.png", "b.png", "c.png"}, 'a');
  app.queryWith(scan[2]);
  OpenGate gate(scan[0]);

  std::future<ProgramRun> running =
      std::async(std::launch::async, [&] { return app.run(patient()); });
  const bool opened = gate.awaitOpen(std::chrono::seconds(60));
  if (opened) GetParam().change(scan[1]);
  gate.release();
  const ProgramRun run = running.get();

  ASSERT_TRUE(opened) << "the program never opened " << scan[0] << "\n" << run.out << run.err;
  expectIndexing(run, scan, {{scan[1], kCouldNotLoad + scan[1]}}, app.database());
  EXPECT_TRUE(run.stoppedInPause) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Hostile, ChangedFileTest, testing::ValuesIn(kChangeCases));

}  // namespace
