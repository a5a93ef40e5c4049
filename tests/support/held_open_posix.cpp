#include <system_error>

#include "tests/support/held_open.h"

namespace fs = std::filesystem;

namespace testing_support {

// Whether any file descriptor of this process refers to the file.
bool heldOpen(const fs::path& file) {
  const fs::path target = fs::canonical(file);
  for (const fs::directory_entry& descriptor : fs::directory_iterator("/proc/self/fd")) {
    std::error_code gone;  // the iterator's own descriptor may be closed by now
    if (fs::read_symlink(descriptor.path(), gone) == target) return true;
  }
  return false;
}

}  // namespace testing_support
