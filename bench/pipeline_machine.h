#pragma once

#include <chrono>

namespace pipeline {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);

// The CPUs that this process may run on.
int availableCores();

// Confines the calling thread, and what it starts from then on, to `cpu`. Throws
// std::runtime_error when the system refuses.
void pinToCpu(int cpu);

}  // namespace pipeline
