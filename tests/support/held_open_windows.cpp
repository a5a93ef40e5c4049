#include <system_error>

#include "tests/support/held_open.h"

namespace fs = std::filesystem;

namespace testing_support {

// Windows lists no process's open files, but a file that is open without leave to delete it
// (as SQLite opens its database) cannot be renamed: held when the rename is refused. The
// file goes back under its name at once.
bool heldOpen(const fs::path& file) {
  fs::path probe = file;
  probe += ".held-probe";
  std::error_code refused;
  fs::rename(file, probe, refused);
  if (refused) return true;
  fs::rename(probe, file);
  return false;
}

}  // namespace testing_support
