/*
 * Builds the lines that the program is expected to print, stage by stage: start, indexing, query.
 * Tests can compare them with real output once normalized has replaced what varies between runs,
 * namely durations and the text of the model loading error. The placeholders here and the
 * replacements there must therefore stay the same. The small line builders are shared with checks
 * that look for single lines, and similaritiesOf goes the other way, reading numbers back out of
 * printed results.
 */
#include "tests/support/program_lines.h"

#include <regex>

namespace testing_support {

namespace {

constexpr char kElapsedBegin[] = "特征提取完成，耗时: ";
constexpr char kSeconds[] = " 秒";

}  // namespace

// "N" stands where the program prints a number of milliseconds; normalized writes the same letter.
const std::vector<std::string> kTimingLines = {
    std::string(kPreprocessingTime) + "N" + kMilliseconds,
    std::string(kInferenceTime) + "N" + kMilliseconds,
    std::string(kTotalTime) + "N" + kMilliseconds};

const std::string kElapsedLine = std::string(kElapsedBegin) + "N" + kSeconds;

// Each pattern is anchored to a whole line, so other lines pass unchanged. For example,
// "特征提取完成，耗时: 12 秒" becomes "特征提取完成，耗时: N 秒", which equals kElapsedLine. A model error keeps its
// opening and has the rest replaced by "...", as startLines expects.
std::vector<std::string> normalized(const std::string& text) {
  static const std::regex timing(std::string("^(") + kPreprocessingTime + "|" + kInferenceTime +
                                 "|" + kTotalTime + ")[0-9]+(" + kMilliseconds + ")$");
  static const std::regex elapsed(std::string("^(") + kElapsedBegin + ")[0-9]+(" + kSeconds + ")$");
  static const std::regex modelError(std::string("^(") + kErrorLoadingModel + ").+$");
  std::vector<std::string> result;
  for (const std::string& line : lines(text)) {
    std::string plain = std::regex_replace(line, timing, "$1N$2");
    plain = std::regex_replace(plain, elapsed, "$1N$2");
    result.push_back(std::regex_replace(plain, modelError, "$1..."));
  }
  return result;
}

// The two vectors must be distinct, since insert may not take its range from the vector it grows.
void append(std::vector<std::string>& to, const std::vector<std::string>& more) {
  to.insert(to.end(), more.begin(), more.end());
}

std::vector<std::string> startLines(const std::string& programDirectory, std::size_t images) {
  return {kOpenClUnavailable,
          "=== YOLO2026图像检索系统 (SQLite-Vec版本) ===",
          "模型路径: " + programDirectory + "/best_2026n_320.onnx",
          "图库路径: " + programDirectory + "/images",
          "查询图片: " + programDirectory + "/3.jpg",
          "数据库路径: " + programDirectory + "/image_features.db",
          "=========================================",
          "正在初始化YOLO2026特征提取器...",
          std::string(kErrorLoadingModel) + "...",
          // OpenCV's message ends in a line feed of its own.
          "",
          "正在扫描图库中的图片...",
          imageCountLine(images)};
}

std::vector<std::string> resourceLines(const std::string& programDirectory) {
  // Elements 2 to 5 are the four path lines. The image count of 0 does not matter, as its line
  // lies outside that range, but a line added above the paths in startLines would shift it.
  const std::vector<std::string> start = startLines(programDirectory, 0);
  return {start.begin() + 2, start.begin() + 6};
}

// Describes a run in which every image succeeds, so both totals equal paths.size(). No paths give
// the 7 opening and 4 closing lines; two paths add 6 lines for the first and 4 for the second, 21
// in all.
std::vector<std::string> indexingLines(const std::vector<std::string>& paths,
                                       std::size_t dimension) {
  std::vector<std::string> expected = {kOpeningDatabase, kExtensionReady,     kNoDatabaseLoaded,
                                       "数据集数量：0",  "重新构建数据库...", kExtractionStart,
                                       kUsingVectorStore};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    append(expected, kTimingLines);
    // The dimension is announced once, after the first image's timings and before its progress
    // line.
    if (i == 0) {
      expected.push_back(dimensionLine(dimension));
      expected.push_back(kUsingVectorStore);
    }
    expected.push_back(progressLine(i + 1, paths.size(), paths[i]));
  }
  append(expected,
         {kElapsedLine, processedCountLine(paths.size()), recordCountLine(paths.size()), kSaved});
  return expected;
}

// Ends at the heading of the results; the ranked lines themselves are left for the caller to add.
std::vector<std::string> queryLines(const std::string& queryImagePath, std::size_t dimension) {
  std::vector<std::string> expected = {queryExtractionLine(queryImagePath)};
  append(expected, kTimingLines);
  append(expected, {queryDimensionLine(dimension), "正在进行相似性搜索...", kUsingVectorSearch, "",
                    kResultsHeading, "查询图片: " + queryImagePath, "最相似的图片:"});
  return expected;
}

std::string imageCountLine(std::size_t images) {
  return "找到 " + std::to_string(images) + " 张图片";
}

std::string dimensionLine(std::size_t dimension) {
  return "特征维度: " + std::to_string(dimension);
}

std::string progressLine(std::size_t position, std::size_t total, const std::string& path) {
  return "[" + std::to_string(position) + "/" + std::to_string(total) + kProcessed + path;
}

// Stops after the opening parenthesis, so that a message can be looked up without knowing its
// text. Position 2 and path "a.png" give kFailedBegin followed by "2]: a.png (".
std::string failureLineStart(std::size_t position, const std::string& path) {
  return kFailedBegin + std::to_string(position) + "]: " + path + " (";
}

std::string failureLine(std::size_t position, const std::string& path, const std::string& message) {
  return failureLineStart(position, path) + message + ")";
}

std::string processedCountLine(std::size_t images) {
  return "成功处理图片数量: " + std::to_string(images);
}

std::string recordCountLine(std::size_t records) {
  return "数据库记录数量: " + std::to_string(records);
}

std::string queryExtractionLine(const std::string& queryImagePath) {
  return "正在提取查询图片特征: " + queryImagePath;
}

std::string queryDimensionLine(std::size_t dimension) {
  return "查询图片特征提取完成，维度: " + std::to_string(dimension);
}

// Expects the similarity printed as exactly "1", with no decimals.
std::string perfectFirstResultLine(const std::string& path) {
  return "1. " + path + kSimilarityOpening + "1)";
}

// Keeps the order of the lines and skips those that are not results. The greedy path part runs to
// the last similarity opening, so parentheses in a file name do no harm: "3. a (1).jpg (相似度:
// 0.87)" yields 0.87.
std::vector<float> similaritiesOf(const std::vector<std::string>& outLines) {
  static const std::regex result("^[0-9]+\\. .* \\(相似度: (.+)\\)$");
  std::vector<float> similarities;
  std::smatch match;
  for (const std::string& line : outLines) {
    if (std::regex_match(line, match, result)) similarities.push_back(std::stof(match[1]));
  }
  return similarities;
}

}  // namespace testing_support
