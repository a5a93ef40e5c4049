// The Windows build of the program, run under Wine as a user runs it on Windows: copied into a
// directory of its own with its network, gallery and query image beside it, started with no
// arguments, its output redirected (a terminal would make Wine re-encode it).
//
// Wine lists a directory sorted by name, as NTFS does, so the galleries here have one scan
// order. Wine shows POSIX symbolic links to Windows programs as the files they point to, so
// the cases of links in the gallery cannot be made here; the Linux build's tests cover them.
#include "tests/support/windows_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "features/feature_vector.h"
#include "tests/support/installation.h"
#include "tests/support/program_lines.h"
#include "tests/support/program_runner.h"
#include "tests/support/reference_networks.h"
#include "tests/support/test_support.h"
#include "tools/child_process.h"

namespace fs = std::filesystem;
using testing_support::append;
using testing_support::CodePage;
using testing_support::failureLine;
using testing_support::failureLineStart;
using testing_support::gbk;
using testing_support::hasLine;
using testing_support::imageCountLine;
using testing_support::kAnotherRun;
using testing_support::kCouldNotLoad;
using testing_support::kErrorLoadingModel;
using testing_support::kErrorReadingDirectory;
using testing_support::kFailedExitStatus;
using testing_support::kFinished;
using testing_support::kNoDatabaseLoaded;
using testing_support::kNoImageFound;
using testing_support::kNothingStored;
using testing_support::kOpenClUnavailable;
using testing_support::kRunFailed;
using testing_support::kSimilarityOpening;
using testing_support::lines;
using testing_support::normalized;
using testing_support::perfectFirstResultLine;
using testing_support::ProgramRun;
using testing_support::progressLine;
using testing_support::queryExtractionLine;
using testing_support::readRecords;
using testing_support::Record;
using testing_support::recordCountLine;
using testing_support::ReferenceNetwork;
using testing_support::windowsForm;

namespace {

// What the program says when the active code page cannot write a path.
constexpr char kCannotConvert[] = "cannot convert a path to the code page";

// The code page of the tests that ask for none in particular: the suite runs once with 1252
// and once (windows_program_test_cp65001) with UTF-8 as the system's code page.
#ifdef SUITE_CODE_PAGE_UTF8
constexpr CodePage kSuiteCodePage = CodePage::utf8;
#else
constexpr CodePage kSuiteCodePage = CodePage::western1252;
#endif

// How the store's registration of the vector extension fails, before the file's name.
constexpr char kCannotLoadExtension[] = "Can't 初始化 sqlite-vec: cannot load ";

// `windowsPath` (Z:\...) as the Linux side names it.
fs::path unixForm(std::string windowsPath) {
  std::replace(windowsPath.begin(), windowsPath.end(), '\\', '/');
  return windowsPath.substr(2);
}

// `length` characters of `letter`, as one part of a path.
std::string part(char letter, std::size_t length) { return std::string(length, letter); }

// The regular files below `directory` with their bytes, by path.
std::map<fs::path, std::string> filesBelow(const fs::path& directory) {
  std::map<fs::path, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) files[entry.path()] = testing_support::readFile(entry.path());
  }
  return files;
}

class WindowsProgramTest : public testing::Test {
 protected:
  void SetUp() override { install(testing_support::model("demo")); }

  void install(const fs::path& modelFile) {
    program = testing_support::installWindowsProgram(dir, modelFile);
  }

  // Writes gallery images under their names below images/ (UTF-8 on the Linux side).
  void makeGallery(const std::vector<std::string>& names) {
    int seed = 1;
    for (const std::string& name : names) {
      testing_support::writeImage(dir / "images" / name, testing_support::photoLikeImage(seed++));
    }
  }
  void copyIntoQuery(const std::string& galleryName) {
    fs::copy_file(dir / "images" / galleryName, dir / "3.jpg",
                  fs::copy_options::overwrite_existing);
  }

  // How the program prints the program directory, a resource and a gallery entry (the
  // gallery path, then each level joined with a backslash), in UTF-8.
  std::string shownDirectory() const { return windowsForm(dir); }
  std::string shown(const std::string& resource) const { return shownDirectory() + "/" + resource; }
  std::string shownEntry(const std::string& name) const {
    return shown("images") + windowsForm("/" + name).substr(2);
  }
  std::vector<std::string> shownEntries(const std::vector<std::string>& names) const {
    std::vector<std::string> entries;
    for (const std::string& name : names) entries.push_back(shownEntry(name));
    return entries;
  }

  // The lines of a complete run over the gallery entries `paths` (as shown), up to the ranking.
  std::vector<std::string> completeRunLines(const std::vector<std::string>& paths) const {
    std::vector<std::string> expected = testing_support::startLines(shownDirectory(), paths.size());
    append(expected, testing_support::indexingLines(paths));
    append(expected, testing_support::queryLines(shown("3.jpg")));
    return expected;
  }

  // The vectors the Linux build's extractor gives the gallery images `names`.
  std::vector<FeatureVector> linuxVectors(const fs::path& modelFile,
                                          const std::vector<std::string>& names) const {
    std::vector<std::string> images;
    for (const std::string& name : names) images.push_back((dir / "images" / name).string());
    return testing_support::extractQuietly(modelFile, images);
  }

