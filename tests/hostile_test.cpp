// The built program against what a careless or hostile world hands it: damaged, disguised and
// enormous image files, odd entries and names in the gallery, files that change under it,
// broken networks and networks that give NaN, and a database path or a directory that fights
// back. Each case runs the program as a user would and checks the lines on each stream, the
// exit status and the database left behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/stages.h"
#include "features/feature_extractor.h"
#include "gallery/gallery_scanner.h"
#include "store/image_feature_store.h"
#include "tests/support/installation.h"
#include "tests/support/program_runner.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::CapturedConsole;
using testing_support::contains;
using testing_support::Installation;
using testing_support::installProgram;
using testing_support::model;
using testing_support::occurrences;
using testing_support::photoLikeImage;
using testing_support::ProgramRun;
using testing_support::readFile;
using testing_support::readRecords;
using testing_support::Record;
using testing_support::RunOptions;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::writeImage;

namespace {

constexpr int kFailed = 255;  // -1 as an exit status
constexpr std::size_t kDemoDimension = 45;
// Far above a normal run (tens of MiB; a few hundred for the 48-megapixel photo, or under
// AddressSanitizer) and far below what a decoded bomb would take.
constexpr long kMemoryCeilingKilobytes = 1024L * 1024L;

// The program's texts, in the GBK bytes that this file compiles to.
constexpr char kProcessed[] = "] 已处理: ";
constexpr char kFailedBegin[] = "处理失败 [";
constexpr char kNothingStored[] = "没有成功提取任何图片特征！\n";
constexpr char kRunFailed[] = "程序执行出错: ";
constexpr char kErrorReadingDirectory[] = "Error reading directory: ";
constexpr char kErrorLoadingModel[] = "Error loading model: ";
constexpr char kCouldNotLoad[] = "Could not load image: ";
constexpr char kNotFinite[] = "Feature vector has a NaN or infinite value: ";

// A run that should end by itself or in its pause; a hang shows as a timeout, not a stall.
RunOptions patient() {
  RunOptions options;
  options.timeout = std::chrono::seconds(60);
  return options;
}

// The message of the failure line of the image at `position` (1-based), up to the ")\n" that
// closes it: OpenCV's messages bring a line feed of their own, so it may span two lines.
std::optional<std::string> failureMessage(const std::string& err, std::size_t position,
                                          const std::string& path) {
  const std::string start = kFailedBegin + std::to_string(position) + "]: " + path + " (";
  const std::size_t begin = err.find(start);
  if (begin == std::string::npos) return std::nullopt;
  const std::size_t messageBegin = begin + start.size();
  const std::size_t end = err.find(")\n", messageBegin);
  return err.substr(messageBegin, end == std::string::npos ? end : end - messageBegin);
}

std::string progressLine(std::size_t position, std::size_t total, const std::string& path) {
  return "[" + std::to_string(position) + "/" + std::to_string(total) + kProcessed + path + "\n";
}

// Checks what a run did with each image of `scan`, the gallery in scan order: each image in
// `failures` has its failure line on stderr, with a message that holds the text given for it,
// and no record; every other image has its progress line and a record holding a finite vector
// of `dimension` values; the counts printed, the lines and the records agree.
void expectIndexing(const ProgramRun& run, const std::vector<std::string>& scan,
                    const std::map<std::string, std::string>& failures, const fs::path& database,
                    std::size_t dimension = kDemoDimension) {
  std::vector<std::string> stored;
  for (std::size_t i = 0; i < scan.size(); ++i) {
    const std::string& path = scan[i];
    const auto failure = failures.find(path);
    const std::optional<std::string> message = failureMessage(run.err, i + 1, path);
    if (failure == failures.end()) {
      stored.push_back(path);
      EXPECT_TRUE(contains(run.out, progressLine(i + 1, scan.size(), path)))
          << "no progress line for " << path << "\n"
          << run.out;
      EXPECT_FALSE(message) << path << " failed: " << *message;
    } else {
      EXPECT_FALSE(contains(run.out, progressLine(i + 1, scan.size(), path))) << path;
      if (!message) {
        ADD_FAILURE() << "no failure line for " << path << "\n" << run.err;
      } else {
        EXPECT_TRUE(contains(*message, failure->second))
            << path << " failed with\n  " << *message << "\nnot with\n  " << failure->second;
      }
    }
  }
  EXPECT_EQ(occurrences(run.out, kProcessed), stored.size()) << run.out;
  EXPECT_EQ(occurrences(run.err, kFailedBegin), failures.size()) << run.err;
  const std::string count = std::to_string(stored.size());
  EXPECT_TRUE(contains(run.out, "成功处理图片数量: " + count + "\n数据库记录数量: " + count + "\n"))
      << run.out;

  const std::vector<Record> records = readRecords(database);
  ASSERT_EQ(records.size(), stored.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].id, static_cast<int>(i + 1));
    EXPECT_EQ(records[i].path, stored[i]);
    EXPECT_EQ(records[i].features.size(), dimension) << stored[i];
    for (const float value : records[i].features) {
      ASSERT_TRUE(std::isfinite(value)) << stored[i];
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Image files: each case lies in a gallery between two good photos and must come to what its
// row says, the run going on to its end.

cv::Mat beforePhoto() { return photoLikeImage(1); }

std::string encoded(const std::string& extension, const cv::Mat& image) {
  std::vector<uchar> bytes;
  if (!cv::imencode(extension, image, bytes)) throw std::runtime_error("cannot encode");
  return std::string(bytes.begin(), bytes.end());
}

std::string firstBytes(const std::string& bytes, std::size_t count) {
  return bytes.substr(0, count);
}

std::string noise(unsigned seed, std::size_t size) {
  cv::Mat bytes(1, static_cast<int>(size), CV_8U);
  cv::theRNG().state = seed;
  cv::randu(bytes, 0, 256);
  return std::string(bytes.ptr<char>(), size);
}

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string bigEndian32(std::uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
          static_cast<char>(value >> 8), static_cast<char>(value)};
}

std::string pngChunk(const std::string& type, const std::string& data) {
  return bigEndian32(static_cast<std::uint32_t>(data.size())) + type + data +
         bigEndian32(crc32(type + data));
}

// A well-formed PNG header declaring `width` x `height` 8-bit RGB pixels, then a few bytes of
// image data: the file of a decompression bomb before any pixel is decoded.
std::string pngDeclaring(std::uint32_t width, std::uint32_t height) {
  const std::string header =
      bigEndian32(width) + bigEndian32(height) + std::string("\x08\x02\0\0\0", 5);
  const std::string emptyDeflate("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", header) +
         pngChunk("IDAT", emptyDeflate) + pngChunk("IEND", "");
}

// A small JPEG whose frame header claims `side` x `side` pixels.
std::string jpegDeclaring(std::uint16_t side) {
  std::string bytes = encoded(".jpg", photoLikeImage(5, 64, 64));
  const std::size_t frame = bytes.find("\xff\xc0");
  if (frame == std::string::npos) throw std::runtime_error("no baseline frame header");
  for (const std::size_t at : {frame + 5, frame + 7}) {  // height, then width
    bytes[at] = static_cast<char>(side >> 8);
    bytes[at + 1] = static_cast<char>(side & 0xff);
  }
  return bytes;
}

// A small BMP whose header claims `side` x `side` pixels.
std::string bmpDeclaring(std::int32_t side) {
  std::string bytes = encoded(".bmp", photoLikeImage(5, 64, 64));
  for (const std::size_t at : {std::size_t{18}, std::size_t{22}}) {  // width, then height
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((side >> (8 * i)) & 0xff);
  }
  return bytes;
}

std::string sample(const std::string& name) {
  const std::string bytes = readFile(fs::path(SAMPLES_DIR) / name);
  if (bytes.empty()) throw std::runtime_error("missing sample " + name);
  return bytes;
}

// The input with which the image fuzzer found that a DICOM file aborted the program (GDCM's
// reader asserts on it): scraps of the seeds' signatures (Radiance's "#?RGBE", JPEG's FF D8 FF)
// before DICOM's magic at offset 128.
std::string dicomFoundByTheFuzzer() {
  const std::string radianceThenJpeg = "#?RGBE\xff\xd8\xff";
  return "v" + std::string(3, '\xf3') + "[" + std::string(61, '\xf3') + radianceThenJpeg + "F" +
         std::string(36, '\xf3') + radianceThenJpeg + "FFI!" + std::string(3, '\x02') +
         "DICM/1\x01";
}

enum class Fate {
  kStored,            // indexed like any photo
  kStoredAsBefore,    // indexed with exactly the vector of the good photo before it
  kUnreadable,        // "Could not load image: " + its path
  kBeyondPixelLimit,  // OpenCV's refusal of more than CV_IO_MAX_IMAGE_PIXELS pixels
};

struct ImageFileCase {
  const char* label;
  const char* fileName;
  std::string (*bytes)();
  Fate fate;
};

const ImageFileCase kImageFileCases[] = {
    // Damaged files. A JPEG cut off inside its image data still decodes (libjpeg fills the
    // missing rows and warns on stderr); one cut off inside its header does not.
    {"ZeroByteJpeg", "empty.jpg", [] { return std::string(); }, Fate::kUnreadable},
    {"ZeroBytePng", "empty.png", [] { return std::string(); }, Fate::kUnreadable},
    {"JpegCutInsideItsHeader", "cut.jpg",
     [] { return firstBytes(encoded(".jpg", beforePhoto()), 100); }, Fate::kUnreadable},
    {"JpegCutInHalf", "half.jpg",
     [] {
       const std::string bytes = encoded(".jpg", beforePhoto());
       return firstBytes(bytes, bytes.size() / 2);
     },
     Fate::kStored},
    {"PngCutInsideItsHeader", "cut.png",
     [] { return firstBytes(encoded(".png", beforePhoto()), 30); }, Fate::kUnreadable},
    {"PngCutInHalf", "half.png",
     [] {
       const std::string bytes = encoded(".png", beforePhoto());
       return firstBytes(bytes, bytes.size() / 2);
     },
     Fate::kUnreadable},
    {"GarbageJpeg", "garbage.jpg", [] { return noise(1, 4000); }, Fate::kUnreadable},
    {"GarbagePng", "garbage.png", [] { return noise(2, 4000); }, Fate::kUnreadable},
    {"JpegSignatureThenGarbage", "signed.jpg",
     [] { return std::string("\xff\xd8\xff\xe0", 4) + noise(3, 4000); }, Fate::kUnreadable},
    {"PngSignatureThenGarbage", "signed.png",
     [] { return std::string("\x89PNG\r\n\x1a\n", 8) + noise(4, 4000); }, Fate::kUnreadable},
    {"TextNamedJpg", "notes.jpg", [] { return std::string("shopping list: milk, eggs\n"); },
     Fate::kUnreadable},
    // DICOM content, which OpenCV would hand to GDCM: refused before it can abort the run.
    {"DicomMagicAfterItsPreamble", "scan.jpg", [] { return std::string(128, '\0') + "DICM"; },
     Fate::kUnreadable},
    {"DicomAsTheFuzzerFoundIt", "found.png", dicomFoundByTheFuzzer, Fate::kUnreadable},
    // Disguised files: OpenCV goes by the content, not the name.
    {"PngNamedJpg", "png.jpg", [] { return encoded(".png", beforePhoto()); },
     Fate::kStoredAsBefore},
    {"BmpNamedJpg", "bmp.jpg", [] { return encoded(".bmp", beforePhoto()); },
     Fate::kStoredAsBefore},
    {"JpegNamedPng", "jpeg.png", [] { return encoded(".jpg", beforePhoto()); }, Fate::kStored},
    // Decompression bombs: a few bytes declaring billions of pixels.
    {"PngDeclaring100000x100000", "bomb.png", [] { return pngDeclaring(100000, 100000); },
     Fate::kBeyondPixelLimit},
    {"JpegDeclaring60000x60000", "bomb.jpg", [] { return jpegDeclaring(60000); },
     Fate::kBeyondPixelLimit},
    {"BmpDeclaring60000x60000", "bomb.bmp", [] { return bmpDeclaring(60000); },
     Fate::kBeyondPixelLimit},
    // Unusual but valid images: decoded to 8-bit BGR like any other.
    {"SixteenBitPng", "deep.png",
     [] {
       cv::Mat wide;
       beforePhoto().convertTo(wide, CV_16U, 257.0);
       return encoded(".png", wide);
     },
     Fate::kStoredAsBefore},
    {"SixteenBitTiff", "deep.tiff",
     [] {
       cv::Mat wide;
       beforePhoto().convertTo(wide, CV_16U, 257.0);
       return encoded(".tiff", wide);
     },
     Fate::kStoredAsBefore},
    {"FourChannelPng", "alpha.png",
     [] {
       cv::Mat withAlpha;
       cv::cvtColor(beforePhoto(), withAlpha, cv::COLOR_BGR2BGRA);
       withAlpha.forEach<cv::Vec4b>([](cv::Vec4b& pixel, const int*) { pixel[3] = 77; });
       return encoded(".png", withAlpha);
     },
     Fate::kStoredAsBefore},
    {"GrayscalePng", "gray.png",
     [] {
       cv::Mat gray;
       cv::cvtColor(beforePhoto(), gray, cv::COLOR_BGR2GRAY);
       return encoded(".png", gray);
     },
     Fate::kStored},
    {"GrayscaleJpeg", "gray.jpg",
     [] {
       cv::Mat gray;
       cv::cvtColor(beforePhoto(), gray, cv::COLOR_BGR2GRAY);
       return encoded(".jpg", gray);
     },
     Fate::kStored},
    {"PalettePng", "palette.png", [] { return sample("palette_color.png"); }, Fate::kStored},
    {"MultipageTiff", "pages.tif", [] { return sample("multipage.tif"); }, Fate::kStored},
    {"OnePixelPng", "dot.png", [] { return encoded(".png", photoLikeImage(6, 1, 1)); },
     Fate::kStored},
    {"OnePixelJpeg", "dot.jpg", [] { return encoded(".jpg", photoLikeImage(6, 1, 1)); },
     Fate::kStored},
    {"Photo8000x6000Jpeg", "huge.jpg",
     [] { return encoded(".jpg", photoLikeImage(7, 8000, 6000)); }, Fate::kStored},
};

// Each table's rows print as their label, which CTest then shows as the test's name.
void PrintTo(const ImageFileCase& c, std::ostream* out) { *out << c.label; }

class ImageFileTest : public testing::TestWithParam<ImageFileCase> {
 protected:
  TempDir temp;
  Installation app{temp / "program"};
};

TEST_P(ImageFileTest, ComesToWhatItsRowSaysAndTheOtherImagesAreIndexed) {
  const ImageFileCase& c = GetParam();
  writeImage(app.gallery() / "before.png", beforePhoto());
  const std::string after = app.addImage("after.png", 2);
  const std::string hostile = (app.gallery() / c.fileName).string();
  writeFile(hostile, c.bytes());
  app.queryWith(after);
  const std::vector<std::string> scan = app.scan();
  ASSERT_EQ(scan.size(), 3u);

  const ProgramRun run = app.run(patient());

  std::map<std::string, std::string> failures;
  if (c.fate == Fate::kUnreadable) failures[hostile] = kCouldNotLoad + hostile;
  if (c.fate == Fate::kBeyondPixelLimit) failures[hostile] = "pixels <= CV_IO_MAX_IMAGE_PIXELS";
  expectIndexing(run, scan, failures, app.database());
  if (c.fate == Fate::kUnreadable) {
    const auto position = std::find(scan.begin(), scan.end(), hostile) - scan.begin() + 1;
    EXPECT_EQ(failureMessage(run.err, static_cast<std::size_t>(position), hostile),
              kCouldNotLoad + hostile);
  }
  if (c.fate == Fate::kStoredAsBefore) {
    std::map<std::string, FeatureVector> vectors;
    for (const Record& record : readRecords(app.database())) vectors[record.path] = record.features;
    EXPECT_EQ(vectors[hostile], vectors[(app.gallery() / "before.png").string()]);
  }
  EXPECT_TRUE(run.stoppedInPause) << run.err;
  EXPECT_TRUE(contains(run.out, "1. " + after + " (相似度: 1)\n")) << run.out;
  EXPECT_LT(run.peakMemoryKilobytes, kMemoryCeilingKilobytes);
}

INSTANTIATE_TEST_SUITE_P(Hostile, ImageFileTest, testing::ValuesIn(kImageFileCases));

// ---------------------------------------------------------------------------------------------
// Gallery entries that are not image files, whatever their names say. None may be opened (a
// FIFO would hold the run for good), listed or reported; the photos beside them are indexed.

void makeFifo(const fs::path& path) {
  if (mkfifo(path.c_str(), 0644) != 0) throw std::runtime_error("mkfifo failed");
}

struct GalleryEntryCase {
  const char* label;
  const char* name;  // in the gallery
  void (*make)(const fs::path& entry);
};

void PrintTo(const GalleryEntryCase& c, std::ostream* out) { *out << c.label; }

const GalleryEntryCase kGalleryEntryCases[] = {
    {"Fifo", "pipe.jpg", makeFifo},
    {"LinkToAFifo", "pipe-link.png",
     [](const fs::path& entry) {
       makeFifo(entry.parent_path() / "pipe");
       fs::create_symlink("pipe", entry);
     }},
    {"LinkToDevZero", "zero.jpg",
     [](const fs::path& entry) { fs::create_symlink("/dev/zero", entry); }},
    {"LinkToDevNull", "null.png",
     [](const fs::path& entry) { fs::create_symlink("/dev/null", entry); }},
    {"DanglingLink", "gone.jpg",
     [](const fs::path& entry) { fs::create_symlink("never-there.jpg", entry); }},
    {"LinkToItself", "self.jpg",
     [](const fs::path& entry) { fs::create_symlink("self.jpg", entry); }},
    {"LinksInACircle", "ping.png",
     [](const fs::path& entry) {
       fs::create_symlink("pong.png", entry);
       fs::create_symlink("ping.png", entry.parent_path() / "pong.png");
     }},
    {"LinkBackToTheGallery", "loop.jpg",
     [](const fs::path& entry) { fs::create_symlink(".", entry); }},
    {"LinkUpAndAround", "up", [](const fs::path& entry) { fs::create_symlink("../..", entry); }},
    {"LinkToADirectoryOfPhotos", "elsewhere",
     [](const fs::path& entry) {
       const fs::path outside = entry.parent_path().parent_path() / "outside";
       writeImage(outside / "hidden.png", photoLikeImage(9));
       fs::create_symlink(outside, entry);
     }},
    {"EmptyDirectoryNamedLikeAnImage", "album.jpg",
     [](const fs::path& entry) { fs::create_directory(entry); }},
};

class GalleryEntryTest : public testing::TestWithParam<GalleryEntryCase> {
 protected:
  TempDir temp;
  Installation app{temp / "program"};
};

TEST_P(GalleryEntryTest, IsNeitherReadNorListedAndThePhotosBesideItAreIndexed) {
  app.addImage("a.png", 1);
  const std::string b = app.addImage("sub/b.png", 2);
  GetParam().make(app.gallery() / GetParam().name);
  app.queryWith(b);

  const ProgramRun run = app.run(patient());

  ASSERT_FALSE(run.timedOut) << "the run hung on " << GetParam().name;
  EXPECT_TRUE(contains(run.out, "找到 2 张图片\n")) << run.out;
  EXPECT_FALSE(contains(run.out, GetParam().name)) << run.out;
  EXPECT_EQ(run.err, "");
  std::vector<std::string> scan = app.scan();
  ASSERT_EQ(scan.size(), 2u);
  expectIndexing(run, scan, {}, app.database());
  EXPECT_TRUE(run.stoppedInPause);
}

INSTANTIATE_TEST_SUITE_P(Hostile, GalleryEntryTest, testing::ValuesIn(kGalleryEntryCases));

// ---------------------------------------------------------------------------------------------
// Files that change between the scan and their extraction.

// Holds a write lease on a file: another process's open of it waits until the lease is given
// up, and the holder can see that open coming. So a test can act at the moment the program
// starts reading that file, with no guess at timing.
class OpenGate {
 public:
  explicit OpenGate(const fs::path& file) {
    // The lease breaks by sending SIGIO, which would end the test process.
    struct sigaction ignore = {};
    ignore.sa_handler = [](int) {};
    sigaction(SIGIO, &ignore, &savedAction);
    descriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0 || fcntl(descriptor, F_SETLEASE, F_WRLCK) != 0) {
      throw std::runtime_error("cannot take a lease on " + file.string());
    }
  }
  ~OpenGate() {
    release();
    close(descriptor);
    sigaction(SIGIO, &savedAction, nullptr);
  }
  OpenGate(const OpenGate&) = delete;
  OpenGate& operator=(const OpenGate&) = delete;

