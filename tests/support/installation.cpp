/*
 * Sets up a copy of the program on disk for a test and fills its surroundings: gallery images, the
 * query image, file ownership and the leftovers of an earlier database. Construction installs the
 * program and then creates the gallery; the members defined here work from dir, so images can be
 * added and the query replaced between runs.
 */
#include "tests/support/installation.h"

#include <unistd.h>

#include <stdexcept>

#include "gallery/gallery_scanner.h"
#include "store/image_feature_store.h"

namespace fs = std::filesystem;

namespace testing_support {

// dir is declared before program and so is initialized first; installProgram must read dir, as the
// parameter has been moved from.
Installation::Installation(fs::path directory, const fs::path& modelFile)
    : dir(std::move(directory)), program(installProgram(dir, modelFile)) {
  fs::create_directories(gallery());
}

std::string Installation::addImage(const std::string& relative, int seed) const {
  writeImage(gallery() / relative, photoLikeImage(seed));
  return (gallery() / relative).string();
}

// Seeds follow the order of relatives, but the result is in scan order, so its indexes need not
// match.
std::vector<std::string> Installation::addImages(const std::vector<std::string>& relatives,
                                                 int firstSeed) const {
  int seed = firstSeed;
  for (const std::string& relative : relatives) addImage(relative, seed++);
  return scan();
}

void Installation::queryWith(const fs::path& image) const {
  fs::copy_file(image, dir / program_files::kQueryImage, fs::copy_options::overwrite_existing);
}

std::vector<std::string> Installation::scan() const {
  CapturedConsole quiet;
  return findImageFiles(gallery().string());
}

// lchown changes a symbolic link itself, not its target. The walk does not yield its starting
// directory, hence the separate call for dir.
void Installation::handOver(uid_t user, gid_t group) const {
  const auto give = [&](const fs::path& path) {
    if (lchown(path.c_str(), user, group) != 0) throw std::runtime_error("lchown failed");
  };
  give(dir);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
    give(entry.path());
  }
}

std::vector<std::string> asUser(uid_t user, gid_t group) {
  return {kSetpriv, "--reuid=" + std::to_string(user), "--regid=" + std::to_string(group),
          "--clear-groups"};
}

void letOtherUsersThrough(const fs::path& directory) {
  // Replaces the mode with 0711: others may pass through but not list the directory.
  fs::permissions(directory, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// The inner block closes the store before the companion files are written, so its open connection
// never meets them.
void leaveStaleDatabase(const fs::path& database) {
  {
    CapturedConsole quiet;
    ImageFeatureStore old(database.string(), vectorExtension());
    old.createTable(3);
    old.insert({1, 2, 3}, "old.png");
  }
  writeFile(database.string() + "-journal", std::string(4096, '\x5a'));
  writeFile(database.string() + "-wal", "stale");
  writeFile(database.string() + "-shm", "stale");
}

}  // namespace testing_support