  // What a complete run leaves: the lines `expected` up to the ranking, then `best` ranked
  // first as a perfect match, nothing on stderr, the pause reached, and one record per entry
  // of `paths`, each the Linux build's vector of the gallery image of that entry in `names`.
  void expectCompleteRun(const ProgramRun& result, const std::vector<std::string>& expected,
                         const std::vector<std::string>& paths, const std::string& best,
                         const std::vector<std::string>& names) const {
    const std::vector<std::string> outLines = normalized(result.out);
    ASSERT_GE(outLines.size(), expected.size() + 1)
        << result.out << result.err << "exit status "
        << (result.exitStatus ? std::to_string(*result.exitStatus) : "none")
        << (result.timedOut ? ", timed out" : "");
    EXPECT_EQ(std::vector<std::string>(outLines.begin(), outLines.begin() + expected.size()),
              expected);
    EXPECT_EQ(outLines[expected.size()], perfectFirstResultLine(best));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.stoppedInPause);
    testing_support::expectRecords(dir / "image_features.db", paths,
                                   linuxVectors(testing_support::model("demo"), names));
  }

  ProgramRun run(CodePage codePage = kSuiteCodePage,
                 testing_support::RunOptions options = testing_support::RunOptions()) {
    ProgramRun result = testing_support::runWindowsProgram(program, codePage, options);
    EXPECT_TRUE(result.crlfLineEnds) << result.out << result.err;
    return result;
  }

  testing_support::TempDir temp;
  // A space in the program's own directory: paths pass through untouched.
  fs::path dir = temp / "retrieval program";
  fs::path program;
};

TEST_F(WindowsProgramTest, IndexesANestedGalleryAndRanksTheQueryImageFirst) {
  const std::vector<std::string> names = {"a.png", "other/d.png", "sub/b.png", "sub/deeper/c.bmp"};
  makeGallery(names);
  copyIntoQuery("sub/b.png");

  const ProgramRun result = run();

  const std::vector<std::string> paths = shownEntries(names);
  const std::vector<std::string> expected = completeRunLines(paths);
  const std::vector<std::string> outLines = normalized(result.out);
  ASSERT_EQ(outLines.size(), expected.size() + 4 + 2) << result.out << result.err;
  EXPECT_EQ(std::vector<std::string>(outLines.begin(), outLines.begin() + expected.size()),
            expected);
  EXPECT_EQ(outLines[expected.size()], perfectFirstResultLine(paths[2]));
  EXPECT_EQ(std::vector<std::string>(outLines.end() - 2, outLines.end()),
            (std::vector<std::string>{"", kFinished}));
  const std::vector<float> similarities = testing_support::similaritiesOf(outLines);
  EXPECT_TRUE(std::is_sorted(similarities.rbegin(), similarities.rend()));
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.stoppedInPause);
  EXPECT_TRUE(result.databaseClosedInPause);

  // One record per image in scan order, each the vector the Linux build computes for it.
  testing_support::expectRecords(dir / "image_features.db", paths,
                                 linuxVectors(testing_support::model("demo"), names));
}

// The demo as both builds lay it out: the same five, in the same order, with the same
// similarities.
TEST_F(WindowsProgramTest, RanksTheDemoGalleryAsTheLinuxBuildDoes) {
  const fs::path linuxProgramDir = fs::path(PROGRAM_PATH).parent_path();
  fs::copy(linuxProgramDir / "images", dir / "images", fs::copy_options::recursive);
  fs::copy_file(linuxProgramDir / "3.jpg", dir / "3.jpg");
  const fs::path linuxDir = temp / "linux";
  const fs::path linuxProgram =
      testing_support::installProgram(linuxDir, testing_support::model("demo"));
  fs::copy(dir / "images", linuxDir / "images", fs::copy_options::recursive);
  fs::copy_file(dir / "3.jpg", linuxDir / "3.jpg");

  const ProgramRun windowsRun = run();
  const ProgramRun linuxRun = testing_support::runProgram(linuxProgram);

  // The result lines with the paths below the gallery, in one form.
  const auto results = [](const ProgramRun& r, const std::string& galleryPrefix) {
    std::vector<std::string> found;
    for (std::string line : lines(r.out)) {
      const std::size_t at = line.find(galleryPrefix);
      if (line.find(kSimilarityOpening) == std::string::npos || at == std::string::npos) continue;
      line.replace(at, galleryPrefix.size(), "");
      std::replace(line.begin(), line.end(), '\\', '/');
      found.push_back(line);
    }
    return found;
  };
  const std::vector<std::string> windowsResults = results(windowsRun, shown("images"));
  EXPECT_EQ(windowsResults.size(), 5u) << windowsRun.out << windowsRun.err;
  EXPECT_EQ(windowsResults, results(linuxRun, (linuxDir / "images").string()));
  EXPECT_TRUE(windowsRun.stoppedInPause);
}

TEST_F(WindowsProgramTest, ReportsAnUnreadableImageAndIndexesTheOthers) {
  makeGallery({"a.png", "b.png", "c.png"});
  testing_support::writeFile(dir / "images/b.png", "not an image");
  copyIntoQuery("a.png");

  const ProgramRun result = run();

  const std::vector<std::string> outLines = lines(result.out);
  EXPECT_TRUE(hasLine(outLines, progressLine(1, 3, shownEntry("a.png")))) << result.out;
  EXPECT_TRUE(hasLine(outLines, progressLine(3, 3, shownEntry("c.png"))));
  EXPECT_TRUE(hasLine(outLines, recordCountLine(2)));
  const std::string unreadable = shownEntry("b.png");
  EXPECT_EQ(lines(result.err),
            (std::vector<std::string>{failureLine(2, unreadable, kCouldNotLoad + unreadable)}));
  EXPECT_TRUE(result.stoppedInPause);
}

TEST_F(WindowsProgramTest, EndsAfterTheCountWhenTheGalleryHasNoImage) {
  testing_support::writeFile(dir / "images/notes.txt", "no image here");
  const ProgramRun result = run();
  EXPECT_EQ(normalized(result.out), testing_support::startLines(shownDirectory(), 0));
  EXPECT_EQ(lines(result.err), (std::vector<std::string>{kNoImageFound}));
  EXPECT_EQ(result.exitStatus, kFailedExitStatus);
}

TEST_F(WindowsProgramTest, ReportsAMissingGalleryBeforeEndingWithNoImage) {
  const ProgramRun result = run();
  EXPECT_EQ(normalized(result.out), testing_support::startLines(shownDirectory(), 0));
  const std::vector<std::string> errLines = lines(result.err);
  ASSERT_EQ(errLines.size(), 2u) << result.err;
  EXPECT_EQ(errLines[0].rfind(kErrorReadingDirectory, 0), 0u);
  EXPECT_NE(errLines[0].find("[" + shown("images") + "]"), std::string::npos) << errLines[0];
  EXPECT_EQ(errLines[1], kNoImageFound);
  EXPECT_EQ(result.exitStatus, kFailedExitStatus);
}

