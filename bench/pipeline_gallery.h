#pragma once

#include <filesystem>
#include <string>

namespace pipeline {

// The file name of picture `index` in a gallery directory ("000042.jpg").
std::string pictureName(int index);

// Makes sure `directory` (created if missing) holds photo-like pictures 0..count-1 at `width` x
// `height` as JPEG files named by pictureName, plus query.jpg, a picture outside the gallery. A
// marker file remembers how many were made with this generator, so a second call writes nothing.
// Writes on `threads` threads. Returns the number of files written; throws
// std::runtime_error when a file cannot be written.
int ensureGallery(const std::filesystem::path& directory, int width, int height, int count,
                  int threads);

// The query picture of a gallery made by ensureGallery.
std::filesystem::path queryPicture(const std::filesystem::path& directory);

}  // namespace pipeline