  // Waits until another process tries to open the file; false when none has within `patience`.
  bool awaitOpen(std::chrono::seconds patience) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (fcntl(descriptor, F_GETLEASE) == F_WRLCK) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  // Lets the waiting open go on.
  void release() const { fcntl(descriptor, F_SETLEASE, F_UNLCK); }

 private:
  int descriptor = -1;
  struct sigaction savedAction = {};
};

struct ChangeCase {
  const char* label;
  void (*change)(const fs::path& image);
};

void PrintTo(const ChangeCase& c, std::ostream* out) { *out << c.label; }

const ChangeCase kChangeCases[] = {
    {"Removed", [](const fs::path& image) { fs::remove(image); }},
    {"ReplacedByADirectory",
     [](const fs::path& image) {
       fs::remove(image);
       fs::create_directory(image);
     }},
    {"EmptiedInPlace", [](const fs::path& image) { writeFile(image, ""); }},
    {"ReplacedByADanglingLink",
     [](const fs::path& image) {
       fs::remove(image);
       fs::create_symlink("never-there.png", image);
     }},
};

class ChangedFileTest : public testing::TestWithParam<ChangeCase> {
 protected:
  TempDir temp;
  Installation app{temp / "program"};
};

// The second image changes while the program waits to open the first, which is after the scan
// and before the second image's extraction.
TEST_P(ChangedFileTest, FailsWithItsLineLikeAnUnreadableFileAndTheRunGoesOn) {
  for (const char* name : {"a.png", "b.png", "c.png"}) app.addImage(name, name[0]);
  const std::vector<std::string> scan = app.scan();
  app.queryWith(scan[2]);
  OpenGate gate(scan[0]);

  std::future<ProgramRun> running =
      std::async(std::launch::async, [&] { return app.run(patient()); });
  const bool opened = gate.awaitOpen(std::chrono::seconds(60));
  if (opened) GetParam().change(scan[1]);
  gate.release();
  const ProgramRun run = running.get();

  ASSERT_TRUE(opened) << "the program never opened " << scan[0] << "\n" << run.out << run.err;
  expectIndexing(run, scan, {{scan[1], kCouldNotLoad + scan[1]}}, app.database());
  EXPECT_TRUE(run.stoppedInPause) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Hostile, ChangedFileTest, testing::ValuesIn(kChangeCases));

