#pragma once

#include <string>
#include <vector>

#include "tests/support/test_support.h"

// The program's texts and the lines it prints on a run, as the tests of its modules and the
// black-box tests of both builds expect them, in the GBK bytes that these sources compile to.
// Paths are given in the form the program prints them; lines come without their line ends.
namespace testing_support {

inline constexpr char kOpenClUnavailable[] = "opencl不可用";
inline constexpr char kErrorLoadingModel[] = "Error loading model: ";
inline constexpr char kErrorReadingDirectory[] = "Error reading directory: ";
inline constexpr char kNoImageFound[] = "图库中没有找到有效的图片文件！";
inline constexpr char kOpeningDatabase[] = "正在初始化SQLite-Vec数据库...";
inline constexpr char kExtensionReady[] = "sqlite-vec 扩展初始化成功!";
inline constexpr char kCannotOpenDatabase[] = "Can't open database: ";
inline constexpr char kNoDatabaseLoaded[] = "数据库加载结果：false";
inline constexpr char kExtractionStart[] = "开始提取图库图片特征...";
inline constexpr char kUsingVectorStore[] = "使用sqlite-vec扩展进行向量存储和搜索";
inline constexpr char kCreateTableFailed[] = "Failed to create vec0 table: ";
// The extractor's three timing lines: each label, the milliseconds, then the unit.
inline constexpr char kPreprocessingTime[] = "图片前期处理耗时: ";
inline constexpr char kInferenceTime[] = "模型推理耗时: ";
inline constexpr char kTotalTime[] = "总耗时: ";
inline constexpr char kMilliseconds[] = " 毫秒";
inline constexpr char kCouldNotLoad[] = "Could not load image: ";
inline constexpr char kNotFinite[] = "Feature vector has a NaN or infinite value: ";
inline constexpr char kProcessed[] = "] 已处理: ";    // in each progress line
inline constexpr char kFailedBegin[] = "处理失败 [";  // each image's failure line begins so
inline constexpr char kNothingStored[] = "没有成功提取任何图片特征！";
inline constexpr char kSaved[] = "数据库保存完成";
inline constexpr char kUsingVectorSearch[] = "使用sqlite-vec扩展进行向量搜索";
inline constexpr char kResultsHeading[] = "=== 搜索结果 ===";
inline constexpr char kSimilarityOpening[] = " (相似度: ";  // after a result's path
inline constexpr char kFinished[] = "图像检索完成！";
inline constexpr char kRunFailed[] = "程序执行出错: ";  // before the message that ended the run
inline constexpr char kAnotherRun[] = "Another run is using the database ";

// The exit status of a run that ends with -1.
inline constexpr int kFailedExitStatus = 255;

// The lines of `text` with the numbers that vary from run to run (timings, the elapsed
// seconds) replaced by N and OpenCV's reason after "Error loading model: " by "...".
std::vector<std::string> normalized(const std::string& text);

// The extractor's three timing lines, normalized.
extern const std::vector<std::string> kTimingLines;
// The line that ends the indexing with its elapsed seconds, normalized.
extern const std::string kElapsedLine;

void append(std::vector<std::string>& to, const std::vector<std::string>& more);

// The start-up lines up to the image count, for a program whose resource paths begin with
// `programDirectory`, with the demo network's "Error loading model: ..." line.
std::vector<std::string> startLines(const std::string& programDirectory, std::size_t images);
// Of those, the four that name the network, the gallery, the query image and the database.
std::vector<std::string> resourceLines(const std::string& programDirectory);

// The indexing lines of a fresh database with every one of `paths` stored, in that order.
std::vector<std::string> indexingLines(const std::vector<std::string>& paths,
                                       std::size_t dimension = kDemoDimension);

// The query lines from the extraction up to the "最相似的图片:" heading.
std::vector<std::string> queryLines(const std::string& queryImagePath,
                                    std::size_t dimension = kDemoDimension);

// Single lines that carry a count, a position or a path.
std::string imageCountLine(std::size_t images);
std::string dimensionLine(std::size_t dimension);
std::string progressLine(std::size_t position, std::size_t total, const std::string& path);
// The failure line of the image at `position` (1-based) up to the message, which follows in
// parentheses; then the whole line.
std::string failureLineStart(std::size_t position, const std::string& path);
std::string failureLine(std::size_t position, const std::string& path, const std::string& message);
std::string processedCountLine(std::size_t images);
std::string recordCountLine(std::size_t records);
std::string queryExtractionLine(const std::string& queryImagePath);
std::string queryDimensionLine(std::size_t dimension);
// The first result line when `path` matches the query exactly.
std::string perfectFirstResultLine(const std::string& path);

// The similarities of the result lines, in their order.
std::vector<float> similaritiesOf(const std::vector<std::string>& outLines);

}  // namespace testing_support
