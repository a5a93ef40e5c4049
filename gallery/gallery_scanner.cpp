/*
 * Walks a directory tree and collects the paths of regular files with an image suffix. Each entry
 * has its type checked first, then its path converted to a string, then its suffix tested. Errors
 * on the way meet in one handler, which prints them.
 */
#include "gallery/gallery_scanner.h"

#include <array>
#include <cctype>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "console/console.h"
#include "platform/directory_walk.h"
#include "platform/platform.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kErrorReadingDirectory = "Error reading directory: ";
constexpr std::array<std::string_view, 6> kImageExtensions = {".jpg", ".jpeg", ".png",
                                                              ".bmp", ".tiff", ".tif"};

}  // namespace

bool hasImageExtension(const std::string& path) {
  std::string lowered = path;
  // tolower is undefined for negative values, which non-ASCII bytes have where char is signed.
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view name = lowered;
  for (const std::string_view extension : kImageExtensions) {
    // The length test keeps the subtraction from wrapping; for "a.JPG" the comparison starts at 5
    // - 4 = 1.
    if (name.size() >= extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> findImageFiles(const std::string& galleryPath) {
  // Declared outside the try block so that paths found before an error survive it.
  std::vector<std::string> imagePaths;
  try {
    // Links to directories are not followed, and a directory that cannot be opened ends the
    // walk instead of being skipped.
    platform::DirectoryWalk walk(galleryPath);
    while (walk.next()) {
      std::error_code statusError;
      const fs::file_type type = walk.type(statusError);
      if (statusError) {
        // An entry deleted since it was listed costs only itself.
        if (platform::isNotFound(statusError)) continue;
        throw fs::filesystem_error("cannot get file status", walk.path(), statusError);
      }
      if (type != fs::file_type::regular) continue;
      std::string path;
      try {
        // Conversion precedes the suffix test, so an inconvertible name ends the walk even when it
        // is no image.
        path = platform::narrowPath(walk.path());
      } catch (const std::system_error& error) {
        // The entry is named all the same, for the user to find and rename.
        throw std::runtime_error(platform::messageOf(error) + " [" +
                                 platform::shownPath(walk.path()) + "]");
      }
      if (hasImageExtension(path)) imagePaths.push_back(std::move(path));
    }
  } catch (const std::exception& error) {
    console::writeLine(std::cerr, std::string(kErrorReadingDirectory) + platform::messageOf(error));
  }
  return imagePaths;
}
