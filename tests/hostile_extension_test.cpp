// The built program when the sqlite-vec extension beside it (vec0.so) is missing, empty or a
// text file under its name. The program loads it by its full path when the store registers
// it, so the run goes as far as it goes before that point (the old database removed, the
// banner, the network, the scan) and ends there with the file's name and -1, having made
// no database. One planted in the working directory or on LD_LIBRARY_PATH is never taken.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/hostile_run.h"
#include "tests/support/program_lines.h"
#include "tests/support/test_support.h"
#include "tools/program_folder.h"

namespace fs = std::filesystem;
using testing_support::InstalledTableTest;
using testing_support::InstalledTest;
using testing_support::kCompanionSuffixes;
using testing_support::kFailedExitStatus;
using testing_support::kOpeningDatabase;
using testing_support::kRunFailed;
using testing_support::LabelledRow;
using testing_support::lines;
using testing_support::normalized;
using testing_support::patient;
using testing_support::ProgramRun;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

constexpr char kCannotRegister[] = "Can't 初始化 sqlite-vec: ";

// Longer than an ELF header, so that the loader reads it as one and finds it is none.
constexpr char kText[] =
    "This is a text file that someone saved under the name of the vector extension; it is "
    "no shared library.\n";

struct ExtensionCase : LabelledRow<ExtensionCase> {
  void (*make)(const fs::path& extension);
  const char* reason;  // the loader's words for it
};

const ExtensionCase kExtensionCases[] = {
    {"Missing", [](const fs::path& extension) { fs::remove(extension); },
     "cannot open shared object file: No such file or directory"},
    {"Empty", [](const fs::path& extension) { writeFile(extension, ""); }, "file too short"},
    {"TextFile", [](const fs::path& extension) { writeFile(extension, kText); },
     "invalid ELF header"},
};

// What the run prints up to the store's opening, for a gallery of `images` images.
std::vector<std::string> linesUpToTheStore(const fs::path& programDirectory, std::size_t images) {
  std::vector<std::string> expected =
      testing_support::startLines(programDirectory.string(), images);
  expected.push_back(kOpeningDatabase);
  return expected;
}

std::string failureLine(const fs::path& extension, const std::string& reason) {
  return kRunFailed + (kCannotRegister + ("cannot load " + extension.string() + ": " + reason));
}

using BrokenExtensionTest = InstalledTableTest<ExtensionCase>;

TEST_P(BrokenExtensionTest, EndsTheRunWhereTheStoreRegistersItNamingTheFile) {
  const fs::path extension = program_folder::extensionBeside(app.program);
  GetParam().make(extension);
  const std::vector<std::string> scan = app.addImages({"a.png", "b.png"});
  app.queryWith(scan[0]);
  writeFile(app.database(), "an earlier run's database");
  writeFile(app.database().string() + "-journal", "its journal");

  const ProgramRun run = app.run(patient());

  EXPECT_EQ(normalized(run.out), linesUpToTheStore(app.dir, scan.size())) << run.out;
  EXPECT_EQ(lines(run.err), (std::vector<std::string>{failureLine(extension, GetParam().reason)}));
  EXPECT_EQ(run.exitStatus, kFailedExitStatus);
  // The start removed the old database, as it always does; no new one was made.
  EXPECT_FALSE(fs::exists(fs::symlink_status(app.database())));
  for (const char* suffix : kCompanionSuffixes) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(app.database().string() + suffix))) << suffix;
  }
  for (const std::string& image : scan) EXPECT_TRUE(fs::is_regular_file(image)) << image;
}

INSTANTIATE_TEST_SUITE_P(Hostile, BrokenExtensionTest, testing::ValuesIn(kExtensionCases));

class PlantedExtension : public InstalledTest {};

// A sound vec0.so in the directory the program is started from and on LD_LIBRARY_PATH: the
// program still looks for its own, beside it, and ends as it would without one.
TEST_F(PlantedExtension, InTheWorkingDirectoryOrOnTheLibraryPathIsNeverTaken) {
  const fs::path extension = program_folder::extensionBeside(app.program);
  const fs::path elsewhere = temp / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(extension, elsewhere / extension.filename());
  fs::remove(extension);
  const std::vector<std::string> scan = app.addImages({"a.png"});
  app.queryWith(scan[0]);

  testing_support::RunOptions options = patient();
  options.workingDirectory = elsewhere;
  options.environment = {"LD_LIBRARY_PATH=" + elsewhere.string()};
  const ProgramRun run = app.run(options);

  EXPECT_EQ(lines(run.err),
            (std::vector<std::string>{failureLine(
                extension, "cannot open shared object file: No such file or directory")}));
  EXPECT_EQ(run.exitStatus, kFailedExitStatus);
  EXPECT_FALSE(fs::exists(app.database()));
}

}  // namespace
