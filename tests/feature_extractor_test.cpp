#include "features/feature_extractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>
#include <memory>
#include <numeric>
#include <opencv2/core.hpp>
#include <opencv2/dnn/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>
#include <opencv2/imgcodecs.hpp>
#include <ostream>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/extraction_steps.h"
#include "features/input_blob.h"
#include "tests/support/program_lines.h"
#include "tests/support/reference_networks.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::CapturedConsole;
using testing_support::kCouldNotLoad;
using testing_support::kDemoDimension;
using testing_support::kErrorLoadingModel;
using testing_support::kInferenceTime;
using testing_support::kMilliseconds;
using testing_support::kPreprocessingTime;
using testing_support::kTotalTime;
using testing_support::lines;
using testing_support::model;
using testing_support::photoLikeImage;
using testing_support::referenceImages;
using testing_support::ReferenceNetwork;
using testing_support::startsWith;
using testing_support::TempDir;
using testing_support::writeFile;
using testing_support::writeImage;

namespace {

// The YOLO-style classifier, generated twice: Split with its sizes as an attribute (opset 12)
// and as an input (opset 13), over the same weights.
const char* const kYoloNetworks[] = {"yolo_cls_opset12", "yolo_cls_opset13"};
constexpr size_t kYoloClasses = 45;

// An extractor for a generated network, built with its loading messages kept off the console.
std::unique_ptr<FeatureExtractor> quietExtractor(const std::string& modelName) {
  CapturedConsole console;
  return std::make_unique<FeatureExtractor>(model(modelName).string(), "");
}

// Extracts with the three timing lines kept off the console.
FeatureVector quietlyExtract(FeatureExtractor& extractor, const fs::path& image) {
  CapturedConsole console;
  return extractor.extractFeatures(image.string());
}

// The bit patterns of the values, so that a comparison is exact even for -0 and NaN.
std::vector<std::uint32_t> bitsOf(const FeatureVector& values) {
  std::vector<std::uint32_t> bits(values.size());
  std::memcpy(bits.data(), values.data(), values.size() * sizeof(float));
  return bits;
}

double distance(const FeatureVector& a, const FeatureVector& b) {
  double sum = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) sum += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(sum);
}

}  // namespace

TEST(FeatureExtractor, ReportsTheUnavailableBackendOnceAndStillExtracts) {
  TempDir dir;
  writeImage(dir / "photo.png", photoLikeImage(1));

  CapturedConsole console;
  FeatureExtractor extractor(model("demo").string(), "");
  // OpenCV's own refusal of the backend, ending in a line feed of its own.
  const std::vector<std::string> outLines = lines(console.out());
  ASSERT_EQ(outLines.size(), 2u) << console.out();
  EXPECT_TRUE(startsWith(outLines[0], kErrorLoadingModel)) << outLines[0];
  EXPECT_NE(outLines[0].find("OpenVINO backend is not available in the current OpenCV build"),
            std::string::npos)
      << outLines[0];
  EXPECT_EQ(outLines[1], "");
  EXPECT_EQ(console.err(), "");

  EXPECT_EQ(quietlyExtract(extractor, dir / "photo.png").size(), kDemoDimension);
}

TEST(FeatureExtractor, ReportsAMissingModelSkipsTheClassListAndThenFailsToExtract) {
  TempDir dir;
  writeFile(dir / "classes.txt", "cat\ndog\n");
  writeImage(dir / "photo.png", photoLikeImage(1));

  std::unique_ptr<FeatureExtractor> extractor;
  {
    CapturedConsole console;
    extractor = std::make_unique<FeatureExtractor>((dir / "missing.onnx").string(),
                                                   (dir / "classes.txt").string());
    // OpenCV's message ends in a line feed of its own, which passes through as an empty line.
    const std::vector<std::string> outLines = lines(console.out());
    ASSERT_EQ(outLines.size(), 2u) << console.out();
    EXPECT_TRUE(startsWith(outLines[0], kErrorLoadingModel)) << outLines[0];
    EXPECT_NE(outLines[0].find("missing.onnx"), std::string::npos) << outLines[0];
    EXPECT_EQ(outLines[1], "");
  }
  EXPECT_TRUE(extractor->classList().empty());

  CapturedConsole console;
  EXPECT_THROW(extractor->extractFeatures((dir / "photo.png").string()), std::exception);
}

