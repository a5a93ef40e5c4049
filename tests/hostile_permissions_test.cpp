// The built program where permissions keep it out: an unreadable folder or image in the
// gallery, a read-only program directory with or without an earlier database. Permissions
// bind only a user without root's powers: when the tests run as root, the program runs as
// `nobody`, on a tree handed over to it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/hostile_run.h"
#include "tests/support/program_lines.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::asUser;
using testing_support::contains;
using testing_support::expectIndexing;
using testing_support::imageCountLine;
using testing_support::InstalledTest;
using testing_support::kCannotOpenDatabase;
using testing_support::kCouldNotLoad;
using testing_support::kErrorReadingDirectory;
using testing_support::kFailedExitStatus;
using testing_support::kOpenClUnavailable;
using testing_support::kOpeningDatabase;
using testing_support::kRunFailed;
using testing_support::kSetpriv;
using testing_support::letOtherUsersThrough;
using testing_support::listInOrder;
using testing_support::occurrences;
using testing_support::patient;
using testing_support::ProgramRun;
using testing_support::readFile;
using testing_support::RunOptions;
using testing_support::writeFile;

namespace {

class AnotherUserTest : public InstalledTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0) return;  // permissions already bind this user
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || access(kSetpriv, X_OK) != 0) {
      GTEST_SKIP() << "running as root with no `nobody` or no setpriv to become it";
    }
    user = nobody->pw_uid;
    group = nobody->pw_gid;
    letOtherUsersThrough(temp.path());
  }

  // Gives the installation to the user the program runs as.
  void handOver() const {
    if (user) app.handOver(*user, *group);
  }

  static void takeWritingAway(const fs::path& directory) {
    fs::permissions(directory,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }

  RunOptions options() const {
    RunOptions options = patient();
    if (user) options.wrapper = asUser(*user, *group);
    return options;
  }

  std::optional<uid_t> user;
  std::optional<gid_t> group;
};

// The images that a walk of `gallery` meets before it reaches `stop`, in walk order.
std::vector<std::string> imagesBefore(const fs::path& gallery, const fs::path& stop) {
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(gallery)) {
    if (entry.path() == stop) break;
    if (entry.is_regular_file()) found.push_back(entry.path().string());
  }
  return found;
}

TEST_F(AnotherUserTest, AnUnreadableFolderEndsTheWalkWithOneLineAndWhatWasFoundIsIndexed) {
  for (const char* name : {"m/b.png", "z/c.png", "e.png", "locked/inside.png"}) {
    app.addImage(name, name[0]);
  }
  fs::path first = app.addImage("a.png", 1);
  fs::path locked = app.gallery() / "locked";
  listInOrder(first, locked);  // so that the walk finds something before it
  const std::vector<std::string> found = imagesBefore(app.gallery(), locked);
  ASSERT_FALSE(found.empty());
  app.queryWith(found.front());
  handOver();
  fs::permissions(locked, fs::perms::none);

  const ProgramRun run = app.run(options());

  EXPECT_EQ(run.err.rfind(kErrorReadingDirectory, 0), 0u) << run.err;
  EXPECT_TRUE(contains(run.err, "Permission denied")) << run.err;
  EXPECT_EQ(occurrences(run.err, "\n"), 1u) << run.err;
  EXPECT_TRUE(contains(run.out, imageCountLine(found.size()) + "\n"));
  expectIndexing(run, found, {}, app.database());
  EXPECT_TRUE(run.stoppedInPause);
}

TEST_F(AnotherUserTest, AnUnreadableImageFailsWithItsLineAndTheOthersAreIndexed) {
  const std::vector<std::string> scan = app.addImages({"a.png", "b.png", "c.png"}, 'a');
  app.queryWith(scan[0]);
  handOver();
  fs::permissions(scan[1], fs::perms::none);

  const ProgramRun run = app.run(options());

  expectIndexing(run, scan, {{scan[1], kCouldNotLoad + scan[1]}}, app.database());
  EXPECT_TRUE(run.stoppedInPause);
}

// The program's directory stays root's and read-only: no database can be made in it.
TEST_F(AnotherUserTest, AReadOnlyProgramDirectoryEndsTheRunWhenTheDatabaseIsOpened) {
  app.queryWith(app.addImage("a.png", 1));
  takeWritingAway(app.dir);

  const ProgramRun run = app.run(options());

  EXPECT_EQ(run.err,
            kRunFailed + (kCannotOpenDatabase + std::string("unable to open database file\n")));
  EXPECT_TRUE(contains(run.out, kOpeningDatabase + std::string("\n")));
  EXPECT_FALSE(fs::exists(app.database()));
  EXPECT_EQ(run.exitStatus, kFailedExitStatus);
}

TEST_F(AnotherUserTest, AReadOnlyProgramDirectoryWithAnOldDatabaseEndsTheRunAtOnce) {
  app.queryWith(app.addImage("a.png", 1));
  writeFile(app.database(), "an earlier run's database");
  takeWritingAway(app.dir);

  const ProgramRun run = app.run(options());

  EXPECT_EQ(run.out, kOpenClUnavailable + std::string("\n"));
  EXPECT_EQ(run.err.rfind(kRunFailed, 0), 0u) << run.err;
  EXPECT_TRUE(contains(run.err, "Permission denied")) << run.err;
  EXPECT_TRUE(contains(run.err, app.database().string())) << run.err;
  EXPECT_EQ(readFile(app.database()), "an earlier run's database");
  EXPECT_EQ(run.exitStatus, kFailedExitStatus);
}

}  // namespace
