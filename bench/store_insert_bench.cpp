// The cost of one insertion into ImageFeatureStore at 1 000 and at 20 000 records.
//
//   cmake -S . -B build-store -DRETRIEVAL_BENCH=ON
//   cmake --build build-store -j8 --target store_insert_bench
//   build-store/bin/store_insert_bench [directory]
//
// The databases are files in a new directory under `directory` (default: the system's
// temporary directory), removed at the end. Records are 45 floats, each insertion committed
// on its own as the store does it. Insertions 1..1000 go into a fresh database and insertions
// 19001..20000 into one that the store filled to 19 000 (untimed); the two windows run
// interleaved, 50 insertions at a time, so that a slow spell of the disk falls on both alike.
// The records are the same on every run. Takes about a minute. Exits with 1 when the
// cost per insertion at 20 000 is more than 1.2 times the cost at 1 000, or when anything
// fails.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "app/program_files.h"
#include "platform/platform.h"
#include "store/image_feature_store.h"

namespace fs = std::filesystem;

namespace {

constexpr int kDimension = 45;
constexpr int kWindow = 1000;  // insertions timed at each size; the small size is the same
constexpr int kLarge = 20000;
constexpr int kBatch = 50;
constexpr double kRatioLimit = 1.2;

// A new directory, removed with everything in it.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const fs::path& parent) {
    std::random_device entropy;
    for (int attempt = 0; attempt < 100; ++attempt) {
      const fs::path candidate = parent / ("store_insert_bench-" + std::to_string(entropy()));
      if (fs::create_directory(candidate)) {
        root = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot make a directory in " + parent.string());
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const fs::path& path() const { return root; }

 private:
  fs::path root;
};

// Keeps the store's own lines (GBK text) off the terminal while it lives.
class QuietStdout {
 public:
  QuietStdout() : saved(std::cout.rdbuf(swallowed.rdbuf())) {}
  ~QuietStdout() { std::cout.rdbuf(saved); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  std::ostringstream swallowed;
  std::streambuf* saved;
};

// The records 1..kLarge, the same on every run.
struct Records {
  std::vector<FeatureVector> vectors;
  std::vector<std::string> paths;

  Records() {
    std::mt19937 random(20240);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    for (int id = 1; id <= kLarge; ++id) {
      FeatureVector features(kDimension);
      for (float& element : features) element = value(random);
      vectors.push_back(std::move(features));
      char name[40];
      std::snprintf(name, sizeof name, "gallery/album%02d/image%05d.jpg", id % 37, id);
      paths.emplace_back(name);
    }
  }
};

void insertRecord(ImageFeatureStore& store, const Records& records, int id) {
  const size_t index = static_cast<size_t>(id - 1);
  if (!store.insert(records.vectors[index], records.paths[index])) {
    throw std::runtime_error("insertion " + std::to_string(id) +
                             " failed: " + store.lastInsertError());
  }
}

// Inserts records first..last and returns the milliseconds that took.
double timeInsertions(ImageFeatureStore& store, const Records& records, int first, int last) {
  const auto start = std::chrono::steady_clock::now();
  for (int id = first; id <= last; ++id) insertRecord(store, records, id);
  const std::chrono::duration<double, std::milli> elapsed =
      std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

struct Costs {
  double small;  // ms per insertion, insertions 1..kWindow
  double large;  // ms per insertion, the last kWindow up to kLarge
  double ratio() const { return large / small; }
};

ImageFeatureStore openQuietly(const fs::path& dbPath) {
  QuietStdout quiet;
  ImageFeatureStore store(dbPath.string(),
                          platform::executableDirectory() /
                              platform::sharedLibraryFile(program_files::kVectorExtension));
  if (!store.createTable(kDimension)) throw std::runtime_error("cannot create the table");
  return store;
}

// One database being timed: its store, the next id it takes and the time spent so far.
struct Lane {
  ImageFeatureStore store;
  int nextId;
  double milliseconds = 0;
};

Costs measure(const fs::path& directory, const Records& records) {
  const fs::path large = directory / "large.db";
  {
    ImageFeatureStore store = openQuietly(large);
    for (int id = 1; id <= kLarge - kWindow; ++id) insertRecord(store, records, id);
  }
  Lane lanes[] = {{openQuietly(directory / "small.db"), 1},
                  {openQuietly(large), kLarge - kWindow + 1}};
  constexpr int kLanes = static_cast<int>(std::size(lanes));
  for (int round = 0; round < kWindow / kBatch; ++round) {
    for (int turn = 0; turn < kLanes; ++turn) {
      Lane& lane = lanes[(round + turn) % kLanes];
      lane.milliseconds +=
          timeInsertions(lane.store, records, lane.nextId, lane.nextId + kBatch - 1);
      lane.nextId += kBatch;
    }
  }
  for (Lane& lane : lanes) {
    if (lane.store.count() != lane.nextId - 1) throw std::runtime_error("a database lost records");
  }
  return {lanes[0].milliseconds / kWindow, lanes[1].milliseconds / kWindow};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: %s [directory]\n", argv[0]);
    return 2;
  }
  try {
    const ScratchDirectory scratch(argc == 2 ? fs::path(argv[1]) : fs::temp_directory_path());
    const Records records;
    std::printf("%d-float records, each insertion committed on its own, in %s\n\n", kDimension,
                scratch.path().c_str());

    const Costs costs = measure(scratch.path(), records);

    std::printf("ms per insertion: %.4f at #1..%d, %.4f at #%d..%d\n", costs.small, kWindow,
                costs.large, kLarge - kWindow + 1, kLarge);
    const bool flat = costs.ratio() <= kRatioLimit;
    std::printf("the store at %d records against %d: %.2f (limit %.2f): %s\n", kLarge, kWindow,
                costs.ratio(), kRatioLimit, flat ? "ok" : "TOO SLOW");
    return flat ? 0 : 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "store_insert_bench: %s\n", error.what());
    return 1;
  }
}
