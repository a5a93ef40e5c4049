#pragma once

#include <filesystem>
#include <iosfwd>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "features/feature_vector.h"

namespace testing_support {

// A fresh directory under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return root; }
  std::filesystem::path operator/(const std::string& name) const { return root / name; }

 private:
  std::filesystem::path root;
};

// Redirects std::cout and std::cerr into strings for its lifetime.
class CapturedConsole {
 public:
  CapturedConsole();
  ~CapturedConsole();
  CapturedConsole(const CapturedConsole&) = delete;
  CapturedConsole& operator=(const CapturedConsole&) = delete;

  std::string out() const { return outText.str(); }
  std::string err() const { return errText.str(); }

 private:
  std::ostringstream outText;
  std::ostringstream errText;
  std::streambuf* savedOut;
  std::streambuf* savedErr;
};

// How often `piece` stands in `text` (overlapping included), whether it stands there at all,
// whether `text` begins with `prefix`.
std::size_t occurrences(const std::string& text, const std::string& piece);
bool contains(const std::string& text, const std::string& piece);
bool startsWith(const std::string& text, const std::string& prefix);

// Splits console text into its lines (without the line ends); the text must end in one.
std::vector<std::string> lines(const std::string& text);
// Whether one of `lines` is `line`.
bool hasLine(const std::vector<std::string>& lines, const std::string& line);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, const std::string& bytes);

// A colourful, textured picture that differs clearly for different seeds.
cv::Mat photoLikeImage(int seed, int width = 160, int height = 120);
// Writes `image` in the format of the path's extension; creates missing directories.
void writeImage(const std::filesystem::path& path, const cv::Mat& image);

// The base of a row of a table of test cases: the row prints as its label, which CTest then
// shows as the test's name. `Row` is the row's own type.
template <typename Row>
struct LabelledRow {
  const char* label;
  friend void PrintTo(const Row& row, std::ostream* out) { *out << row.label; }
};

// One record of a database file the program wrote.
struct Record {
  int id;
  std::string path;
  FeatureVector features;
};

// The sqlite-vec extension beside the test programs (vec0.so, vec0.dll), as the program finds
// its own beside itself: the file that the tests' stores load.
std::filesystem::path vectorExtension();

// The records of `database` in id order, read with a store of our own; none when it has no
// table.
std::vector<Record> readRecords(const std::filesystem::path& database);
// Checks that `database` holds one record per path of `paths`, in their order and with ids
// from 1, each holding the vector of `vectors` at the same place.
void expectRecords(const std::filesystem::path& database, const std::vector<std::string>& paths,
                   const std::vector<FeatureVector>& vectors);

// A generated network by name ("demo", "two_outputs", "dim_10", ...).
std::filesystem::path model(const std::string& name);
// The vectors that the network `modelFile` gives the images `imagePaths`, in their order, with
// the extractor's lines kept off the console.
std::vector<FeatureVector> extractQuietly(const std::filesystem::path& modelFile,
                                          const std::vector<std::string>& imagePaths);
// The length of the demo network's vectors.
constexpr std::size_t kDemoDimension = 45;

}  // namespace testing_support
