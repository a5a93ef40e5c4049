#include "bench/pipeline_measurement.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <opencv2/core.hpp>
#include <opencv2/dnn/dnn.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/program_files.h"
#include "bench/pipeline_loop.h"
#include "bench/pipeline_machine.h"
#include "bench/pipeline_program.h"
#include "bench/pipeline_report.h"
#include "bench/pipeline_runner.h"
#include "gallery/gallery_scanner.h"

namespace fs = std::filesystem;

namespace pipeline {

namespace {

using Centre = double (*)(std::vector<double>);

double mean(std::vector<double> values) {
  double sum = 0;
  for (const double value : values) sum += value;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Each figure of `samples` through `centre`, on its own.
RoundSample centreOf(const std::vector<RoundSample>& samples, Centre centre) {
  const auto figure = [&](const auto& field) {
    std::vector<double> values;
    values.reserve(samples.size());
    for (const RoundSample& sample : samples) values.push_back(field(sample));
    return centre(std::move(values));
  };
  const auto cost = [&](ProcessCost RoundSample::*process) {
    const auto part = [&](double ProcessCost::*field) {
      return figure([&](const RoundSample& sample) { return (sample.*process).*field; });
    };
    return ProcessCost{part(&ProcessCost::seconds), part(&ProcessCost::cpuSeconds),
                       part(&ProcessCost::minorFaults)};
  };
  RoundSample result;
  result.program = cost(&RoundSample::program);
  result.bare = cost(&RoundSample::bare);
  result.withInsert = cost(&RoundSample::withInsert);
  result.queryMs = figure([](const RoundSample& sample) { return sample.queryMs; });
  result.peakKiB = figure([](const RoundSample& sample) { return sample.peakKiB; });
  return result;
}

ProcessCost costOf(const LoopResult& loop) {
  return {loop.seconds, loop.cpuSeconds, static_cast<double>(loop.minorFaults)};
}

RoundSample sampleOf(const ChildRun& program, const LoopResult& bare,
                     const LoopResult& withInsert) {
  RoundSample sample;
  sample.program = {program.seconds, program.cpuSeconds, static_cast<double>(program.minorFaults)};
  sample.bare = costOf(bare);
  sample.withInsert = costOf(withInsert);
  sample.queryMs = withInsert.queryMs;
  sample.peakKiB = static_cast<double>(program.peakResidentKiB);
  return sample;
}

// Reads every byte of every file once, so that no measurement pays for the disk.
double warmFiles(const std::vector<std::string>& paths) {
  std::vector<char> buffer(1 << 20);
  double bytes = 0;
  for (const std::string& path : paths) {
    std::ifstream file(path, std::ios::binary);
    while (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
           file.gcount() > 0) {
      bytes += static_cast<double>(file.gcount());
    }
  }
  return bytes;
}

// What the list of gallery paths holds on glibc's heap: each string's own block, once it
// outgrows the short-string buffer, and the strings themselves in the vector's buffer.
std::size_t pathListBytes(const std::vector<std::string>& paths) {
  const auto block = [](std::size_t request) {
    return std::max<std::size_t>(32, (request + 8 + 15) & ~static_cast<std::size_t>(15));
  };
  std::size_t bytes = paths.size() * sizeof(std::string);
  for (const std::string& path : paths) {
    if (path.size() > 15) bytes += block(path.size() + 1);
  }
  return bytes;
}

// The vector's buffer before its last doubling, which was full and alive beside the new one
// while the list was made (the program keeps freed heap memory for reuse).
std::size_t pathListGrowthBytes(const std::vector<std::string>& paths) {
  std::size_t capacity = 1;
  while (capacity * 2 < paths.size()) capacity *= 2;
  return paths.size() > 1 ? capacity * sizeof(std::string) : 0;
}

// Runs one child and insists that it completed.
ChildRun runToCompletion(const std::vector<std::string>& command, int images,
                         const std::string& completionLine, const std::vector<int>& readerCpus) {
  const auto timeout = std::chrono::seconds(120 + images / 10);
  ChildRun run = runChild(command, timeout, completionLine, readerCpus);
  if (!run.completed) {
    throw std::runtime_error(command.front() + " did not complete" +
                             (run.timedOut ? " (timed out)" : "") + "; stderr: " + run.err);
  }
  return run;
}

// (a) and (e): the installed program from start to its completion line.
ChildRun runProgram(const fs::path& program, int images, const std::vector<int>& readerCpus) {
  ChildRun run = runToCompletion({program.string()}, images, completionLine(), readerCpus);
  requireAllStored(run, images);
  if (!run.err.empty()) {
    std::fputs("note: the program wrote on stderr: ", stderr);
    std::fwrite(run.err.data(), 1, run.err.size(), stderr);
  }
  return run;
}

LoopResult runLoopChild(const fs::path& model, const fs::path& gallery, int images,
                        const fs::path& database, const std::string& queryPath,
                        const std::vector<int>& readerCpus) {
  const ChildRun run =
      runToCompletion(loopCommandLine(model, gallery, database, queryPath), images, "", readerCpus);
  const std::optional<LoopResult> result = readLoopResult(run.out);
  if (!result) throw std::runtime_error("the loop reported nothing; stderr: " + run.err);
  return *result;
}

Figures measure(const Options& options, const Set& set, const Count& count) {
  // Side by side, each measurement runs once per three CPUs given, each copy in a run
  // directory of its own; the directories' names have the same length, as do the paths.
  const std::size_t replicas = options.sideBySide.empty() ? 1 : options.sideBySide.size() / 3;
  const fs::path gallery = options.cache / sizeName(set.width, set.height);
  std::vector<fs::path> directories;
  for (std::size_t replica = 0; replica < replicas; ++replica) {
    directories.push_back(options.work /
                          (sizeName(set.width, set.height) + "-" + std::to_string(count.images) +
                           "-" + std::to_string(replica)));
  }
  installRun(options, gallery, directories[0], count.images);
  for (std::size_t replica = 1; replica < replicas; ++replica) {
    replicateRun(directories[0], directories[replica]);
  }
  // The program names its gallery after its own canonical directory; so do the loops.
  std::vector<fs::path> runDirectories;
  for (const fs::path& directory : directories) runDirectories.push_back(fs::canonical(directory));
  const std::vector<std::string> paths =
      findImageFiles((runDirectories[0] / program_files::kGallery).string());
  if (static_cast<int>(paths.size()) != count.images) {
    throw std::runtime_error("expected " + std::to_string(count.images) + " pictures in " +
                             runDirectories[0].string());
  }
  const fs::path model = fs::canonical(options.model);

  Figures figures;
  figures.images = count.images;
  figures.rounds = count.rounds;
  figures.pathListBytes = pathListBytes(paths);
  figures.pathListGrowthBytes = pathListGrowthBytes(paths);
  const std::string queryPath = (runDirectories[0] / program_files::kQueryImage).string();
  const double bytes = warmFiles(paths) + warmFiles({queryPath, model.string()});
  figures.meanFileKiB = bytes / 1024.0 / count.images;

  // Measurement 0 is (a), 1 is (b), 2 is (c); each copy fills its own slot, so that all may
  // run at the same time.
  struct Slot {
    ChildRun program;
    LoopResult loop;
  };
  const auto run = [&](int measurement, std::size_t replica, Slot& slot) {
    const fs::path& runDirectory = runDirectories[replica];
    const fs::path images = runDirectory / program_files::kGallery;
    if (measurement == 0) {
      slot.program =
          runProgram(runDirectory / options.program.filename(), count.images, options.readerCpus);
    } else if (measurement == 1) {
      slot.loop = runLoopChild(model, images, count.images, {}, {}, options.readerCpus);
    } else {
      slot.loop =
          runLoopChild(model, images, count.images, runDirectory / kBenchDatabase,
                       (runDirectory / program_files::kQueryImage).string(), options.readerCpus);
    }
  };
  std::vector<RoundSample> samples;  // round by round, copy by copy
  for (int round = 0; round < count.rounds; ++round) {
    std::vector<Slot> slots(3 * replicas);  // measurement * replicas + replica
    if (options.sideBySide.empty()) {
      // Each round starts with another measurement, so that none always runs first.
      for (int step = 0; step < 3; ++step) {
        const int measurement = (round + step) % 3;
        run(measurement, 0, slots[static_cast<std::size_t>(measurement)]);
      }
    } else {
      // All at once, each alone on its CPU, the CPUs passed round by one from one round to the
      // next: what the machine does meanwhile falls on all alike.
      std::vector<std::exception_ptr> failures(slots.size());
      std::vector<std::thread> threads;
      for (std::size_t slot = 0; slot < slots.size(); ++slot) {
        const int measurement = static_cast<int>(slot / replicas);
        const std::size_t replica = slot % replicas;
        const std::size_t position = (static_cast<std::size_t>(measurement) + 3 * replica +
                                      static_cast<std::size_t>(round)) %
                                     slots.size();
        const int cpu = options.sideBySide[position];
        threads.emplace_back([&, slot, measurement, replica, cpu] {
          try {
            pinToCpu(cpu);  // this thread, and the child it starts
            run(measurement, replica, slots[slot]);
          } catch (...) {
            failures[slot] = std::current_exception();
          }
        });
      }
      for (std::thread& thread : threads) thread.join();
      for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
      }
    }
    std::vector<RoundSample> copies;
    for (std::size_t replica = 0; replica < replicas; ++replica) {
      copies.push_back(sampleOf(slots[replica].program, slots[replicas + replica].loop,
                                slots[2 * replicas + replica].loop));
    }
    reportRound(set, count, round, centreOf(copies, mean));
    samples.insert(samples.end(), copies.begin(), copies.end());
  }
  // Side by side, each measurement meets every CPU once in three rounds: the mean over such
  // rounds evens out what makes one CPU slower than another, which a median would keep.
  figures.typical = centreOf(samples, options.sideBySide.empty() ? median : mean);
  for (const fs::path& directory : directories) fs::remove_all(directory);
  return figures;
}

}  // namespace

int measureAll(const Options& options) {
  silenceOpenCvLog();
  const int cores = availableCores();  // before --cpu takes all but one away
  // The loops and the program inherit the affinity, and OpenCV's thread pool in each sizes
  // itself to the one CPU.
  if (options.cpu >= 0) pinToCpu(options.cpu);
  // The network sets OpenCV's thread count in this process, as it does in the program's.
  loadNet(options.model);
  reportSetup(options, cores);
  for (const Set& set : options.sets) {
    std::vector<Figures> rows;
    for (const Count& count : set.counts) rows.push_back(measure(options, set, count));
    reportSet(set, rows);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace pipeline
