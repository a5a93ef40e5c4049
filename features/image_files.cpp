#include "features/image_files.h"

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "features/onnx_input.h"
#include "platform/platform.h"

namespace {

// DICOM content (a 128-byte preamble, then "DICM") is refused as undecodable before OpenCV
// sees it: a photo gallery has none to offer. The OpenCV of scripts/deps has no DICOM reader
// (GDCM is off), and none of its decoders takes most such files, but DICOM leaves the
// preamble free for another format's header (TIFF's, in files that are both), by which
// OpenCV would decode the file. An OpenCV with GDCM, as Debian's, would hand it to a reader
// that asserts on a damaged file and so aborts the whole process. A file that cannot be read
// is left to imread.
constexpr std::size_t kDicomMagicOffset = 128;
constexpr char kDicomMagic[] = {'D', 'I', 'C', 'M'};
constexpr std::size_t kDicomHeadSize = kDicomMagicOffset + sizeof kDicomMagic;

bool isDicomHead(const char* head) {
  return std::memcmp(head + kDicomMagicOffset, kDicomMagic, sizeof kDicomMagic) == 0;
}

bool holdsDicom(const std::string& path) {
  char head[kDicomHeadSize];
  std::ifstream file(path, std::ios::binary);
  return file.read(head, sizeof head) && isDicomHead(head);
}

// Every byte of the file at the platform's name for `path`; none when it cannot be read.
std::optional<std::vector<uchar>> bytesOf(const std::string& path) {
  std::ifstream file(platform::accessPath(path), std::ios::binary);
  if (!file) return std::nullopt;
  std::vector<uchar> bytes;
  char chunk[64 * 1024];
  while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
    bytes.insert(bytes.end(), chunk, chunk + file.gcount());
  }
  if (file.bad()) return std::nullopt;
  return bytes;
}

// Every byte of the network file at the platform's name for `path`, read into one buffer of
// its size with `room` to spare (no second copy as it grows); none when it cannot be read.
std::optional<std::string> networkBytesOf(const std::string& path, std::size_t room) {
  std::ifstream file(platform::accessPath(path), std::ios::binary | std::ios::ate);
  if (!file) return std::nullopt;
  const std::streamoff end = file.tellg();
  if (end < 0 || !file.seekg(0)) return std::nullopt;
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(end) + room);
  bytes.resize(static_cast<std::size_t>(end));
  file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(file.gcount()));
  if (file.bad()) return std::nullopt;
  // A file that grew since its size was read: the rest too, as a read to its end would.
  char chunk[64 * 1024];
  while (file && (file.read(chunk, sizeof chunk) || file.gcount() > 0)) {
    bytes.append(chunk, static_cast<std::size_t>(file.gcount()));
  }
  if (file.bad()) return std::nullopt;
  return bytes;
}

}  // namespace

cv::Mat readImage(const std::string& path) {
  if (platform::narrowCallsReach(path)) {
    return holdsDicom(path) ? cv::Mat() : cv::imread(path, cv::IMREAD_COLOR);
  }
  const std::optional<std::vector<uchar>> bytes = bytesOf(path);
  if (!bytes || bytes->empty()) return cv::Mat();
  if (bytes->size() >= kDicomHeadSize &&
      isDicomHead(reinterpret_cast<const char*>(bytes->data()))) {
    return cv::Mat();
  }
  return cv::imdecode(*bytes, cv::IMREAD_COLOR);
}

cv::dnn::Net readOnnxNetwork(const std::string& path, const cv::Size& inputSize) {
  // The input's size is written into the file's own bytes: beside OpenCV's work the program
  // holds one copy of the file.
  std::optional<std::string> bytes = networkBytesOf(path, onnx_input::kGrowthRoom);
  if (bytes && fixInputDimensions(*bytes, {1, 3, inputSize.height, inputSize.width})) {
    return cv::dnn::readNetFromONNX(bytes->data(), bytes->size());
  }
  if (platform::narrowCallsReach(path)) {
    bytes.reset();  // OpenCV reads the file again itself
    return cv::dnn::readNetFromONNX(path);
  }
  if (!bytes) throw std::runtime_error("Can't read ONNX file: " + path);
  return cv::dnn::readNetFromONNX(bytes->data(), bytes->size());
}

std::ifstream openTextFile(const std::string& path) {
  if (platform::narrowCallsReach(path)) return std::ifstream(path);
  return std::ifstream(platform::accessPath(path));
}
