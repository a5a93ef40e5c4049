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
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/dnn/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <set>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "bench/pipeline_gallery.h"
#include "bench/pipeline_runner.h"
#include "features/image_buffers.h"
#include "features/input_blob.h"
#include "gallery/gallery_scanner.h"
#include "platform/platform.h"
#include "store/image_feature_store.h"
#include "tools/child_process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The program's lines, in the GBK bytes it prints: its last before the pause, and the one
// with the number of stored records.
constexpr char kCompletionLine[] = "\n图像检索完成！\n";
constexpr char kRecordCountLine[] = "数据库记录数量: ";
constexpr int kTimedQueries = 20;
constexpr const char* kBenchDatabase = "bench_store.db";
constexpr const char* kValgrind = "/usr/bin/valgrind";
// What the instruction counts take in: the program's indexing stage (from its first line to
// "数据库保存完成") and the timed part of the loops.
constexpr const char* kProgramFunction = "indexGallery*";
constexpr const char* kLoopFunction = "*forwardAndStoreEach*";

struct Count {
  int images;
  int rounds;
};

struct Set {
  int width = 0;
  int height = 0;
  std::vector<Count> counts;
};

struct Options {
  fs::path program;
  fs::path model;
  fs::path cache;
  fs::path work;
  std::vector<Set> sets;
  int cpu = -1;  // the one CPU for the program and the loops; -1: all, as they come
  // (a), (b), (c) at the same time, one on each of these CPUs; with 3k CPUs, k copies of each
  std::vector<int> sideBySide;
  std::vector<int> readerCpus;  // where the benchmark reads the children's output: the others
};

// Every measurement at one gallery size: medians over the rounds, or means side by side.
struct Figures {
  int images = 0;
  int rounds = 0;
  double program = 0;     // (a) seconds
  double bare = 0;        // (b) seconds
  double withInsert = 0;  // (c) seconds
  double programCpu = 0;  // user + system seconds of (a) (the whole process), (b), (c)
  double bareCpu = 0;
  double insertCpu = 0;
  double programFaults = 0;  // minor page faults of (a), (b), (c)
  double bareFaults = 0;
  double insertFaults = 0;
  double queryMs = 0;  // (d) milliseconds per search
  long peakKiB = 0;    // (e) VmHWM of the program
  long maxRssKiB = 0;  // (e) the same as ru_maxrss
  std::size_t pathListBytes = 0;
  std::size_t pathListGrowthBytes = 0;
  double meanFileKiB = 0;
};

[[noreturn]] void usage(const std::string& problem) {
  std::cerr
      << "pipeline_bench: " << problem << "\n"
      << "usage: pipeline_bench gallery CACHE_DIR WIDTHxHEIGHT COUNT\n"
      << "       pipeline_bench measure --program PATH --model PATH --cache DIR --work DIR"
         " --set WIDTHxHEIGHT:COUNTxROUNDS[,...] [--set ...] [--cpu N | --side-by-side A,B,C]\n"
      << "       pipeline_bench instructions (the options of measure)\n"
      << "       pipeline_bench loop --model PATH --gallery DIR [--database PATH --query PATH]\n";
  std::exit(2);
}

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

void parseSize(const std::string& text, int& width, int& height) {
  const auto x = text.find('x');
  if (x == std::string::npos) usage("not WIDTHxHEIGHT: " + text);
  width = parseNumber(text.substr(0, x));
  height = parseNumber(text.substr(x + 1));
}

int parseCpu(const std::string& text) { return text == "0" ? 0 : parseNumber(text); }

std::vector<std::string> splitAtCommas(const std::string& text) {
  std::vector<std::string> items;
  std::size_t from = 0;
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
    set.counts.push_back(x == std::string::npos ? Count{parseNumber(item), 1}
                                                : Count{parseNumber(item.substr(0, x)),
                                                        parseNumber(item.substr(x + 1))});
  }
  return set;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (i + 1 >= argc) usage("missing value after " + name);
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
  const std::set<int> distinct(options.sideBySide.begin(), options.sideBySide.end());
  if (!options.sideBySide.empty() &&
      (options.sideBySide.size() % 3 != 0 || options.sideBySide.size() > 30 || options.cpu >= 0 ||
       distinct.size() != options.sideBySide.size())) {
    usage("--side-by-side takes three, six, ... (up to 30) different CPUs, and no --cpu");
  }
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

