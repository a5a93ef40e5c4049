// The built program when its storage or its system fails under it: a disk that fills up,
// another process that reads or locks the database, two runs in one directory, a run killed
// outright, fewer threads than cores, and standard output that cannot be written. Each case
// runs the program as a user would and checks its lines, its exit status and the database it
// leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gallery/gallery_scanner.h"
#include "store/image_feature_store.h"
#include "tests/support/installation.h"
#include "tests/support/program_lines.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::asUser;
using testing_support::CapturedConsole;
using testing_support::contains;
using testing_support::kAnotherRun;
using testing_support::kFailedExitStatus;
using testing_support::kOpeningDatabase;
using testing_support::kPrlimit;
using testing_support::kProcessed;
using testing_support::kResultsHeading;
using testing_support::kRunFailed;
using testing_support::kSaved;
using testing_support::kSetpriv;
using testing_support::kTotalTime;
using testing_support::letOtherUsersThrough;
using testing_support::lines;
using testing_support::model;
using testing_support::occurrences;
using testing_support::photoLikeImage;
using testing_support::ProgramRun;
using testing_support::readRecords;
using testing_support::Record;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::vectorExtension;
using testing_support::writeImage;

namespace {

// The saving line, whole.
const std::string kSavedLine = std::string(kSaved) + "\n";
// SQLite's messages.
constexpr char kDiskFullMessage[] = "database or disk is full";
constexpr char kLockedMessage[] = "database is locked";

// The program in a directory of its own with the demo network, a gallery of `images` photos
// and a copy of the first of them (in scan order) as its query image.
struct PhotoInstallation : testing_support::Installation {
  PhotoInstallation(fs::path directory, int images, const fs::path& modelFile = model("demo"))
      : Installation(std::move(directory), modelFile) {
    std::vector<std::string> names;
    for (int i = 0; i < images; ++i) names.push_back("photo" + std::to_string(i) + ".png");
    photos = addImages(names, 0);
    queryWith(photos.front());
  }

  std::vector<std::string> photos;  // in scan order
};

// What SQLite's own check finds in `database`: "ok" for a sound file.
std::string integrityOf(const fs::path& database) {
  CapturedConsole quiet;
  const ImageFeatureStore store(database.string(), vectorExtension());
  const sqlite::Statement check = sqlite::prepare(store.connection(), "PRAGMA integrity_check;");
  std::string found;
  while (check && sqlite3_step(check.get()) == SQLITE_ROW) {
    found += reinterpret_cast<const char*>(sqlite3_column_text(check.get(), 0));
  }
  return check ? found : sqlite3_errmsg(store.connection());
}

// The paths of the run's progress lines, in order.
std::vector<std::string> progressPaths(const ProgramRun& run) {
  std::vector<std::string> paths;
  for (const std::string& line : lines(run.out)) {
    const std::size_t at = line.find(kProcessed);
    if (line.rfind('[', 0) == 0 && at != std::string::npos) {
      paths.push_back(line.substr(at + std::strlen(kProcessed)));
    }
  }
  return paths;
}

// The database agrees with what the run printed: its progress lines name the first images of
// the gallery in scan order, one record each in that order, each path once, and SQLite finds
// the file sound. Returns the number of records.
std::size_t expectDatabaseMatchesProgress(const ProgramRun& run, const PhotoInstallation& app) {
  const std::vector<std::string> printed = progressPaths(run);
  EXPECT_LE(printed.size(), app.photos.size());
  EXPECT_EQ(printed, std::vector<std::string>(
                         app.photos.begin(),
                         app.photos.begin() + static_cast<std::ptrdiff_t>(printed.size())))
      << run.out;
  const std::vector<Record> records = readRecords(app.database());
  std::vector<std::string> stored;
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].id, static_cast<int>(i + 1));
    stored.push_back(records[i].path);
  }
  EXPECT_EQ(stored, printed);
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()).size(), stored.size());
  EXPECT_EQ(integrityOf(app.database()), "ok");
  return records.size();
}

