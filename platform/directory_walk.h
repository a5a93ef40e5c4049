#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

namespace platform {

// The entries below a directory, depth first and in pre-order: each directory's entries in
// the order in which the system lists them (hidden ones included, "." and ".." not), a
// subdirectory's entries right after the subdirectory itself. Links and junctions to
// directories are met but not entered. It keeps one directory open per level.
//
// On Linux this is std::filesystem's recursive_directory_iterator with no options. On Windows
// the walk lists and looks at every entry through its extended-length form wherever the short
// form cannot name it (see accessPath), where MinGW's std::filesystem would cut a long path
// short or drop a trailing dot or space and list another directory's files.
class DirectoryWalk {
 public:
  // Opens the directory at `root` (narrow). Throws std::filesystem::filesystem_error ("...
  // cannot open directory", the system's reason, the path) when it cannot be opened (missing,
  // not a directory, no access), std::system_error when `root` is not valid in the code page.
  explicit DirectoryWalk(const std::string& root);
  ~DirectoryWalk();
  DirectoryWalk(const DirectoryWalk&) = delete;
  DirectoryWalk& operator=(const DirectoryWalk&) = delete;

  // Moves to the next entry (to the first at the first call), entering the directory that was
  // the current entry unless it is a link; false when there is none left. Throws
  // std::filesystem::filesystem_error ("cannot increment recursive directory iterator", the
  // system's reason) when a directory cannot be entered or read further; the walk is over then.
  bool next();

  // The current entry's path as the user writes it, in native form: the root as given, then
  // each level joined with the preferred separator (none added after a root that ends in one).
  const std::filesystem::path& path() const;

  // What the current entry is, following a link to what it leads to. Sets `error` when that
  // cannot be told: isNotFound(error) for a dangling link or an entry gone since it was listed.
  std::filesystem::file_type type(std::error_code& error) const;

 private:
  struct State;
  std::unique_ptr<State> state;
};

}  // namespace platform
