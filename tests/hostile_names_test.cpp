// The built program under awkward names, for its own directory and for the gallery's folders
// and files: spaces, quotes, line feeds, a leading dash, bytes that are not UTF-8, shell and
// URI characters. They are printed and stored byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/hostile_run.h"
#include "tests/support/installation.h"
#include "tests/support/program_lines.h"
#include "tests/support/test_support.h"

using testing_support::contains;
using testing_support::expectIndexing;
using testing_support::Installation;
using testing_support::LabelledRow;
using testing_support::patient;
using testing_support::perfectFirstResultLine;
using testing_support::ProgramRun;
using testing_support::queryExtractionLine;
using testing_support::resourceLines;
using testing_support::TempDir;

namespace {

struct NameCase : LabelledRow<NameCase> {
  const char* name;
};

const NameCase kNameCases[] = {
    {"Spaces", " spaced  out "},
    {"Quotes", "it's \"quoted\" `twice`"},
    {"Newline", "first\nsecond"},
    {"LeadingDash", "-rf --help"},
    {"NotUtf8", "caf\xe9 \xff\xfe \xc3"},
    {"ShellAndUriCharacters", "a?b#c%41*[x]&;$(y)|<z>"},
    {"TabAndBackslash", "tab\there\\back"},
};

class NameTest : public testing::TestWithParam<NameCase> {
 protected:
  TempDir temp;
  const std::string name = GetParam().name;
  Installation app{temp / name};
};

TEST_P(NameTest, PassesThroughThePrintedLinesAndTheDatabaseUnchanged) {
  const std::string inFolder = app.addImage(name + "/" + name + ".png", 1);
  app.addImage(name + ".jpg", 2);
  app.queryWith(inFolder);
  const std::string dir = app.dir.string();

  const ProgramRun run = app.run(patient());

  std::vector<std::string> expected = resourceLines(dir);
  expected.push_back(queryExtractionLine(dir + "/3.jpg"));
  expected.push_back(perfectFirstResultLine(inFolder));
  for (const std::string& line : expected) {
    EXPECT_TRUE(contains(run.out, line + "\n")) << line << "\nnot in\n" << run.out;
  }
  EXPECT_EQ(run.err, "");
  expectIndexing(run, app.scan(), {}, app.database());
  EXPECT_TRUE(run.stoppedInPause);
}

INSTANTIATE_TEST_SUITE_P(Hostile, NameTest, testing::ValuesIn(kNameCases));

}  // namespace
