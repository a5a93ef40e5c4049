#pragma once

// The loop that (b), (c) and (d) measure, run by `pipeline_bench loop` in a process of its
// own.

#include <filesystem>
#include <opencv2/dnn/dnn.hpp>
#include <optional>
#include <string>
#include <vector>

namespace pipeline {

// (d) is the mean time of this many searches.
constexpr int kTimedQueries = 20;

// Callgrind's name pattern for the timed part of the loop, a function that is never inlined:
// its instructions, callees included, are the instruction counts of (b) and (c).
constexpr const char* kLoopFunction = "*forwardAndStoreEach*";

// What one run of the loop measured.
struct LoopResult {
  double seconds = 0;  // the timed part
  long minorFaults = 0;
  double queryMs = 0;  // (d) per search, after (c); 0 for (b)
  double cpuSeconds = 0;
};

// The network as the program's extractor leaves it: read from ONNX, default backend and target.
// Throws std::runtime_error when `model` holds no network.
cv::dnn::Net loadNet(const std::filesystem::path& model);

// Turns OpenCV's log lines off, as the program does: they would only clutter the report.
void silenceOpenCvLog();

// pipeline_bench loop --model PATH --gallery DIR [--database PATH --query PATH]: (b), or with
// a database (c) and (d), on the gallery as the program scans it; prints the LoopResult on
// stdout as one line. Throws std::runtime_error when a step fails.
int loopCommand(int argc, char** argv);

// The LoopResult in what loopCommand printed; nothing when `out` does not hold one.
std::optional<LoopResult> readLoopResult(const std::string& out);

// The command line that runs loopCommand in a process of its own: (b), or with a `database`
// and a `queryPath`, (c) and (d).
std::vector<std::string> loopCommandLine(const std::filesystem::path& model,
                                         const std::filesystem::path& gallery,
                                         const std::filesystem::path& database = {},
                                         const std::string& queryPath = {});

}  // namespace pipeline
