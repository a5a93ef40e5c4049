// The built program run as a user runs it: copied into a directory of its own with its
// network, gallery and query image beside it, started with no arguments.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "features/feature_extractor.h"
#include "gallery/gallery_scanner.h"
#include "store/image_feature_store.h"
#include "tests/support/program_lines.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::append;
using testing_support::indexingLines;
using testing_support::kTimingLines;
using testing_support::lines;
using testing_support::normalized;
using testing_support::ProgramRun;
using testing_support::readRecords;
using testing_support::Record;
using testing_support::runProgram;
using testing_support::similaritiesOf;

namespace {

constexpr int kFailed = 255;  // -1 as an exit status

class ProgramTest : public testing::Test {
 protected:
  void SetUp() override { install(testing_support::model("demo")); }

  void install(const fs::path& modelFile) {
    program = testing_support::installProgram(dir, modelFile);
  }

  fs::path galleryPath() const { return dir / "images"; }
  std::string inDir(const std::string& name) const { return (dir / name).string(); }

  // Writes gallery images and returns their paths in the program's scan order.
  std::vector<std::string> makeGallery(const std::vector<std::string>& names) {
    int seed = 1;
    for (const std::string& name : names) {
      testing_support::writeImage(galleryPath() / name, testing_support::photoLikeImage(seed++));
    }
    return scanOrder();
  }
  std::vector<std::string> scanOrder() const {
    testing_support::CapturedConsole quiet;
    return findImageFiles(galleryPath().string());
  }

  void copyIntoQuery(const std::string& galleryImage) {
    fs::copy_file(galleryImage, dir / "3.jpg", fs::copy_options::overwrite_existing);
  }

  // The start-up lines up to the image count.
  std::vector<std::string> startLines(std::size_t images) const {
    return testing_support::startLines(dir.string(), images);
  }

  testing_support::TempDir temp;
  // A space in the program's own directory: paths pass through untouched.
  fs::path dir = temp / "retrieval program";
  fs::path program;
};

TEST_F(ProgramTest, IndexesANestedGalleryAndRanksTheQueryImageFirst) {
  const std::vector<std::string> paths =
      makeGallery({"a.png", "sub/b.png", "sub/deeper/c.bmp", "other/d.png"});
  copyIntoQuery(paths[1]);

  const ProgramRun run = runProgram(program);

  std::vector<std::string> expected = startLines(paths.size());
  append(expected, indexingLines(paths));
  append(expected, testing_support::queryLines(inDir("3.jpg")));
  const std::vector<std::string> outLines = normalized(run.out);
  ASSERT_GE(outLines.size(), expected.size() + 4) << run.out;
  EXPECT_EQ(std::vector<std::string>(outLines.begin(), outLines.begin() + expected.size()),
            expected);
  EXPECT_EQ(outLines[expected.size()], "1. " + paths[1] + " (相似度: 1)");
  EXPECT_EQ(std::vector<std::string>(outLines.end() - 2, outLines.end()),
            (std::vector<std::string>{"", "图像检索完成！"}));
  EXPECT_EQ(outLines.size(), expected.size() + 4 + 2);
  const std::vector<float> similarities = similaritiesOf(outLines);
  EXPECT_TRUE(std::is_sorted(similarities.rbegin(), similarities.rend()));
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.stoppedInPause);
  EXPECT_TRUE(run.databaseClosedInPause);

  // One record per image in scan order, each holding the network's output for that image.
  const std::vector<Record> records = readRecords(dir / "image_features.db");
  ASSERT_EQ(records.size(), paths.size());
  testing_support::CapturedConsole quiet;
  FeatureExtractor extractor(testing_support::model("demo").string(), "");
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].id, static_cast<int>(i + 1));
    EXPECT_EQ(records[i].path, paths[i]);
    EXPECT_EQ(records[i].features, extractor.extractFeatures(paths[i])) << paths[i];
  }
}

TEST_F(ProgramTest, ShowsExactlyFiveResultsFromALargerGallery) {
  const std::vector<std::string> paths =
      makeGallery({"1.png", "2.png", "3.png", "4.png", "5.png", "6.png", "7.png"});
  copyIntoQuery(paths[4]);
  const ProgramRun run = runProgram(program);
  const std::vector<float> similarities = similaritiesOf(lines(run.out));
  ASSERT_EQ(similarities.size(), 5u) << run.out;
  EXPECT_EQ(similarities.front(), 1.0f);
  EXPECT_TRUE(std::is_sorted(similarities.rbegin(), similarities.rend()));
  EXPECT_TRUE(run.stoppedInPause);
}

