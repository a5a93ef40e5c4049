/*
 * Checks a lock on a file through its reported outcome, whether it is held, and what a later
 * attempt on the same path then gets. Every test works on paths in a temporary directory of its
 * own. Two tests fork: the child reports through a pipe or its exit status, and the parent makes
 * the assertions.
 */
#include "platform/run_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using platform::RunLock;
using testing_support::TempDir;
using Outcome = RunLock::Outcome;

namespace {

class RunLockTest : public testing::Test {
 protected:
  TempDir dir;
  const std::string path = (dir / "image_features.lock").string();
};

// Both locks live in one process, so the refusal has to work there too, not just between
// processes.
TEST_F(RunLockTest, AHeldLockIsRefusedToAnotherUntilItsHolderGoes) {
  std::optional<RunLock> first(std::in_place, path);
  EXPECT_EQ(first->outcome(), Outcome::taken);
  EXPECT_TRUE(first->holds());
  EXPECT_TRUE(fs::is_regular_file(path));

  const RunLock second(path);
  EXPECT_EQ(second.outcome(), Outcome::heldElsewhere);
  EXPECT_FALSE(second.holds());

  first.reset();
  // This temporary lock is gone at the end of the statement, so it leaves the path free again.
  EXPECT_EQ(RunLock(path).outcome(), Outcome::taken);
  EXPECT_TRUE(fs::is_regular_file(path));  // the file stays for the next run
}

TEST_F(RunLockTest, AMoveHandsTheHoldOnAndAMoveAssignmentLetsTheOldOneGo) {
  const std::string other = (dir / "other.lock").string();
  std::optional<RunLock> source(std::in_place, path);
  RunLock moved(std::move(*source));
  EXPECT_FALSE(source->holds());
  EXPECT_TRUE(moved.holds());
  source.reset();  // the moved-from lock lets nothing go
  EXPECT_EQ(RunLock(path).outcome(), Outcome::heldElsewhere);

  // The assignment must free `path` and keep `other` held even though the temporary it came from
  // is destroyed here.
  moved = RunLock(other);
  EXPECT_TRUE(moved.holds());
  EXPECT_EQ(RunLock(path).outcome(), Outcome::taken);
  EXPECT_EQ(RunLock(other).outcome(), Outcome::heldElsewhere);
}

TEST_F(RunLockTest, AHolderKilledOutrightLeavesTheLockFree) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    const RunLock lock(path);
    const char taken = lock.holds() ? 'y' : 'n';
    // The byte is sent only after the attempt at the lock, so the parent's read waits for its
    // result. The pause then keeps `lock` alive until the kill.
    if (write(ready[1], &taken, 1) == 1) pause();
    _exit(0);
  }
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  close(ready[0]);
  close(ready[1]);
  ASSERT_EQ(taken, 'y');
  EXPECT_EQ(RunLock(path).outcome(), Outcome::heldElsewhere);

  // SIGKILL lets no destructor run, so the lock has to come free with the process itself. Waiting
  // for the child makes sure it has ended before the path is tried again.
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);

  EXPECT_EQ(RunLock(path).outcome(), Outcome::taken);
}

TEST_F(RunLockTest, AFileThatCanNeitherBeOpenedNorMadeThrowsNamingIt) {
  fs::create_directory(path);  // a directory in its place
  const std::string inMissingDirectory = (dir / "missing" / "image_features.lock").string();
  for (const std::string& unusable : {path, inMissingDirectory}) {
    try {
      const RunLock lock(unusable);
      ADD_FAILURE() << "no error for " << unusable;
    } catch (const std::system_error& error) {
      EXPECT_NE(std::string(error.what()).find(unusable), std::string::npos) << error.what();
    }
  }
}

// What the program meets in a directory that is not its user's to write: it goes on without
// the lock and fails, as it would alone, where it writes.
TEST_F(RunLockTest, ADirectoryThatCannotBeWrittenTakesNoLockAndMakesNoFile) {
  const fs::path readOnly = dir / "read-only";
  fs::create_directory(readOnly);
  // Search permission for group and others lets the child reach the inner directory after it has
  // changed user.
  fs::permissions(dir.path(),
                  fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(readOnly, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                                fs::perms::others_exec);
  const std::string inside = (readOnly / "image_features.lock").string();

  // Nothing is refused to root: root tries as nobody.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The group goes first, since a process that has given up root may no longer change it. Exit
    // status 2 means the switch failed, 1 a wrong outcome and 3 an exception.
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(2);
    try {
      const RunLock lock(inside);
      _exit(lock.outcome() == Outcome::notPermitted && !lock.holds() ? 0 : 1);
    } catch (const std::exception&) {
      _exit(3);
    }
  }
  int status = 0;
  waitpid(child, &status, 0);

  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_FALSE(fs::exists(inside));
}

}  // namespace
