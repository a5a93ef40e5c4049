#include "bench/pipeline_loop.h"

// The one file of the benchmark with <iostream> (OpenCV's logger header brings it too); the
// others write through stdio. Each file with it registers an exit handler, and a few more of
// them make glibc allocate a block for its handlers as the loop's process starts: that shifts
// the loop's buffers on the heap, and the page faults of (b) with them.

#include <sys/resource.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "app/program_files.h"
#include "bench/pipeline_machine.h"
#include "bench/pipeline_options.h"
#include "features/extraction_steps.h"
#include "features/feature_vector.h"
#include "features/input_blob.h"
#include "features/network_threads.h"
#include "gallery/gallery_scanner.h"
#include "memory/memory.h"
#include "platform/platform.h"
#include "store/image_feature_store.h"
#include "tools/child_process.h"

namespace fs = std::filesystem;

namespace pipeline {

namespace {

// Swallows what the store prints while the loops run, so the report stays readable.
class QuietStdout {
 public:
  QuietStdout() : saved(std::cout.rdbuf(&sink)) {}
  ~QuietStdout() { std::cout.rdbuf(saved); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  class Sink : public std::streambuf {
   protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  Sink sink;
  std::streambuf* saved;
};

void removeDatabase(const fs::path& database) {
  fs::remove(database);
  for (const std::string_view suffix : program_files::kDatabaseCompanions) {
    fs::remove(database.string() + std::string(suffix));
  }
}

// The extractor's steps up to its vector: decoding, blob and forward pass.
void forwardOne(cv::dnn::Net& net, const std::vector<std::string>& outputNames,
                const std::string& path, cv::Mat& blob, std::vector<cv::Mat>& outputs) {
  const cv::Mat image = decodeImage(path);
  setInputBlob(net, image, cv::Size(kNetworkInputSize, kNetworkInputSize), blob);
  forwardToOutputs(net, outputNames, outputs);
}

// The timed part of (b) and (c), a function of its own so that the instruction count can be
// taken of it alone (kLoopFunction).
[[gnu::noinline]] void forwardAndStoreEach(cv::dnn::Net& net,
                                           const std::vector<std::string>& outputNames,
                                           const std::vector<std::string>& paths,
                                           ImageFeatureStore* store) {
  cv::Mat blob;
  std::vector<cv::Mat> outputs;
  for (const std::string& path : paths) {
    forwardOne(net, outputNames, path, blob, outputs);
    if (store != nullptr && !store->insert(flattenOutputs(outputs), path)) {
      throw std::runtime_error("insertion failed: " + store->lastInsertError());
    }
  }
}

rusage usageSoFar() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

// (b), and with a database (c): decoding, blob and forward pass for every image, each vector
// then inserted into a fresh vec0 table and committed on its own; after (c), (d) on the filled
// store. Runs in a process of its own, started like the program, so that all three begin from
// the same state of the C library's heap.
LoopResult runLoop(const fs::path& model, const std::vector<std::string>& paths,
                   const fs::path& database, const std::string& queryPath) {
  cv::dnn::Net net = loadNet(model);
  const std::vector<std::string> outputNames = net.getUnconnectedOutLayersNames();
  cv::Mat blob;
  std::vector<cv::Mat> outputs;
  // One picture through a network of its own gives the length of every vector, and leaves
  // OpenCV's one-time set-up (codecs, thread pool) out of (b) and (c) alike; the program's
  // run pays for it in (a).
  cv::dnn::Net probe = loadNet(model);
  if (paths.empty()) throw std::runtime_error("no pictures for the loop");
  forwardOne(probe, outputNames, paths.front(), blob, outputs);
  std::unique_ptr<ImageFeatureStore> store;
  if (!database.empty()) {
    removeDatabase(database);
    QuietStdout quiet;
    store = std::make_unique<ImageFeatureStore>(
        database.string(), platform::executableDirectory() /
                               platform::sharedLibraryFile(program_files::kVectorExtension));
    if (!store->createTable(static_cast<int>(flattenOutputs(outputs).size()))) {
      throw std::runtime_error("cannot create the table in " + database.string());
    }
  }

  LoopResult result;
  const rusage before = usageSoFar();
  const Clock::time_point start = Clock::now();
  forwardAndStoreEach(net, outputNames, paths, store.get());
  result.seconds = secondsSince(start);
  const rusage after = usageSoFar();
  result.minorFaults = after.ru_minflt - before.ru_minflt;
  result.cpuSeconds = child_process::cpuSeconds(after) - child_process::cpuSeconds(before);

  if (store) {
    forwardOne(net, outputNames, queryPath, blob, outputs);
    const FeatureVector query = flattenOutputs(outputs);
    QuietStdout quiet;
    if (store->searchSimilar(query).empty()) throw std::runtime_error("the search found nothing");
    const Clock::time_point searches = Clock::now();
    for (int i = 0; i < kTimedQueries; ++i) store->searchSimilar(query);
    result.queryMs = secondsSince(searches) * 1000.0 / kTimedQueries;
    store.reset();
    removeDatabase(database);
  }
  return result;
}

}  // namespace

cv::dnn::Net loadNet(const fs::path& model) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(model.string());
  if (net.empty()) throw std::runtime_error("cannot read the network " + model.string());
  // The thread count that the program gives this network, as its size decides it (the
  // program's other reason, a system that will not start every thread, is not the benchmark's).
  if (runsBestOnOneThread(net, cv::Size(kNetworkInputSize, kNetworkInputSize))) {
    cv::setNumThreads(1);
  }
  return net;
}

void silenceOpenCvLog() { cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT); }

int loopCommand(int argc, char** argv) {
  // The program's heap setting, as the loops share its threading too: without it glibc returns
  // the buffers of each image to the system and faults them in again.
  keepBlocks();
  silenceOpenCvLog();
  const LoopOptions options = parseLoopOptions(argc, argv);
  const std::vector<std::string> paths = findImageFiles(options.gallery.string());
  const LoopResult result = runLoop(options.model, paths, options.database, options.queryPath);
  std::printf("%.6f %ld %.6f %.6f\n", result.seconds, result.minorFaults, result.queryMs,
              result.cpuSeconds);
  return 0;
}

std::optional<LoopResult> readLoopResult(const std::string& out) {
  LoopResult result;
  if (std::sscanf(out.c_str(), "%lf %ld %lf %lf", &result.seconds, &result.minorFaults,
                  &result.queryMs, &result.cpuSeconds) != 4) {
    return std::nullopt;
  }
  return result;
}

std::vector<std::string> loopCommandLine(const fs::path& model, const fs::path& gallery,
                                         const fs::path& database, const std::string& queryPath) {
  std::vector<std::string> command = {fs::read_symlink("/proc/self/exe").string(),
                                      "loop",
                                      "--model",
                                      model.string(),
                                      "--gallery",
                                      gallery.string()};
  if (!database.empty()) {
    command.insert(command.end(), {"--database", database.string(), "--query", queryPath});
  }
  return command;
}

}  // namespace pipeline