std::string sizeName(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

int availableCores() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return CPU_COUNT(&cpus);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// Confines the calling thread, and what it starts from then on, to `cpu`.
void pinToCpu(int cpu) {
  cpu_set_t only;
  CPU_ZERO(&only);
  CPU_SET(cpu, &only);
  if (sched_setaffinity(0, sizeof only, &only) != 0) {
    throw std::runtime_error("cannot run on CPU " + std::to_string(cpu));
  }
}

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The first three fields of /proc/loadavg: what else the machine was doing.
std::string loadAverage() {
  std::ifstream file("/proc/loadavg");
  std::string one, five, fifteen;
  file >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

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

// Swallows what the store prints while the loops run, so the report stays readable.
class QuietStdout {
 public:
  QuietStdout() : saved(std::cout.rdbuf(&sink)) {}
  ~QuietStdout() { std::cout.rdbuf(saved); }
  QuietStdout(const QuietStdout&) = delete;
  QuietStdout& operator=(const QuietStdout&) = delete;

 private:
  class Sink : public std::streambuf {
   protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  Sink sink;
  std::streambuf* saved;
};

void removeDatabase(const fs::path& database) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    fs::remove(database.string() + suffix);
  }
}

// Hard links keep the gallery's files the very same files (and the same page cache) in every
// run directory; a copy stands in where the file system has no links.
void linkOrCopy(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_hard_link(from, to, error);
  if (error) fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Lays out a directory as the program expects it: the program, sqlite-vec, the network, a
// class list, the query picture and `images` pictures of the gallery.
fs::path installRun(const Options& options, const fs::path& gallery, const fs::path& directory,
                    int images) {
  fs::remove_all(directory);
  fs::create_directories(directory / "images");
  const auto overwrite = fs::copy_options::overwrite_existing;
  const fs::path program = directory / options.program.filename();
  fs::copy_file(options.program, program, overwrite);
  fs::copy_file(options.program.parent_path() / "vec0.so", directory / "vec0.so", overwrite);
  fs::copy_file(options.model, directory / "best_2026n_320.onnx", overwrite);
  std::ofstream(directory / "cls.names") << "first\nsecond\nthird\n";
  linkOrCopy(pipeline::queryPicture(gallery), directory / "3.jpg");
  for (int i = 0; i < images; ++i) {
    const std::string name = pipeline::pictureName(i);
    linkOrCopy(gallery / name, directory / "images" / name);
  }
  return program;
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

// The network as the program's extractor leaves it: read from ONNX, default backend and target.
cv::dnn::Net loadNet(const fs::path& model) {
  cv::dnn::Net net = cv::dnn::readNetFromONNX(model.string());
  if (net.empty()) throw std::runtime_error("cannot read the network " + model.string());
  return net;
}

void forwardOne(cv::dnn::Net& net, const std::vector<std::string>& outputNames,
                const std::string& path, cv::Mat& blob, std::vector<cv::Mat>& outputs) {
  const cv::Mat image = cv::imread(path, cv::IMREAD_COLOR);
  if (image.empty()) throw std::runtime_error("cannot decode " + path);
  makeInputBlob(image, cv::Size(kNetworkInputSize, kNetworkInputSize), blob);
  net.setInput(blob);
  net.forward(outputs, outputNames);
}

FeatureVector featuresOf(const std::vector<cv::Mat>& outputs) {
  std::size_t dimension = 0;
  for (const cv::Mat& output : outputs) dimension += output.total();
  FeatureVector features;
  features.reserve(dimension);
  for (const cv::Mat& output : outputs) {
    if (output.depth() != CV_32F || !output.isContinuous()) {
      throw std::runtime_error("the network gave something other than continuous floats");
    }
    const float* data = output.ptr<float>();
    features.insert(features.end(), data, data + output.total());
  }
  return features;
}

// The timed part of (b) and (c), a function of its own so that the instruction count can be
// taken of it alone (kLoopFunction).
[[gnu::noinline]] void forwardAndStoreEach(cv::dnn::Net& net,
                                           const std::vector<std::string>& outputNames,
                                           const std::vector<std::string>& paths,
                                           ImageFeatureStore* store) {
  cv::Mat blob;
  std::vector<cv::Mat> outputs;
  for (const std::string& path : paths) {
    forwardOne(net, outputNames, path, blob, outputs);
    if (store != nullptr && !store->insert(featuresOf(outputs), path)) {
      throw std::runtime_error("insertion failed: " + store->lastInsertError());
    }
  }
}

struct LoopResult {
  double seconds = 0;
  long minorFaults = 0;
  double queryMs = 0;
  double cpuSeconds = 0;
};

rusage usageSoFar() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage;
}

// (b), and with a database (c): decoding, blob and forward pass for every image, each vector
// then inserted into a fresh vec0 table and committed on its own; after (c), (d) on the filled
// store. Runs in a process of its own, started like the program, so that all three begin from
// the same state of the C library's heap.
LoopResult runLoop(const fs::path& model, const std::vector<std::string>& paths,
                   const fs::path& database, const std::string& queryPath) {
  cv::dnn::Net net = loadNet(model);
  const std::vector<std::string> outputNames = net.getUnconnectedOutLayersNames();
  cv::Mat blob;
  std::vector<cv::Mat> outputs;
  // One picture through a network of its own gives the length of every vector, and leaves
  // OpenCV's one-time set-up (codecs, thread pool) out of (b) and (c) alike; the program's
  // run pays for it in (a).
  cv::dnn::Net probe = loadNet(model);
  if (paths.empty()) throw std::runtime_error("no pictures for the loop");
  forwardOne(probe, outputNames, paths.front(), blob, outputs);
  std::unique_ptr<ImageFeatureStore> store;
  if (!database.empty()) {
    removeDatabase(database);
    QuietStdout quiet;
    store = std::make_unique<ImageFeatureStore>(database.string());
    if (!store->createTable(static_cast<int>(featuresOf(outputs).size()))) {
      throw std::runtime_error("cannot create the table in " + database.string());
    }
  }

  LoopResult result;
  const rusage before = usageSoFar();
  const Clock::time_point start = Clock::now();
  forwardAndStoreEach(net, outputNames, paths, store.get());
  result.seconds = secondsSince(start);
  const rusage after = usageSoFar();
  result.minorFaults = after.ru_minflt - before.ru_minflt;
  result.cpuSeconds = child_process::cpuSeconds(after) - child_process::cpuSeconds(before);

  if (store) {
    forwardOne(net, outputNames, queryPath, blob, outputs);
    const FeatureVector query = featuresOf(outputs);
    QuietStdout quiet;
    if (store->searchSimilar(query).empty()) throw std::runtime_error("the search found nothing");
    const Clock::time_point searches = Clock::now();
    for (int i = 0; i < kTimedQueries; ++i) store->searchSimilar(query);
    result.queryMs = secondsSince(searches) * 1000.0 / kTimedQueries;
    store.reset();
    removeDatabase(database);
  }
  return result;
}

// pipeline_bench loop --model PATH --gallery DIR [--database PATH --query PATH]: one run of
// runLoop on the gallery as the program scans it; prints "SECONDS FAULTS QUERY_MS CPU".
int loopCommand(int argc, char** argv) {
  // The program's heap setting, as the loops share its threading too: without it glibc returns
  // the buffers of each image to the system and faults them in again.
  if (!platform::keepImageBuffersOnTheHeap()) reuseImageBuffers();
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  fs::path model, gallery, database;
  std::string queryPath;
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--model") {
      model = argv[i + 1];
    } else if (name == "--gallery") {
      gallery = argv[i + 1];
    } else if (name == "--database") {
      database = argv[i + 1];
    } else if (name == "--query") {
      queryPath = argv[i + 1];
    } else {
      usage("unknown option " + name);
    }
  }
  if (model.empty() || gallery.empty() || database.empty() != queryPath.empty()) {
    usage("loop takes --model and --gallery, and --database with --query");
  }
  const std::vector<std::string> paths = findImageFiles(gallery.string());
  const LoopResult result = runLoop(model, paths, database, queryPath);
  std::printf("%.6f %ld %.6f %.6f\n", result.seconds, result.minorFaults, result.queryMs,
              result.cpuSeconds);
  return 0;
}

