#pragma once

// The timed measurements: (a), (b) and (c) round after round, one after the other or side by
// side, with (d) and (e) beside them.

#include <cstddef>
#include <vector>

#include "bench/pipeline_options.h"

namespace pipeline {

// What one process of (a), (b) or (c) took.
struct ProcessCost {
  double seconds = 0;
  double cpuSeconds = 0;  // user + system; for (a) the whole process, for (b), (c) the loop
  double minorFaults = 0;
};

// One copy of each measurement from one round; or the median or mean of such, figure by figure.
struct RoundSample {
  ProcessCost program;     // (a)
  ProcessCost bare;        // (b)
  ProcessCost withInsert;  // (c)
  double queryMs = 0;      // (d) milliseconds per search
  double peakKiB = 0;      // (e) VmHWM of the program
};

// Every measurement at one gallery size.
struct Figures {
  int images = 0;
  int rounds = 0;
  RoundSample typical;  // medians over the rounds, or means side by side
  std::size_t pathListBytes = 0;
  std::size_t pathListGrowthBytes = 0;
  double meanFileKiB = 0;
};

// pipeline_bench measure: every set and count of `options`, with the report of each set on
// stdout. Returns the exit status; throws std::runtime_error when a run fails.
int measureAll(const Options& options);

}  // namespace pipeline
