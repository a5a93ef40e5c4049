#pragma once

// The instruction counts: (a), (b) and (c) once each under callgrind.

#include "bench/pipeline_options.h"

namespace pipeline {

// pipeline_bench instructions: for every set and count of `options`, on one CPU, a line on
// stdout with the instructions per image of the program's indexing stage and of the two
// loops. Returns the exit status; throws std::runtime_error when a run fails.
int countInstructions(const Options& options);

}  // namespace pipeline
