/*
 * Judges one run of the program by its two output streams and its database, and makes awkward
 * input for such runs: random bytes, fifos and a forced listing order. expectIndexing walks the
 * scan once, marks each path as failed or stored by the caller's map, then holds the printed
 * totals and the database records against the stored list. It reads failures through
 * failureMessage, which locates a line by the same prefix that failureLine builds.
 */
#include "tests/support/hostile_run.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <opencv2/core.hpp>
#include <stdexcept>

#include "tests/support/program_lines.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// The walk stops at whichever of the two it meets first. If it meets neither, the answer is false.
bool listedBefore(const fs::path& first, const fs::path& second) {
  for (const fs::directory_entry& entry : fs::directory_iterator(first.parent_path())) {
    if (entry.path() == first) return true;
    if (entry.path() == second) return false;
  }
  return false;
}

}  // namespace

RunOptions patient() {
  RunOptions options;
  options.timeout = std::chrono::seconds(60);
  return options;
}

std::optional<std::string> failureMessage(const std::string& err, std::size_t position,
                                          const std::string& path) {
  const std::string start = failureLineStart(position, path);
  const std::size_t begin = err.find(start);
  if (begin == std::string::npos) return std::nullopt;
  const std::size_t messageBegin = begin + start.size();
  // A message without the closing ")\n" is returned up to the end of the text, so a cut-off line
  // still shows what it held.
  const std::size_t end = err.find(")\n", messageBegin);
  return err.substr(messageBegin, end == std::string::npos ? end : end - messageBegin);
}

void expectIndexing(const ProgramRun& run, const std::vector<std::string>& scan,
                    const std::map<std::string, std::string>& failures, const fs::path& database,
                    std::size_t dimension) {
  std::vector<std::string> stored;
  for (std::size_t i = 0; i < scan.size(); ++i) {
    const std::string& path = scan[i];
    const auto failure = failures.find(path);
    const std::optional<std::string> message = failureMessage(run.err, i + 1, path);
    // The line feed keeps a path from matching the line of a longer path that begins with it.
    const std::string progress = progressLine(i + 1, scan.size(), path) + "\n";
    if (failure == failures.end()) {
      stored.push_back(path);
      EXPECT_TRUE(contains(run.out, progress)) << "no progress line for " << path << "\n"
                                               << run.out;
      // The streamed text is evaluated only when the expectation fails, which is when message
      // holds a value to dereference.
      EXPECT_FALSE(message) << path << " failed: " << *message;
    } else {
      EXPECT_FALSE(contains(run.out, progress)) << path;
      if (!message) {
        ADD_FAILURE() << "no failure line for " << path << "\n" << run.err;
      } else {
        EXPECT_TRUE(contains(*message, failure->second))
            << path << " failed with\n  " << *message << "\nnot with\n  " << failure->second;
      }
    }
  }
  EXPECT_EQ(occurrences(run.out, kProcessed), stored.size()) << run.out;
  // A key of failures that is not in scan makes this count differ, since the loop looks up scanned
  // paths only.
  EXPECT_EQ(occurrences(run.err, kFailedBegin), failures.size()) << run.err;
  EXPECT_TRUE(contains(
      run.out, processedCountLine(stored.size()) + "\n" + recordCountLine(stored.size()) + "\n"))
      << run.out;

  const std::vector<Record> records = readRecords(database);
  // Stops here on a mismatch, because the loop below indexes stored by record.
  ASSERT_EQ(records.size(), stored.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Ids run from 1 without gaps: if the second of three images fails, the third has position 3
    // in its progress line but id 2.
    EXPECT_EQ(records[i].id, static_cast<int>(i + 1));
    EXPECT_EQ(records[i].path, stored[i]);
    EXPECT_EQ(records[i].features.size(), dimension) << stored[i];
    for (const float value : records[i].features) {
      ASSERT_TRUE(std::isfinite(value)) << stored[i];
    }
  }
}

std::string noise(unsigned seed, std::size_t size) {
  cv::Mat bytes(1, static_cast<int>(size), CV_8U);
  cv::theRNG().state = seed;
  // The upper bound is exclusive, so bytes run from 0 to 255.
  cv::randu(bytes, 0, 256);
  return std::string(bytes.ptr<char>(), size);
}

void makeFifo(const fs::path& path) {
  if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

// Attempt 0 puts "0" before the name of second, attempt 1 puts "1" before that of first, and so
// on, up to 40 renames before it throws. Both arguments are updated to the new names, so callers
// must use them afterwards.
void listInOrder(fs::path& first, fs::path& second) {
  for (int attempt = 0; !listedBefore(first, second); ++attempt) {
    if (attempt == 40) throw std::runtime_error("cannot list " + first.string() + " first");
    fs::path& moving = attempt % 2 == 0 ? second : first;
    const fs::path renamed =
        moving.parent_path() / (std::to_string(attempt) + moving.filename().string());
    fs::rename(moving, renamed);
    moving = renamed;
  }
}

}  // namespace testing_support
