/*
 * Fills the feature store with one record per gallery image, or leaves a store that already holds
 * records as it is. Each path passes through the extractor, the finiteness check and the insert; a
 * standard exception there costs only that image, except a StorageError, which ends the stage. The
 * first accepted vector sets the length of the table. On true the store stays open for the query
 * that follows; on false it has been closed.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string_view>

#include "app/stages.h"
#include "console/console.h"
#include "timing/steady_clock.h"

namespace {

constexpr std::string_view kOpeningDatabase = "正在初始化SQLite-Vec数据库...";
constexpr std::string_view kLoadResult = "数据库加载结果：";
constexpr std::string_view kRecordsAtStart = "数据集数量：";
constexpr std::string_view kAlreadyIndexedBegin = "数据库已存在 ";
constexpr std::string_view kAlreadyIndexedEnd = " 条特征记录";
constexpr std::string_view kRebuilding = "重新构建数据库...";
constexpr std::string_view kExtracting = "开始提取图库图片特征...";
constexpr std::string_view kDimension = "特征维度: ";
constexpr std::string_view kProcessed = "] 已处理: ";
constexpr std::string_view kFailedBegin = "处理失败 [";
constexpr std::string_view kElapsedBegin = "特征提取完成，耗时: ";
constexpr std::string_view kElapsedEnd = " 秒";
constexpr std::string_view kProcessedCount = "成功处理图片数量: ";
constexpr std::string_view kRecordCount = "数据库记录数量: ";
constexpr std::string_view kNothingStored = "没有成功提取任何图片特征！";
constexpr std::string_view kSaved = "数据库保存完成";
constexpr std::string_view kNotFinite = "Feature vector has a NaN or infinite value: ";

// Length of the table made before any vector has been seen; the first accepted vector replaces it
// with its own.
constexpr int kInitialDimension = 45;
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

}  // namespace

// An empty vector passes, since all_of holds for an empty range, so callers test for emptiness
// themselves.
void requireFiniteFeatures(const FeatureVector& features, const std::string& imagePath) {
  const bool finite = std::all_of(features.begin(), features.end(),
                                  [](float value) { return std::isfinite(value); });
  if (!finite) throw std::runtime_error(std::string(kNotFinite) + imagePath);
}

bool indexGallery(FeatureExtractor& extractor, const std::vector<std::string>& imagePaths,
                  const std::string& databasePath, const std::filesystem::path& vectorExtensionPath,
                  std::optional<ImageFeatureStore>& store) {
  console::writeLine(std::cout, kOpeningDatabase);
  store.emplace(databasePath, vectorExtensionPath);
  // The clock starts once the database is open, so the time printed below leaves out the opening.
  const std::int64_t start = timing::steadyNanoseconds();

  const bool tablePresent = store->hasTable();
  std::cout << std::boolalpha;
  console::writeLine(std::cout,
                     console::join(kLoadResult, console::formatAs(std::cout, tablePresent)));
  console::writeLine(std::cout, console::join(kRecordsAtStart, std::to_string(store->count())));
  // The start has removed any database, so a filled one is found here only when the store
  // was opened on one by other means; it is then used as it stands.
  if (tablePresent && store->count() > 0) {
    console::writeLine(
        std::cout,
        console::join(kAlreadyIndexedBegin, std::to_string(store->count()), kAlreadyIndexedEnd));
    return true;
  }

  console::writeLine(std::cout, kRebuilding);
  console::writeLine(std::cout, kExtracting);
  int featureDimension = 0;
  int processedCount = 0;
  store->createTable(kInitialDimension);

  const std::string total = std::to_string(imagePaths.size());
  for (std::size_t i = 0; i < imagePaths.size(); ++i) {
    const std::string& path = imagePaths[i];
    const std::string position = std::to_string(i + 1);
    try {
      const FeatureVector features = extractor.extractFeatures(path);
      // Skipped without a failure line or a count, though the image still uses up its position
      // number.
      if (features.empty()) continue;
      requireFiniteFeatures(features, path);
      // Zero means that no vector has been accepted yet. A first vector of 512 values differs from
      // 45, so the table is dropped and made again for 512. Later vectors skip this block and go
      // straight to the insert, whatever their length.
      if (featureDimension == 0) {
        featureDimension = static_cast<int>(features.size());
        console::writeLine(std::cout, console::join(kDimension, std::to_string(featureDimension)));
        // The table takes the length of the first vector. It holds no record yet, so one made
        // for another length (or left empty by an earlier run) is replaced.
        if (featureDimension != kInitialDimension || tablePresent) store->dropTable();
        store->createTable(featureDimension);
      }
      // A refused insert becomes an exception, so that the handler below reports it like a failed
      // extraction and the loop moves on.
      if (!store->insert(features, path)) throw std::runtime_error(store->lastInsertError());
      ++processedCount;
      console::writeLine(std::cout, console::join("[", position, "/", total, kProcessed, path));
    } catch (const StorageError&) {
      throw;  // not this image's failure: the database can keep none after it
    } catch (const std::exception& error) {
      console::writeLine(
          std::cerr, console::join(kFailedBegin, position, "]: ", path, " (", error.what(), ")"));
    }
  }

  // Integer division drops the fraction: 2900000000 ns is printed as 2 seconds.
  const std::int64_t elapsedSeconds = (timing::steadyNanoseconds() - start) / kNanosecondsPerSecond;
  console::writeLine(std::cout,
                     console::join(kElapsedBegin, std::to_string(elapsedSeconds), kElapsedEnd));
  console::writeLine(std::cout, console::join(kProcessedCount, std::to_string(processedCount)));
  console::writeLine(std::cout, console::join(kRecordCount, std::to_string(store->count())));
  if (processedCount == 0) {
    console::writeLine(std::cerr, kNothingStored);
    // Closing comes after the count above, which still needs the open store.
    store.reset();
    return false;
  }
  // Reached only with at least one new record, and outside the elapsed time already printed.
  store->optimize();
  console::writeLine(std::cout, kSaved);
  return true;
}