TEST_F(ProgramTest, ShowsOneResultPerRecordFromASmallerGallery) {
  const std::vector<std::string> paths = makeGallery({"1.png", "2.png"});
  copyIntoQuery(paths[0]);
  const ProgramRun run = runProgram(program);
  EXPECT_EQ(similaritiesOf(lines(run.out)).size(), 2u) << run.out;
  EXPECT_TRUE(run.stoppedInPause);
}

TEST_F(ProgramTest, ReportsAnUnreadableImageAndIndexesTheOthers) {
  const std::vector<std::string> paths = makeGallery({"a.png", "b.png", "c.png"});
  testing_support::writeFile(paths[1], "not an image");
  copyIntoQuery(paths[0]);

  const ProgramRun run = runProgram(program);

  const std::vector<std::string> outLines = lines(run.out);
  const auto has = [&](const std::string& line) {
    return std::find(outLines.begin(), outLines.end(), line) != outLines.end();
  };
  EXPECT_TRUE(has("[1/3] 已处理: " + paths[0])) << run.out;
  EXPECT_FALSE(has("[2/3] 已处理: " + paths[1]));
  EXPECT_TRUE(has("[3/3] 已处理: " + paths[2]));
  EXPECT_TRUE(has("成功处理图片数量: 2"));
  EXPECT_TRUE(has("数据库记录数量: 2"));
  EXPECT_EQ(lines(run.err),
            (std::vector<std::string>{"处理失败 [2]: " + paths[1] +
                                      " (Could not load image: " + paths[1] + ")"}));
  EXPECT_TRUE(run.stoppedInPause);
}

TEST_F(ProgramTest, EndsWithAFailureWhenNoImageCanBeRead) {
  const std::vector<std::string> paths = makeGallery({"a.jpg", "b.png"});
  for (const std::string& path : paths) testing_support::writeFile(path, "garbage");
  copyIntoQuery(paths[0]);

  const ProgramRun run = runProgram(program);

  const std::vector<std::string> outLines = normalized(run.out);
  ASSERT_GE(outLines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(outLines.end() - 3, outLines.end()),
            (std::vector<std::string>{"特征提取完成，耗时: N 秒", "成功处理图片数量: 0",
                                      "数据库记录数量: 0"}));
  EXPECT_EQ(lines(run.err),
            (std::vector<std::string>{
                "处理失败 [1]: " + paths[0] + " (Could not load image: " + paths[0] + ")",
                "处理失败 [2]: " + paths[1] + " (Could not load image: " + paths[1] + ")",
                "没有成功提取任何图片特征！"}));
  EXPECT_EQ(run.exitStatus, kFailed);
}

TEST_F(ProgramTest, EndsAtOnceWhenTheQueryImageIsMissing) {
  makeGallery({"a.png"});
  const ProgramRun run = runProgram(program);
  EXPECT_EQ(lines(run.err),
            (std::vector<std::string>{"程序执行出错: Could not load image: " + inDir("3.jpg")}));
  EXPECT_EQ(run.out.find("=== 搜索结果 ==="), std::string::npos);
  EXPECT_EQ(lines(run.out).back(), "正在提取查询图片特征: " + inDir("3.jpg"));
  EXPECT_EQ(run.exitStatus, kFailed);
}

TEST_F(ProgramTest, EndsAfterTheCountWhenTheGalleryHasNoImage) {
  testing_support::writeFile(galleryPath() / "notes.txt", "no image here");
  const ProgramRun run = runProgram(program);
  EXPECT_EQ(normalized(run.out), startLines(0));
  EXPECT_EQ(lines(run.err), (std::vector<std::string>{"图库中没有找到有效的图片文件！"}));
  EXPECT_EQ(run.exitStatus, kFailed);
}

TEST_F(ProgramTest, ReportsAMissingGalleryBeforeEndingWithNoImage) {
  const ProgramRun run = runProgram(program);
  EXPECT_EQ(normalized(run.out), startLines(0));
  const std::vector<std::string> errLines = lines(run.err);
  ASSERT_EQ(errLines.size(), 2u) << run.err;
  EXPECT_EQ(errLines[0].rfind("Error reading directory: ", 0), 0u);
  EXPECT_EQ(errLines[1], "图库中没有找到有效的图片文件！");
  EXPECT_EQ(run.exitStatus, kFailed);
}

