// libFuzzer target: the input is a small script that builds a directory tree (folders, files
// under names from the input, links to files, to folders, looping, dangling, FIFOs) in a
// temporary directory; then findImageFiles walks it. Checked: it says nothing (every folder is
// readable), lists no path twice, and lists exactly the regular files, or links to them, with
// an image ending, reached without entering a link to a folder.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "gallery/gallery_scanner.h"

namespace fs = std::filesystem;

namespace {

constexpr int kMostSteps = 64;
constexpr const char* kEndings[] = {"",      ".jpg", ".JPG", ".jpeg",    ".png",  ".Bmp",
                                    ".tiff", ".TIF", ".txt", ".jpg.bak", ".pngx", "jpg"};
// Bytes that names are made of: letters, dots, spaces, a dash, a newline and non-UTF-8 bytes.
constexpr char kNameBytes[] = "abcXYZ019 .-_\n\x01\x7f\xe9\xff";

// Reads the script; past its end every read gives 0.
class Script {
 public:
  Script(const std::uint8_t* data, std::size_t size) : data(data), size(size) {}
  bool done() const { return at >= size; }
  unsigned next() { return at < size ? data[at++] : 0u; }
  std::string name() {
    std::string text;
    for (unsigned length = 1 + next() % 8; length > 0; --length) {
      text.push_back(kNameBytes[next() % (sizeof kNameBytes - 1)]);
    }
    return text + kEndings[next() % std::size(kEndings)];
  }

 private:
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
};

void build(Script& script, const fs::path& root) {
  std::vector<fs::path> folders = {root};
  std::vector<fs::path> entries;
  fs::path here = root;
  std::error_code ignored;  // a clash of names just leaves that step out
  for (int step = 0; step < kMostSteps && !script.done(); ++step) {
    const unsigned op = script.next() % 8;
    if (op == 6) {
      here = folders[script.next() % folders.size()];
      continue;
    }
    const std::string name = script.name();
    if (name == "." || name == "..") continue;
    const fs::path entry = here / name;
    switch (op) {
      case 0:
        if (fs::create_directory(entry, ignored)) folders.push_back(entry);
        break;
      case 1:
      case 7:
        // Only a new file: opening a FIFO of the same name for writing would wait for good.
        if (const int file = open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644); file >= 0) {
          close(file);
        }
        break;
      case 2: {
        // A link to something made so far, to the tree above, to itself or to nothing.
        const unsigned kind = script.next() % 6;
        fs::path target;
        if (kind == 0 && !entries.empty()) target = entries[script.next() % entries.size()];
        if (kind == 1) target = folders[script.next() % folders.size()];
        if (kind == 2) target = "..";
        if (kind == 3) target = name;
        if (kind == 4) target = "/dev/null";
        if (target.empty()) target = "nowhere-" + name;
        fs::create_symlink(target, entry, ignored);
        break;
      }
      case 3:
        mkfifo(entry.c_str(), 0644);
        break;
      case 4:
        fs::create_symlink(folders[script.next() % folders.size()], entry, ignored);
        break;
      case 5:
        fs::create_symlink(".", entry, ignored);
        break;
    }
    entries.push_back(entry);
  }
}

bool endsLikeAnImage(const std::string& path) {
  std::string lowered = path;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const std::string ending : {".jpg", ".jpeg", ".png", ".bmp", ".tiff", ".tif"}) {
    if (lowered.size() >= ending.size() &&
        lowered.compare(lowered.size() - ending.size(), ending.size(), ending) == 0) {
      return true;
    }
  }
  return false;
}

// What the walk should find, by a walk of our own.
void expectedBelow(const fs::path& folder, std::vector<std::string>& found) {
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    const fs::file_status own = fs::symlink_status(entry.path());
    if (fs::is_directory(own)) {
      expectedBelow(entry.path(), found);
      continue;
    }
    std::error_code unresolved;
    const fs::file_status target = fs::status(entry.path(), unresolved);
    if (!unresolved && fs::is_regular_file(target) && endsLikeAnImage(entry.path().string())) {
      found.push_back(entry.path().string());
    }
  }
}

// A directory of this process's own for the trees, removed at exit.
struct Scratch {
  Scratch() {
    std::string pattern = (fs::temp_directory_path() / "gallery-fuzzer-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  fs::path path;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Scratch scratch;
  const fs::path root = scratch.path / "gallery";
  fs::remove_all(root);
  fs::create_directory(root);
  Script script(data, size);
  build(script, root);

  std::ostringstream said;
  std::streambuf* const savedErr = std::cerr.rdbuf(said.rdbuf());
  std::vector<std::string> found = findImageFiles(root.string());
  std::cerr.rdbuf(savedErr);

  if (!said.str().empty()) std::abort();
  std::vector<std::string> expected;
  expectedBelow(root, expected);
  std::sort(found.begin(), found.end());
  std::sort(expected.begin(), expected.end());
  if (std::adjacent_find(found.begin(), found.end()) != found.end()) std::abort();
  if (found != expected) std::abort();
  for (const std::string& path : found) {
    if (path.compare(0, root.string().size() + 1, root.string() + "/") != 0) std::abort();
  }
  return 0;
}
