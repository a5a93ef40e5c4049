// The built program run as a user runs it: copied into a directory of its own with its
// network, gallery and query image beside it, started with no arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/installation.h"
#include "tests/support/program_lines.h"
#include "tests/support/program_runner.h"
#include "tests/support/reference_networks.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::append;
using testing_support::failureLine;
using testing_support::failureLineStart;
using testing_support::hasLine;
using testing_support::indexingLines;
using testing_support::Installation;
using testing_support::kCouldNotLoad;
using testing_support::kCreateTableFailed;
using testing_support::kDemoDimension;
using testing_support::kElapsedLine;
using testing_support::kErrorReadingDirectory;
using testing_support::kExtractionStart;
using testing_support::kFailedExitStatus;
using testing_support::kFinished;
using testing_support::kNoDatabaseLoaded;
using testing_support::kNoImageFound;
using testing_support::kNothingStored;
using testing_support::kOpenClUnavailable;
using testing_support::kResultsHeading;
using testing_support::kRunFailed;
using testing_support::kTimingLines;
using testing_support::kUsingVectorStore;
using testing_support::lines;
using testing_support::normalized;
using testing_support::perfectFirstResultLine;
using testing_support::processedCountLine;
using testing_support::ProgramRun;
using testing_support::progressLine;
using testing_support::queryDimensionLine;
using testing_support::queryExtractionLine;
using testing_support::readRecords;
using testing_support::Record;
using testing_support::recordCountLine;
using testing_support::ReferenceNetwork;
using testing_support::similaritiesOf;

namespace {

// Each test gets a fresh temporary directory and an Installation in it. A test sets the scene
// first (network, gallery images, query image), then calls app.run() and checks the captured
// stdout, stderr, exit status or database. The set-up has to come before run(), because the
// program takes no arguments and finds its inputs on disk.
class ProgramTest : public testing::Test {
 protected:
  // Installs the program again with `modelFile` as its network.
  void install(const fs::path& modelFile) { app = Installation(app.dir, modelFile); }

  std::string inDir(const std::string& name) const { return (app.dir / name).string(); }

  // The start-up lines up to the image count.
  std::vector<std::string> startLines(std::size_t images) const {
    // The qualified name is required: an unqualified startLines would find this member, which
    // hides the helper of the same name.
    return testing_support::startLines(app.dir.string(), images);
  }

