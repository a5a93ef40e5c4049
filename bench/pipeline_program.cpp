#include "bench/pipeline_program.h"

#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "bench/pipeline_gallery.h"

namespace fs = std::filesystem;

namespace pipeline {

namespace {

// The program's line with the number of stored records, in its GBK bytes.
constexpr char kRecordCountLine[] = "数据库记录数量: ";

// Hard links keep the gallery's files the very same files (and the same page cache) in every
// run directory; a copy stands in where the file system has no links.
void linkOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_hard_link(from, to, error);
  if (error) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

}  // namespace

fs::path installRun(const Options& options, const fs::path& gallery, const fs::path& directory,
                    int images) {
  fs::remove_all(directory);
  fs::create_directories(directory / kImagesDirectory);
  const auto overwrite = fs::copy_options::overwrite_existing;
  const fs::path program = directory / options.program.filename();
  fs::copy_file(options.program, program, overwrite);
  fs::copy_file(options.program.parent_path() / "vec0.so", directory / "vec0.so", overwrite);
  fs::copy_file(options.model, directory / "best_2026n_320.onnx", overwrite);
  std::ofstream(directory / "cls.names") << "first\nsecond\nthird\n";
  linkOrCopy(queryPicture(gallery), directory / kQueryFile);
  for (int i = 0; i < images; ++i) {
    const std::string name = pictureName(i);
    linkOrCopy(gallery / name, directory / kImagesDirectory / name);
  }
  return program;
}

void replicateRun(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else if (entry.path().filename() != kBenchDatabase) {
      linkOrCopy(entry.path(), target);
    }
  }
}

void requireAllStored(const ChildRun& run, int images) {
  const std::string stored = std::string(kRecordCountLine) + std::to_string(images) + "\n";
  if (run.out.find(stored) == std::string::npos) {
    throw std::runtime_error("the program did not store all " + std::to_string(images) +
                             " images; stderr: " + run.err);
  }
}

}  // namespace pipeline
