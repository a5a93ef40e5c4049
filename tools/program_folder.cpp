/*
 * Fills a directory with copies of the given files and a fixed list of three classes, replacing
 * files of the same names.
 */
#include "tools/program_folder.h"

#include <fstream>
#include <stdexcept>

#include "app/program_files.h"

namespace fs = std::filesystem;

namespace program_folder {

fs::path extensionBeside(const fs::path& program) {
  return program.parent_path() / SQLITE_VEC_FILE;
}

fs::path install(const fs::path& directory, const fs::path& program, const fs::path& extension,
                 const fs::path& model) {
  fs::create_directories(directory);
  const auto overwrite = fs::copy_options::overwrite_existing;
  const fs::path installed = directory / program.filename();
  fs::copy_file(program, installed, overwrite);
  fs::copy_file(extension, directory / extension.filename(), overwrite);
  // The model takes a fixed name whatever its source was called; with an empty path, one already
  // there stays.
  if (!model.empty()) fs::copy_file(model, directory / program_files::kModel, overwrite);
  std::ofstream classList(directory / program_files::kClassList, std::ios::binary);
  classList << "first\nsecond\nthird\n";
  // Flushing here turns a failed open or write into an exception, which the stream's destructor
  // would swallow.
  if (!classList.flush()) throw std::runtime_error("cannot write " + directory.string());
  return installed;
}

}  // namespace program_folder
