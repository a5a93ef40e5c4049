/*
 * Formats finished measurements as text on stdout and keeps no state between calls. The set-up
 * text explains the letters (a) to (e), which the round lines and the tables then use unexplained,
 * so it has to be printed first to be of use. A round line shows one round's means, while a table
 * row shows the typical figures of a whole count, with per-image costs and ratios worked out here.
 * The first row of a set is the baseline for the growth figures printed under its table.
 */
#include "bench/pipeline_report.h"

#include <cstdio>
#include <opencv2/core.hpp>
#include <string>

#include "bench/pipeline_loop.h"
#include "bench/pipeline_machine.h"

namespace pipeline {

namespace {

// VmHWM comes in whole KiB; a median between two of them drops its half.
long wholeKiB(double kiB) { return static_cast<long>(kiB); }

}  // namespace

void reportSetup(const Options& options, int cores) {
  std::printf("machine: %d cores available (nproc)\n", cores);
  std::string where = "OpenCV's default";
  if (options.cpu >= 0) where = "all on CPU " + std::to_string(options.cpu) + " (--cpu)";
  // Side by side replaces the text for --cpu when both are set. The list holds three CPUs per
  // copy, so CPUs 0 to 5 print as 2 copies on 0,1,2,3,4,5.
  if (!options.sideBySide.empty()) {
    std::string cpus;
    for (const int cpu : options.sideBySide)
      cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
    where = std::to_string(options.sideBySide.size() / 3) +
            " copies each of (a), (b), (c) at the same time, each alone on one of CPUs " + cpus +
            ", rotated (--side-by-side)";
  }
  // cv::getNumThreads() answers for the calling process, so OpenCV's thread count must be set
  // before this call for the line to be true. Side by side, each process has one CPU and the line
  // says 1 instead.
  std::printf(
      "OpenCV %s, %d threads for its own parallel loops (resize, forward pass; %s) in "
      "the program and the loops alike; the program itself runs on one thread\n",
      CV_VERSION, options.sideBySide.empty() ? cv::getNumThreads() : 1, where.c_str());
  std::printf("network: %s\n", options.model.string().c_str());
  std::printf(
      "(a) the program from its start to its completion line (the pause excluded)\n"
      "(b) the extractor's steps per image: imread (DICOM refused) + blob + setInput + forward "
      "(output names taken once)\n"
      "(c) (b) + one insertion per image, each committed on its own, through ImageFeatureStore\n"
      "(d) searchSimilar on the store that (c) filled, mean of %d searches\n"
      "(e) peak resident memory of the program (VmHWM just before stopping it)\n"
      "each of (a), (b), (c) runs in a fresh process, (b) and (c) with the program's heap "
      "settings; f/i: minor page faults per image (for (a) the whole run's); every file is read "
      "once to warm the cache; %s\n",
      kTimedQueries,
      options.sideBySide.empty()
          ? "figures are medians over the rounds, each round running (a), (b), (c) one after "
            "the other in a rotated order"
          : "each round runs (a), (b), (c) at the same time on CPUs passed round; figures are "
            "means over the rounds (best in threes, so that each meets every CPU alike)");
  // Into a pipe or file stdout is block-buffered; without the flush this text could stay unseen
  // during the long runs that follow.
  std::fflush(stdout);
}

// `round` counts from 0 and is printed from 1, so round 0 of 3 shows as 1/3. The ratio compares
// elapsed time, not CPU time: 12 s for (a) against 10 s for (c) gives 1.200.
void reportRound(const Set& set, const Count& count, int round, const RoundSample& roundMean) {
  const RoundSample& m = roundMean;
  std::printf(
      "  %s, %d images, round %d/%d: (a) %.2f s  (b) %.2f s  (c) %.2f s  (a)/(c) %.3f  "
      "(CPU time (a) %.2f s  (b) %.2f s  (c) %.2f s)\n",
      sizeName(set.width, set.height).c_str(), count.images, round + 1, count.rounds,
      m.program.seconds, m.bare.seconds, m.withInsert.seconds,
      m.program.seconds / m.withInsert.seconds, m.program.cpuSeconds, m.bare.cpuSeconds,
      m.withInsert.cpuSeconds);
  std::fflush(stdout);
}

// Rows are printed in the order given, and rows[0] becomes the baseline. Each row needs a nonzero
// image count and nonzero times for (b) and (c), since all of them are divisors.
void reportSet(const Set& set, const std::vector<Figures>& rows) {
  std::printf("\n%s JPEGs\n", sizeName(set.width, set.height).c_str());
  std::printf("%7s %6s %8s | %8s %8s %8s | %7s %7s | %8s %8s %8s | %7s %7s %7s | %8s | %8s\n",
              "images", "rounds", "file KiB", "(a) s", "(b) s", "(c) s", "(a)/(b)", "(a)/(c)",
              "(a) ms/i", "(b) ms/i", "(c) ms/i", "(a) f/i", "(b) f/i", "(c) f/i", "query ms",
              "peak KiB");
  // The CPU times follow the table, a line per row.
  std::string cpuLines;
  for (const Figures& f : rows) {
    // A double, so that the fault counts divide without losing their fraction: 250 faults over 100
    // images print as 2.5.
    const double n = f.images;
    const ProcessCost& a = f.typical.program;
    const ProcessCost& b = f.typical.bare;
    const ProcessCost& c = f.typical.withInsert;
    std::printf(
        "%7d %6d %8.1f | %8.2f %8.2f %8.2f | %7.3f %7.3f | %8.3f %8.3f %8.3f | %7.1f %7.1f %7.1f "
        "| %8.3f | %8ld\n",
        f.images, f.rounds, f.meanFileKiB, a.seconds, b.seconds, c.seconds, a.seconds / b.seconds,
        a.seconds / c.seconds, a.seconds * 1000 / n, b.seconds * 1000 / n, c.seconds * 1000 / n,
        a.minorFaults / n, b.minorFaults / n, c.minorFaults / n, f.typical.queryMs,
        wholeKiB(f.typical.peakKiB));
    char line[256];
    std::snprintf(line, sizeof line,
                  "CPU time at %d: (a) %.3f ms/image (whole process)  (b) %.3f  (c) %.3f; "
                  "(a)/(c) %.3f\n",
                  f.images, a.cpuSeconds * 1000 / n, b.cpuSeconds * 1000 / n,
                  c.cpuSeconds * 1000 / n, a.cpuSeconds / c.cpuSeconds);
    cpuLines += line;
  }
  std::fputs(cpuLines.c_str(), stdout);
  // With no row or a single one there is nothing to compare and the loop does not run.
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const Figures& small = rows[0];
    const Figures& large = rows[i];
    const RoundSample& s = small.typical;
    const RoundSample& l = large.typical;
    // Growth of the time per image in percent, so that different image counts compare directly: 10
    // s for 100 images against 44 s for 400 is 0.10 s against 0.11 s, printed as +10.0%. Zero
    // means the cost per image does not depend on the count.
    const auto change = [&](double smallSeconds, double largeSeconds) {
      return ((largeSeconds / large.images) / (smallSeconds / small.images) - 1) * 100;
    };
    std::printf("time per image at %d vs %d: (a) %+.1f%%  (b) %+.1f%%  (c) %+.1f%%\n", large.images,
                small.images, change(s.program.seconds, l.program.seconds),
                change(s.bare.seconds, l.bare.seconds),
                change(s.withInsert.seconds, l.withInsert.seconds));
    // The machine may have slowed down or sped up between the two sizes; against (b) of the
    // same rounds, which keeps no state from image to image, that change cancels out.
    const double smallRatio = s.program.seconds / s.bare.seconds;
    // If the machine runs 20% slower at the larger count, (a) and (b) both grow by 1.2 and this
    // ratio stays put. A rise from 1.10 to 1.21 is therefore growth of (a) alone, printed as
    // +10.0%.
    const double largeRatio = l.program.seconds / l.bare.seconds;
    std::printf("  against (b) of the same rounds: (a)/(b) %.3f at %d, %.3f at %d (%+.1f%%)\n",
                smallRatio, small.images, largeRatio, large.images,
                (largeRatio / smallRatio - 1) * 100);
    // Converting to double before subtracting matters: the byte counts are unsigned, and a smaller
    // list in the later row would wrap round to a huge number.
    const auto kib = [](std::size_t bytes) { return static_cast<double>(bytes) / 1024.0; };
    const double pathGrowthKiB = kib(large.pathListBytes) - kib(small.pathListBytes);
    // Adds the difference in growth bytes to the difference in list size. Lists of 10 and 40 KiB
    // with growth of 5 and 20 KiB give 30 KiB more held and 45 KiB more while made.
    const double whileMadeKiB =
        pathGrowthKiB + kib(large.pathListGrowthBytes) - kib(small.pathListGrowthBytes);
    // Each peak is cut to whole KiB before the subtraction, so 1000.5 and 2000.0 give +1000.
    std::printf(
        "peak memory of the program at %d vs %d: %+ld KiB (VmHWM); "
        "the list of paths holds %+.0f KiB more (%+.0f KiB while it was made)\n",
        large.images, small.images, wholeKiB(l.peakKiB) - wholeKiB(s.peakKiB), pathGrowthKiB,
        whileMadeKiB);
  }
}

}  // namespace pipeline