// ---------------------------------------------------------------------------------------------
// Awkward names, for the program's own directory and for the gallery's folders and files:
// printed and stored byte for byte.

struct NameCase {
  const char* label;
  const char* name;
};

void PrintTo(const NameCase& c, std::ostream* out) { *out << c.label; }

const NameCase kNameCases[] = {
    {"Spaces", " spaced  out "},
    {"Quotes", "it's \"quoted\" `twice`"},
    {"Newline", "first\nsecond"},
    {"LeadingDash", "-rf --help"},
    {"NotUtf8", "caf\xe9 \xff\xfe \xc3"},
    {"ShellAndUriCharacters", "a?b#c%41*[x]&;$(y)|<z>"},
    {"TabAndBackslash", "tab\there\\back"},
};

class NameTest : public testing::TestWithParam<NameCase> {
 protected:
  TempDir temp;
  const std::string name = GetParam().name;
  Installation app{temp / name};
};

TEST_P(NameTest, PassesThroughThePrintedLinesAndTheDatabaseUnchanged) {
  const std::string inFolder = app.addImage(name + "/" + name + ".png", 1);
  app.addImage(name + ".jpg", 2);
  app.queryWith(inFolder);
  const std::string dir = app.dir.string();

  const ProgramRun run = app.run(patient());

  for (const std::string& line :
       {"模型路径: " + dir + "/best_2026n_320.onnx\n", "图库路径: " + dir + "/images\n",
        "查询图片: " + dir + "/3.jpg\n", "数据库路径: " + dir + "/image_features.db\n",
        "正在提取查询图片特征: " + dir + "/3.jpg\n", "1. " + inFolder + " (相似度: 1)\n"}) {
    EXPECT_TRUE(contains(run.out, line)) << line << "\nnot in\n" << run.out;
  }
  EXPECT_EQ(run.err, "");
  expectIndexing(run, app.scan(), {}, app.database());
  EXPECT_TRUE(run.stoppedInPause);
}