TEST_F(WindowsProgramTest, GoesOnWithoutAModelAndFailsEveryImage) {
  fs::remove(dir / "best_2026n_320.onnx");
  makeGallery({"a.png"});
  copyIntoQuery("a.png");

  const ProgramRun result = run();

  EXPECT_NE(result.out.find(kErrorLoadingModel), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(imageCountLine(1)), std::string::npos);
  const std::vector<std::string> errLines = lines(result.err);
  ASSERT_GE(errLines.size(), 2u) << result.err;
  EXPECT_EQ(errLines.front().rfind(failureLineStart(1, shownEntry("a.png")), 0), 0u);
  EXPECT_EQ(errLines.back(), kNothingStored);
  EXPECT_EQ(result.exitStatus, kFailedExitStatus);
}

TEST_F(WindowsProgramTest, EndsAtOnceWhenTheQueryImageIsMissing) {
  makeGallery({"a.png"});
  const ProgramRun result = run();
  EXPECT_EQ(lines(result.err),
            (std::vector<std::string>{kRunFailed + (kCouldNotLoad + shown("3.jpg"))}));
  EXPECT_EQ(lines(result.out).back(), queryExtractionLine(shown("3.jpg")));
  EXPECT_EQ(result.exitStatus, kFailedExitStatus);
}

TEST_F(WindowsProgramTest, RemovesAStaleDatabaseWithItsJournalBeforeIndexing) {
  makeGallery({"a.png", "b.png"});
  copyIntoQuery("a.png");
  testing_support::leaveStaleDatabase(dir / "image_features.db");

  const ProgramRun result = run();

  EXPECT_NE(result.out.find(kNoDatabaseLoaded), std::string::npos) << result.out;
  EXPECT_TRUE(result.stoppedInPause) << result.err;
  const std::vector<Record> records = readRecords(dir / "image_features.db");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].path, shownEntry("a.png"));
  for (const char* suffix : testing_support::kCompanionSuffixes) {
    EXPECT_FALSE(fs::exists(dir / (std::string("image_features.db") + suffix))) << suffix;
  }
}

// Windows does not remove a file that another process holds open without sharing deletion.
// The system's message, in the code page's language, stays on the one line.
TEST_F(WindowsProgramTest, EndsBeforeTheBannerWhenAnotherProcessHoldsTheDatabase) {
  for (const CodePage codePage : {CodePage::western1252, CodePage::chinese936}) {
    makeGallery({"a.png"});
    const std::string content = "another program's file";
    testing_support::writeFile(dir / "image_features.db", content);
    child_process::Options holderOptions;
    holderOptions.timeout = std::chrono::seconds(60);
    child_process::Background holder(
        testing_support::underWine(codePage,
                                   {testing_support::windowsTestProgram("hold_file.exe").string(),
                                    shown("image_features.db")}),
        holderOptions);
    ASSERT_TRUE(holder.waitForLine("held"));

    const ProgramRun result = run(codePage);

    EXPECT_EQ(lines(result.out), (std::vector<std::string>{kOpenClUnavailable}));
    const std::vector<std::string> errLines = lines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_EQ(errLines[0].rfind(kRunFailed + std::string("filesystem error: cannot remove: "), 0),
              0u)
        << errLines[0];
    const std::string pathAtTheEnd = " [" + shown("image_features.db") + "]";
    ASSERT_GT(errLines[0].size(), pathAtTheEnd.size());
    EXPECT_EQ(errLines[0].substr(errLines[0].size() - pathAtTheEnd.size()), pathAtTheEnd)
        << errLines[0];
    EXPECT_EQ(result.exitStatus, kFailedExitStatus);
    EXPECT_EQ(testing_support::readFile(dir / "image_features.db"), content);
  }
}

// A run holds the directory's database for itself: a second run started meanwhile ends at
// once, with one line, having removed and written nothing.
TEST_F(WindowsProgramTest, EndsAtOnceWhenAnotherRunHoldsTheDirectory) {
  makeGallery({"a.png"});
  copyIntoQuery("a.png");
  testing_support::writeFile(dir / "image_features.db", "the other run's database");
  child_process::Options holderOptions;
  holderOptions.timeout = std::chrono::seconds(60);
  child_process::Background otherRun(
      testing_support::underWine(CodePage::western1252,
                                 {testing_support::windowsTestProgram("hold_file.exe").string(),
                                  shown("image_features.lock"), "lock"}),
      holderOptions);
  ASSERT_TRUE(otherRun.waitForLine("held"));

  const ProgramRun result = run();

  EXPECT_EQ(result.out, "");
  EXPECT_EQ(lines(result.err),
            (std::vector<std::string>{kRunFailed + (kAnotherRun + shown("image_features.db"))}));
  EXPECT_EQ(result.exitStatus, kFailedExitStatus);
  EXPECT_EQ(testing_support::readFile(dir / "image_features.db"), "the other run's database");
}

