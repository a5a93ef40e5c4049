/*
 * Measures elapsed time on the steady clock, and reads or narrows the set of CPUs the scheduler
 * allows.
 */
#include "bench/pipeline_machine.h"

#include <sched.h>

#include <stdexcept>
#include <string>
#include <thread>

namespace pipeline {

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int availableCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return CPU_COUNT(&cpus);
  // Used only when the affinity mask cannot be read; the standard library may return 0 here.
  return static_cast<int>(std::thread::hardware_concurrency());
}

void pinToCpu(int cpu) {
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(cpu, &only);
  if (sched_setaffinity(0, sizeof only, &only) != 0) {
    throw std::runtime_error("cannot run on CPU " + std::to_string(cpu));
  }
}

}  // namespace pipeline
