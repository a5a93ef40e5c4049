#pragma once

#include <chrono>
#include <string>

namespace pipeline {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start);

// The CPUs that this process may run on.
int availableCores();

// Confines the calling thread, and what it starts from then on, to `cpu`. Throws
// std::runtime_error when the system refuses.
void pinToCpu(int cpu);

// The first three fields of /proc/loadavg: what else the machine was doing.
std::string loadAverage();

}  // namespace pipeline
