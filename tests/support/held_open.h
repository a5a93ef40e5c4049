#pragma once

#include <filesystem>

namespace testing_support {

// Whether this process holds `file`, which exists, open.
bool heldOpen(const std::filesystem::path& file);

}  // namespace testing_support