TEST(FeatureExtractor, ThrowsNamingThePathOfAnImageItCannotDecodeAndPrintsNothing) {
  TempDir dir;
  writeFile(dir / "text.jpg", "this is not a picture\n");
  const std::unique_ptr<FeatureExtractor> extractor = quietExtractor("demo");
  const std::string cases[] = {(dir / "missing.jpg").string(), (dir / "text.jpg").string()};
  for (const std::string& path : cases) {
    CapturedConsole console;
    try {
      extractor->extractFeatures(path);
      ADD_FAILURE() << "no exception for " << path;
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), kCouldNotLoad + path);
    }
    EXPECT_EQ(console.out(), "") << "path: " << path;
  }
}

TEST(FeatureExtractor, PrintsTheThreeTimingLinesForEveryExtraction) {
  TempDir dir;
  writeImage(dir / "photo.jpg", photoLikeImage(3));
  const std::unique_ptr<FeatureExtractor> extractor = quietExtractor("demo");
  const std::string labels[] = {kPreprocessingTime, kInferenceTime, kTotalTime};
  const std::string unit = kMilliseconds;
  const std::regex milliseconds("[0-9]+");

  for (int round = 0; round < 2; ++round) {
    CapturedConsole console;
    extractor->extractFeatures((dir / "photo.jpg").string());

    const std::vector<std::string> outLines = lines(console.out());
    ASSERT_EQ(outLines.size(), 3u) << console.out();
    for (size_t i = 0; i < 3; ++i) {
      const std::string& line = outLines[i];
      // The labels are GBK bytes, which a regular expression could misread; only the number
      // goes through one.
      ASSERT_GE(line.size(), labels[i].size() + unit.size()) << line;
      EXPECT_TRUE(startsWith(line, labels[i])) << "line " << i << ": " << line;
      EXPECT_EQ(line.substr(line.size() - unit.size()), unit) << "line " << i << ": " << line;
      const std::string number =
          line.substr(labels[i].size(), line.size() - labels[i].size() - unit.size());
      EXPECT_TRUE(std::regex_match(number, milliseconds)) << "line " << i << ": " << line;
    }
    EXPECT_EQ(console.err(), "");
  }
}

TEST(FeatureExtractor, ConcatenatesAllOutputsInOutputOrder) {
  // Uniform colours given as BGR; the network sees RGB. Only 0 and 1 average exactly in the
  // network's float arithmetic, so two colours pin the channel order between them.
  struct Case {
    cv::Scalar bgr;
    float red, green, blue;
  };
  const Case cases[] = {{cv::Scalar(0, 0, 255), 1.0f, 0.0f, 0.0f},
                        {cv::Scalar(255, 0, 0), 0.0f, 0.0f, 1.0f}};
  TempDir dir;
  const std::unique_ptr<FeatureExtractor> extractor = quietExtractor("two_outputs");
  for (const Case& c : cases) {
    writeImage(dir / "uniform.png", cv::Mat(90, 130, CV_8UC3, c.bgr));

    const FeatureVector features = quietlyExtract(*extractor, dir / "uniform.png");

    ASSERT_EQ(features.size(), 7u) << "BGR " << c.bgr;
    EXPECT_NEAR(features[0], c.red, 1e-5) << "BGR " << c.bgr;
    EXPECT_NEAR(features[1], c.green, 1e-5) << "BGR " << c.bgr;
    EXPECT_NEAR(features[2], c.blue, 1e-5) << "BGR " << c.bgr;
    EXPECT_EQ(FeatureVector(features.begin() + 3, features.end()),
              (FeatureVector{1.0f, 2.0f, 3.0f, 4.0f}))
        << "BGR " << c.bgr;
  }
}

TEST(FeatureExtractor, GivesTheModelsLengthForEveryKindOfImage) {
  TempDir dir;
  cv::Mat gray;
  cv::extractChannel(photoLikeImage(4), gray, 1);
  cv::Mat withAlpha;
  cv::Mat channels[] = {photoLikeImage(5), cv::Mat(120, 160, CV_8UC1, cv::Scalar(200))};
  cv::merge(channels, 2, withAlpha);  // 3 + 1 channels
  cv::Mat deep;
  photoLikeImage(6).convertTo(deep, CV_16UC3, 257.0);
  struct Case {
    std::string name;
    cv::Mat image;
  };
  const Case cases[] = {
      {"gray.png", gray},
      {"alpha.png", withAlpha},
      {"sixteen_bit.png", deep},
      {"single_pixel.png", cv::Mat(1, 1, CV_8UC3, cv::Scalar(10, 20, 30))},
  };
  const std::unique_ptr<FeatureExtractor> extractor = quietExtractor("demo");
  for (const Case& c : cases) {
    writeImage(dir / c.name, c.image);
    EXPECT_EQ(quietlyExtract(*extractor, dir / c.name).size(), kDemoDimension)
        << "image: " << c.name << " type " << cv::typeToString(c.image.type());
  }
}