INSTANTIATE_TEST_SUITE_P(Hostile, NameTest, testing::ValuesIn(kNameCases));

// ---------------------------------------------------------------------------------------------
// Deep trees.

bool listedBefore(const fs::path& first, const fs::path& second) {
  for (const fs::directory_entry& entry : fs::directory_iterator(first.parent_path())) {
    if (entry.path() == first) return true;
    if (entry.path() == second) return false;
  }
  return false;
}

// A walk meets the entries of a directory in the file system's order, which depends on their
// names. Renames `first` and `second` (siblings), in turn, until a listing meets `first` first.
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

TEST(DeepTree, TwoHundredNestedFoldersAreWalkedToTheBottom) {
  TempDir temp;
  const Installation app(temp / "program");
  std::string folder;
  std::vector<std::string> expected;
  for (int depth = 1; depth <= 200; ++depth) {
    folder += "d/";
    if (depth % 50 == 0) expected.push_back(app.addImage(folder + "photo.png", depth));
  }
  const std::string deepest = expected.back();
  app.queryWith(deepest);

  const ProgramRun run = app.run(patient());

  EXPECT_EQ(run.err, "");
  std::vector<std::string> scan = app.scan();
  expectIndexing(run, scan, {}, app.database());
  std::sort(scan.begin(), scan.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(scan, expected);
  EXPECT_TRUE(contains(run.out, "1. " + deepest + " (相似度: 1)\n")) << run.out;
  EXPECT_TRUE(run.stoppedInPause);
}

// The walk keeps one open directory per level. A tree deeper than the open-files limit allows
// ends it with one error line; what was found above goes on to be indexed.
TEST(DeepTree, ATreeDeeperThanTheOpenFilesLimitEndsTheWalkKeepingWhatWasFound) {
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no prlimit";
  TempDir temp;
  const Installation app(temp / "program");
  fs::path top = app.addImage("top.png", 1);
  std::string folder = "d/";
  for (int depth = 2; depth <= 100; ++depth) folder += "d/";
  app.addImage(folder + "deep.png", 2);
  fs::path tree = app.gallery() / "d";
  listInOrder(top, tree);  // else the walk would end before it meets top.png
  app.queryWith(top);
  RunOptions options = patient();
  options.wrapper = {"/usr/bin/prlimit", "--nofile=64"};

  const ProgramRun run = app.run(options);

  EXPECT_TRUE(contains(run.err, kErrorReadingDirectory)) << run.err;
  EXPECT_TRUE(contains(run.err, "Too many open files")) << run.err;
  EXPECT_EQ(occurrences(run.err, "\n"), 1u) << run.err;
  EXPECT_TRUE(contains(run.out, "找到 1 张图片\n")) << run.out;
  expectIndexing(run, {top.string()}, {}, app.database());
  EXPECT_TRUE(run.stoppedInPause);
}

// ---------------------------------------------------------------------------------------------
// Networks that cannot give a vector: each image fails with its own line, nothing is stored,
// and the run ends at once with -1.

struct NetworkCase {
  const char* label;
  void (*make)(const fs::path& modelFile);
  const char* loadingMessage;  // held by the "Error loading model: " line
  const char* failure;         // held by each image's failure message; "" for kNotFinite + path
};

void PrintTo(const NetworkCase& c, std::ostream* out) { *out << c.label; }

void copyModel(const std::string& name, const fs::path& modelFile) {
  fs::copy_file(model(name), modelFile, fs::copy_options::overwrite_existing);
}

const NetworkCase kNetworkCases[] = {
    {"Missing", [](const fs::path& file) { fs::remove(file); }, "Can't read ONNX file",
     "in function 'forward'"},
    {"Empty", [](const fs::path& file) { writeFile(file, ""); }, "model_proto.has_graph()",
     "in function 'forward'"},
    {"Truncated",
     [](const fs::path& file) {
       const std::string bytes = readFile(model("demo"));
       writeFile(file, bytes.substr(0, bytes.size() / 2));
     },
     "Failed to parse ONNX model", "in function 'forward'"},
    {"Garbage", [](const fs::path& file) { writeFile(file, noise(5, 5000)); },
     "Failed to parse ONNX model", "in function 'forward'"},
    // Declared for 64x64 input: every forward pass at 320x320 throws.
    {"WrongInputSize", [](const fs::path& file) { copyModel("input_64", file); }, "DNN backend",
     "computeShapeByReshapeMask"},
    // Gives NaN, +inf and -inf for every image.
    {"NonFiniteOutput", [](const fs::path& file) { copyModel("nan_output", file); }, "DNN backend",
     ""},
};

class NetworkTest : public testing::TestWithParam<NetworkCase> {
 protected:
  TempDir temp;
  Installation app{temp / "program"};
};

TEST_P(NetworkTest, FailsEveryImageWithItsLineAndEndsWithMinusOne) {
  GetParam().make(app.dir / "best_2026n_320.onnx");
  for (const char* name : {"a.png", "b.jpg", "c.bmp"}) app.addImage(name, name[0]);
  const std::vector<std::string> scan = app.scan();
  app.queryWith(scan[0]);

  const ProgramRun run = app.run(patient());

  const std::size_t loading = run.out.find(kErrorLoadingModel);
  ASSERT_NE(loading, std::string::npos) << run.out;
  EXPECT_EQ(occurrences(run.out, kErrorLoadingModel), 1u);
  EXPECT_TRUE(contains(run.out.substr(loading, run.out.find('\n', loading) - loading),
                       GetParam().loadingMessage))
      << run.out;
  std::map<std::string, std::string> failures;
  for (const std::string& path : scan) {
    failures[path] = *GetParam().failure ? GetParam().failure : kNotFinite + path;
  }
  expectIndexing(run, scan, failures, app.database());
  const std::string ending = kNothingStored;
  ASSERT_GE(run.err.size(), ending.size());
  EXPECT_EQ(run.err.substr(run.err.size() - ending.size()), ending);
  EXPECT_FALSE(contains(run.out, "=== 搜索结果 ==="));
  EXPECT_EQ(run.exitStatus, kFailed);
}

INSTANTIATE_TEST_SUITE_P(Hostile, NetworkTest, testing::ValuesIn(kNetworkCases));

// ---------------------------------------------------------------------------------------------
// Vectors that are not finite, at the store and at the query.

// Why the program refuses such vectors: sqlite-vec gives a vector with NaN no distance (NULL,
// which reads as 0), ranks it before every real one, and the search reports it as a perfect
// match; with NaN in the query every record is one.
TEST(NonFiniteVectors, SqliteVecRanksANanVectorFirstAsAPerfectMatch) {
  TempDir dir;
  CapturedConsole quiet;
  ImageFeatureStore store((dir / "features.db").string());
  ASSERT_TRUE(store.createTable(3));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(store.insert({0.1f, 0, 0}, "near"));
  ASSERT_TRUE(store.insert({2, 0, 0}, "far"));
  ASSERT_TRUE(store.insert({nan, 0, 0}, "nan"));
  ASSERT_TRUE(store.insert({infinity, 0, 0}, "infinite"));

  const std::vector<SearchResult> hits = store.searchSimilar({0, 0, 0});
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].path, "nan");
  EXPECT_EQ(hits[0].similarity, 1.0f);
  EXPECT_EQ(hits[1].path, "near");
  EXPECT_FLOAT_EQ(hits[1].similarity, 0.9f);
  EXPECT_EQ(hits[2].path, "far");
  EXPECT_EQ(hits[3].path, "infinite");
  EXPECT_EQ(hits[3].similarity, -infinity);

  for (const SearchResult& hit : store.searchSimilar({nan, 0, 0})) {
    EXPECT_EQ(hit.similarity, 1.0f) << hit.path;
  }
}

