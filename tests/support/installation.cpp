#include "tests/support/installation.h"

#include "gallery/gallery_scanner.h"

namespace fs = std::filesystem;

namespace testing_support {

Installation::Installation(fs::path directory, const fs::path& modelFile)
    : dir(std::move(directory)), program(installProgram(dir, modelFile)) {
  fs::create_directories(gallery());
}

std::string Installation::addImage(const std::string& relative, int seed) const {
  writeImage(gallery() / relative, photoLikeImage(seed));
  return (gallery() / relative).string();
}

void Installation::queryWith(const fs::path& image) const {
  fs::copy_file(image, dir / "3.jpg", fs::copy_options::overwrite_existing);
}

std::vector<std::string> Installation::scan() const {
  CapturedConsole quiet;
  return findImageFiles(gallery().string());
}

}  // namespace testing_support
