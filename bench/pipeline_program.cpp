#include "bench/pipeline_program.h"

#include <stdexcept>
#include <string>
#include <system_error>

#include "app/program_files.h"
#include "bench/pipeline_gallery.h"
#include "tools/program_folder.h"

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

std::string completionLine() { return std::string("\n") + program_files::kCompletionLine + "\n"; }

fs::path installRun(const Options& options, const fs::path& gallery, const fs::path& directory,
                    int images) {
  fs::remove_all(directory);
  const fs::path program = program_folder::install(
      directory, options.program, program_folder::extensionBeside(options.program), options.model);
  fs::create_directories(directory / program_files::kGallery);
  linkOrCopy(queryPicture(gallery), directory / program_files::kQueryImage);
  for (int i = 0; i < images; ++i) {
    const std::string name = pictureName(i);
    linkOrCopy(gallery / name, directory / program_files::kGallery / name);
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
    } else {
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