TEST(NonFiniteVectors, TheQueryStageRefusesAQueryVectorThatIsNotFinite) {
  TempDir dir;
  writeImage(dir / "query.png", photoLikeImage(1));
  CapturedConsole console;
  FeatureExtractor extractor(model("nan_output").string(), "");
  std::optional<ImageFeatureStore> store;
  store.emplace((dir / "features.db").string());
  ASSERT_TRUE(store->createTable(static_cast<int>(kDemoDimension)));
  ASSERT_TRUE(store->insert(FeatureVector(kDemoDimension, 0.5f), "stored.png"));
  const std::string query = (dir / "query.png").string();

  try {
    queryAndReport(extractor, store, query);
    ADD_FAILURE() << "no error for a NaN query vector";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(error.what(), kNotFinite + query);
  }
  EXPECT_FALSE(contains(console.out(), "=== 搜索结果 ==="));
  EXPECT_FALSE(contains(console.out(), "stored.png"));
}

// ---------------------------------------------------------------------------------------------
// Whatever stands at the database's path, or at its journal's, is removed without being
// followed, and the run builds its database afresh.

struct DatabasePathCase {
  const char* label;
  void (*make)(const fs::path& database);
  const char* untouched;  // beside the program: must still be there, as it was; "" for none
};

void PrintTo(const DatabasePathCase& c, std::ostream* out) { *out << c.label; }

