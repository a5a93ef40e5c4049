#pragma once

// What pipeline_bench measure prints on stdout, each part flushed as it is done.

#include <vector>

#include "bench/pipeline_measurement.h"
#include "bench/pipeline_options.h"

namespace pipeline {

// The machine, OpenCV's threads, the network and what each of (a) to (e) measures; `cores` is
// what the process could use before --cpu.
void reportSetup(const Options& options, int cores);

// One line per round: `roundMean` is the mean of the round's copies of each measurement.
void reportRound(const Set& set, const Count& count, int round, const RoundSample& roundMean);

// The table of a set, one row per count, and the changes from its first count to the others.
void reportSet(const Set& set, const std::vector<Figures>& rows);

}  // namespace pipeline
