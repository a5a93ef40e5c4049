// The built program against image files that are damaged, disguised, enormous or unusual: each
// lies in a gallery between two good photos and must come to what its row says, the run going
// on to its end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/feature_vector.h"
#include "tests/support/hostile_run.h"
#include "tests/support/program_lines.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::contains;
using testing_support::expectIndexing;
using testing_support::failureMessage;
using testing_support::InstalledTableTest;
using testing_support::kCouldNotLoad;
using testing_support::LabelledRow;
using testing_support::noise;
using testing_support::patient;
using testing_support::perfectFirstResultLine;
using testing_support::photoLikeImage;
using testing_support::ProgramRun;
using testing_support::readFile;
using testing_support::readRecords;
using testing_support::Record;
using testing_support::writeFile;
using testing_support::writeImage;

namespace {

// Far above a normal run (tens of MiB; a few hundred for the 48-megapixel photo, or under
// AddressSanitizer) and far below what a decoded bomb would take.
constexpr long kMemoryCeilingKilobytes = 1024L * 1024L;

cv::Mat beforePhoto() { return photoLikeImage(1); }

std::string encoded(const std::string& extension, const cv::Mat& image) {
  std::vector<uchar> bytes;
  if (!cv::imencode(extension, image, bytes)) throw std::runtime_error("cannot encode");
  return std::string(bytes.begin(), bytes.end());
}

std::string firstBytes(const std::string& bytes, std::size_t count) {
  return bytes.substr(0, count);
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

struct ImageFileCase : LabelledRow<ImageFileCase> {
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
    // DICOM content, refused before OpenCV sees it (one with GDCM would abort the run), also
    // where the preamble starts like an image that OpenCV reads.
    {"DicomMagicAfterItsPreamble", "scan.jpg", [] { return std::string(128, '\0') + "DICM"; },
     Fate::kUnreadable},
    {"DicomAsTheFuzzerFoundIt", "found.png", dicomFoundByTheFuzzer, Fate::kUnreadable},
    {"DicomMagicInABmp", "magic.bmp",
     [] { return encoded(".bmp", beforePhoto()).replace(128, 4, "DICM"); }, Fate::kUnreadable},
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

using ImageFileTest = InstalledTableTest<ImageFileCase>;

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
  EXPECT_TRUE(contains(run.out, perfectFirstResultLine(after) + "\n")) << run.out;
  EXPECT_LT(run.peakMemoryKilobytes, kMemoryCeilingKilobytes);
}

INSTANTIATE_TEST_SUITE_P(Hostile, ImageFileTest, testing::ValuesIn(kImageFileCases));

}  // namespace