  // Declared before app because members are initialized in declaration order and app's path is
  // built from temp. Destruction runs in reverse, so app goes first.
  testing_support::TempDir temp;
  // A space in the program's own directory: paths pass through untouched.
  Installation app{temp / "retrieval program"};
};

TEST_F(ProgramTest, IndexesANestedGalleryAndRanksTheQueryImageFirst) {
  // The returned paths have to follow the program's scan order, since the expected indexing lines
  // and the expected records are both built from this vector.
  const std::vector<std::string> paths =
      app.addImages({"a.png", "sub/b.png", "sub/deeper/c.bmp", "other/d.png"});
  // The query matches the second image, not the first, so a result list that merely kept the
  // indexing order would fail the check for the first result.
  app.queryWith(paths[1]);

  const ProgramRun run = app.run();

  std::vector<std::string> expected = startLines(paths.size());
  append(expected, indexingLines(paths));
  append(expected, testing_support::queryLines(inDir("3.jpg")));
  const std::vector<std::string> outLines = normalized(run.out);
  // Stops the test before outLines is indexed and sliced below, where too short an output would be
  // read out of bounds. The 4 stands for one result line per gallery image.
  ASSERT_GE(outLines.size(), expected.size() + 4) << run.out;
  // Only the part before the results is compared line by line; of the results, just the first has
  // a text known in advance.
  EXPECT_EQ(std::vector<std::string>(outLines.begin(), outLines.begin() + expected.size()),
            expected);
  EXPECT_EQ(outLines[expected.size()], perfectFirstResultLine(paths[1]));
  EXPECT_EQ(std::vector<std::string>(outLines.end() - 2, outLines.end()),
            (std::vector<std::string>{"", kFinished}));
  // Four result lines, then the blank line and the closing line checked above. An extra line
  // anywhere after the query lines breaks this sum.
  EXPECT_EQ(outLines.size(), expected.size() + 4 + 2);
  const std::vector<float> similarities = similaritiesOf(outLines);
  // Reading the values backwards and asking for ascending order checks that they were printed from
  // highest to lowest. Ties pass: 1.0, 0.8, 0.8, 0.3 is accepted.
  EXPECT_TRUE(std::is_sorted(similarities.rbegin(), similarities.rend()));
  EXPECT_EQ(run.err, "");
  // Runs that get as far as showing results are expected to stop in the pause, so these tests
  // check this flag, while the tests of failing runs check exitStatus.
  EXPECT_TRUE(run.stoppedInPause);
  EXPECT_TRUE(run.databaseClosedInPause);

  // One record per image in scan order, each holding the network's output for that image.
  testing_support::expectRecords(
      app.database(), paths,
      testing_support::extractQuietly(testing_support::model("demo"), paths));
}

TEST_F(ProgramTest, ShowsExactlyFiveResultsFromALargerGallery) {
  // Seven images are two more than the five results expected, so the limit and not the gallery
  // size decides the count.
  const std::vector<std::string> paths =
      app.addImages({"1.png", "2.png", "3.png", "4.png", "5.png", "6.png", "7.png"});
  app.queryWith(paths[4]);
  const ProgramRun run = app.run();
  const std::vector<float> similarities = similaritiesOf(lines(run.out));
  // Has to be fatal, because front() on an empty vector is undefined.
  ASSERT_EQ(similarities.size(), 5u) << run.out;
  EXPECT_EQ(similarities.front(), 1.0f);
  EXPECT_TRUE(std::is_sorted(similarities.rbegin(), similarities.rend()));
  EXPECT_TRUE(run.stoppedInPause);
}

TEST_F(ProgramTest, ShowsOneResultPerRecordFromASmallerGallery) {
  const std::vector<std::string> paths = app.addImages({"1.png", "2.png"});
  app.queryWith(paths[0]);
  const ProgramRun run = app.run();
  // With fewer records than the limit of five, the list is simply shorter: two records give two
  // results.
  EXPECT_EQ(similaritiesOf(lines(run.out)).size(), 2u) << run.out;
  EXPECT_TRUE(run.stoppedInPause);
}

TEST_F(ProgramTest, ReportsAnUnreadableImageAndIndexesTheOthers) {
  const std::vector<std::string> paths = app.addImages({"a.png", "b.png", "c.png"});
  // Overwrites the image after it was added, so the file keeps its name and is still scanned and
  // counted, but its content cannot be decoded.
  testing_support::writeFile(paths[1], "not an image");
  app.queryWith(paths[0]);

  const ProgramRun run = app.run();

  const std::vector<std::string> outLines = lines(run.out);
  EXPECT_TRUE(hasLine(outLines, progressLine(1, 3, paths[0]))) << run.out;
  EXPECT_FALSE(hasLine(outLines, progressLine(2, 3, paths[1])));
  // The number is the position in the scan, not a count of successes: the third image stays 3 of 3
  // although only two were processed.
  EXPECT_TRUE(hasLine(outLines, progressLine(3, 3, paths[2])));
  EXPECT_TRUE(hasLine(outLines, processedCountLine(2)));
  EXPECT_TRUE(hasLine(outLines, recordCountLine(2)));
  // Compares the whole of stderr, so the bad image must cause one line and the good ones none.
  EXPECT_EQ(lines(run.err),
            (std::vector<std::string>{failureLine(2, paths[1], kCouldNotLoad + paths[1])}));
  EXPECT_TRUE(run.stoppedInPause);
}

TEST_F(ProgramTest, EndsWithAFailureWhenNoImageCanBeRead) {
  const std::vector<std::string> paths = app.addImages({"a.jpg", "b.png"});
  for (const std::string& path : paths) testing_support::writeFile(path, "garbage");
  app.queryWith(paths[0]);

  const ProgramRun run = app.run();

  const std::vector<std::string> outLines = normalized(run.out);
  ASSERT_GE(outLines.size(), 3u);
  // The run must stop after its counts. With zero records stored, no line about the query may
  // follow.
  EXPECT_EQ(std::vector<std::string>(outLines.end() - 3, outLines.end()),
            (std::vector<std::string>{kElapsedLine, processedCountLine(0), recordCountLine(0)}));
  EXPECT_EQ(lines(run.err),
            (std::vector<std::string>{failureLine(1, paths[0], kCouldNotLoad + paths[0]),
                                      failureLine(2, paths[1], kCouldNotLoad + paths[1]),
                                      kNothingStored}));
  EXPECT_EQ(run.exitStatus, kFailedExitStatus);
}

TEST_F(ProgramTest, EndsAtOnceWhenTheQueryImageIsMissing) {
  // No queryWith() call here: that leaves 3.jpg absent while the gallery itself can be indexed.
  app.addImages({"a.png"});
  const ProgramRun run = app.run();
  const std::string query = inDir("3.jpg");
  // The inner sum is made first and yields a std::string, which the outer sum can then extend.
  EXPECT_EQ(lines(run.err), (std::vector<std::string>{kRunFailed + (kCouldNotLoad + query)}));
  EXPECT_EQ(run.out.find(kResultsHeading), std::string::npos);
  // The announcement of the query extraction is the last stdout line, which shows that indexing
  // was over and the failure came from loading the query.
  EXPECT_EQ(lines(run.out).back(), queryExtractionLine(query));
  EXPECT_EQ(run.exitStatus, kFailedExitStatus);
}

TEST_F(ProgramTest, EndsAfterTheCountWhenTheGalleryHasNoImage) {
  // The gallery is not empty, but its only file is no image, so the count in the start-up lines
  // must still be 0.
  testing_support::writeFile(app.gallery() / "notes.txt", "no image here");
  const ProgramRun run = app.run();
  EXPECT_EQ(normalized(run.out), startLines(0));
  EXPECT_EQ(lines(run.err), (std::vector<std::string>{kNoImageFound}));
  EXPECT_EQ(run.exitStatus, kFailedExitStatus);
}

TEST_F(ProgramTest, ReportsAMissingGalleryBeforeEndingWithNoImage) {
  // fs::remove deletes a directory only while it is empty, so this works because no image has been
  // added to the gallery.
  fs::remove(app.gallery());
  const ProgramRun run = app.run();
  EXPECT_EQ(normalized(run.out), startLines(0));
  const std::vector<std::string> errLines = lines(run.err);
  ASSERT_EQ(errLines.size(), 2u) << run.err;
  // rfind with position 0 can match only at the start of the string, so this is a prefix test. The
  // rest of the line is left open. The same idiom is used in the tests below.
  EXPECT_EQ(errLines[0].rfind(kErrorReadingDirectory, 0), 0u);
  EXPECT_EQ(errLines[1], kNoImageFound);
  EXPECT_EQ(run.exitStatus, kFailedExitStatus);
}

TEST_F(ProgramTest, RemovesAStaleDatabaseWithItsJournalBeforeIndexing) {
  const std::vector<std::string> paths = app.addImages({"a.png", "b.png"});
  app.queryWith(paths[0]);
  testing_support::leaveStaleDatabase(app.database());

  const ProgramRun run = app.run();

  EXPECT_NE(run.out.find(kNoDatabaseLoaded), std::string::npos) << run.out;
  EXPECT_TRUE(run.stoppedInPause) << run.err;
  const std::vector<Record> records = readRecords(app.database());
  // Exactly two records, so the database holds nothing beyond the images of this run.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].path, paths[0]);
  for (const char* suffix : testing_support::kCompanionSuffixes) {
    EXPECT_FALSE(fs::exists(app.database().string() + suffix)) << suffix;
  }
}

TEST_F(ProgramTest, EndsRightAfterTheOpenClLineWhenTheDatabaseCannotBeRemoved) {
  app.addImages({"a.png"});
  // A directory with content in place of the database file: removal fails even for root.
  testing_support::writeFile(app.database() / "keep", "x");

  const ProgramRun run = app.run();

  // The whole of stdout is this one line: the run ends before the other start-up lines are
  // printed.
  EXPECT_EQ(lines(run.out), (std::vector<std::string>{kOpenClUnavailable}));
  const std::vector<std::string> errLines = lines(run.err);
  ASSERT_EQ(errLines.size(), 1u) << run.err;
  EXPECT_EQ(errLines[0].rfind(kRunFailed, 0), 0u);
  EXPECT_NE(errLines[0].find(app.database().string()), std::string::npos);
  EXPECT_EQ(run.exitStatus, kFailedExitStatus);
  // The file inside must survive. A recursive removal would have deleted it and let the run go on.
  EXPECT_TRUE(fs::exists(app.database() / "keep"));
}

TEST_F(ProgramTest, GoesOnWithoutAModelAndFailsEveryImage) {
  fs::remove(app.dir / "best_2026n_320.onnx");
  const std::vector<std::string> paths = app.addImages({"a.png"});
  app.queryWith(paths[0]);

  const ProgramRun run = app.run();

  // OpenCV's message for the missing file takes the place of its refusal of the backend.
  const std::vector<std::string> expected = startLines(1);
  const std::vector<std::string> outLines = normalized(run.out);
  ASSERT_GE(outLines.size(), expected.size()) << run.out;
  EXPECT_EQ(std::vector<std::string>(outLines.begin(), outLines.begin() + expected.size()),
            expected);
  // Uses the raw output instead of the normalized lines compared above, and expects the missing
  // file's name in the ninth line.
  EXPECT_NE(lines(run.out)[8].find("best_2026n_320.onnx"), std::string::npos);
  const std::vector<std::string> errLines = lines(run.err);
  // A minimum and not an exact count: only the start of the first line and the whole last line are
  // fixed, so the failure text between them may span several lines.
  ASSERT_GE(errLines.size(), 2u) << run.err;
  EXPECT_EQ(errLines.front().rfind(failureLineStart(1, paths[0]), 0), 0u);
  EXPECT_EQ(errLines.back(), kNothingStored);
  EXPECT_EQ(run.exitStatus, kFailedExitStatus);
}

// The table takes the length of the network's vectors, whatever it is.
TEST_F(ProgramTest, StoresAndSearchesVectorsOfAnotherLength) {
  // install() assigns a new Installation to app, so it comes before anything is placed through
  // app.
  install(testing_support::model("dim_10"));
  const std::vector<std::string> paths = app.addImages({"a.png", "b.png", "c.png"});
  app.queryWith(paths[2]);

  const ProgramRun run = app.run();

  const std::vector<std::string> outLines = normalized(run.out);
  std::vector<std::string> expected = indexingLines(paths, 10);
  // The start-up lines are skipped by searching for the first indexing line. If it is missing,
  // start equals end, the distance is 0 and the assertion below stops the test before the range is
  // used.
  const auto start = std::find(outLines.begin(), outLines.end(), expected.front());
  ASSERT_GE(outLines.end() - start, static_cast<std::ptrdiff_t>(expected.size())) << run.out;
  EXPECT_EQ(std::vector<std::string>(start, start + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  EXPECT_NE(run.out.find(queryDimensionLine(10)), std::string::npos);
  EXPECT_NE(run.out.find(perfectFirstResultLine(paths[2])), std::string::npos);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(readRecords(app.database()).size(), 3u);
}

// A YOLO-style classifier of the kind users plug in: its 45 class probabilities are the vector.
TEST_F(ProgramTest, RanksACopyOfAGalleryImageFirstWithTheYoloClassifier) {
  install(testing_support::model("yolo_cls_opset13"));
  const std::vector<std::string> paths = app.addImages({"a.png", "b.png", "c.png"});
  app.queryWith(paths[1]);

  const ProgramRun run = app.run();

  const std::vector<std::string> outLines = lines(run.out);
  EXPECT_TRUE(hasLine(outLines, queryDimensionLine(45))) << run.out;
  EXPECT_TRUE(hasLine(outLines, perfectFirstResultLine(paths[1])));
  const std::vector<float> similarities = similaritiesOf(outLines);
  ASSERT_EQ(similarities.size(), 3u);
  // Only the copy may score a perfect 1. This would fail for a network that gave the same vector
  // for different images.
  EXPECT_LT(similarities[1], 1.0f);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.stoppedInPause);
}

// A vector longer than the vector table allows is refused, and each image says why.
TEST_F(ProgramTest, ReportsEveryImageWhoseRecordIsRefused) {
  install(testing_support::model("dim_8193"));
  const std::vector<std::string> paths = app.addImages({"a.png", "b.png"});
  app.queryWith(paths[0]);

  const ProgramRun run = app.run();

  const std::vector<std::string> errLines = lines(run.err);
  // One line for the table that could not be created, one for each of the two images, and the
  // closing one: 1 + 2 + 1 = 4. The table error is thus reported once, not per image.
  ASSERT_EQ(errLines.size(), 4u) << run.err;
  EXPECT_EQ(errLines[0].rfind(kCreateTableFailed, 0), 0u);
  EXPECT_EQ(errLines[1].rfind(failureLineStart(1, paths[0]), 0), 0u);
  EXPECT_EQ(errLines[2].rfind(failureLineStart(2, paths[1]), 0), 0u);
  EXPECT_EQ(errLines[3], kNothingStored);
  // This text must appear nowhere in stdout, while the count line checked next must appear, so the
  // two wordings have to stay distinct.
  EXPECT_EQ(run.out.find("已处理"), std::string::npos);
  EXPECT_NE(run.out.find(processedCountLine(0)), std::string::npos);
  EXPECT_EQ(run.exitStatus, kFailedExitStatus);
}

// The networks users bring, each run on the reference images: every record holds what
// onnxruntime computes from the same input, and a copy of a gallery image ranks first.
class ReferenceNetworkProgramTest : public testing::TestWithParam<ReferenceNetwork> {
 protected:
  testing_support::TempDir temp;
  // GetParam() can be used in a member initializer because GoogleTest sets the parameter before it
  // constructs the fixture.
  Installation app{temp / "program", testing_support::model(GetParam().label)};
};

TEST_P(ReferenceNetworkProgramTest, StoresWhatOnnxruntimeComputesAndRanksACopyFirst) {
  const std::vector<fs::path> images = testing_support::referenceImages();
  // Copies keep their file names, so the name of a stored record still identifies the reference
  // image it came from.
  for (const fs::path& image : images) fs::copy_file(image, app.gallery() / image.filename());
  // Takes the second reference image, so the set needs at least two. As above, a list left in
  // indexing order would not put it first.
  const std::string copied = (app.gallery() / images[1].filename()).string();
  app.queryWith(copied);

  const ProgramRun run = app.run();

  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(hasLine(lines(run.out), perfectFirstResultLine(copied))) << run.out;
  EXPECT_TRUE(run.stoppedInPause);
  const std::vector<Record> records = readRecords(app.database());
  ASSERT_EQ(records.size(), images.size()) << run.out;
  // Each record is compared with the reference for its own path, so this check does not depend on
  // the order of the records. The tolerance comes from the network's parameter entry.
  for (const Record& record : records) {
    const fs::path stored(record.path);
    EXPECT_TRUE(testing_support::agreeWithin(
        record.features, testing_support::referenceOutput(GetParam().label, stored),
        GetParam().tolerance, stored.stem().string()))
        << record.path;
  }
}

INSTANTIATE_TEST_SUITE_P(Onnxruntime, ReferenceNetworkProgramTest,
                         testing::ValuesIn(testing_support::kReferenceNetworks));
// The same test over a second list of networks. Instantiations of one suite need different
// prefixes, which also keep the two groups apart in test names and filters.
INSTANTIATE_TEST_SUITE_P(ImporterFaults, ReferenceNetworkProgramTest,
                         testing::ValuesIn(testing_support::kImporterFaultNetworks));

// Both streams into one pipe, as on a console: the lines come in the order the program
// wrote them, also where stdout lines wait for the next one to go out with it.
class SharedStreamTest : public ProgramTest {
 protected:
  // The lines from the start of the extraction to its end, stdout and stderr as one.
  std::vector<std::string> extractionLines() {
    testing_support::RunOptions options;
    // With sh -c, the first argument after the script becomes $0, so this relies on the program's
    // path following the wrapper. The quotes keep the space in that path intact, and exec replaces
    // the shell, so the process being run is the program itself.
    options.wrapper = {"/bin/sh", "-c", "exec \"$0\" 2>&1"};
    const ProgramRun run = app.run(options);
    // Everything written to stderr should now arrive in run.out; text here would mean the streams
    // were not merged.
    EXPECT_TRUE(run.err.empty()) << run.err;
    const std::vector<std::string> all = normalized(run.out);
    const auto first = std::find(all.begin(), all.end(), kExtractionStart);
    const auto last = std::find(all.begin(), all.end(), kElapsedLine);
    // Without a start marker, or with the end marker before it, all lines are returned so that the
    // failed comparison shows the full output. If only the end marker is missing, last is
    // all.end() and the lines run from the start marker to the end of the output.
    if (first == all.end() || last < first) return all;
    // Both markers are left out of the returned lines.
    return {first + 1, last};
  }
};

TEST_F(SharedStreamTest, PutsAnUnreadableImageBetweenItsNeighbours) {
  const std::vector<std::string> paths = app.addImages({"a.png", "b.png", "c.png"});
  testing_support::writeFile(paths[1], "not an image");
  app.queryWith(paths[0]);

  // For the first image the dimension line follows the timing lines, and the vector store line
  // appears a second time before the progress line. Neither is repeated for the later images.
  std::vector<std::string> expected = {kUsingVectorStore};
  append(expected, kTimingLines);
  append(expected,
         {testing_support::dimensionLine(kDemoDimension), kUsingVectorStore,
          progressLine(1, 3, paths[0]), failureLine(2, paths[1], kCouldNotLoad + paths[1])});
  // The timing lines come after the failure of image 2 and belong to image 3: an image that cannot
  // be loaded prints none of its own.
  append(expected, kTimingLines);
  expected.push_back(progressLine(3, 3, paths[2]));
  EXPECT_EQ(extractionLines(), expected);
}

TEST_F(SharedStreamTest, PutsAnImagesTimingBeforeTheRefusalOfItsRecord) {
  install(testing_support::model("dim_8193"));
  const std::vector<std::string> paths = app.addImages({"a.png", "b.png"});
  app.queryWith(paths[0]);

  const std::vector<std::string> got = extractionLines();
  // From the second image on: its timing lines, then its failure line.
  const auto second = std::find_if(got.begin(), got.end(), [&](const std::string& line) {
    return line.rfind(failureLineStart(2, paths[1]), 0) == 0;
  });
  // Must stop the test when the line is not found, since the iterator is used in the arithmetic
  // below. The message prints every line received.
  ASSERT_NE(second, got.end()) << testing::PrintToString(got);
  // Four lines have to precede the match, because the checks below reach back to second - 4: three
  // timing lines and the failure line of the first image.
  ASSERT_GE(second - got.begin(), 4);
  EXPECT_EQ(std::vector<std::string>(second - 3, second), kTimingLines);
  // Nothing may stand between the first image's failure line and the second image's timing lines.
  // Timing lines held back too long would show up after their own failure line instead.
  EXPECT_EQ((second - 4)->rfind(failureLineStart(1, paths[0]), 0), 0u);
}

}  // namespace
