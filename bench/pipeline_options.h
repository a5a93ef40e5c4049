#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pipeline {

struct Count {
  int images;
  int rounds;
};

// A gallery size and the counts of its pictures to measure.
struct Set {
  int width = 0;
  int height = 0;
  std::vector<Count> counts;
};

// The options of measure and instructions.
struct Options {
  std::filesystem::path program;
  std::filesystem::path model;
  std::filesystem::path cache;
  std::filesystem::path work;
  std::vector<Set> sets;
  int cpu = -1;  // the one CPU for the program and the loops; -1: all, as they come
  // (a), (b), (c) at the same time, one on each of these CPUs; with 3k CPUs, k copies of each
  std::vector<int> sideBySide;
  std::vector<int> readerCpus;  // where the benchmark reads the children's output: the others
};

// The options of gallery.
struct GalleryOptions {
  std::filesystem::path cache;
  int width = 0;
  int height = 0;
  int count = 0;
};

// The options of loop; `database` and `queryPath` are both empty for (b).
struct LoopOptions {
  std::filesystem::path model;
  std::filesystem::path gallery;
  std::filesystem::path database;
  std::string queryPath;
};

// Prints `problem` and the usage on stderr and exits with status 2.
[[noreturn]] void usage(const std::string& problem);

// Each parser takes the whole command line, the subcommand in argv[1], and on a bad option
// calls usage.
Options parseOptions(int argc, char** argv);
GalleryOptions parseGalleryOptions(int argc, char** argv);
LoopOptions parseLoopOptions(int argc, char** argv);

// "640x480": the name of a size on the command line and of its gallery directory.
std::string sizeName(int width, int height);

}  // namespace pipeline
