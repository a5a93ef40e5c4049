#pragma once

#include <filesystem>
#include <opencv2/core.hpp>
#include <string>

namespace pipeline {

// Picture `index` of a generated gallery at `width` x `height`: a smooth background, blurred
// shapes and film-grain noise, so that it decodes like a photo of its size. The same index
// and size always give the same pixels.
cv::Mat photoLikePicture(int index, int width, int height);

// The file name of picture `index` in a gallery directory ("000042.jpg").
std::string pictureName(int index);

// Makes sure `directory` (created if missing) holds pictures 0..count-1 at `width` x `height`
// as JPEG files named by pictureName, plus query.jpg, a picture outside the gallery. A marker
// file remembers how many were made with this generator, so a second call writes nothing.
// Writes on `threads` threads. Returns the number of files written; throws
// std::runtime_error when a file cannot be written.
int ensureGallery(const std::filesystem::path& directory, int width, int height, int count,
                  int threads);

// The query picture of a gallery made by ensureGallery.
std::filesystem::path queryPicture(const std::filesystem::path& directory);

}  // namespace pipeline