TEST(FeatureExtractor, GivesBitIdenticalVectorsForTheSameImageAndDifferentOnesForAnother) {
  TempDir dir;
  writeImage(dir / "first.png", photoLikeImage(11));
  writeImage(dir / "second.png", photoLikeImage(12));
  const std::unique_ptr<FeatureExtractor> extractor = quietExtractor("demo");

  const FeatureVector first = quietlyExtract(*extractor, dir / "first.png");
  const FeatureVector again = quietlyExtract(*extractor, dir / "first.png");
  const FeatureVector second = quietlyExtract(*extractor, dir / "second.png");

  EXPECT_EQ(bitsOf(first), bitsOf(again));
  EXPECT_NE(first, second);
}

TEST(FeatureExtractor, GivesAsManyValuesAsTheNetworkOutputs) {
  TempDir dir;
  writeImage(dir / "photo.png", photoLikeImage(13));
  const std::unique_ptr<FeatureExtractor> extractor = quietExtractor("dim_10");

  EXPECT_EQ(quietlyExtract(*extractor, dir / "photo.png").size(), 10u);
}

TEST(FeatureExtractor, LoadsTheYoloClassifierOfEitherOpsetAndGivesItsClassProbabilities) {
  TempDir dir;
  writeImage(dir / "photo.png", photoLikeImage(21));
  // A network that loads prints no more than the demo network does: the backend's refusal.
  std::string demoLoading;
  {
    CapturedConsole console;
    FeatureExtractor demo(model("demo").string(), "");
    demoLoading = console.out();
  }
  for (const char* name : kYoloNetworks) {
    std::unique_ptr<FeatureExtractor> extractor;
    {
      CapturedConsole console;
      extractor = std::make_unique<FeatureExtractor>(model(name).string(), "");
      EXPECT_EQ(console.out(), demoLoading) << name;
      EXPECT_EQ(console.err(), "") << name;
    }
    const FeatureVector features = quietlyExtract(*extractor, dir / "photo.png");

    ASSERT_EQ(features.size(), kYoloClasses) << name;
    EXPECT_TRUE(std::all_of(features.begin(), features.end(), [](float p) {
      return std::isfinite(p) && p >= 0.0f && p <= 1.0f;
    })) << name;
    EXPECT_NEAR(std::accumulate(features.begin(), features.end(), 0.0), 1.0, 1e-5) << name;
    // Not saturated to one class, which would leave little to rank images by.
    EXPECT_LT(*std::max_element(features.begin(), features.end()), 0.9f) << name;
  }
}

// OpenCV turns either form of Split into the same layer, and the weights are the same bytes.
TEST(FeatureExtractor, GivesBitIdenticalYoloVectorsWhetherSplitTakesItsSizesAsAttributeOrInput) {
  TempDir dir;
  const std::unique_ptr<FeatureExtractor> opset12 = quietExtractor(kYoloNetworks[0]);
  const std::unique_ptr<FeatureExtractor> opset13 = quietExtractor(kYoloNetworks[1]);
  for (int seed : {22, 23}) {
    const fs::path image = dir / (std::to_string(seed) + ".png");
    writeImage(image, photoLikeImage(seed));
    EXPECT_EQ(bitsOf(quietlyExtract(*opset12, image)), bitsOf(quietlyExtract(*opset13, image)))
        << "seed " << seed;
  }
}

