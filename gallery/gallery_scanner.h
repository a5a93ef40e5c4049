#pragma once

#include <string>
#include <vector>

// Every regular file below `galleryPath` (symbolic links to files included, links to
// directories neither listed nor entered) whose path ends in an image extension, in the
// order of a depth-first, pre-order walk, unsorted. Never throws: an error ends the walk with
// one "Error reading directory: " line on stderr and returns the paths found so far.
std::vector<std::string> findImageFiles(const std::string& galleryPath);

// Whether `path` ends in .jpg, .jpeg, .png, .bmp, .tiff or .tif, ignoring the case of ASCII
// letters. Looks at the string only.
bool hasImageExtension(const std::string& path);