// Runs one child and insists that it completed.
pipeline::ChildRun runToCompletion(const std::vector<std::string>& command, int images,
                                   const std::string& completionLine,
                                   const std::vector<int>& readerCpus) {
  const auto timeout = std::chrono::seconds(120 + images / 10);
  pipeline::ChildRun run = pipeline::runChild(command, timeout, completionLine, readerCpus);
  if (!run.completed) {
    throw std::runtime_error(command.front() + " did not complete" +
                             (run.timedOut ? " (timed out)" : "") + "; stderr: " + run.err);
  }
  return run;
}

// Insists that the program's run reported every image stored.
void requireAllStored(const pipeline::ChildRun& run, int images) {
  const std::string stored = std::string(kRecordCountLine) + std::to_string(images) + "\n";
  if (run.out.find(stored) == std::string::npos) {
    throw std::runtime_error("the program did not store all " + std::to_string(images) +
                             " images; stderr: " + run.err);
  }
}

// (a) and (e): the installed program from start to its completion line.
pipeline::ChildRun runProgram(const fs::path& program, int images,
                              const std::vector<int>& readerCpus) {
  pipeline::ChildRun run = runToCompletion({program.string()}, images, kCompletionLine, readerCpus);
  requireAllStored(run, images);
  if (!run.err.empty()) std::cerr << "note: the program wrote on stderr: " << run.err;
  return run;
}

