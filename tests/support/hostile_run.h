#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/installation.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_support.h"

// What the tests of the built program against hostile files, names, networks and surroundings
// share. Each of their cases runs the program as a user would and checks the lines on each
// stream, the exit status and the database left behind.
namespace testing_support {

// A run that should end by itself or in its pause; a hang shows as a timeout, not a stall.
RunOptions patient();

// A fixture with the program installed afresh, in a temporary directory of its own.
template <typename Base>
class WithInstallation : public Base {
 protected:
  TempDir temp;
  Installation app{temp / "program"};
};

// For a test on its own, and for one of a table whose rows are `Case`s.
using InstalledTest = WithInstallation<testing::Test>;
template <typename Case>
using InstalledTableTest = WithInstallation<testing::TestWithParam<Case>>;

// The message of the failure line of the image at `position` (1-based), up to the ")\n" that
// closes it: OpenCV's messages bring a line feed of their own, so it may span two lines.
std::optional<std::string> failureMessage(const std::string& err, std::size_t position,
                                          const std::string& path);

// Checks what a run did with each image of `scan`, the gallery in scan order: each image in
// `failures` has its failure line on stderr, with a message that holds the text given for it,
// and no record; every other image has its progress line and a record holding a finite vector
// of `dimension` values; the counts printed, the lines and the records agree.
void expectIndexing(const ProgramRun& run, const std::vector<std::string>& scan,
                    const std::map<std::string, std::string>& failures,
                    const std::filesystem::path& database, std::size_t dimension = kDemoDimension);

// `size` random bytes, the same for the same `seed`.
std::string noise(unsigned seed, std::size_t size);

void makeFifo(const std::filesystem::path& path);

// A walk meets the entries of a directory in the file system's order, which depends on their
// names. Renames `first` and `second` (siblings), in turn, until a listing meets `first` first.
void listInOrder(std::filesystem::path& first, std::filesystem::path& second);

}  // namespace testing_support