// A hook for RunOptions::onOutput: runs `act` with the program's pid once, as soon as the
// program has printed a line that begins with `trigger`.
std::function<void(pid_t, const std::string&)> onceAtLine(std::string trigger,
                                                          std::function<void(pid_t)> act) {
  auto done = std::make_shared<bool>(false);
  return [=](pid_t pid, const std::string& out) {
    if (*done || !(out.rfind(trigger, 0) == 0 || contains(out, "\n" + trigger))) return;
    *done = true;
    act(pid);
  };
}

// Stops the program and returns once it has stopped (or ended).
void stop(pid_t pid) {
  kill(pid, SIGSTOP);
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT);
}

// Another process with the database open in a transaction begun by `begin` ("BEGIN;" for a
// reader, "BEGIN EXCLUSIVE;" for one that keeps everyone else out), as a database browser or
// a backup would have it. It holds the database for `holdFor`, or until it is destroyed.
class DatabaseHolder {
 public:
  DatabaseHolder(const fs::path& database, const char* begin,
                 std::optional<std::chrono::seconds> holdFor)
      : holdsUntilDestroyed(!holdFor) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      hold(database, begin, holdFor, ready[1]);
      _exit(0);
    }
    close(ready[1]);
    if (pid < 0 || read(ready[0], &seen, sizeof seen) != sizeof seen) seen = -1;
    close(ready[0]);
  }
  ~DatabaseHolder() {
    if (pid <= 0) return;
    if (holdsUntilDestroyed) kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  DatabaseHolder(const DatabaseHolder&) = delete;
  DatabaseHolder& operator=(const DatabaseHolder&) = delete;

  // The records committed when it took hold; -1 when it could not take it.
  int recordsSeen() const { return seen; }

 private:
  // In the child: waits for its turn at the database, reads it, says how many records it
  // saw, holds on, then ends its transaction.
  static void hold(const fs::path& database, const char* begin,
                   std::optional<std::chrono::seconds> holdFor, int ready) {
    int records = -1;
    try {
      CapturedConsole quiet;
      ImageFeatureStore store(database.string(), vectorExtension());
      sqlite3_busy_timeout(store.connection(), 10000);
      if (sqlite3_exec(store.connection(), begin, nullptr, nullptr, nullptr) == SQLITE_OK) {
        records = store.count();
      }
      if (write(ready, &records, sizeof records) != sizeof records) return;
      if (records < 0) return;
      if (holdFor) {
        std::this_thread::sleep_for(*holdFor);
      } else {
        for (;;) pause();
      }
      sqlite3_exec(store.connection(), "COMMIT;", nullptr, nullptr, nullptr);
    } catch (const std::exception&) {
      if (write(ready, &records, sizeof records) != sizeof records) return;
    }
  }

  bool holdsUntilDestroyed;
  pid_t pid = -1;
  int seen = -1;
};

// A tmpfs of a few MiB for the program's directory, mounted in a mount namespace of this test
// process's own, so that nothing of it outlives the process. Needs root.
class SmallDisk {
 public:
  explicit SmallDisk(fs::path mountPoint) : point(std::move(mountPoint)) {}
  ~SmallDisk() {
    if (mounted) umount2(point.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // Mounts it with room for `bytes`; the reason when it cannot, empty when it is mounted.
  std::string mount(std::uintmax_t bytes) {
    if (geteuid() != 0) return "mounting a small tmpfs needs root";
    if (unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return std::string("cannot make the mounts private: ") + strerror(errno);
    }
    fs::create_directories(point);
    const std::string size = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) != 0) {
      return std::string("cannot mount a tmpfs: ") + strerror(errno);
    }
    mounted = true;
    return "";
  }

