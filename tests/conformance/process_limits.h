#pragma once

#include <cstdint>

namespace conformance {

// Limits this process's address space (Linux) or committed memory (Windows) to `bytes`, so
// that a test that allocates without end fails by itself; false where that cannot be set.
bool limitAddressSpace(std::uint64_t bytes);

}  // namespace conformance
