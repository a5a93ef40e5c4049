/*
 * Prints, for every gallery size and count, how many instructions per image callgrind counts in
 * the program's indexing stage and in the two loops. Each count gets a run directory of its own,
 * in which the program, the bare loop and the inserting loop run one after the other. All three
 * write the same profile file, so each total must be read before the next run starts. The
 * per-image figures and the ratios come from those three totals.
 */
#include "bench/pipeline_instructions.h"

#include <sched.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/program_files.h"
#include "bench/pipeline_loop.h"
#include "bench/pipeline_machine.h"
#include "bench/pipeline_program.h"
#include "bench/pipeline_runner.h"

namespace fs = std::filesystem;

namespace pipeline {

namespace {

constexpr const char* kValgrind = "/usr/bin/valgrind";
// What the program's count takes in: its indexing stage (from its first line to
// "数据库保存完成"); the loops' is kLoopFunction.
constexpr const char* kProgramFunction = "indexGallery*";

// The instructions that callgrind counted in the functions it was told to collect.
double countedInstructions(const fs::path& profile) {
  // A file that cannot be opened yields no lines, so it ends in the same exception as a profile
  // without totals. Starting at -1 keeps a genuine count of 0 apart from that case.
  std::ifstream file(profile);
  std::string line;
  double total = -1;
  while (std::getline(file, line)) {
    // For "totals: 1200" the text after the seven characters is " 1200"; stod skips the blank and
    // gives 1200.
    if (line.rfind("totals:", 0) == 0) total = std::stod(line.substr(7));
  }
  if (total < 0) throw std::runtime_error("no totals in " + profile.string());
  return total;
}

std::vector<std::string> underCallgrind(const fs::path& profile, const char* function,
                                        std::vector<std::string> command) {
  // Valgrind's own options must precede the command, since whatever follows the program's path is
  // passed to that program. Collection is switched on at entry to the matching function and off at
  // its exit, which leaves start-up out.
  std::vector<std::string> wrapped = {kValgrind, "--tool=callgrind",
                                      "--callgrind-out-file=" + profile.string(),
                                      std::string("--toggle-collect=") + function};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

}  // namespace

int countInstructions(const Options& options) {
  // On one CPU OpenCV runs without worker threads, whose waiting would be counted too.
  const int cpu = options.cpu >= 0 ? options.cpu : sched_getcpu();
  // Child processes inherit this affinity, so pinning once here covers every run below.
  pinToCpu(cpu);
  std::printf(
      "instructions counted by callgrind, on CPU %d alone (OpenCV on one thread):\n"
      "(a) the program's indexing stage, its console lines included\n"
      "(b) the extractor's steps per image: imread (DICOM refused) + blob + setInput + forward\n"
      "(c) (b) + one insertion per image, each committed on its own, through ImageFeatureStore\n",
      cpu);
  std::printf("%9s %7s | %14s %14s %14s | %8s %8s\n", "set", "images", "(a) Ir/image",
              "(b) Ir/image", "(c) Ir/image", "(a)/(b)", "(a)/(c)");
  std::fflush(stdout);
  for (const Set& set : options.sets) {
    for (const Count& count : set.counts) {
      // The "-instructions" ending keeps this directory apart from those of the timed
      // measurements, which end in a copy number.
      const fs::path gallery = options.cache / sizeName(set.width, set.height);
      const fs::path directory = options.work / (sizeName(set.width, set.height) + "-" +
                                                 std::to_string(count.images) + "-instructions");
      const fs::path program = installRun(options, gallery, directory, count.images);
      // The path can only be resolved once installRun has created the directory, because canonical
      // throws for a missing one.
      const fs::path runDirectory = fs::canonical(directory);
      const fs::path images = runDirectory / program_files::kGallery;
      const fs::path model = fs::canonical(options.model);
      const fs::path profile = runDirectory / "callgrind.out";
      // Far more generous than for the timed runs, as callgrind slows execution greatly: 100
      // images get 500 seconds.
      const auto timeout = std::chrono::seconds(300 + 2 * count.images);

      // SIGTERM, unlike SIGKILL, lets callgrind write its profile as the program ends.
      const ChildRun run = runChild(underCallgrind(profile, kProgramFunction, {program.string()}),
                                    timeout, completionLine(), options.readerCpus, SIGTERM);
      if (!run.completed) throw std::runtime_error("the program failed; stderr: " + run.err);
      requireAllStored(run, count.images);
      const double programInstructions = countedInstructions(profile);
      const auto loop = [&](const std::vector<std::string>& command) {
        const ChildRun child = runChild(underCallgrind(profile, kLoopFunction, command), timeout,
                                        "", options.readerCpus);
        if (!child.completed) throw std::runtime_error("the loop failed; stderr: " + child.err);
        return countedInstructions(profile);
      };
      // Without a database the loop only decodes and forwards. With one it also inserts, while
      // creating the table and the closing searches stay outside the counted function.
      const double bare = loop(loopCommandLine(model, images));
      const double withInsert =
          loop(loopCommandLine(model, images, runDirectory / kBenchDatabase,
                               (runDirectory / program_files::kQueryImage).string()));
      // A double, so the divisions keep their fractions. Totals of 3000 and 2500 over 10 images
      // print 300, 250 and a ratio of 1.2000.
      const double n = count.images;
      std::printf("%9s %7d | %14.0f %14.0f %14.0f | %8.4f %8.4f\n",
                  sizeName(set.width, set.height).c_str(), count.images, programInstructions / n,
                  bare / n, withInsert / n, programInstructions / bare,
                  programInstructions / withInsert);
      std::fflush(stdout);
      fs::remove_all(directory);
    }
  }
  return 0;
}

}  // namespace pipeline
