/*
 * Turns the command lines of the subcommands into option structures. Parsing starts at argv[2],
 * after the program and subcommand names, and every number goes through parseNumber. Any bad input
 * ends in usage, which exits the process, so the parsers have no error results and their callers
 * only see values that passed the checks.
 */
#include "bench/pipeline_options.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>

namespace pipeline {

namespace {

// Accepts whole numbers from 1 up. stoi stops at the first character it cannot use, so "12x" gives
// 12 with used at 2, and the length check rejects it. Text without digits and values too large for
// int throw, and are reported as not a number.
int parseNumber(const std::string& text) {
  std::size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    usage("not a number: " + text);
  }
  if (used != text.size() || value <= 0) usage("not a positive number: " + text);
  return value;
}

// "640x480" splits at index 3 into 640 and 480. A second x, as in "640x480x3", stays in the height
// and is rejected by parseNumber.
void parseSize(const std::string& text, int& width, int& height) {
  const auto x = text.find('x');
  if (x == std::string::npos) usage("not WIDTHxHEIGHT: " + text);
  width = parseNumber(text.substr(0, x));
  height = parseNumber(text.substr(x + 1));
}

// CPU numbering starts at 0, which parseNumber refuses, hence the special case.
int parseCpu(const std::string& text) { return text == "0" ? 0 : parseNumber(text); }

std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> items;
  std::size_t from = 0;
  // The <= keeps an empty item after a trailing comma, so "4," gives "4" and "", and parseNumber
  // then rejects the empty one. In "4,5" the last search finds no comma, min turns that into the
  // length 3, and from becomes 4, which ends the loop.
  while (from <= text.size()) {
    const auto comma = std::min(text.find(',', from), text.size());
    items.push_back(text.substr(from, comma - from));
    from = comma + 1;
  }
  return items;
}

Set parseSet(const std::string& text) {
  const auto colon = text.find(':');
  if (colon == std::string::npos) usage("not WIDTHxHEIGHT:COUNTxROUNDS,...: " + text);
  Set set;
  parseSize(text.substr(0, colon), set.width, set.height);
  for (const std::string& item : splitAtCommas(text.substr(colon + 1))) {
    const auto x = item.find('x');
    // The rounds are optional and default to 1: "100x3,1000" means 100 images in three rounds,
    // then 1000 images in one.
    set.counts.push_back(x == std::string::npos ? Count{parseNumber(item), 1}
                                                : Count{parseNumber(item.substr(0, x)),
                                                        parseNumber(item.substr(x + 1))});
  }
  return set;
}

}  // namespace

// Callers rely on this not returning: they go on to use positions and values that are valid only
// if the check passed.
[[noreturn]] void usage(const std::string& problem) {
  std::fprintf(
      stderr,
      "pipeline_bench: %s\n"
      "usage: pipeline_bench gallery CACHE_DIR WIDTHxHEIGHT COUNT\n"
      "       pipeline_bench measure --program PATH --model PATH --cache DIR --work DIR"
      " --set WIDTHxHEIGHT:COUNTxROUNDS[,...] [--set ...] [--cpu N | --side-by-side A,B,C]\n"
      "       pipeline_bench instructions (the options of measure)\n"
      "       pipeline_bench loop --model PATH --gallery DIR [--database PATH --query PATH]\n",
      problem.c_str());
  std::exit(2);
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage("missing value after " + name);
    // Takes the value along with its name, so the loop moves two arguments at a time. Repeated
    // --set and --side-by-side options add up, while for the others the last one wins.
    const std::string value = argv[++i];
    if (name == "--program") {
      options.program = value;
    } else if (name == "--model") {
      options.model = value;
    } else if (name == "--cache") {
      options.cache = value;
    } else if (name == "--work") {
      options.work = value;
    } else if (name == "--set") {
      options.sets.push_back(parseSet(value));
    } else if (name == "--cpu") {
      options.cpu = parseCpu(value);
    } else if (name == "--side-by-side") {
      for (const std::string& cpu : splitAtCommas(value)) {
        options.sideBySide.push_back(parseCpu(cpu));
      }
    } else {
      usage("unknown option " + name);
    }
  }
  if (options.program.empty() || options.model.empty() || options.cache.empty() ||
      options.work.empty() || options.sets.empty()) {
    usage("--program, --model, --cache, --work and --set are all needed");
  }
  // The set drops repeats, so a smaller size than the list's reveals a CPU given twice. Each copy
  // of the three measurements needs three CPUs to itself, hence the multiple of three.
  const std::set<int> distinct(options.sideBySide.begin(), options.sideBySide.end());
  if (!options.sideBySide.empty() &&
      (options.sideBySide.size() % 3 != 0 || options.sideBySide.size() > 30 || options.cpu >= 0 ||
       distinct.size() != options.sideBySide.size())) {
    usage("--side-by-side takes three, six, ... (up to 30) different CPUs, and no --cpu");
  }
  // The reader CPUs are the online ones that measure nothing: with --cpu 2 and four online they
  // are 0, 1 and 3. The list gets no entries when no measuring CPU was chosen, or when they take
  // up all those online.
  std::set<int> measuring = distinct;
  if (options.cpu >= 0) measuring.insert(options.cpu);
  if (!measuring.empty()) {
    const int online = static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN));
    for (int cpu = 0; cpu < online; ++cpu) {
      if (measuring.count(cpu) == 0) options.readerCpus.push_back(cpu);
    }
  }
  return options;
}

GalleryOptions parseGalleryOptions(int argc, char** argv) {
  if (argc != 5) usage("gallery takes CACHE_DIR WIDTHxHEIGHT COUNT");
  GalleryOptions options;
  options.cache = argv[2];
  parseSize(argv[3], options.width, options.height);
  options.count = parseNumber(argv[4]);
  return options;
}

LoopOptions parseLoopOptions(int argc, char** argv) {
  LoopOptions options;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--model") {
      options.model = argv[i + 1];
    } else if (name == "--gallery") {
      options.gallery = argv[i + 1];
    } else if (name == "--database") {
      options.database = argv[i + 1];
    } else if (name == "--query") {
      options.queryPath = argv[i + 1];
    } else {
      usage("unknown option " + name);
    }
  }
  // Comparing the two empty() results demands both options or neither, because a run with a
  // database ends by searching for the query picture.
  if (options.model.empty() || options.gallery.empty() ||
      options.database.empty() != options.queryPath.empty()) {
    usage("loop takes --model and --gallery, and --database with --query");
  }
  return options;
}

// Names the gallery and run directories, so galleries of different sizes never share one.
std::string sizeName(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

}  // namespace pipeline