LoopResult runLoopChild(const fs::path& model, const fs::path& gallery, int images,
                        const fs::path& database, const std::string& queryPath,
                        const std::vector<int>& readerCpus) {
  std::vector<std::string> command = {fs::read_symlink("/proc/self/exe").string(),
                                      "loop",
                                      "--model",
                                      model.string(),
                                      "--gallery",
                                      gallery.string()};
  if (!database.empty()) {
    command.insert(command.end(), {"--database", database.string(), "--query", queryPath});
  }
  const pipeline::ChildRun run = runToCompletion(command, images, "", readerCpus);
  LoopResult result;
  if (std::sscanf(run.out.c_str(), "%lf %ld %lf %lf", &result.seconds, &result.minorFaults,
                  &result.queryMs, &result.cpuSeconds) != 4) {
    throw std::runtime_error("the loop reported nothing; stderr: " + run.err);
  }
  return result;
}

// A copy of a run directory made of hard links (the same files, the same page cache), with a
// database of its own.
void replicateRun(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::create_directories(to);
  for (const auto& entry : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(entry.path(), from);
    if (entry.is_directory()) {
      fs::create_directories(target);
    } else if (entry.path().filename() != kBenchDatabase) {
      linkOrCopy(entry.path(), target);
    }
  }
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
  const std::vector<std::string> paths = findImageFiles((runDirectories[0] / "images").string());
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
  const std::string queryPath = (runDirectories[0] / "3.jpg").string();
  const double bytes = warmFiles(paths) + warmFiles({queryPath, model.string()});
  figures.meanFileKiB = bytes / 1024.0 / count.images;

  std::vector<double> programTimes, bareTimes, insertTimes, queryTimes;
  std::vector<double> programFaults, bareFaults, insertFaults, peaks, maxRsses;
  std::vector<double> programCpu, bareCpu, insertCpu;
  // Measurement 0 is (a), 1 is (b), 2 is (c); each copy fills its own slot, so that all may
  // run at the same time.
  struct Sample {
    pipeline::ChildRun program;
    LoopResult loop;
  };
  const auto run = [&](int measurement, std::size_t replica, Sample& sample) {
    const fs::path& runDirectory = runDirectories[replica];
    const fs::path images = runDirectory / "images";
    if (measurement == 0) {
      sample.program =
          runProgram(runDirectory / options.program.filename(), count.images, options.readerCpus);
    } else if (measurement == 1) {
      sample.loop = runLoopChild(model, images, count.images, {}, {}, options.readerCpus);
    } else {
      sample.loop = runLoopChild(model, images, count.images, runDirectory / kBenchDatabase,
                                 (runDirectory / "3.jpg").string(), options.readerCpus);
    }
  };
  for (int round = 0; round < count.rounds; ++round) {
    std::vector<Sample> samples(3 * replicas);  // measurement * replicas + replica
    if (options.sideBySide.empty()) {
      // Each round starts with another measurement, so that none always runs first.
      for (int step = 0; step < 3; ++step) {
        const int measurement = (round + step) % 3;
        run(measurement, 0, samples[static_cast<std::size_t>(measurement)]);
      }
    } else {
      // All at once, each alone on its CPU, the CPUs passed round by one from one round to the
      // next: what the machine does meanwhile falls on all alike.
      std::vector<std::exception_ptr> failures(samples.size());
      std::vector<std::thread> threads;
      for (std::size_t slot = 0; slot < samples.size(); ++slot) {
        const int measurement = static_cast<int>(slot / replicas);
        const std::size_t replica = slot % replicas;
        const std::size_t position = (static_cast<std::size_t>(measurement) + 3 * replica +
                                      static_cast<std::size_t>(round)) %
                                     samples.size();
        const int cpu = options.sideBySide[position];
        threads.emplace_back([&, slot, measurement, replica, cpu] {
          try {
            pinToCpu(cpu);  // this thread, and the child it starts
            run(measurement, replica, samples[slot]);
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
    for (std::size_t replica = 0; replica < replicas; ++replica) {
      const pipeline::ChildRun& program = samples[replica].program;
      const LoopResult& bare = samples[replicas + replica].loop;
      const LoopResult& inserting = samples[2 * replicas + replica].loop;
      programTimes.push_back(program.seconds);
      programCpu.push_back(program.cpuSeconds);
      programFaults.push_back(static_cast<double>(program.minorFaults));
      peaks.push_back(static_cast<double>(program.peakResidentKiB));
      maxRsses.push_back(static_cast<double>(program.maxResidentKiB));
      bareTimes.push_back(bare.seconds);
      bareCpu.push_back(bare.cpuSeconds);
      bareFaults.push_back(static_cast<double>(bare.minorFaults));
      insertTimes.push_back(inserting.seconds);
      insertCpu.push_back(inserting.cpuSeconds);
      insertFaults.push_back(static_cast<double>(inserting.minorFaults));
      queryTimes.push_back(inserting.queryMs);
    }
    const auto roundMean = [replicas](const std::vector<double>& values) {
      return mean(
          std::vector<double>(values.end() - static_cast<std::ptrdiff_t>(replicas), values.end()));
    };
    std::printf(
        "  %s, %d images, round %d/%d: (a) %.2f s  (b) %.2f s  (c) %.2f s  (a)/(c) %.3f  "
        "(CPU time (a) %.2f s  (b) %.2f s  (c) %.2f s; load average %s)\n",
        sizeName(set.width, set.height).c_str(), count.images, round + 1, count.rounds,
        roundMean(programTimes), roundMean(bareTimes), roundMean(insertTimes),
        roundMean(programTimes) / roundMean(insertTimes), roundMean(programCpu), roundMean(bareCpu),
        roundMean(insertCpu), loadAverage().c_str());
    std::fflush(stdout);
  }
  // Side by side, each measurement meets every CPU once in three rounds: the mean over such
  // rounds evens out what makes one CPU slower than another, which a median would keep.
  const auto centre = options.sideBySide.empty() ? median : mean;
  figures.program = centre(programTimes);
  figures.bare = centre(bareTimes);
  figures.withInsert = centre(insertTimes);
  figures.programCpu = centre(programCpu);
  figures.bareCpu = centre(bareCpu);
  figures.insertCpu = centre(insertCpu);
  figures.programFaults = centre(programFaults);
  figures.bareFaults = centre(bareFaults);
  figures.insertFaults = centre(insertFaults);
  figures.queryMs = centre(queryTimes);
  figures.peakKiB = static_cast<long>(centre(peaks));
  figures.maxRssKiB = static_cast<long>(centre(maxRsses));
  for (const fs::path& directory : directories) fs::remove_all(directory);
  return figures;
}

void report(const Set& set, const std::vector<Figures>& rows) {
  std::printf("\n%s JPEGs\n", sizeName(set.width, set.height).c_str());
  std::printf("%7s %6s %8s | %8s %8s %8s | %7s %7s | %8s %8s %8s | %7s %7s %7s | %8s | %8s\n",
              "images", "rounds", "file KiB", "(a) s", "(b) s", "(c) s", "(a)/(b)", "(a)/(c)",
              "(a) ms/i", "(b) ms/i", "(c) ms/i", "(a) f/i", "(b) f/i", "(c) f/i", "query ms",
              "peak KiB");
  for (const Figures& f : rows) {
    const double n = f.images;
    std::printf(
        "%7d %6d %8.1f | %8.2f %8.2f %8.2f | %7.3f %7.3f | %8.3f %8.3f %8.3f | %7.1f %7.1f %7.1f "
        "| %8.3f | %8ld\n",
        f.images, f.rounds, f.meanFileKiB, f.program, f.bare, f.withInsert, f.program / f.bare,
        f.program / f.withInsert, f.program * 1000 / n, f.bare * 1000 / n, f.withInsert * 1000 / n,
        f.programFaults / n, f.bareFaults / n, f.insertFaults / n, f.queryMs, f.peakKiB);
  }
  for (const Figures& f : rows) {
    const double n = f.images;
    std::printf(
        "CPU time at %d: (a) %.3f ms/image (whole process)  (b) %.3f  (c) %.3f; "
        "(a)/(c) %.3f\n",
        f.images, f.programCpu * 1000 / n, f.bareCpu * 1000 / n, f.insertCpu * 1000 / n,
        f.programCpu / f.insertCpu);
  }
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const Figures& small = rows[0];
    const Figures& large = rows[i];
    const auto change = [&](double smallSeconds, double largeSeconds) {
      return ((largeSeconds / large.images) / (smallSeconds / small.images) - 1) * 100;
    };
    std::printf("time per image at %d vs %d: (a) %+.1f%%  (b) %+.1f%%  (c) %+.1f%%\n", large.images,
                small.images, change(small.program, large.program), change(small.bare, large.bare),
                change(small.withInsert, large.withInsert));
    // The machine may have slowed down or sped up between the two sizes; against (b) of the
    // same rounds, which keeps no state from image to image, that change cancels out.
    const double smallRatio = small.program / small.bare;
    const double largeRatio = large.program / large.bare;
    std::printf("  against (b) of the same rounds: (a)/(b) %.3f at %d, %.3f at %d (%+.1f%%)\n",
                smallRatio, small.images, largeRatio, large.images,
                (largeRatio / smallRatio - 1) * 100);
    const auto kib = [](std::size_t bytes) { return static_cast<double>(bytes) / 1024.0; };
    const double pathGrowthKiB = kib(large.pathListBytes) - kib(small.pathListBytes);
    const double whileMadeKiB =
        pathGrowthKiB + kib(large.pathListGrowthBytes) - kib(small.pathListGrowthBytes);
    std::printf(
        "peak memory of the program at %d vs %d: %+ld KiB (VmHWM; ru_maxrss %+ld KiB); "
        "the list of paths holds %+.0f KiB more (%+.0f KiB while it was made)\n",
        large.images, small.images, large.peakKiB - small.peakKiB,
        large.maxRssKiB - small.maxRssKiB, pathGrowthKiB, whileMadeKiB);
  }
}

int measureAll(const Options& options) {
  // OpenCV's log lines would only clutter the report, as the program silences them too.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  const int cores = availableCores();  // before --cpu takes all but one away
  // The loops and the program inherit the affinity, and OpenCV's thread pool in each sizes
  // itself to the one CPU.
  if (options.cpu >= 0) pinToCpu(options.cpu);
  const cv::dnn::Net probe = loadNet(options.model);
  std::printf("machine: %d cores available (nproc), %ld online; load average %s\n", cores,
              sysconf(_SC_NPROCESSORS_ONLN), loadAverage().c_str());
  std::string where = "OpenCV's default";
  if (options.cpu >= 0) where = "all on CPU " + std::to_string(options.cpu) + " (--cpu)";
  if (!options.sideBySide.empty()) {
    std::string cpus;
    for (const int cpu : options.sideBySide)
      cpus += (cpus.empty() ? "" : ",") + std::to_string(cpu);
    where = std::to_string(options.sideBySide.size() / 3) +
            " copies each of (a), (b), (c) at the same time, each alone on one of CPUs " + cpus +
            ", rotated (--side-by-side)";
  }
  std::printf(
      "OpenCV %s, %d threads for its own parallel loops (resize, forward pass; %s) in "
      "the program and the loops alike; the program itself runs on one thread\n",
      CV_VERSION, options.sideBySide.empty() ? cv::getNumThreads() : 1, where.c_str());
  std::printf("network: %s, %zu output layer(s)\n", options.model.string().c_str(),
              probe.getUnconnectedOutLayersNames().size());
  std::printf(
      "(a) the program from its start to its completion line (the pause excluded)\n"
      "(b) imread + blobFromImage + setInput + forward per image (output names taken once)\n"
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
  std::fflush(stdout);

  for (const Set& set : options.sets) {
    std::vector<Figures> rows;
    for (const Count& count : set.counts) rows.push_back(measure(options, set, count));
    report(set, rows);
    std::fflush(stdout);
  }
  return 0;
}

// The instructions that callgrind counted in the functions it was told to collect.
double countedInstructions(const fs::path& profile) {
  std::ifstream file(profile);
  std::string line;
  double total = -1;
  while (std::getline(file, line)) {
    if (line.rfind("totals:", 0) == 0) total = std::stod(line.substr(7));
  }
  if (total < 0) throw std::runtime_error("no totals in " + profile.string());
  return total;
}

std::vector<std::string> underCallgrind(const fs::path& profile, const char* function,
                                        std::vector<std::string> command) {
  std::vector<std::string> wrapped = {kValgrind, "--tool=callgrind",
                                      "--callgrind-out-file=" + profile.string(),
                                      std::string("--toggle-collect=") + function};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

int countInstructions(const Options& options) {
  // On one CPU OpenCV runs without worker threads, whose waiting would be counted too.
  const int cpu = options.cpu >= 0 ? options.cpu : sched_getcpu();
  pinToCpu(cpu);
  std::printf(
      "instructions counted by callgrind, on CPU %d alone (OpenCV on one thread):\n"
      "(a) the program's indexing stage, its console lines included\n"
      "(b) imread + blobFromImage + setInput + forward per image\n"
      "(c) (b) + one insertion per image, each committed on its own, through ImageFeatureStore\n",
      cpu);
  std::printf("%9s %7s | %14s %14s %14s | %8s %8s\n", "set", "images", "(a) Ir/image",
              "(b) Ir/image", "(c) Ir/image", "(a)/(b)", "(a)/(c)");
  std::fflush(stdout);
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  for (const Set& set : options.sets) {
    for (const Count& count : set.counts) {
      const fs::path gallery = options.cache / sizeName(set.width, set.height);
      const fs::path directory = options.work / (sizeName(set.width, set.height) + "-" +
                                                 std::to_string(count.images) + "-instructions");
      const fs::path program = installRun(options, gallery, directory, count.images);
      const fs::path runDirectory = fs::canonical(directory);
      const std::string images = (runDirectory / "images").string();
      const std::string model = fs::canonical(options.model).string();
      const fs::path profile = runDirectory / "callgrind.out";
      const auto timeout = std::chrono::seconds(300 + 2 * count.images);

      // SIGTERM, unlike SIGKILL, lets callgrind write its profile as the program ends.
      const pipeline::ChildRun run =
          pipeline::runChild(underCallgrind(profile, kProgramFunction, {program.string()}), timeout,
                             kCompletionLine, options.readerCpus, SIGTERM);
      if (!run.completed) throw std::runtime_error("the program failed; stderr: " + run.err);
      requireAllStored(run, count.images);
      const double programInstructions = countedInstructions(profile);
      const auto loop = [&](std::vector<std::string> extra) {
        std::vector<std::string> command = {self, "loop", "--model", model, "--gallery", images};
        command.insert(command.end(), extra.begin(), extra.end());
        const pipeline::ChildRun child = pipeline::runChild(
            underCallgrind(profile, kLoopFunction, command), timeout, "", options.readerCpus);
        if (!child.completed) throw std::runtime_error("the loop failed; stderr: " + child.err);
        return countedInstructions(profile);
      };
      const double bare = loop({});
      const double withInsert = loop({"--database", (runDirectory / kBenchDatabase).string(),
                                      "--query", (runDirectory / "3.jpg").string()});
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

int makeGallery(int argc, char** argv) {
  if (argc != 5) usage("gallery takes CACHE_DIR WIDTHxHEIGHT COUNT");
  int width = 0;
  int height = 0;
  parseSize(argv[3], width, height);
  const int count = parseNumber(argv[4]);
  const fs::path directory = fs::path(argv[2]) / sizeName(width, height);
  const Clock::time_point start = Clock::now();
  const int written = pipeline::ensureGallery(directory, width, height, count, availableCores());
  if (written > 0) {
    std::fprintf(stderr, "generated %d files in %s in %.1f s\n", written,
                 directory.string().c_str(), secondsSince(start));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("no command");
  const std::string command = argv[1];
  try {
    if (command == "gallery") return makeGallery(argc, argv);
    if (command == "measure") return measureAll(parseOptions(argc, argv));
    if (command == "loop") return loopCommand(argc, argv);
    if (command == "instructions") return countInstructions(parseOptions(argc, argv));
  } catch (const std::exception& error) {
    std::fflush(stdout);
    std::cerr << "pipeline_bench: " << error.what() << "\n";
    return 1;
  }
  usage("unknown command " + command);
}