// A program directory and gallery with Chinese names, run under `codePage`, in which
// `encoded` writes a name: every file is found and printed and stored under its name in that
// encoding; SQLite, which takes UTF-8 names, opens the database at the right path.
class ChineseNamesTest : public WindowsProgramTest {
 protected:
  void expectEveryNameIn(CodePage codePage, std::string (*encoded)(const std::string&)) {
    dir = temp / u8"检索 程序";
    install(testing_support::model("demo"));
    const std::vector<std::string> names = {u8"风景.png", u8"相册/猫.jpg", u8"相册/狗.bmp"};
    makeGallery(names);
    copyIntoQuery(u8"相册/猫.jpg");

    const ProgramRun result = run(codePage);

    std::vector<std::string> paths;
    for (const std::string& entry : shownEntries(names)) paths.push_back(encoded(entry));
    std::sort(paths.begin(), paths.end());  // Wine's order by name, whatever it is
    const std::vector<std::string> outLines = normalized(result.out);
    const std::vector<std::string> start =
        testing_support::startLines(encoded(shownDirectory()), 3);
    ASSERT_GE(outLines.size(), start.size()) << result.out << result.err;
    EXPECT_EQ(std::vector<std::string>(outLines.begin(), outLines.begin() + start.size()), start)
        << result.out << result.err;
    EXPECT_NE(result.out.find(perfectFirstResultLine(encoded(shownEntry(u8"相册/猫.jpg")))),
              std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(result.stoppedInPause);

    std::vector<std::string> stored;
    for (const Record& record : readRecords(dir / "image_features.db")) {
      stored.push_back(record.path);
    }
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, paths);
  }
};

std::string asUtf8(const std::string& utf8) { return utf8; }

// Under code page 936 the names are GBK bytes wherever the program prints or stores them.
TEST_F(ChineseNamesTest, HandlesChineseNamesInTheirGbkBytesUnderCodePage936) {
  expectEveryNameIn(CodePage::chinese936, gbk);
  if (HasFatalFailure()) return;
  // Nothing was made under a name of the wrong encoding.
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(dir)) entries.push_back(entry.path().filename());
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(entries, (std::vector<std::string>{"3.jpg", "best_2026n_320.onnx", "cls.names",
                                               "image_features.db", "image_features.lock",
                                               "image_retrieval.exe", "images", "vec0.dll"}));
}

// Under UTF-8 as the system's code page ("Use Unicode UTF-8 for worldwide language support")
// the same names are printed and stored as their UTF-8 bytes, which the code page now is.
TEST_F(ChineseNamesTest, HandlesChineseNamesInUtf8UnderCodePage65001) {
  expectEveryNameIn(CodePage::utf8, asUtf8);
}

// A program directory that the active code page cannot write ends the run after the OpenCL
// line, before anything else happens.
TEST_F(WindowsProgramTest, EndsBeforeTheBannerWhenTheCodePageCannotNameTheProgramDirectory) {
  const struct {
    CodePage codePage;
    const char* directory;
  } cases[] = {{CodePage::western1252, u8"图库"}, {CodePage::chinese936, u8"ภาพ"}};
  for (const auto& c : cases) {
    dir = temp / c.directory;
    install(testing_support::model("demo"));
    makeGallery({"a.png"});
    testing_support::writeFile(dir / "image_features.db", "kept");

    const ProgramRun result = run(c.codePage);

    EXPECT_EQ(lines(result.out), (std::vector<std::string>{kOpenClUnavailable})) << c.directory;
    const std::vector<std::string> errLines = lines(result.err);
    ASSERT_EQ(errLines.size(), 1u) << result.err;
    EXPECT_EQ(errLines[0].rfind(kRunFailed + std::string(kCannotConvert), 0), 0u) << errLines[0];
    EXPECT_EQ(result.exitStatus, kFailedExitStatus);
    EXPECT_EQ(testing_support::readFile(dir / "image_features.db"), "kept");
  }
}

// A gallery file that the code page cannot name ends the walk there, as the conversion of its
// path comes before any look at its extension. The line names it, each character that the
// code page cannot write as its code point, for the user to find it and rename it.
TEST_F(WindowsProgramTest, EndsTheWalkAtAFileNameThatTheCodePageCannotWrite) {
  makeGallery({"a.png", u8"d图/b\U0001F600.png", "e.png"});
  copyIntoQuery("a.png");
  const ProgramRun result = run(CodePage::western1252);
  const std::vector<std::string> errLines = lines(result.err);
  ASSERT_EQ(errLines.size(), 1u) << result.err;
  EXPECT_EQ(errLines[0].rfind(kErrorReadingDirectory + std::string(kCannotConvert) + ": ", 0), 0u)
      << errLines[0];
  const std::string named = " [" + shownEntry("d<U+56FE>/b<U+1F600>.png") + "]";
  ASSERT_GT(errLines[0].size(), named.size()) << errLines[0];
  EXPECT_EQ(errLines[0].substr(errLines[0].size() - named.size()), named) << errLines[0];
  EXPECT_NE(result.out.find(imageCountLine(1)), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(progressLine(1, 1, shownEntry("a.png"))), std::string::npos);
  EXPECT_TRUE(result.stoppedInPause);
}

// A program folder whose path is longer than the 260 characters of MAX_PATH: the program
// reads its own name whole and works in its own folder. The folder that a name cut short at
// 260 characters would point to holds a database and a gallery of its own, which the run
// leaves as they are.
TEST_F(WindowsProgramTest, WorksInItsOwnFolderWhenThatIsLongerThan260Characters) {
  const fs::path base = temp / "ancestors";
  std::size_t left = 300 - windowsForm(base).size();  // the folder, 300 characters in all
  dir = base;
  for (char letter = 'p'; left > 1; ++letter) {
    const std::size_t length = std::min<std::size_t>(200, left - 1);
    dir /= part(letter, length);
    left -= length + 1;
  }
  ASSERT_GT(shownDirectory().size(), 260u);
  // GetModuleFileNameW cuts a name to 259 characters and the terminator.
  const std::string cut = windowsForm(dir / "image_retrieval.exe").substr(0, 259);
  const fs::path decoy = unixForm(cut.substr(0, cut.rfind('\\')));
  ASSERT_NE(decoy, dir);
  ASSERT_EQ(dir.string().rfind(decoy.string() + "/", 0), 0u) << decoy;
  install(testing_support::model("demo"));
  const std::vector<std::string> names = {"a.png", "b.png"};
  makeGallery(names);
  copyIntoQuery("b.png");
  testing_support::writeFile(decoy / "image_features.db", "the decoy's own database");
  testing_support::writeImage(decoy / "images/decoy.png", testing_support::photoLikeImage(99));
  fs::copy_file(decoy / "images/decoy.png", decoy / "3.jpg");
  std::map<fs::path, std::string> decoyFiles = filesBelow(decoy);
  for (auto it = decoyFiles.begin(); it != decoyFiles.end();) {
    it = it->first.string().rfind(dir.string() + "/", 0) == 0 ? decoyFiles.erase(it) : ++it;
  }

  const ProgramRun result = run();

  const std::vector<std::string> paths = shownEntries(names);
  expectCompleteRun(result, completeRunLines(paths), paths, paths[1], names);
  // The decoy's files, byte for byte, and nothing new beside them (no lock file, no database).
  std::map<fs::path, std::string> after = filesBelow(decoy);
  for (auto it = after.begin(); it != after.end();) {
    it = it->first.string().rfind(dir.string() + "/", 0) == 0 ? after.erase(it) : ++it;
  }
  EXPECT_EQ(after, decoyFiles);
}