  // Takes every byte that is left.
  void fill() const {
    struct statvfs space {};
    ASSERT_EQ(statvfs(point.c_str(), &space), 0);
    const int filler = open((point / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(filler, 0);
    const auto bytes = static_cast<off_t>(space.f_bavail * space.f_frsize);
    EXPECT_EQ(posix_fallocate(filler, 0, bytes), 0);
    close(filler);
    ASSERT_EQ(statvfs(point.c_str(), &space), 0);
    EXPECT_EQ(space.f_bavail, 0u);
  }

 private:
  fs::path point;
  bool mounted = false;
};

// ---------------------------------------------------------------------------------------------
// The database fails under the run: the run ends at the image that met the failure with
// SQLite's message and -1 at once, and what it committed before is a sound database that
// holds exactly the images of its progress lines.

enum class Fault { kDiskFull, kLockedByAnotherProcess };
enum class Moment {
  kFromTheStart,    // before the run: the table cannot even be made
  kWhileIndexing,   // after the third image
  kBeforeTheSearch  // once every image is stored
};

struct FaultCase : testing_support::LabelledRow<FaultCase> {
  Fault fault;
  Moment moment;
};

const FaultCase kFaultCases[] = {
    {"DiskFullFromTheStart", Fault::kDiskFull, Moment::kFromTheStart},
    {"DiskFillsUpWhileIndexing", Fault::kDiskFull, Moment::kWhileIndexing},
    {"LockedWhileIndexing", Fault::kLockedByAnotherProcess, Moment::kWhileIndexing},
    {"LockedWhenSearching", Fault::kLockedByAnotherProcess, Moment::kBeforeTheSearch},
};

constexpr int kGallerySize = 40;  // far more images than a fault takes to set in

class StorageFaultTest : public testing::TestWithParam<FaultCase> {
 protected:
  void SetUp() override {
    if (GetParam().fault == Fault::kDiskFull) {
      // The program, its network, the gallery and room to spare for the database.
      const std::uintmax_t room = fs::file_size(PROGRAM_PATH) + (16u << 20);
      const std::string reason = disk.mount(room);
      if (!reason.empty()) GTEST_SKIP() << reason;
    }
    app.emplace(temp / "program", kGallerySize);
  }

  // Brings the fault about before the run.
  void inject() {
    if (GetParam().fault == Fault::kDiskFull) {
      disk.fill();
    } else {
      holder.emplace(app->database(), "BEGIN EXCLUSIVE;", std::nullopt);
      EXPECT_GE(holder->recordsSeen(), 0) << "the holder could not take the database";
    }
  }

  // Brings it about in the running program `pid`.
  void injectInto(pid_t pid) {
    if (GetParam().fault == Fault::kDiskFull) {
      // Filled while the program is stopped between two statements: a journal that it still
      // had would give its space back when it went.
      const fs::path journal = app->database().string() + "-journal";
      for (stop(pid); fs::exists(journal); stop(pid)) {
        kill(pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      inject();
      kill(pid, SIGCONT);
    } else if (GetParam().moment == Moment::kBeforeTheSearch) {
      // Between the last commit and the search the program holds no lock: stopped there, it
      // lets the holder in at once, before it can search.
      stop(pid);
      inject();
      kill(pid, SIGCONT);
    } else {
      inject();  // the holder waits for its turn between two insertions
    }
  }

  TempDir temp;
  SmallDisk disk{temp / "program"};
  std::optional<PhotoInstallation> app;
  std::optional<DatabaseHolder> holder;
};

TEST_P(StorageFaultTest, EndsTheRunWithTheDatabasesMessageKeepingWhatWasCommitted) {
  RunOptions options;
  const Moment moment = GetParam().moment;
  if (moment == Moment::kFromTheStart) {
    inject();
  } else {
    options.onOutput = onceAtLine(moment == Moment::kWhileIndexing ? "[3/" : kSavedLine,
                                  [this](pid_t pid) { injectInto(pid); });
  }

  const ProgramRun run = app->run(options);
  holder.reset();

  const std::string message =
      GetParam().fault == Fault::kDiskFull ? kDiskFullMessage : kLockedMessage;
  EXPECT_EQ(run.err, kRunFailed + message + "\n");
  EXPECT_EQ(run.exitStatus, kFailedExitStatus);
  EXPECT_FALSE(contains(run.out, kResultsHeading)) << run.out;
  const std::size_t stored = expectDatabaseMatchesProgress(run, *app);
  // Nothing is decoded after the image (or the query) that met the failure. Each extraction
  // ends in its total-time line.
  const std::size_t decoded = occurrences(run.out, kTotalTime);
  switch (moment) {
    case Moment::kFromTheStart:
      EXPECT_EQ(decoded, 0u) << run.out;
      EXPECT_EQ(stored, 0u);
      break;
    case Moment::kWhileIndexing:
      EXPECT_EQ(decoded, stored + 1) << run.out;
      EXPECT_GE(stored, 3u);
      EXPECT_LT(stored, app->photos.size());
      EXPECT_FALSE(contains(run.out, kSavedLine));
      break;
    case Moment::kBeforeTheSearch:
      EXPECT_EQ(decoded, stored + 1) << run.out;
      EXPECT_EQ(stored, app->photos.size());
      break;
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, StorageFaultTest, testing::ValuesIn(kFaultCases));

// The store waits a few seconds for a lock that another process holds.
TEST(ReaderOfTheDatabase, HoldingItForThreeSecondsWhileTheRunIndexesCostsNoImage) {
  TempDir temp;
  const PhotoInstallation app(temp / "program", kGallerySize);
  std::optional<DatabaseHolder> reader;
  RunOptions options;
  options.onOutput = onceAtLine(
      "[3/", [&](pid_t) { reader.emplace(app.database(), "BEGIN;", std::chrono::seconds(3)); });

  const ProgramRun run = app.run(options);

  ASSERT_TRUE(reader);
  EXPECT_GE(reader->recordsSeen(), 0) << "the reader could not read the database";
  EXPECT_LT(reader->recordsSeen(), kGallerySize) << "the reader came after the indexing";
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.stoppedInPause);
  EXPECT_EQ(expectDatabaseMatchesProgress(run, app), app.photos.size());
}

// ---------------------------------------------------------------------------------------------
// One run per directory: a second run ends at once with one line, touching nothing, and the
// first one's database is what a lone run makes.

void expectRefusedAsASecondRun(const ProgramRun& run, const PhotoInstallation& app) {
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kRunFailed + (kAnotherRun + app.database().string()) + "\n");
  EXPECT_EQ(run.exitStatus, kFailedExitStatus);
}

void expectALoneRunsDatabase(const ProgramRun& run, const PhotoInstallation& app) {
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.stoppedInPause);
  EXPECT_EQ(expectDatabaseMatchesProgress(run, app), app.photos.size());
}

TEST(OneRunPerDirectory, ASecondRunStartedWhileTheFirstIndexesEndsAtOnceAndHarmsNothing) {
  TempDir temp;
  const PhotoInstallation app(temp / "program", 20);
  std::optional<ProgramRun> second;
  RunOptions options;
  // The first is held where it is while the second runs: it could end before the second
  // started up.
  options.onOutput = onceAtLine("[3/", [&](pid_t pid) {
    stop(pid);
    second = app.run();
    kill(pid, SIGCONT);
  });

  const ProgramRun first = app.run(options);

  ASSERT_TRUE(second);
  expectRefusedAsASecondRun(*second, app);
  expectALoneRunsDatabase(first, app);
}

// The race between two runs started together is narrow: it is run many times. The gallery
// keeps the one that indexes busy far longer than the two take to start.
TEST(OneRunPerDirectory, OfTwoRunsStartedAtOnceExactlyOneIndexes) {
  TempDir temp;
  const PhotoInstallation app(temp / "program", kGallerySize);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    const auto launch = [&] {
      return std::async(std::launch::async, [&app, started] {
        started.wait();
        return app.run();
      });
    };
    std::future<ProgramRun> one = launch();
    std::future<ProgramRun> other = launch();
    go.set_value();
    const ProgramRun runs[] = {one.get(), other.get()};

    const bool firstIndexed = runs[0].stoppedInPause;
    expectALoneRunsDatabase(runs[firstIndexed ? 0 : 1], app);
    expectRefusedAsASecondRun(runs[firstIndexed ? 1 : 0], app);
  }
}

TEST(OneRunPerDirectory, ARunKilledOutrightKeepsNoLaterRunFromStarting) {
  TempDir temp;
  const PhotoInstallation app(temp / "program", 20);
  RunOptions options;
  options.onOutput = onceAtLine("[3/", [](pid_t pid) { kill(pid, SIGKILL); });
  const ProgramRun killed = app.run(options);
  ASSERT_FALSE(killed.exitStatus);
  ASSERT_FALSE(contains(killed.out, kSavedLine));

  const ProgramRun next = app.run();

  expectALoneRunsDatabase(next, app);
}

// ---------------------------------------------------------------------------------------------
// Threads. A limit on a user's processes binds only a user without root's powers, and counts
// all that user's threads: the program runs as a user of its own, which nothing else uses.

class FewThreadsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the program as a user of its own";
    if (access(kSetpriv, X_OK) != 0 || access(kPrlimit, X_OK) != 0) {
      GTEST_SKIP() << "needs " << kSetpriv << " and " << kPrlimit;
    }
    letOtherUsersThrough(temp.path());
  }
  void TearDown() override {
    for (const pid_t pid : threadTakers) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // Hands the installation to the user and returns the options that run the program as that
  // user, with at most `threads` processes and threads for it.
  RunOptions asTheUserWithAtMost(const PhotoInstallation& app, int threads) const {
    app.handOver(user, user);
    RunOptions options;
    options.wrapper = {kPrlimit, "--nproc=" + std::to_string(threads)};
    testing_support::append(options.wrapper, asUser(user, user));
    return options;
  }

  // Starts `count` idle processes of the user, which count against its limit.
  void takeThreads(int count) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = fork();
      if (pid == 0) {
        if (setgid(user) == 0 && setuid(user) == 0) {
          for (;;) pause();
        }
        _exit(1);
      }
      if (pid > 0) threadTakers.push_back(pid);
    }
  }

  // A user (and group) of each test's own, as the tests may run at the same time.
  const uid_t user =
      64000 + static_cast<uid_t>(testing::UnitTest::GetInstance()->current_test_info()->line());
  TempDir temp;
  std::vector<pid_t> threadTakers;
};