TEST_F(ProgramTest, RemovesAStaleDatabaseWithItsJournalBeforeIndexing) {
  const std::vector<std::string> paths = makeGallery({"a.png", "b.png"});
  copyIntoQuery(paths[0]);
  // A database from an earlier run, with the hot journal a killed run leaves behind.
  {
    testing_support::CapturedConsole quiet;
    ImageFeatureStore old(inDir("image_features.db"));
    old.createTable(3);
    old.insert({1, 2, 3}, "old.png");
  }
  testing_support::writeFile(dir / "image_features.db-journal", std::string(4096, '\x5a'));
  testing_support::writeFile(dir / "image_features.db-wal", "stale");
  testing_support::writeFile(dir / "image_features.db-shm", "stale");

  const ProgramRun run = runProgram(program);

  EXPECT_NE(run.out.find("数据库加载结果：false"), std::string::npos) << run.out;
  EXPECT_TRUE(run.stoppedInPause) << run.err;
  const std::vector<Record> records = readRecords(dir / "image_features.db");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].path, paths[0]);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(inDir(std::string("image_features.db") + suffix))) << suffix;
  }
}

TEST_F(ProgramTest, EndsRightAfterTheOpenClLineWhenTheDatabaseCannotBeRemoved) {
  makeGallery({"a.png"});
  // A directory with content in place of the database file: removal fails even for root.
  testing_support::writeFile(dir / "image_features.db" / "keep", "x");

  const ProgramRun run = runProgram(program);

  EXPECT_EQ(lines(run.out), (std::vector<std::string>{"opencl不可用"}));
  const std::vector<std::string> errLines = lines(run.err);
  ASSERT_EQ(errLines.size(), 1u) << run.err;
  EXPECT_EQ(errLines[0].rfind("程序执行出错: ", 0), 0u);
  EXPECT_NE(errLines[0].find(inDir("image_features.db")), std::string::npos);
  EXPECT_EQ(run.exitStatus, kFailed);
  EXPECT_TRUE(fs::exists(dir / "image_features.db" / "keep"));
}

TEST_F(ProgramTest, GoesOnWithoutAModelAndFailsEveryImage) {
  fs::remove(dir / "best_2026n_320.onnx");
  const std::vector<std::string> paths = makeGallery({"a.png"});
  copyIntoQuery(paths[0]);

  const ProgramRun run = runProgram(program);

  // OpenCV's messages end in a line feed of their own, which passes through.
  std::vector<std::string> expected = startLines(1);
  expected.insert(expected.begin() + 9, "");
  const std::vector<std::string> outLines = normalized(run.out);
  ASSERT_GE(outLines.size(), expected.size()) << run.out;
  EXPECT_EQ(std::vector<std::string>(outLines.begin(), outLines.begin() + 12), expected);
  EXPECT_NE(lines(run.out)[8].find("best_2026n_320.onnx"), std::string::npos);
  const std::vector<std::string> errLines = lines(run.err);
  ASSERT_GE(errLines.size(), 2u) << run.err;
  EXPECT_EQ(errLines.front().rfind("处理失败 [1]: " + paths[0] + " (", 0), 0u);
  EXPECT_EQ(errLines.back(), "没有成功提取任何图片特征！");
  EXPECT_EQ(run.exitStatus, kFailed);
}

// The table takes the length of the network's vectors, whatever it is.
TEST_F(ProgramTest, StoresAndSearchesVectorsOfAnotherLength) {
  install(testing_support::model("dim_10"));
  const std::vector<std::string> paths = makeGallery({"a.png", "b.png", "c.png"});
  copyIntoQuery(paths[2]);

  const ProgramRun run = runProgram(program);

  const std::vector<std::string> outLines = normalized(run.out);
  std::vector<std::string> expected = indexingLines(paths, 10);
  const auto start = std::find(outLines.begin(), outLines.end(), expected.front());
  ASSERT_GE(outLines.end() - start, static_cast<std::ptrdiff_t>(expected.size())) << run.out;
  EXPECT_EQ(std::vector<std::string>(start, start + static_cast<std::ptrdiff_t>(expected.size())),
            expected);
  EXPECT_NE(run.out.find("查询图片特征提取完成，维度: 10"), std::string::npos);
  EXPECT_NE(run.out.find("1. " + paths[2] + " (相似度: 1)"), std::string::npos);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(readRecords(dir / "image_features.db").size(), 3u);
}