// Gallery paths that the short form cannot name: one of 336 characters, a folder "trail."
// beside "trail", a folder "space " beside "space", a file named like a device (nul.png),
// with ordinary files after each. Every image is listed once and read as itself: the vector
// stored under each path is the one of that path's file. The paths are printed and stored as
// the user writes them. A file there that cannot be decoded fails on its own line.
TEST_F(WindowsProgramTest, ListsAndReadsEveryGalleryFileAsItselfWhateverItsName) {
  const std::string galleryPrefix = shownEntry("");
  const std::size_t longFolder = 150;
  const std::size_t deeper =
      336 - galleryPrefix.size() - longFolder - 1 - 1 - std::string("deep.png").size();
  const std::string longPath = "long" + part('l', longFolder - 4) + "/" + part('d', deeper);
  const std::vector<std::string> names = {
      "a.png", longPath + "/deep.png", longPath + "/zz.png", "m.png",        "nul.png",
      "p.png", "space /s.png",         "space/s.png",        "trail./t.png", "trail/t.png",
      "z.png"};
  ASSERT_EQ(shownEntry(longPath + "/deep.png").size(), 336u);
  makeGallery(names);
  copyIntoQuery("trail./t.png");
  testing_support::writeFile(dir / "images/trail./broken.png", "no image in here");

  const ProgramRun result = run();

  const std::string broken = shownEntry("trail./broken.png");
  const std::vector<std::string> errLines = lines(result.err);
  ASSERT_EQ(errLines.size(), 1u) << result.err;
  EXPECT_EQ(errLines[0].rfind(testing_support::kFailedBegin, 0), 0u) << errLines[0];
  const std::string brokenEnd = broken + " (" + kCouldNotLoad + broken + ")";
  ASSERT_GT(errLines[0].size(), brokenEnd.size());
  EXPECT_EQ(errLines[0].substr(errLines[0].size() - brokenEnd.size()), brokenEnd);
  EXPECT_NE(result.out.find(imageCountLine(names.size() + 1)), std::string::npos) << result.out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_NE(result.out.find(testing_support::kProcessed + shownEntry(names[i]) + "\n"),
              std::string::npos)
        << names[i];
  }
  EXPECT_EQ(result.out.find("\\\\?\\"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find(perfectFirstResultLine(shownEntry("trail./t.png"))), std::string::npos)
      << result.out;
  EXPECT_TRUE(result.stoppedInPause);

  // Each path once, with its own file's vector.
  const std::vector<FeatureVector> vectors = linuxVectors(testing_support::model("demo"), names);
  std::map<std::string, FeatureVector> expected;
  for (std::size_t i = 0; i < names.size(); ++i) expected[shownEntry(names[i])] = vectors[i];
  std::map<std::string, FeatureVector> stored;
  const std::vector<Record> records = readRecords(dir / "image_features.db");
  for (const Record& record : records) stored[record.path] = record.features;
  EXPECT_EQ(records.size(), names.size());
  EXPECT_EQ(stored, expected);
}

struct ExtensionCase {
  const char* label;
  const char* content;  // of vec0.dll; null: there is none
  const char* reason;   // Wine's words for it, before the file's name where it names it
  bool namesTheFile;
};

// The vector extension is loaded by its full path where the store registers it: a vec0.dll
// that is missing, empty or a text file ends the run there with the file's name and -1, after
// what comes before that point (the old database removed, the scan) and before any database
// is made. Started from cmd the program used to say nothing and end with -1073741515.
TEST_F(WindowsProgramTest, EndsWhereTheStoreRegistersAMissingEmptyOrForeignExtension) {
  const ExtensionCase cases[] = {
      {"missing", nullptr, "Module not found", false},
      {"empty", "", "Bad EXE format for ", true},
      {"text", "This is a text file under the extension's name; no DLL.\r\n", "Bad EXE format for ",
       true},
  };
  makeGallery({"a.png", "b.png"});
  copyIntoQuery("a.png");
  const fs::path extension = dir / "vec0.dll";
  for (const ExtensionCase& c : cases) {
    fs::remove(extension);
    if (c.content != nullptr) testing_support::writeFile(extension, c.content);
    testing_support::writeFile(dir / "image_features.db", "an earlier run's database");

    const ProgramRun result = run();

    std::vector<std::string> expected = testing_support::startLines(shownDirectory(), 2);
    expected.push_back(testing_support::kOpeningDatabase);
    EXPECT_EQ(normalized(result.out), expected) << c.label;
    const std::string file = windowsForm(extension);
    const std::string reason = std::string(c.reason) + (c.namesTheFile ? file : "");
    EXPECT_EQ(
        lines(result.err),
        (std::vector<std::string>{kRunFailed + (kCannotLoadExtension + file + ": " + reason)}))
        << c.label;
    EXPECT_EQ(result.exitStatus, kFailedExitStatus) << c.label;
    EXPECT_FALSE(fs::exists(dir / "image_features.db")) << c.label;
  }
}

