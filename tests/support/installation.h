#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/program_files.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_support.h"

namespace testing_support {

// The program installed in a directory of its own with a network, as a user lays it out, and
// an empty gallery there; the test adds images and the query.
class Installation {
 public:
  explicit Installation(std::filesystem::path directory,
                        const std::filesystem::path& modelFile = model("demo"));

  std::filesystem::path gallery() const { return dir / program_files::kGallery; }
  std::filesystem::path database() const { return dir / program_files::kDatabase; }

  // Writes photoLikeImage(seed) at `relative` in the gallery and returns its path.
  std::string addImage(const std::string& relative, int seed) const;
  // Writes photoLikeImage(firstSeed), photoLikeImage(firstSeed + 1), ... at `relatives` in
  // the gallery and returns the gallery's images in the program's scan order.
  std::vector<std::string> addImages(const std::vector<std::string>& relatives,
                                     int firstSeed = 1) const;
  // Makes the query image a byte-for-byte copy of `image`.
  void queryWith(const std::filesystem::path& image) const;
  // The gallery's images in the program's scan order.
  std::vector<std::string> scan() const;
  ProgramRun run(const RunOptions& options = {}) const { return runProgram(program, options); }
  // Gives the directory, and everything below it, to `user` and `group`.
  void handOver(uid_t user, gid_t group) const;

  std::filesystem::path dir;
  std::filesystem::path program;
};

// Tools to run the program under: as another user, with fewer resources.
inline constexpr char kSetpriv[] = "/usr/bin/setpriv";
inline constexpr char kPrlimit[] = "/usr/bin/prlimit";

// The prefix of a command line that runs the program as `user` and `group`, in no other group.
std::vector<std::string> asUser(uid_t user, gid_t group);

// Lets other users through `directory` to what lies below it: a temporary directory is its
// owner's alone.
void letOtherUsersThrough(const std::filesystem::path& directory);

// The suffixes of the files that SQLite keeps beside a database: its rollback journal, its
// write-ahead log and that log's shared memory.
inline constexpr const char* kCompanionSuffixes[] = {"-journal", "-wal", "-shm"};

// Leaves at `database` what an earlier run that was killed would: a database with a record,
// its hot journal, a write-ahead log and a shared-memory file.
void leaveStaleDatabase(const std::filesystem::path& database);

}  // namespace testing_support
