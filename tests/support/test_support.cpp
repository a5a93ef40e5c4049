/*
 * Gives the tests scratch directories, console capture, text and file helpers, drawn pictures, and
 * ways to read back a stored database or compute vectors from a network. Directories and console
 * redirection last as long as their objects, so they are undone even when a test leaves early. The
 * database check reads the records through the project's own store and compares them with the
 * paths and vectors its caller supplies.
 */
#include "tests/support/test_support.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <sqlite3.h>

#include "app/program_files.h"
#include "features/feature_extractor.h"
#include "platform/platform.h"
#include "store/image_feature_store.h"

namespace fs = std::filesystem;

namespace testing_support {

TempDir::TempDir() {
  // A name no other test has taken: create_directory makes it only where nothing stands yet.
  std::random_device seed;
  // Two 32-bit draws fill the 64-bit seed, so that test processes running side by side are
  // unlikely to try the same names.
  std::mt19937_64 random((static_cast<std::uint64_t>(seed()) << 32) ^ seed());
  const fs::path base = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path candidate = base / ("retrieval-test-" + std::to_string(random()));
    // False means that the directory already exists, and the loop tries another name; other
    // failures, such as a missing base directory, throw at once.
    if (fs::create_directory(candidate)) {
      root = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory in " + base.string());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may take permissions away; give them back so that everything can go.
  for (auto it = fs::recursive_directory_iterator(root, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    // Links are left out because setting permissions follows them and would change a target that
    // may lie outside this directory.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(root, ignored);
}

// The string streams are declared before the saved pointers and so exist when these initializers
// run. rdbuf installs the new buffer and returns the old one, which the destructor puts back
// before the streams are destroyed.
CapturedConsole::CapturedConsole()
    : savedOut(std::cout.rdbuf(outText.rdbuf())), savedErr(std::cerr.rdbuf(errText.rdbuf())) {}

CapturedConsole::~CapturedConsole() {
  std::cout.rdbuf(savedOut);
  std::cerr.rdbuf(savedErr);
}

std::size_t occurrences(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  // Moving on by one character rather than by the length of the piece finds overlaps: "aa" is
  // counted twice in "aaa".
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
    ++count;
  }
  return count;
}

bool contains(const std::string& text, const std::string& piece) {
  return text.find(piece) != std::string::npos;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      // The marker makes an unfinished last line differ from the expected one: "a\nb" gives "a"
      // and "b<no line end>".
      result.push_back(text.substr(start) + "<no line end>");
      break;
    }
    result.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return result;
}

bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, the same as an empty file.
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream file(path, std::ios::binary);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("cannot write " + path.string());
}

cv::Mat photoLikeImage(int seed, int width, int height) {
  std::mt19937 random(static_cast<unsigned>(seed) * 7919u + 17u);
  std::uniform_int_distribution<int> channel(0, 255);
  cv::Mat image(height, width, CV_8UC3,
                cv::Scalar(channel(random), channel(random), channel(random)));
  for (int shape = 0; shape < 6; ++shape) {
    // Draws run to 255 and are divided by 256, which keeps the centre inside the picture: at width
    // 160 the largest x is 255 * 160 / 256 = 159.
    const cv::Point centre(channel(random) * width / 256, channel(random) * height / 256);
    // At the default 160 by 120 the radius runs from 5 to 5 + 255 * 120 / 512 = 64.
    const int radius = 5 + channel(random) * std::min(width, height) / 512;
    cv::circle(image, centre, radius,
               cv::Scalar(channel(random), channel(random), channel(random)), cv::FILLED);
  }
  const int stripes = 2 + seed % 7;
  for (int i = 0; i < stripes; ++i) {
    // Each line ends at the mirrored x, so the stripes cross: with two at width 160, one runs from
    // x 0 to 159 and the other from 80 to 79.
    const int x = (i * width) / stripes;
    cv::line(image, {x, 0}, {width - 1 - x, height - 1}, cv::Scalar(255, 255, 255), 2);
  }
  return image;
}

void writeImage(const fs::path& path, const cv::Mat& image) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  if (!cv::imwrite(path.string(), image)) {
    throw std::runtime_error("cannot write image " + path.string());
  }
}

fs::path vectorExtension() {
  return platform::executableDirectory() /
         platform::sharedLibraryFile(program_files::kVectorExtension);
}

std::vector<Record> readRecords(const fs::path& database) {
  CapturedConsole quiet;
  ImageFeatureStore store(database.string(), vectorExtension());
  // Declared after the store, the statement is destroyed before it, while the connection is still
  // there.
  const sqlite::Statement statement = sqlite::prepare(
      store.connection(), "SELECT id, image_path, feature_vector FROM image_features ORDER BY id;");
  std::vector<Record> records;
  while (statement && sqlite3_step(statement.get()) == SQLITE_ROW) {
    Record record;
    record.id = sqlite3_column_int(statement.get(), 0);
    const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 1));
    record.path.assign(path, static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), 1)));
    const auto* floats = static_cast<const float*>(sqlite3_column_blob(statement.get(), 2));
    const int bytes = sqlite3_column_bytes(statement.get(), 2);
    // The blob's length is in bytes: 180 of them make 45 floats. assign copies them, which is
    // needed because SQLite's pointer is good only until the next step.
    record.features.assign(floats, floats + bytes / static_cast<int>(sizeof(float)));
    records.push_back(std::move(record));
  }
  return records;
}

void expectRecords(const fs::path& database, const std::vector<std::string>& paths,
                   const std::vector<FeatureVector>& vectors) {
  const std::vector<Record> records = readRecords(database);
  // A failed ASSERT returns from this function only, so the loop never indexes past the paths, but
  // the calling test goes on. The caller must pass at least as many vectors as paths.
  ASSERT_EQ(records.size(), paths.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].id, static_cast<int>(i + 1));
    EXPECT_EQ(records[i].path, paths[i]);
    EXPECT_EQ(records[i].features, vectors[i]) << paths[i];
  }
}

fs::path model(const std::string& name) { return fs::path(MODELS_DIR) / (name + ".onnx"); }

std::vector<FeatureVector> extractQuietly(const fs::path& modelFile,
                                          const std::vector<std::string>& imagePaths) {
  // Stands before the extractor so that lines printed while the network loads are captured too.
  CapturedConsole quiet;
  FeatureExtractor extractor(modelFile.string(), "");
  std::vector<FeatureVector> vectors;
  for (const std::string& path : imagePaths) vectors.push_back(extractor.extractFeatures(path));
  return vectors;
}

}  // namespace testing_support