// A sound vec0.dll in the directory the program is started from and on PATH is never taken in
// place of its own, missing one.
TEST_F(WindowsProgramTest, NeverTakesAnExtensionPlantedInTheWorkingDirectoryOrOnPath) {
  const fs::path elsewhere = temp / "elsewhere";
  fs::create_directories(elsewhere);
  fs::copy_file(dir / "vec0.dll", elsewhere / "vec0.dll");
  fs::remove(dir / "vec0.dll");
  makeGallery({"a.png"});
  copyIntoQuery("a.png");
  testing_support::RunOptions options;
  options.workingDirectory = elsewhere;
  options.environment = {"WINEPATH=" + windowsForm(elsewhere)};

  const ProgramRun result = run(kSuiteCodePage, options);

  EXPECT_EQ(
      lines(result.err),
      (std::vector<std::string>{kRunFailed + (kCannotLoadExtension + windowsForm(dir / "vec0.dll") +
                                              ": Module not found")}));
  EXPECT_EQ(result.exitStatus, kFailedExitStatus);
  EXPECT_FALSE(fs::exists(dir / "image_features.db"));
}

// Every DLL that the program or OpenCV asks for by a bare name, or did in a build with plugin
// loading: OpenCV's parallel backends, tried at start-up, and its OpenVINO backend, which the
// program requests (each with OpenCV's version and "_64" after it); the OpenCL runtime and
// its two libraries; the vector extension.
constexpr const char* kAskedForNames[] = {"opencv_core_parallel_onetbb4100_64.dll",
                                          "opencv_core_parallel_tbb4100_64.dll",
                                          "opencv_core_parallel_openmp4100_64.dll",
                                          "opencv_dnn_openvino4100_64.dll",
                                          "OpenCL.dll",
                                          "clBLAS.dll",
                                          "clFFT.dll",
                                          "vec0.dll"};

// Puts the marking DLL into `directory` under each of kAskedForNames.
void plantLibraries(const fs::path& directory) {
  fs::create_directories(directory);
  for (const char* name : kAskedForNames) {
    fs::copy_file(testing_support::windowsTestProgram("planted_library.dll"), directory / name,
                  fs::copy_options::overwrite_existing);
  }
}

// The names of the DLLs in `directory` that were loaded (and left their mark), each removed.
std::vector<std::string> takeMarks(const fs::path& directory) {
  std::vector<std::string> loaded;
  for (const char* name : kAskedForNames) {
    if (fs::remove(directory / (std::string(name) + ".loaded"))) loaded.push_back(name);
  }
  return loaded;
}

// A DLL of any name that the program or OpenCV asks for, planted in the directory the program
// is started from and in one on PATH, is never loaded: the run completes on its own files.
// The same DLLs, asked for by bare name by a program that searches as Windows does, are
// loaded from both places (OpenCL.dll apart, which Wine has in System32).
TEST_F(WindowsProgramTest, LoadsNoLibraryPlantedInTheWorkingDirectoryOrOnPath) {
  const fs::path planted = temp / "planted";
  const fs::path onPath = temp / "on path";
  const fs::path elsewhere = temp / "elsewhere";
  plantLibraries(planted);
  plantLibraries(onPath);
  fs::create_directories(elsewhere);
  const std::vector<std::string> path = {"WINEPATH=" + windowsForm(onPath)};

  // Control: the search that a plugin loader falls back to takes what is planted.
  const fs::path loaderDir = temp / "loader";
  fs::create_directories(loaderDir);
  fs::copy_file(testing_support::windowsTestProgram("load_by_name.exe"),
                loaderDir / "load_by_name.exe");
  std::vector<std::string> loadAll = {(loaderDir / "load_by_name.exe").string()};
  loadAll.insert(loadAll.end(), std::begin(kAskedForNames), std::end(kAskedForNames));
  // Wine takes its own opencl.dll from System32 before a file of that name anywhere else.
  std::vector<std::string> allNames(std::begin(kAskedForNames), std::end(kAskedForNames));
  allNames.erase(std::find(allNames.begin(), allNames.end(), std::string("OpenCL.dll")));
  child_process::Options fromPlanted;
  fromPlanted.workingDirectory = planted.string();
  child_process::run(testing_support::underWine(kSuiteCodePage, loadAll), fromPlanted);
  EXPECT_EQ(takeMarks(planted), allNames) << "from the working directory";
  child_process::Options fromElsewhere;
  fromElsewhere.workingDirectory = elsewhere.string();
  fromElsewhere.environment = path;
  child_process::run(testing_support::underWine(kSuiteCodePage, loadAll), fromElsewhere);
  EXPECT_EQ(takeMarks(onPath), allNames) << "from PATH";

  const std::vector<std::string> names = {"a.png", "b.png"};
  makeGallery(names);
  copyIntoQuery("b.png");
  testing_support::RunOptions options;
  options.workingDirectory = planted;
  options.environment = path;

  const ProgramRun result = run(kSuiteCodePage, options);

  EXPECT_EQ(takeMarks(planted), std::vector<std::string>{});
  EXPECT_EQ(takeMarks(onPath), std::vector<std::string>{});
  const std::vector<std::string> expected = completeRunLines(shownEntries(names));
  const std::vector<std::string> outLines = normalized(result.out);
  ASSERT_GE(outLines.size(), expected.size()) << result.out << result.err;
  EXPECT_EQ(std::vector<std::string>(outLines.begin(), outLines.begin() + expected.size()),
            expected);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.stoppedInPause);
}

// A drive of the session mapped to `target` for the life of the object: the letter is the
// suite's own, as the two suites run at once in one session.
class MappedDrive {
 public:
  explicit MappedDrive(const fs::path& target) {
    fs::remove(link);
    fs::create_directory_symlink(target, link);
  }
  ~MappedDrive() { fs::remove(link); }
  MappedDrive(const MappedDrive&) = delete;
  MappedDrive& operator=(const MappedDrive&) = delete;

#ifdef SUITE_CODE_PAGE_UTF8
  static constexpr char kLetter = 'S';
#else
  static constexpr char kLetter = 'R';
#endif
  // The drive's root as the program names it: "R:\".
  static std::string root() { return std::string(1, kLetter) + ":\\"; }

