// The built program on deep gallery trees: two hundred nested folders are walked to the
// bottom, and a tree deeper than the open-files limit allows ends the walk with one line,
// keeping what was found above.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/hostile_run.h"
#include "tests/support/program_lines.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::contains;
using testing_support::expectIndexing;
using testing_support::imageCountLine;
using testing_support::InstalledTest;
using testing_support::kErrorReadingDirectory;
using testing_support::kPrlimit;
using testing_support::listInOrder;
using testing_support::occurrences;
using testing_support::patient;
using testing_support::perfectFirstResultLine;
using testing_support::ProgramRun;
using testing_support::RunOptions;

namespace {

class DeepTree : public InstalledTest {};

TEST_F(DeepTree, TwoHundredNestedFoldersAreWalkedToTheBottom) {
  std::string folder;
  std::vector<std::string> expected;
  for (int depth = 1; depth <= 200; ++depth) {
    folder += "d/";
    if (depth % 50 == 0) expected.push_back(app.addImage(folder + "photo.png", depth));
  }
  const std::string deepest = expected.back();
  app.queryWith(deepest);

  const ProgramRun run = app.run(patient());

  EXPECT_EQ(run.err, "");
  std::vector<std::string> scan = app.scan();
  expectIndexing(run, scan, {}, app.database());
  std::sort(scan.begin(), scan.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(scan, expected);
  EXPECT_TRUE(contains(run.out, perfectFirstResultLine(deepest) + "\n")) << run.out;
  EXPECT_TRUE(run.stoppedInPause);
}

// The walk keeps one open directory per level. A tree deeper than the open-files limit allows
// ends it with one error line; what was found above goes on to be indexed.
TEST_F(DeepTree, ATreeDeeperThanTheOpenFilesLimitEndsTheWalkKeepingWhatWasFound) {
  if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no prlimit";
  fs::path top = app.addImage("top.png", 1);
  std::string folder = "d/";
  for (int depth = 2; depth <= 100; ++depth) folder += "d/";
  app.addImage(folder + "deep.png", 2);
  fs::path tree = app.gallery() / "d";
  listInOrder(top, tree);  // else the walk would end before it meets top.png
  app.queryWith(top);
  RunOptions options = patient();
  options.wrapper = {kPrlimit, "--nofile=64"};

  const ProgramRun run = app.run(options);

  EXPECT_TRUE(contains(run.err, kErrorReadingDirectory)) << run.err;
  EXPECT_TRUE(contains(run.err, "Too many open files")) << run.err;
  EXPECT_EQ(occurrences(run.err, "\n"), 1u) << run.err;
  EXPECT_TRUE(contains(run.out, imageCountLine(1) + "\n")) << run.out;
  expectIndexing(run, {top.string()}, {}, app.database());
  EXPECT_TRUE(run.stoppedInPause);
}

}  // namespace