TEST(FeatureExtractor, GivesClearlyDifferentYoloVectorsForDifferentImages) {
  TempDir dir;
  const std::unique_ptr<FeatureExtractor> extractor = quietExtractor(kYoloNetworks[1]);
  std::vector<FeatureVector> vectors;
  for (int seed : {24, 25, 26}) {
    const fs::path image = dir / (std::to_string(seed) + ".png");
    writeImage(image, photoLikeImage(seed));
    vectors.push_back(quietlyExtract(*extractor, image));
  }
  for (size_t i = 0; i < vectors.size(); ++i) {
    for (size_t j = i + 1; j < vectors.size(); ++j) {
      EXPECT_GT(distance(vectors[i], vectors[j]), 0.05) << "images " << i << " and " << j;
    }
  }
}

// Float outputs are taken bit for bit (-0 and NaN too); another element type, and floats that
// are not continuous in memory, are converted value for value; an empty output adds nothing.
TEST(FeatureExtractor, FlattensEveryKindOfOutputIntoFloatsInOutputOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const cv::Mat floats = (cv::Mat_<float>(1, 3) << -0.0f, nan, 1.5f);
  const cv::Mat doubles = (cv::Mat_<double>(1, 2) << 0.25, -3.0);
  const cv::Mat integers = (cv::Mat_<int>(1, 2) << 7, -8);
  const cv::Mat grid = (cv::Mat_<float>(2, 3) << 1, 2, 3, 4, 5, 6);
  const cv::Mat column = grid.col(1);
  ASSERT_FALSE(column.isContinuous());

  const FeatureVector flat = flattenOutputs({floats, cv::Mat(), doubles, integers, column});

  EXPECT_EQ(bitsOf(flat), bitsOf({-0.0f, nan, 1.5f, 0.25f, -3.0f, 7.0f, -8.0f, 2.0f, 5.0f}));
}

// Only a network too small for OpenCV's workers to pay for themselves is held to one thread:
// not a large one, nor one whose shapes do not fit the input, nor none at all.
TEST(FeatureExtractor, TellsWhetherItsNetworkRunsBestOnOneThread) {
  struct Case {
    const char* model;
    bool oneThread;
  };
  const Case cases[] = {
      {"demo", true},             // 12 MFLOPs
      {kYoloNetworks[1], false},  // 870 MFLOPs
      {"linear_for_256", false},  // small, but its shapes fail at 320x320
      {"missing", false},         // no network
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quietExtractor(c.model)->networkRunsBestOnOneThread(), c.oneThread) << c.model;
  }
}

// What the comparisons with onnxruntime rest on: at the input size, the blob of a losslessly
// stored image is its pixels in RGB order over 255, the tensor that onnxruntime was given.
TEST(FeatureExtractor, MakesTheBlobOfAnImageOfTheInputSizeFromItsPixelsOver255) {
  for (const fs::path& image : referenceImages()) {
    cv::Mat blob;
    makeInputBlob(cv::imread(image.string(), cv::IMREAD_COLOR),
                  cv::Size(kNetworkInputSize, kNetworkInputSize), blob);
    ASSERT_EQ(blob.type(), CV_32F) << image;
    const FeatureVector values(blob.ptr<float>(), blob.ptr<float>() + blob.total());
    // Either side may round value / 255 through float or double: one unit in the last place.
    EXPECT_TRUE(testing_support::agreeWithin(values, testing_support::referenceInput(image), 6e-8f,
                                             image.stem().string()))
        << image;
  }
}

// At any other size the blob is OpenCV's own blobFromImage (resize, then value / 255 in RGB
// order), which the extractor computes in float in place of its double-precision scaling.
TEST(FeatureExtractor, MakesTheBlobOfAnImageOfAnotherSizeAsOpenCvsBlobFromImage) {
  const cv::Size sizes[] = {{640, 480}, {321, 319}, {100, 75}, {1, 1}, {2000, 3}};
  for (const cv::Size& size : sizes) {
    cv::Mat image(size, CV_8UC3);
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    const cv::Size input(kNetworkInputSize, kNetworkInputSize);
    cv::Mat blob, expected;
    makeInputBlob(image, input, blob);
    cv::dnn::blobFromImage(image, expected, 1.0 / 255.0, input, cv::Scalar(), /*swapRB=*/true,
                           /*crop=*/false, CV_32F);
    ASSERT_EQ(blob.type(), CV_32F) << size;
    ASSERT_EQ(cv::dnn::shape(blob), cv::dnn::shape(expected)) << size;
    EXPECT_TRUE(testing_support::agreeWithin(
        FeatureVector(blob.ptr<float>(), blob.ptr<float>() + blob.total()),
        FeatureVector(expected.ptr<float>(), expected.ptr<float>() + expected.total()), 6e-8f,
        "blob_" + std::to_string(size.width) + "x" + std::to_string(size.height)))
        << size;
  }
}