 private:
  fs::path link = testing_support::driveLink(static_cast<char>(kLetter - 'A' + 'a'));
};

// The program at a drive's root, started from a folder of that drive that holds a vec0.dll of
// its own: every file is named at the root (R:\best_2026n_320.onnx, not R:best_2026n_320.onnx,
// which is below the current directory), and the extension taken is the one at the root.
TEST_F(WindowsProgramTest, WorksAtTheRootOfADriveStartedFromAFolderWithAnExtensionOfItsOwn) {
  const std::vector<std::string> names = {"a.png", "sub/b.png"};
  makeGallery(names);
  copyIntoQuery("sub/b.png");
  const fs::path photos = dir / "photos";
  fs::create_directories(photos);
  fs::copy_file(testing_support::windowsTestProgram("planted_library.dll"), photos / "vec0.dll");
  const MappedDrive drive(dir);
  testing_support::RunOptions options;
  options.workingDirectory = photos;

  const ProgramRun result = testing_support::runWindowsProgram(
      MappedDrive::root() + "image_retrieval.exe", kSuiteCodePage, options);

  EXPECT_FALSE(fs::exists(photos / "vec0.dll.loaded"));
  const std::string root = MappedDrive::root();
  const std::vector<std::string> paths = {root + "images\\a.png", root + "images\\sub\\b.png"};
  std::vector<std::string> expected = testing_support::startLines("", paths.size());
  for (std::string& line : expected) {
    const std::size_t at = line.find(": /");  // the banner's four paths
    if (at != std::string::npos) line.replace(at + 2, 1, root);
  }
  append(expected, testing_support::indexingLines(paths));
  append(expected, testing_support::queryLines(root + "3.jpg"));
  expectCompleteRun(result, expected, paths, paths[1], names);
}

// What Explorer shows of the program: its icon, and its version information on the Details
// tab; read back from the executable by binutils' resource compiler.
TEST(WindowsExecutable, CarriesAnIconAndItsVersionInformation) {
  const child_process::Outcome resources = child_process::run(
      {"x86_64-w64-mingw32-windres", "-i",
       testing_support::windowsTestProgram("image_retrieval.exe").string(), "-O", "rc"},
      child_process::Options());
  ASSERT_EQ(resources.exitStatus, 0) << resources.err;
  for (const char* resource :
       {"RT_GROUP_ICON", "VALUE \"ProductName\", \"image_retrieval\"", "VALUE \"FileVersion\", \"",
        "VALUE \"FileDescription\", \"", "VALUE \"LegalCopyright\", \"Copyright (C) "}) {
    EXPECT_NE(resources.out.find(resource), std::string::npos) << resource;
  }
}

// A YOLO-style classifier, the kind of network users plug in, in both forms of its Split.
class WindowsNetworkTest : public WindowsProgramTest,
                           public testing::WithParamInterface<std::string> {};

TEST_P(WindowsNetworkTest, GivesTheLinuxBuildsVectorsAndRanksACopyFirst) {
  install(testing_support::model(GetParam()));
  const std::vector<std::string> names = {"a.png", "b.jpg", "c.png"};
  makeGallery(names);
  copyIntoQuery("b.jpg");

  const ProgramRun result = run();

  EXPECT_NE(result.out.find(perfectFirstResultLine(shownEntry("b.jpg"))), std::string::npos)
      << result.out << result.err;
  EXPECT_TRUE(result.stoppedInPause);
  const std::vector<Record> records = readRecords(dir / "image_features.db");
  ASSERT_EQ(records.size(), names.size());
  const std::vector<FeatureVector> expected =
      linuxVectors(testing_support::model(GetParam()), names);
  // The two builds' kernels round differently (and exp differs between glibc and Windows'
  // runtime), and 30 layers carry it through: measured up to 6e-6 apart in a probability.
  for (std::size_t i = 0; i < records.size(); ++i) {
    ASSERT_EQ(records[i].features.size(), expected[i].size()) << names[i];
    for (std::size_t k = 0; k < expected[i].size(); ++k) {
      EXPECT_NEAR(records[i].features[k], expected[i][k], 3e-5f) << names[i] << " " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Yolo, WindowsNetworkTest,
                         testing::Values("yolo_cls_opset12", "yolo_cls_opset13"));

// The networks users bring, each run on the reference images: every record holds what
// onnxruntime computes from the same input, and a copy of a gallery image ranks first.
class WindowsReferenceNetworkTest : public WindowsProgramTest,
                                    public testing::WithParamInterface<ReferenceNetwork> {};

TEST_P(WindowsReferenceNetworkTest, StoresWhatOnnxruntimeComputesAndRanksACopyFirst) {
  install(testing_support::model(GetParam().label));
  const std::vector<fs::path> images = testing_support::referenceImages();  // by name, as Wine
  for (const fs::path& image : images) {
    fs::create_directories(dir / "images");
    fs::copy_file(image, dir / "images" / image.filename());
  }
  copyIntoQuery(images[1].filename().string());

  const ProgramRun result = run();

  EXPECT_EQ(result.err, "");
  EXPECT_NE(result.out.find(perfectFirstResultLine(shownEntry(images[1].filename().string()))),
            std::string::npos)
      << result.out;
  EXPECT_TRUE(result.stoppedInPause);
  const std::vector<Record> records = readRecords(dir / "image_features.db");
  ASSERT_EQ(records.size(), images.size()) << result.out;
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].path, shownEntry(images[i].filename().string()));
    EXPECT_TRUE(testing_support::agreeWithin(
        records[i].features, testing_support::referenceOutput(GetParam().label, images[i]),
        GetParam().tolerance, images[i].stem().string()))
        << images[i].filename();
  }
}

INSTANTIATE_TEST_SUITE_P(Onnxruntime, WindowsReferenceNetworkTest,
                         testing::ValuesIn(testing_support::kReferenceNetworks));
INSTANTIATE_TEST_SUITE_P(ImporterFaults, WindowsReferenceNetworkTest,
                         testing::ValuesIn(testing_support::kImporterFaultNetworks));

