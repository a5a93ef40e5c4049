// How the program's whole indexing run compares with the bare work per image that it cannot
// avoid, on generated galleries of photo-like JPEGs. Not a test: run it through
// scripts/bench.sh.
//
//   pipeline_bench gallery CACHE_DIR WIDTHxHEIGHT COUNT
//       makes (once) the first COUNT pictures of the cached gallery of that size
//   pipeline_bench measure --program PATH --model PATH --cache DIR --work DIR
//                          --set WIDTHxHEIGHT:COUNTxROUNDS[,COUNTxROUNDS...] [--set ...]
//                          [--cpu N | --side-by-side CPU,CPU,CPU]
//       measures, per set and count: (a) the program up to its results, (b) the bare loop of
//       decoding, blob and forward pass, (c) the same plus one committed insertion per image,
//       (d) the query's latency on the store that (c) filled, (e) the program's peak memory;
//       with --side-by-side, (a), (b) and (c) run at the same time, each alone on one CPU
//   pipeline_bench instructions --program PATH --model PATH --cache DIR --work DIR
//                               --set WIDTHxHEIGHT:COUNT[,COUNT...] [--set ...] [--cpu N]
//       the same (a), (b) and (c) once each under callgrind, on one CPU: the instructions of
//       the program's indexing stage and of the two loops, per image. Unlike times, these
//       repeat exactly from run to run, whatever else the machine does
//   pipeline_bench loop --model PATH --gallery DIR [--database PATH --query PATH]
//       one run of (b), or with a database of (c) and (d), in a process of its own; prints
//       "SECONDS MINOR_FAULTS QUERY_MS CPU_SECONDS" (measure starts it)
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "bench/pipeline_gallery.h"
#include "bench/pipeline_instructions.h"
#include "bench/pipeline_loop.h"
#include "bench/pipeline_machine.h"
#include "bench/pipeline_measurement.h"
#include "bench/pipeline_options.h"

namespace {

int makeGallery(const pipeline::GalleryOptions& options) {
  const std::filesystem::path directory =
      options.cache / pipeline::sizeName(options.width, options.height);
  const pipeline::Clock::time_point start = pipeline::Clock::now();
  const int written = pipeline::ensureGallery(directory, options.width, options.height,
                                              options.count, pipeline::availableCores());
  if (written > 0) {
    std::fprintf(stderr, "generated %d files in %s in %.1f s\n", written,
                 directory.string().c_str(), pipeline::secondsSince(start));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) pipeline::usage("no command");
  const std::string command = argv[1];
  try {
    if (command == "gallery") return makeGallery(pipeline::parseGalleryOptions(argc, argv));
    if (command == "measure") return pipeline::measureAll(pipeline::parseOptions(argc, argv));
    if (command == "loop") return pipeline::loopCommand(argc, argv);
    if (command == "instructions")
      return pipeline::countInstructions(pipeline::parseOptions(argc, argv));
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::fprintf(stderr, "pipeline_bench: %s\n", error.what());
    return 1;
  }
  pipeline::usage("unknown command " + command);
}