// A YOLO-style classifier of the kind users plug in: its 45 class probabilities are the vector.
TEST_F(ProgramTest, RanksACopyOfAGalleryImageFirstWithTheYoloClassifier) {
  install(testing_support::model("yolo_cls_opset13"));
  const std::vector<std::string> paths = makeGallery({"a.png", "b.png", "c.png"});
  copyIntoQuery(paths[1]);

  const ProgramRun run = runProgram(program);

  const std::vector<std::string> outLines = lines(run.out);
  EXPECT_NE(std::find(outLines.begin(), outLines.end(), "查询图片特征提取完成，维度: 45"),
            outLines.end())
      << run.out;
  EXPECT_NE(std::find(outLines.begin(), outLines.end(), "1. " + paths[1] + " (相似度: 1)"),
            outLines.end());
  const std::vector<float> similarities = similaritiesOf(outLines);
  ASSERT_EQ(similarities.size(), 3u);
  EXPECT_LT(similarities[1], 1.0f);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(run.stoppedInPause);
}

// A vector longer than the vector table allows is refused, and each image says why.
TEST_F(ProgramTest, ReportsEveryImageWhoseRecordIsRefused) {
  install(testing_support::model("dim_8193"));
  const std::vector<std::string> paths = makeGallery({"a.png", "b.png"});
  copyIntoQuery(paths[0]);

  const ProgramRun run = runProgram(program);

  const std::vector<std::string> errLines = lines(run.err);
  ASSERT_EQ(errLines.size(), 4u) << run.err;
  EXPECT_EQ(errLines[0].rfind("Failed to create vec0 table: ", 0), 0u);
  EXPECT_EQ(errLines[1].rfind("处理失败 [1]: " + paths[0] + " (", 0), 0u);
  EXPECT_EQ(errLines[2].rfind("处理失败 [2]: " + paths[1] + " (", 0), 0u);
  EXPECT_EQ(errLines[3], "没有成功提取任何图片特征！");
  EXPECT_EQ(run.out.find("已处理"), std::string::npos);
  EXPECT_NE(run.out.find("成功处理图片数量: 0"), std::string::npos);
  EXPECT_EQ(run.exitStatus, kFailed);
}

// Both streams into one pipe, as on a console: the lines come in the order the program
// wrote them, also where stdout lines wait for the next one to go out with it.
class SharedStreamTest : public ProgramTest {
 protected:
  // The lines from the start of the extraction to its end, stdout and stderr as one.
  std::vector<std::string> extractionLines() {
    testing_support::RunOptions options;
    options.wrapper = {"/bin/sh", "-c", "exec \"$0\" 2>&1"};
    const ProgramRun run = runProgram(program, options);
    EXPECT_TRUE(run.err.empty()) << run.err;
    const std::vector<std::string> all = normalized(run.out);
    const auto first = std::find(all.begin(), all.end(), "开始提取图库图片特征...");
    const auto last = std::find(all.begin(), all.end(), "特征提取完成，耗时: N 秒");
    if (first == all.end() || last < first) return all;
    return {first + 1, last};
  }
};

TEST_F(SharedStreamTest, PutsAnUnreadableImageBetweenItsNeighbours) {
  const std::vector<std::string> paths = makeGallery({"a.png", "b.png", "c.png"});
  testing_support::writeFile(paths[1], "not an image");
  copyIntoQuery(paths[0]);

  std::vector<std::string> expected = {"使用sqlite-vec扩展进行向量存储和搜索"};
  append(expected, kTimingLines);
  append(expected,
         {"特征维度: 45", "使用sqlite-vec扩展进行向量存储和搜索", "[1/3] 已处理: " + paths[0],
          "处理失败 [2]: " + paths[1] + " (Could not load image: " + paths[1] + ")"});
  append(expected, kTimingLines);
  expected.push_back("[3/3] 已处理: " + paths[2]);
  EXPECT_EQ(extractionLines(), expected);
}

TEST_F(SharedStreamTest, PutsAnImagesTimingBeforeTheRefusalOfItsRecord) {
  install(testing_support::model("dim_8193"));
  const std::vector<std::string> paths = makeGallery({"a.png", "b.png"});
  copyIntoQuery(paths[0]);

  const std::vector<std::string> got = extractionLines();
  // From the second image on: its timing lines, then its failure line.
  const auto second = std::find_if(got.begin(), got.end(), [&](const std::string& line) {
    return line.rfind("处理失败 [2]: " + paths[1] + " (", 0) == 0;
  });
  ASSERT_NE(second, got.end()) << testing::PrintToString(got);
  ASSERT_GE(second - got.begin(), 4);
  EXPECT_EQ(std::vector<std::string>(second - 3, second), kTimingLines);
  EXPECT_EQ((second - 4)->rfind("处理失败 [1]: " + paths[0] + " (", 0), 0u);
}

}  // namespace