// Networks with one fault each (scripts/make_hostile_networks.py): refused while loading, with
// OpenCV's message naming the node or tensor and what is wrong; every image fails, -1.
class WindowsHostileNetworkTest
    : public WindowsProgramTest,
      public testing::WithParamInterface<testing_support::HostileNetwork> {};

TEST_P(WindowsHostileNetworkTest, IsRefusedNamingTheNodeAndEveryImageFails) {
  install(testing_support::hostileNetwork(GetParam().label));
  makeGallery({"a.png", "b.png"});
  copyIntoQuery("a.png");

  const ProgramRun result = run();

  const std::size_t loading = result.out.find(kErrorLoadingModel);
  ASSERT_NE(loading, std::string::npos) << result.out << result.err;
  const std::string message = result.out.substr(loading);
  EXPECT_NE(message.substr(0, message.find('\r')).find(GetParam().step), std::string::npos)
      << message;
  EXPECT_NE(message.find(GetParam().names), std::string::npos) << message;
  EXPECT_NE(message.find(GetParam().reason), std::string::npos) << message;
  EXPECT_NE(result.err.find(failureLineStart(1, shownEntry("a.png"))), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find(failureLineStart(2, shownEntry("b.png"))), std::string::npos)
      << result.err;
  const std::vector<std::string> errLines = lines(result.err);
  ASSERT_FALSE(errLines.empty());
  EXPECT_EQ(errLines.back(), kNothingStored);
  EXPECT_EQ(result.exitStatus, kFailedExitStatus);
}

INSTANTIATE_TEST_SUITE_P(Hostile, WindowsHostileNetworkTest,
                         testing::ValuesIn(testing_support::kHostileNetworks));

#ifdef WINDOWS_PACKAGE
// The archive a Windows user downloads: unpacked, started, the demo answered.
TEST(WindowsPackage, UnpacksIntoAFolderWhoseProgramAnswersTheDemoQuery) {
  testing_support::TempDir temp;
  child_process::Options unpack;
  const child_process::Outcome unpacked = child_process::run(
      {PYTHON3, "-m", "zipfile", "-e", WINDOWS_PACKAGE, temp.path().string()}, unpack);
  ASSERT_EQ(unpacked.exitStatus, 0) << unpacked.err;
  const fs::path folder = temp / "image_retrieval";
  for (const char* file : {"image_retrieval.exe", "vec0.dll", "best_2026n_320.onnx", "cls.names",
                           "3.jpg", "README.txt"}) {
    EXPECT_TRUE(fs::is_regular_file(folder / file)) << file;
  }

  const ProgramRun result =
      testing_support::runWindowsProgram(folder / "image_retrieval.exe", CodePage::chinese936);

  const std::string gallery = gbk(windowsForm(folder)) + "/images\\";
  EXPECT_NE(result.out.find("1. " + gallery + "astronaut.jpg" + kSimilarityOpening),
            std::string::npos)
      << result.out << result.err;
  EXPECT_EQ(testing_support::similaritiesOf(lines(result.out)).size(), 5u);
  EXPECT_EQ(result.err, "");
  EXPECT_TRUE(result.stoppedInPause);

  // The texts as Notepad reads them on any Windows: UTF-8 only with a byte-order mark, and
  // Windows' line ends throughout.
  const auto expectWindowsText = [](const std::string& text, const char* name) {
    EXPECT_EQ(text.compare(0, 3, "\xEF\xBB\xBF"), 0) << name;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      ASSERT_TRUE(at > 0 && text[at - 1] == '\r') << name << ": a bare line feed at " << at;
    }
  };
  const std::string readme = testing_support::readFile(folder / "README.txt");
  expectWindowsText(readme, "README.txt");
  EXPECT_LT(readme.find(u8"先解压"), readme.find("Unpack first"));
  // Each language opens with a short start, and tells how to keep the results and pick out
  // the pictures that failed.
  EXPECT_LT(readme.find(u8"快速开始"), readme.find(u8"先解压"));
  EXPECT_LT(readme.find("Quick start"), readme.find("Unpack first"));
  EXPECT_LT(readme.find("Unpack first"), readme.rfind(u8"findstr 处理失败"));
  // The lines that it tells the user to ignore are the ones every run prints.
  EXPECT_TRUE(testing_support::contains(readme, u8"opencl不可用"));
  EXPECT_TRUE(hasLine(lines(result.out), kOpenClUnavailable));
  std::size_t modelLines = 0;
  for (const std::string& line : lines(result.out)) {
    if (line.compare(0, std::string(kErrorLoadingModel).size(), kErrorLoadingModel) != 0) continue;
    ++modelLines;
    EXPECT_TRUE(testing_support::contains(readme, line)) << line;
  }
  EXPECT_EQ(modelLines, 1u);

  const std::string notices = testing_support::readFile(folder / "THIRD-PARTY-NOTICES.txt");
  expectWindowsText(notices, "THIRD-PARTY-NOTICES.txt");
  for (const char* component :
       {"OpenCV", "protobuf", "libjpeg-turbo", "libpng", "libtiff", "zlib", "MinGW-w64 runtime",
        "GCC's runtime libraries", "SQLite", "sqlite-vec"}) {
    EXPECT_TRUE(testing_support::contains(notices, std::string("\r\n") + component)) << component;
  }
  // Every demo photo by its path in the folder, and the demo network as the project's own.
  for (const auto& entry : fs::recursive_directory_iterator(folder / "images")) {
    if (!entry.is_regular_file()) continue;
    std::string shown = fs::relative(entry.path(), folder).string();
    std::replace(shown.begin(), shown.end(), '/', '\\');
    EXPECT_TRUE(testing_support::contains(notices, "\r\n" + shown + " (scikit-image's ")) << shown;
  }
  EXPECT_TRUE(testing_support::contains(
      notices, "best_2026n_320.onnx and its class list cls.names are this project's own"));
}
#endif

}  // namespace