const DatabasePathCase kDatabasePathCases[] = {
    {"EmptyDirectory", [](const fs::path& db) { fs::create_directory(db); }, ""},
    {"Fifo", makeFifo, ""},
    {"LinkToAFileElsewhere",
     [](const fs::path& db) {
       writeFile(db.parent_path() / "precious.txt", "keep me");
       fs::create_symlink("precious.txt", db);
     },
     "precious.txt"},
    {"LinkToADirectoryElsewhere",
     [](const fs::path& db) {
       writeFile(db.parent_path() / "folder/precious.txt", "keep me");
       fs::create_symlink("folder", db);
     },
     "folder/precious.txt"},
    {"DanglingLink", [](const fs::path& db) { fs::create_symlink("never-there.db", db); }, ""},
    // SQLite would open it as a hot journal and wait on it for good.
    {"FifoAsTheJournal", [](const fs::path& db) { makeFifo(db.string() + "-journal"); }, ""},
    {"EmptyDirectoryAsTheLog",
     [](const fs::path& db) { fs::create_directory(db.string() + "-wal"); }, ""},
};

class DatabasePathTest : public testing::TestWithParam<DatabasePathCase> {
 protected:
  TempDir temp;
  Installation app{temp / "program"};
};

TEST_P(DatabasePathTest, IsRemovedUnfollowedAndTheRunGoesOn) {
  GetParam().make(app.database());
  app.addImage("a.png", 1);
  app.addImage("b.png", 2);
  const std::vector<std::string> scan = app.scan();
  app.queryWith(scan[0]);

  const ProgramRun run = app.run(patient());

  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app.database())));
  expectIndexing(run, scan, {}, app.database());
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(app.database().string() + suffix))) << suffix;
  }
  if (*GetParam().untouched) {
    EXPECT_EQ(readFile(app.dir / GetParam().untouched), "keep me");
  }
  EXPECT_TRUE(run.stoppedInPause);
}

