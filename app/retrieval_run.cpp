#include "app/retrieval_run.h"

#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core/ocl.hpp>
#include <opencv2/core/utils/logger.hpp>

#include "app/stages.h"
#include "gallery/gallery_scanner.h"
#include "platform/console.h"
#include "platform/platform.h"

namespace {

constexpr std::string_view kOpenClAvailable = "opencl可用";
constexpr std::string_view kOpenClUnavailable = "opencl不可用";
constexpr std::string_view kBanner = "=== YOLO2026图像检索系统 (SQLite-Vec版本) ===";
constexpr std::string_view kModelPathLabel = "模型路径: ";
constexpr std::string_view kGalleryPathLabel = "图库路径: ";
constexpr std::string_view kQueryImageLabel = "查询图片: ";
constexpr std::string_view kDatabasePathLabel = "数据库路径: ";
constexpr std::string_view kBannerEnd = "=========================================";
constexpr std::string_view kCreatingExtractor = "正在初始化YOLO2026特征提取器...";
constexpr std::string_view kScanningGallery = "正在扫描图库中的图片...";
constexpr std::string_view kFoundBegin = "找到 ";
constexpr std::string_view kFoundEnd = " 张图片";
constexpr std::string_view kEmptyGallery = "图库中没有找到有效的图片文件！";
constexpr std::string_view kRunFailedPrefix = "程序执行出错: ";

// SQLite keeps a rollback journal, or a write-ahead log and its index, beside the database
// under these suffixes; left from a killed run, they would be replayed into the new database.
constexpr std::string_view kDatabaseCompanions[] = {"-journal", "-wal", "-shm"};

struct ResourcePaths {
  std::string modelPath;
  std::string classListPath;
  std::string galleryPath;
  std::string queryImagePath;
  std::string databasePath;
};

ResourcePaths resourcePathsIn(const std::string& directory) {
  return {directory + "/best_2026n_320.onnx", directory + "/cls.names", directory + "/images",
          directory + "/3.jpg", directory + "/image_features.db"};
}

// Removes the database of an earlier run with its companion files. A missing file is fine;
// one that cannot be removed throws std::filesystem::filesystem_error.
void removeDatabaseFiles(const std::string& databasePath) {
  std::filesystem::remove(platform::nativePath(databasePath));
  for (const std::string_view suffix : kDatabaseCompanions) {
    std::filesystem::remove(platform::nativePath(databasePath + std::string(suffix)));
  }
}

}  // namespace

int runRetrieval() {
  // OpenCV's own log lines would only repeat, out of turn, the errors it raises to us.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  try {
    console::writeLine(std::cout, cv::ocl::haveOpenCL() ? kOpenClAvailable : kOpenClUnavailable);
    const std::string executableDirectory = platform::narrowPath(platform::executableDirectory());
    const ResourcePaths paths = resourcePathsIn(executableDirectory);
    removeDatabaseFiles(paths.databasePath);

    console::writeLine(std::cout, kBanner);
    console::writeLine(std::cout, console::join(kModelPathLabel, paths.modelPath));
    console::writeLine(std::cout, console::join(kGalleryPathLabel, paths.galleryPath));
    console::writeLine(std::cout, console::join(kQueryImageLabel, paths.queryImagePath));
    console::writeLine(std::cout, console::join(kDatabasePathLabel, paths.databasePath));
    console::writeLine(std::cout, kBannerEnd);

    console::writeLine(std::cout, kCreatingExtractor);
    FeatureExtractor extractor(paths.modelPath, paths.classListPath);
    console::writeLine(std::cout, kScanningGallery);
    const std::vector<std::string> imagePaths = findImageFiles(paths.galleryPath);
    console::writeLine(std::cout,
                       console::join(kFoundBegin, std::to_string(imagePaths.size()), kFoundEnd));
    if (imagePaths.empty()) {
      console::writeLine(std::cerr, kEmptyGallery);
      return kRunFailed;
    }

    std::optional<ImageFeatureStore> store;
    if (!indexGallery(extractor, imagePaths, paths.databasePath, store)) return kRunFailed;
    if (!queryAndReport(extractor, store, paths.queryImagePath)) return kRunFailed;
    return kRunSucceeded;
  } catch (const std::exception& error) {
    console::writeLine(std::cerr, console::join(kRunFailedPrefix, platform::messageOf(error)));
    return kRunFailed;
  }
}
