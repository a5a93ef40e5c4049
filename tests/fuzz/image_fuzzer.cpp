// libFuzzer target: any bytes as an image file, through FeatureExtractor::extractFeatures with
// the demo network. The decoders may refuse the bytes with an exception; nothing may crash, and
// a vector, when one comes, has the network's 45 values.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>
#include <streambuf>
#include <string>

#include "features/feature_extractor.h"

namespace {

constexpr std::size_t kDemoDimension = 45;

// Swallows what is written to it: the extractor's timing lines.
class Discard : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// What every input shares: the quiet console, the network, the file the input goes into.
struct Bench {
  Bench() {
    std::cout.rdbuf(&discard);
    std::cerr.rdbuf(&discard);  // OpenCV's imread reports refusals there too
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    std::string pattern = (std::filesystem::temp_directory_path() / "image-fuzzer-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    directory = pattern;
    imagePath = directory + "/input";
  }
  ~Bench() {
    unlink(imagePath.c_str());
    rmdir(directory.c_str());
  }

  Discard discard;
  std::string directory;
  std::string imagePath;
  FeatureExtractor extractor{MODEL_PATH, ""};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Bench bench;
  {
    std::ofstream file(bench.imagePath, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!file) std::abort();
  }
  try {
    const FeatureVector features = bench.extractor.extractFeatures(bench.imagePath);
    if (features.size() != kDemoDimension) std::abort();
  } catch (const std::exception&) {
    // Refused, as an unreadable image is.
  }
  return 0;
}