INSTANTIATE_TEST_SUITE_P(Hostile, DatabasePathTest, testing::ValuesIn(kDatabasePathCases));

// On Linux a lock does not stop the unlink: the program builds a new file under the name and
// never touches the one the other process holds.
TEST(LockedDatabase, ADatabaseHeldInAnExclusiveTransactionIsReplacedAndLeftToItsHolder) {
  TempDir temp;
  const Installation app(temp / "program");
  const std::vector<std::string> scan = {app.addImage("a.png", 1)};
  app.queryWith(scan[0]);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(app.database().c_str(), &raw), SQLITE_OK);
  const sqlite::Connection holder(raw);
  const auto exec = [&](const char* sql) {
    return sqlite3_exec(holder.get(), sql, nullptr, nullptr, nullptr);
  };
  ASSERT_EQ(exec("CREATE TABLE kept(x); BEGIN EXCLUSIVE; INSERT INTO kept VALUES (42);"),
            SQLITE_OK);
  ASSERT_TRUE(fs::exists(app.database().string() + "-journal"));

  const ProgramRun run = app.run(patient());

  EXPECT_EQ(run.err, "");
  expectIndexing(run, scan, {}, app.database());
  EXPECT_TRUE(run.stoppedInPause);
  // The holder's file, nameless now, is as it left it; the new one has none of its tables.
  const sqlite::Statement kept = sqlite::prepare(holder.get(), "SELECT x FROM kept;");
  ASSERT_TRUE(kept);
  ASSERT_EQ(sqlite3_step(kept.get()), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(kept.get(), 0), 42);
  CapturedConsole quiet;
  const ImageFeatureStore fresh(app.database().string());
  EXPECT_FALSE(sqlite::prepare(fresh.connection(), "SELECT x FROM kept;"));
}

