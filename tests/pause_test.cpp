// A complete run ends with a 100-second pause, the database already closed, and status 0.
#include <chrono>

#include <gtest/gtest.h>

#include "tests/support/program_runner.h"
#include "tests/support/test_support.h"

namespace {

// The time is taken around the whole run, so the lower bound shows that the pause happened, and
// the 30 seconds above it are left for starting up and processing the two images.
TEST(PauseTest, ACompleteRunPausesWithTheDatabaseClosedThenExitsWithZero) {
  testing_support::TempDir temp;
  const auto program = testing_support::installProgram(temp.path(), testing_support::model("demo"));
  testing_support::writeImage(temp / "images/a.png", testing_support::photoLikeImage(1));
  testing_support::writeImage(temp / "3.jpg", testing_support::photoLikeImage(1));

  testing_support::RunOptions options;
  options.waitThroughPause = true;
  // Longer than the 130 seconds allowed below, so that a slow run can still end and fail on its
  // measured time.
  options.timeout = std::chrono::seconds(200);
  const auto start = std::chrono::steady_clock::now();
  const testing_support::ProgramRun run = testing_support::runProgram(program, options);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_TRUE(run.databaseClosedInPause);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  EXPECT_GE(elapsed, std::chrono::seconds(100));
  EXPECT_LT(elapsed, std::chrono::seconds(130));
}

}  // namespace
