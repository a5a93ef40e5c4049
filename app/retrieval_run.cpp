#include "app/retrieval_run.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <opencv2/core/ocl.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/program_files.h"
#include "app/stages.h"
#include "console/console.h"
#include "features/feature_extractor.h"
#include "gallery/gallery_scanner.h"
#include "platform/platform.h"
#include "platform/run_lock.h"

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
constexpr std::string_view kAnotherRun = "Another run is using the database ";
constexpr std::string_view kOutputLost = "Standard output could not be written";
constexpr std::string_view kUnknownFailure = "unknown error";

struct ResourcePaths {
  std::string modelPath;
  std::string classListPath;
  std::string galleryPath;
  std::string queryImagePath;
  std::string databasePath;
  std::string lockPath;
  std::filesystem::path vectorExtensionPath;  // fully qualified, as the store loads it
};

ResourcePaths resourcePathsIn(const std::filesystem::path& directory) {
  const std::string narrow = platform::narrowPath(directory);
  const auto inDirectory = [&](const char* name) { return platform::inDirectory(narrow, name); };
  return {inDirectory(program_files::kModel),
          inDirectory(program_files::kClassList),
          inDirectory(program_files::kGallery),
          inDirectory(program_files::kQueryImage),
          inDirectory(program_files::kDatabase),
          inDirectory(program_files::kRunLock),
          directory / platform::sharedLibraryFile(program_files::kVectorExtension)};
}

// Takes the directory's database for this run, before anything there is removed: a second
// run started meanwhile (a double click) would remove and rebuild it under the first. Throws
// when another run holds it. Where the lock file cannot be made, the directory takes no
// database either, and the run goes on to fail where it would have failed alone.
platform::RunLock holdDatabase(const ResourcePaths& paths) {
  platform::RunLock lock(paths.lockPath);
  if (lock.outcome() == platform::RunLock::Outcome::heldElsewhere) {
    throw std::runtime_error(console::join(kAnotherRun, paths.databasePath));
  }
  return lock;
}

// How many more threads this process can start now, up to `wanted`: that many are started,
// alive together, then let go and joined. Fewer than `wanted` start where the system holds
// the process down, as a limit on a user's processes does (RLIMIT_NPROC on Linux).
int startableThreads(int wanted) {
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);  // keeps each started thread alive
  std::vector<std::thread> started;
  for (int i = 0; i < wanted; ++i) {
    try {
      started.emplace_back([&gate] { const std::lock_guard<std::mutex> pass(gate); });
    } catch (const std::system_error&) {
      break;  // the system refused this one
    }
  }
  closed.unlock();
  for (std::thread& thread : started) thread.join();
  return static_cast<int>(started.size());
}

// OpenCV's thread count (a setting of the whole process), decided once, before the first
// image, when the network is loaded and the threads left to the process are counted as late
// as can be. Its pool starts a worker per core at the first image.
// - The network's size: one too small for the workers to pay for their wake-ups runs fastest
//   on this thread alone.
// - The threads that can start: where the system lets fewer start (a limit on the user's
//   processes), the pool leaves out those that fail and works on with the others. Held to
//   the threads that can start (with none, it works on this one), it tries none in vain.
void fitOpenCvThreads(const FeatureExtractor& extractor) {
  if (extractor.networkRunsBestOnOneThread()) {
    cv::setNumThreads(1);
    return;
  }
  const int workers = cv::getNumThreads() - 1;  // the calling thread works too
  if (workers <= 0) return;
  const int startable = startableThreads(workers);
  if (startable < workers) cv::setNumThreads(startable + 1);
}

// Whatever escapes where nothing catches it (a thread of a library, a destructor) ends the run
// as the top-level handler would, instead of an abort. The first thread to get here speaks;
// any other waits for the end.
[[noreturn]] void endRunOnEscapedException() {
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  while (ending.test_and_set()) std::this_thread::sleep_for(std::chrono::seconds(1));
  std::string message(kUnknownFailure);
  if (const std::exception_ptr escaped = std::current_exception()) {
    try {
      std::rethrow_exception(escaped);
    } catch (const std::exception& error) {
      message = platform::messageOf(error);
    } catch (...) {
    }
  }
  console::writeLine(std::cerr, console::join(kRunFailedPrefix, message));
  std::_Exit(kRunFailed);
}

// Removes the database of an earlier run with its companion files. A missing file is fine;
// one that cannot be removed throws std::filesystem::filesystem_error.
void removeDatabaseFiles(const std::string& databasePath) {
  platform::removeEntry(databasePath);
  for (const std::string_view suffix : program_files::kDatabaseCompanions) {
    platform::removeEntry(databasePath + std::string(suffix));
  }
}

}  // namespace

int runRetrieval() {
  // OpenCV's own log lines would only repeat, out of turn, the errors it raises to us.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  std::set_terminate(endRunOnEscapedException);
  try {
    const std::string_view openCl = cv::ocl::haveOpenCL() ? kOpenClAvailable : kOpenClUnavailable;
    std::optional<ResourcePaths> found;
    try {
      found = resourcePathsIn(platform::executableDirectory());
    } catch (const std::exception&) {
      console::writeLine(std::cout, openCl);  // a directory it cannot name comes after the line
      throw;
    }
    const ResourcePaths& paths = *found;
    // A second run ends here, having printed, removed and written nothing.
    const platform::RunLock databaseHold = holdDatabase(paths);
    console::writeLine(std::cout, openCl);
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

    fitOpenCvThreads(extractor);
    std::optional<ImageFeatureStore> store;
    if (!indexGallery(extractor, imagePaths, paths.databasePath, paths.vectorExtensionPath,
                      store)) {
      return kRunFailed;
    }
    if (!queryAndReport(extractor, store, paths.queryImagePath)) return kRunFailed;
    // Results that never reached the reader (a full device, say) are no success.
    if (!std::cout.flush()) throw std::runtime_error(std::string(kOutputLost));
    return kRunSucceeded;
  } catch (const std::exception& error) {
    console::writeLine(std::cerr, console::join(kRunFailedPrefix, platform::messageOf(error)));
    return kRunFailed;
  }
}