// OpenCV would start a worker per core, and report each one that cannot start. (The demo
// network runs on one thread; this one takes OpenCV's workers.)
const char kThreadedNetwork[] = "yolo_cls_opset13";

TEST_F(FewThreadsTest, TheRunGoesOnOnTheThreadsThatCanStart) {
  const PhotoInstallation app(temp / "program", 5, model(kThreadedNetwork));

  const ProgramRun run = app.run(asTheUserWithAtMost(app, 4));

  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.stoppedInPause) << run.err;
  EXPECT_EQ(expectDatabaseMatchesProgress(run, app), app.photos.size());
}

// Threads taken away after the program counted them, before OpenCV starts its workers: those
// that cannot start are left out (OpenCV's log line for each is held back with its others),
// and the run ends complete on the threads there are.
TEST_F(FewThreadsTest, ThreadsTakenAwayAfterTheCountCostNoImage) {
  // One photo that takes a while to decode, so that the threads go before OpenCV starts any.
  TempDir source;
  const fs::path photo = source / "large.jpg";
  writeImage(photo, photoLikeImage(1, 4000, 3000));
  PhotoInstallation app(temp / "program", 2, model(kThreadedNetwork));
  fs::copy_file(photo, app.photos.front(), fs::copy_options::overwrite_existing);
  constexpr int kLimit = 8;
  RunOptions options = asTheUserWithAtMost(app, kLimit);
  // The program and the takers leave no room for another thread.
  options.onOutput = onceAtLine(kOpeningDatabase, [&](pid_t pid) {
    stop(pid);
    takeThreads(kLimit - 1);
    kill(pid, SIGCONT);
  });

  const ProgramRun run = app.run(options);

  EXPECT_TRUE(run.stoppedInPause) << run.err;
  EXPECT_EQ(expectDatabaseMatchesProgress(run, app), app.photos.size());
  EXPECT_EQ(run.err, "");
}

// ---------------------------------------------------------------------------------------------
// Standard output on a full device: the results are lost, and the run says so.

TEST(UnwritableOutput, ARunWhoseOutputIsLostEndsWithMinusOneAndSaysSoOnStderr) {
  TempDir temp;
  const PhotoInstallation app(temp / "program", 3);
  RunOptions options;
  options.wrapper = {"/bin/sh", "-c", "exec \"$0\" >/dev/full"};

  const ProgramRun run = app.run(options);

  EXPECT_EQ(run.err, std::string(kRunFailed) + "Standard output could not be written\n");
  EXPECT_EQ(run.exitStatus, kFailedExitStatus);
  EXPECT_EQ(readRecords(app.database()).size(), app.photos.size());
}

}  // namespace
