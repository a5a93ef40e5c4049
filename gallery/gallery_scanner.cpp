#include "gallery/gallery_scanner.h"

#include <array>
#include <cctype>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>

#include "platform/console.h"

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kErrorReadingDirectory = "Error reading directory: ";
constexpr std::array<std::string_view, 6> kImageExtensions = {".jpg", ".jpeg", ".png",
                                                              ".bmp", ".tiff", ".tif"};

// A status failure meaning the entry leads to nothing: a dangling link, a link that loops
// back on itself, or a file removed between its listing and the query.
bool isNotFound(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
         error == std::errc::too_many_symbolic_link_levels;
}

}  // namespace

bool hasImageExtension(const std::string& path) {
  std::string lowered = path;
  for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string_view name = lowered;
  for (const std::string_view extension : kImageExtensions) {
    if (name.size() >= extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> findImageFiles(const std::string& galleryPath) {
  std::vector<std::string> imagePaths;
  try {
    const fs::path root(galleryPath);
    // No options: links to directories are not followed, and a directory that cannot be
    // opened ends the walk instead of being skipped.
    fs::recursive_directory_iterator walk(root);
    for (const fs::recursive_directory_iterator end; walk != end; ++walk) {
      const fs::path& entryPath = walk->path();
      std::error_code statusError;
      const fs::file_status status = fs::status(entryPath, statusError);
      if (statusError) {
        if (isNotFound(statusError)) continue;
        throw fs::filesystem_error("cannot get file status", entryPath, statusError);
      }
      if (!fs::is_regular_file(status)) continue;
      std::string path = entryPath.string();
      if (hasImageExtension(path)) imagePaths.push_back(std::move(path));
    }
  } catch (const std::exception& error) {
    console::writeLine(std::cerr, std::string(kErrorReadingDirectory) + error.what());
  }
  return imagePaths;
}
