#pragma once

#include <string>
#include <vector>

// The lines the program prints on a run, as the black-box tests of both builds expect them.
// Paths are given in the form the program prints them.
namespace testing_support {

// The lines of `text` with the numbers that vary from run to run (timings, the elapsed
// seconds) replaced by N and OpenCV's reason after "Error loading model: " by "...".
std::vector<std::string> normalized(const std::string& text);

// The extractor's three timing lines, normalized.
extern const std::vector<std::string> kTimingLines;

void append(std::vector<std::string>& to, const std::vector<std::string>& more);

// The start-up lines up to the image count, for a program whose resource paths begin with
// `programDirectory`, with the demo network's "Error loading model: ..." line.
std::vector<std::string> startLines(const std::string& programDirectory, std::size_t images);

// The indexing lines of a fresh database with every one of `paths` stored, in that order.
std::vector<std::string> indexingLines(const std::vector<std::string>& paths,
                                       std::size_t dimension = 45);

// The query lines from the extraction up to the "最相似的图片:" heading.
std::vector<std::string> queryLines(const std::string& queryImagePath, std::size_t dimension = 45);

// The similarities of the result lines, in their order.
std::vector<float> similaritiesOf(const std::vector<std::string>& outLines);

}  // namespace testing_support