// Run with OPENCV_CPU_DISABLE (tests/CMakeLists.txt), the reference networks take a narrower
// path of OpenCV's dispatched kernels; this checks that it is the path asked for.
TEST(FeatureExtractor, RunsOnTheInstructionSetPathAskedFor) {
  const char* path = std::getenv("RETRIEVAL_CPU_PATH");
  if (path == nullptr) GTEST_SKIP() << "no path asked for";
  EXPECT_FALSE(cv::checkHardwareSupport(CV_CPU_AVX512_SKX));
  if (std::string(path) == "baseline") {
    EXPECT_FALSE(cv::checkHardwareSupport(CV_CPU_AVX2));
    EXPECT_FALSE(cv::checkHardwareSupport(CV_CPU_AVX));
    EXPECT_FALSE(cv::checkHardwareSupport(CV_CPU_SSE4_1));
  }
}

class ReferenceNetworkTest : public testing::TestWithParam<ReferenceNetwork> {};

TEST_P(ReferenceNetworkTest, GivesWhatOnnxruntimeComputesFromTheSameInput) {
  const std::unique_ptr<FeatureExtractor> extractor = quietExtractor(GetParam().label);
  for (const fs::path& image : referenceImages()) {
    EXPECT_TRUE(
        testing_support::agreeWithin(quietlyExtract(*extractor, image),
                                     testing_support::referenceOutput(GetParam().label, image),
                                     GetParam().tolerance, image.stem().string()))
        << image.filename();
  }
}

INSTANTIATE_TEST_SUITE_P(Onnxruntime, ReferenceNetworkTest,
                         testing::ValuesIn(testing_support::kReferenceNetworks));
INSTANTIATE_TEST_SUITE_P(ImporterFaults, ReferenceNetworkTest,
                         testing::ValuesIn(testing_support::kImporterFaultNetworks));

// Forms of Resize and the poolings that OpenCV's layers do not compute: the network is
// refused when it is loaded, with a message that names the node's operator and what is not
// supported, and no vector comes out of it.
struct RefusedForm {
  const char* model;
  const char* operatorName;
  const char* reason;
};

void PrintTo(const RefusedForm& form, std::ostream* os) { *os << form.model; }

const RefusedForm kRefusedForms[] = {
    {"refused_resize_cubic", "Resize", "mode=\"cubic\" is not supported"},
    {"refused_resize_crop", "Resize",
     "coordinate_transformation_mode=\"tf_crop_and_resize\" is not supported"},
    {"refused_resize_channels", "Resize",
     "scales other than 1 over the batch and channels are not supported"},
    {"refused_resize_aspect", "Resize",
     "keep_aspect_ratio_policy other than \"stretch\" is not supported"},
    {"refused_maxpool_indices", "MaxPool", "the Indices output is not supported"},
    {"refused_maxpool_dilated_same", "MaxPool", "dilations with auto_pad are not supported"},
    {"refused_avgpool_dilated", "AveragePool", "dilations other than 1 are not supported"},
};

class RefusedFormTest : public testing::TestWithParam<RefusedForm> {};

TEST_P(RefusedFormTest, IsRefusedOnLoadingWithTheNodeAndWhatIsNotSupported) {
  TempDir dir;
  writeImage(dir / "photo.png", photoLikeImage(1));
  std::unique_ptr<FeatureExtractor> extractor;
  std::string out;
  {
    CapturedConsole console;
    extractor = std::make_unique<FeatureExtractor>(model(GetParam().model).string(), "");
    out = console.out();
  }
  EXPECT_TRUE(startsWith(out, kErrorLoadingModel)) << out;
  EXPECT_NE(out.find(std::string("Node [") + GetParam().operatorName + "@ai.onnx]"),
            std::string::npos)
      << out;
  EXPECT_NE(
      out.find(std::string("DNN/ONNX: ") + GetParam().operatorName + ": " + GetParam().reason),
      std::string::npos)
      << out;
  CapturedConsole console;
  EXPECT_THROW(extractor->extractFeatures((dir / "photo.png").string()), std::exception);
}

INSTANTIATE_TEST_SUITE_P(Importer, RefusedFormTest, testing::ValuesIn(kRefusedForms));
