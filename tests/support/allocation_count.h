#pragma once

// Counts what a test's process allocates through operator new while it is asked to: linked into
// a test, it replaces the global operator new and delete (on the C library's heap).
#include <cstddef>
#include <functional>

namespace testing_support {

// The bytes that `body` allocates through operator new, all told: an upper bound on what it
// holds at once.
std::size_t bytesAllocatedBy(const std::function<void()>& body);

}  // namespace testing_support
