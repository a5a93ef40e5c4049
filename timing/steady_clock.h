#pragma once

#include <chrono>
#include <cstdint>

namespace timing {

// Nanoseconds of the monotonic clock: differences of two readings are elapsed times.
inline std::int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace timing
