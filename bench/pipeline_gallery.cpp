#include "bench/pipeline_gallery.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <mutex>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace pipeline {

namespace {

// Bump when the pictures change, so that cached galleries are made again.
constexpr const char* kGeneratorVersion = "pipeline-gallery 1";
constexpr const char* kMarkerName = ".generated";
constexpr const char* kQueryName = "query.jpg";
constexpr int kQueryIndex = 1000000000;  // far beyond any gallery
constexpr int kJpegQuality = 90;

std::uint64_t seedOf(int index, int width, int height) {
  std::uint64_t seed = 0x9E3779B97F4A7C15ull ^ static_cast<std::uint64_t>(index);
  seed = seed * 0xBF58476D1CE4E5B9ull + (static_cast<std::uint64_t>(width) << 20) +
         static_cast<std::uint64_t>(height);
  seed ^= seed >> 31;
  return seed == 0 ? 1 : seed;
}

cv::Scalar randomColour(cv::RNG& random) {
  return cv::Scalar(random.uniform(0, 256), random.uniform(0, 256), random.uniform(0, 256));
}

std::string markerText(int width, int height, int count) {
  std::ostringstream text;
  text << kGeneratorVersion << ' ' << width << 'x' << height << ' ' << count << '\n';
  return text.str();
}

// How many pictures the marker says this generator made at this size; 0 without one.
int markedCount(const fs::path& directory, int width, int height) {
  std::ifstream marker(directory / kMarkerName);
  std::string version, number, size;
  int count = 0;
  if (!(marker >> version >> number >> size >> count)) return 0;
  std::ostringstream expectedSize;
  expectedSize << width << 'x' << height;
  if (version + ' ' + number != kGeneratorVersion || size != expectedSize.str()) return 0;
  return std::max(count, 0);
}

// Writes through a temporary name, so that a killed run leaves no half-written picture.
void writePicture(const fs::path& path, const cv::Mat& picture) {
  const fs::path partial = path.string() + ".partial.jpg";
  if (!cv::imwrite(partial.string(), picture, {cv::IMWRITE_JPEG_QUALITY, kJpegQuality})) {
    throw std::runtime_error("cannot write " + partial.string());
  }
  fs::rename(partial, path);
}

// Picture `index` of a generated gallery at `width` x `height`: a smooth background, blurred
// shapes and film-grain noise, so that it decodes like a photo of its size. The same index
// and size always give the same pixels.
cv::Mat photoLikePicture(int index, int width, int height) {
  cv::RNG random(seedOf(index, width, height));
  // A bilinear sky-to-ground gradient from four corner colours.
  cv::Mat corners(2, 2, CV_8UC3);
  for (int i = 0; i < 4; ++i) {
    const cv::Scalar colour = randomColour(random);
    corners.at<cv::Vec3b>(i / 2, i % 2) =
        cv::Vec3b(cv::saturate_cast<uchar>(colour[0]), cv::saturate_cast<uchar>(colour[1]),
                  cv::saturate_cast<uchar>(colour[2]));
  }
  cv::Mat picture;
  cv::resize(corners, picture, cv::Size(width, height), 0, 0, cv::INTER_LINEAR);

  // Objects: ellipses and polygons, then blurred like an out-of-focus lens.
  const double scale = width / 640.0;
  const int objects = random.uniform(8, 20);
  for (int i = 0; i < objects; ++i) {
    const cv::Point centre(random.uniform(0, width), random.uniform(0, height));
    if (random.uniform(0, 2) == 0) {
      const cv::Size axes(random.uniform(8, width / 4), random.uniform(8, height / 4));
      cv::ellipse(picture, centre, axes, random.uniform(0.0, 180.0), 0, 360, randomColour(random),
                  cv::FILLED, cv::LINE_AA);
    } else {
      std::vector<cv::Point> corner(static_cast<size_t>(random.uniform(3, 7)));
      for (cv::Point& p : corner) {
        p = centre + cv::Point(random.uniform(-width / 5, width / 5),
                               random.uniform(-height / 5, height / 5));
      }
      cv::fillPoly(picture, std::vector<std::vector<cv::Point>>{corner}, randomColour(random),
                   cv::LINE_AA);
    }
  }
  cv::GaussianBlur(picture, picture, cv::Size(), 1.5 * scale);

  // Sharp detail in focus: thin lines and small marks.
  const int details = random.uniform(10, 30);
  for (int i = 0; i < details; ++i) {
    const cv::Point from(random.uniform(0, width), random.uniform(0, height));
    const cv::Point to = from + cv::Point(random.uniform(-width / 6, width / 6),
                                          random.uniform(-height / 6, height / 6));
    cv::line(picture, from, to, randomColour(random), std::max(1, static_cast<int>(scale)),
             cv::LINE_AA);
  }

  // Sensor grain.
  cv::Mat grain(height, width, CV_16SC3);
  random.fill(grain, cv::RNG::NORMAL, 0, 5);
  cv::Mat wide;
  picture.convertTo(wide, CV_16SC3);
  wide += grain;
  wide.convertTo(picture, CV_8UC3);
  return picture;
}

}  // namespace

std::string pictureName(int index) {
  char name[32];
  std::snprintf(name, sizeof name, "%06d.jpg", index);
  return name;
}

fs::path queryPicture(const fs::path& directory) { return directory / kQueryName; }

int ensureGallery(const fs::path& directory, int width, int height, int count, int threads) {
  fs::create_directories(directory);
  const int done = markedCount(directory, width, height);
  if (done >= count && fs::exists(queryPicture(directory))) return 0;

  std::atomic<int> next{std::min(done, count)};
  std::atomic<int> written{0};
  std::mutex failureMutex;
  std::exception_ptr failure;
  const auto work = [&] {
    try {
      for (int i = next++; i < count; i = next++) {
        writePicture(directory / pictureName(i), photoLikePicture(i, width, height));
        ++written;
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failureMutex);
      if (!failure) failure = std::current_exception();
      next = count;
    }
  };
  std::vector<std::thread> workers;
  for (int t = 0; t < std::max(threads, 1); ++t) workers.emplace_back(work);
  for (std::thread& worker : workers) worker.join();
  if (failure) std::rethrow_exception(failure);

  writePicture(queryPicture(directory), photoLikePicture(kQueryIndex, width, height));
  std::ofstream marker(directory / kMarkerName, std::ios::trunc);
  marker << markerText(width, height, std::max(count, done));
  if (!marker) throw std::runtime_error("cannot write the marker in " + directory.string());
  return written + 1;
}

}  // namespace pipeline