// ---------------------------------------------------------------------------------------------
// Permissions. They bind only a user without root's powers: when the tests run as root, the
// program runs as `nobody`, on a tree handed over to it.

class AnotherUserTest : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) return;  // permissions already bind this user
    const passwd* nobody = getpwnam("nobody");
    if (nobody == nullptr || access(kSetpriv, X_OK) != 0) {
      GTEST_SKIP() << "running as root with no `nobody` or no setpriv to become it";
    }
    user = nobody->pw_uid;
    group = nobody->pw_gid;
    fs::permissions(temp.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }

  // Gives `tree` (and everything below it) to the user the program runs as.
  void handOver(const fs::path& tree) const {
    if (!user) return;
    const auto give = [&](const fs::path& path) {
      if (lchown(path.c_str(), *user, *group) != 0) throw std::runtime_error("lchown failed");
    };
    give(tree);
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
      give(entry.path());
    }
  }

  static void takeWritingAway(const fs::path& directory) {
    fs::permissions(directory,
                    fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
  }

  RunOptions options() const {
    RunOptions options = patient();
    if (user) {
      options.wrapper = {kSetpriv, "--reuid=" + std::to_string(*user),
                         "--regid=" + std::to_string(*group), "--clear-groups"};
    }
    return options;
  }

  static constexpr const char* kSetpriv = "/usr/bin/setpriv";
  std::optional<uid_t> user;
  std::optional<gid_t> group;
  TempDir temp;
  Installation app{temp / "program"};
};

// The images that a walk of `gallery` meets before it reaches `stop`, in walk order.
std::vector<std::string> imagesBefore(const fs::path& gallery, const fs::path& stop) {
  std::vector<std::string> found;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(gallery)) {
    if (entry.path() == stop) break;
    if (entry.is_regular_file()) found.push_back(entry.path().string());
  }
  return found;
}

TEST_F(AnotherUserTest, AnUnreadableFolderEndsTheWalkWithOneLineAndWhatWasFoundIsIndexed) {
  for (const char* name : {"m/b.png", "z/c.png", "e.png", "locked/inside.png"}) {
    app.addImage(name, name[0]);
  }
  fs::path first = app.addImage("a.png", 1);
  fs::path locked = app.gallery() / "locked";
  listInOrder(first, locked);  // so that the walk finds something before it
  const std::vector<std::string> found = imagesBefore(app.gallery(), locked);
  ASSERT_FALSE(found.empty());
  app.queryWith(found.front());
  handOver(app.dir);
  fs::permissions(locked, fs::perms::none);

  const ProgramRun run = app.run(options());

  EXPECT_EQ(run.err.rfind(kErrorReadingDirectory, 0), 0u) << run.err;
  EXPECT_TRUE(contains(run.err, "Permission denied")) << run.err;
  EXPECT_EQ(occurrences(run.err, "\n"), 1u) << run.err;
  EXPECT_TRUE(contains(run.out, "找到 " + std::to_string(found.size()) + " 张图片\n"));
  expectIndexing(run, found, {}, app.database());
  EXPECT_TRUE(run.stoppedInPause);
}

TEST_F(AnotherUserTest, AnUnreadableImageFailsWithItsLineAndTheOthersAreIndexed) {
  for (const char* name : {"a.png", "b.png", "c.png"}) app.addImage(name, name[0]);
  const std::vector<std::string> scan = app.scan();
  app.queryWith(scan[0]);
  handOver(app.dir);
  fs::permissions(scan[1], fs::perms::none);

  const ProgramRun run = app.run(options());

  expectIndexing(run, scan, {{scan[1], kCouldNotLoad + scan[1]}}, app.database());
  EXPECT_TRUE(run.stoppedInPause);
}

// The program's directory stays root's and read-only: no database can be made in it.
TEST_F(AnotherUserTest, AReadOnlyProgramDirectoryEndsTheRunWhenTheDatabaseIsOpened) {
  app.queryWith(app.addImage("a.png", 1));
  takeWritingAway(app.dir);

  const ProgramRun run = app.run(options());

  EXPECT_EQ(run.err,
            std::string(kRunFailed) + "Can't open database: unable to open database file\n");
  EXPECT_TRUE(contains(run.out, "正在初始化SQLite-Vec数据库...\n"));
  EXPECT_FALSE(fs::exists(app.database()));
  EXPECT_EQ(run.exitStatus, kFailed);
}

TEST_F(AnotherUserTest, AReadOnlyProgramDirectoryWithAnOldDatabaseEndsTheRunAtOnce) {
  app.queryWith(app.addImage("a.png", 1));
  writeFile(app.database(), "an earlier run's database");
  takeWritingAway(app.dir);

  const ProgramRun run = app.run(options());

  EXPECT_EQ(run.out, "opencl不可用\n");
  EXPECT_EQ(run.err.rfind(kRunFailed, 0), 0u) << run.err;
  EXPECT_TRUE(contains(run.err, "Permission denied")) << run.err;
  EXPECT_TRUE(contains(run.err, app.database().string())) << run.err;
  EXPECT_EQ(readFile(app.database()), "an earlier run's database");
  EXPECT_EQ(run.exitStatus, kFailed);
}

}  // namespace
