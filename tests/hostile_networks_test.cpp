// The built program with networks that cannot give a vector: missing, empty, truncated or
// garbage files, networks for another input size, one that gives NaN, one whose weights are
// in an external file, one with an operator OpenCV has no layer for, forms its importer
// refuses, and networks with one fault each of the kinds a damaged or crafted file holds,
// which ended OpenCV's importer by a signal or took gigabytes or minutes. Each image fails
// with its own line, nothing is stored, and the run ends at once with -1.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/hostile_run.h"
#include "tests/support/program_lines.h"
#include "tests/support/reference_networks.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::contains;
using testing_support::expectIndexing;
using testing_support::InstalledTableTest;
using testing_support::kErrorLoadingModel;
using testing_support::kFailedExitStatus;
using testing_support::kNotFinite;
using testing_support::kNothingStored;
using testing_support::kResultsHeading;
using testing_support::LabelledRow;
using testing_support::model;
using testing_support::noise;
using testing_support::occurrences;
using testing_support::patient;
using testing_support::ProgramRun;
using testing_support::readFile;
using testing_support::writeFile;

namespace {

struct NetworkCase : LabelledRow<NetworkCase> {
  void (*make)(const fs::path& modelFile);
  const char* loadingMessage;  // held by the "Error loading model: " line
  const char* failure;         // held by each image's failure message; "" for kNotFinite + path
  const char* refusal = "";    // held by the lines that follow, which name the node refused
};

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
    {"WrongInputSize", [](const fs::path& file) { copyModel("input_64", file); },
     "OpenVINO backend is not available in the current OpenCV build", "computeShapeByReshapeMask"},
    // Declared for 256x256 input, with one layer whose shapes do not fit at 320x320 (a linear
    // layer over the flattened grid, a position embedding added to the patches): that layer's
    // own check of its shapes fails.
    {"LinearLayerForAnotherSize", [](const fs::path& file) { copyModel("linear_for_256", file); },
     "OpenVINO backend is not available in the current OpenCV build", "matmul_layer"},
    {"PositionEmbeddingForAnotherSize",
     [](const fs::path& file) { copyModel("position_embedding_for_256", file); },
     "OpenVINO backend is not available in the current OpenCV build", "eltwise_layer"},
    // Gives NaN, +inf and -inf for every image.
    {"NonFiniteOutput", [](const fs::path& file) { copyModel("nan_output", file); },
     "OpenVINO backend is not available in the current OpenCV build", ""},
    // Weights in a file beside the model, as exporters write large networks: refused with a
    // line that says so, whether the file is there or not.
    {"WeightsInAnExternalFile",
     [](const fs::path& file) {
       copyModel("external_data", file);
       fs::copy_file(model("external_data").string() + ".data",
                     file.parent_path() / "external_data.onnx.data");
     },
     "are in an external data file", "in function 'forward'"},
    {"WeightsInAMissingExternalFile",
     [](const fs::path& file) { copyModel("external_data", file); },
     "are in an external data file", "in function 'forward'"},
    // An operator that OpenCV 4.10 has no layer for (TopK): the line names the importer's
    // step, the lines after it the node and the layer's type.
    {"OperatorWithoutALayer", [](const fs::path& file) { copyModel("top_k", file); },
     "in function 'handleNode'", "in function 'forward'"},
    // A form of an operator that the importer does not compute (Resize's cubic mode): the
    // same as an operator without a layer.
    {"OperatorFormNotComputed",
     [](const fs::path& file) { copyModel("refused_resize_cubic", file); },
     "in function 'handleNode'", "in function 'forward'"},
    // Forms that OpenCV computed wrong and now refuses, naming the node: a [N] tensor that the
    // network computes combined with a [N] constant, and a Gemm whose C the network computes
    // and that must be broadcast.
    {"OneDimensionalTensorWithAConstant",
     [](const fs::path& file) { copyModel("squeeze_sub_constant", file); },
     "in function 'handleNode'", "in function 'forward'",
     "Sub node 'onnx_node_output_0!output': a 1-D tensor computed by the network combined"},
    {"GemmBiasComputedAndBroadcast",
     [](const fs::path& file) { copyModel("gemm_computed_bias", file); },
     "in function 'handleNode'", "in function 'forward'",
     "Gemm node 'onnx_node_output_0!output': a C input that is not a constant is supported"},
    // A Constant of strings, which no layer takes: the lines after name the node and the form.
    {"ConstantOfAString", [](const fs::path& file) { copyModel("constant_string", file); },
     "in function 'handleNode'", "in function 'forward'",
     "node 'onnx_node!labels_node' (Constant): a value given as value_string is not supported"},
    {"ConstantOfStrings", [](const fs::path& file) { copyModel("constant_strings", file); },
     "in function 'handleNode'", "in function 'forward'",
     "node 'onnx_node!labels_node' (Constant): attribute value_strings: 'Strings' (2) are not "
     "supported"},
};

// A table's fixture whose network is in place as best_2026n_320.onnx.
template <typename Case>
class NetworkFixture : public InstalledTableTest<Case> {
 protected:
  using InstalledTableTest<Case>::app;

  // Runs the program over three images and checks the refused network's ending: one
  // "Error loading model: " line holding `loadingMessage`, each image's failure line holding
  // `failure` ("" for kNotFinite and its path), nothing stored, -1. Returns the output from
  // the loading line on, which holds the rest of OpenCV's message.
  std::string expectEveryImageFailed(const char* loadingMessage, const char* failure) {
    const std::vector<std::string> scan = app.addImages({"a.png", "b.jpg", "c.bmp"}, 'a');
    app.queryWith(scan[0]);

    const ProgramRun run = app.run(patient());

    const std::size_t loading = run.out.find(kErrorLoadingModel);
    EXPECT_NE(loading, std::string::npos) << run.out << run.err;
    if (loading == std::string::npos) return "";
    EXPECT_EQ(occurrences(run.out, kErrorLoadingModel), 1u);
    EXPECT_TRUE(contains(run.out.substr(loading, run.out.find('\n', loading) - loading),
                         loadingMessage))
        << run.out;
    std::map<std::string, std::string> failures;
    for (const std::string& path : scan) {
      failures[path] = *failure ? failure : kNotFinite + path;
    }
    expectIndexing(run, scan, failures, app.database());
    const std::string ending = std::string(kNothingStored) + "\n";
    EXPECT_GE(run.err.size(), ending.size());
    if (run.err.size() >= ending.size()) {
      EXPECT_EQ(run.err.substr(run.err.size() - ending.size()), ending);
    }
    EXPECT_FALSE(contains(run.out, kResultsHeading));
    EXPECT_EQ(run.exitStatus, kFailedExitStatus);
    return run.out.substr(loading);
  }
};

using NetworkTest = NetworkFixture<NetworkCase>;

TEST_P(NetworkTest, FailsEveryImageWithItsLineAndEndsWithMinusOne) {
  GetParam().make(app.dir / "best_2026n_320.onnx");
  const std::string out =
      expectEveryImageFailed(GetParam().loadingMessage, GetParam().failure);
  EXPECT_TRUE(contains(out, GetParam().refusal)) << out;
}

INSTANTIATE_TEST_SUITE_P(Hostile, NetworkTest, testing::ValuesIn(kNetworkCases));

// Networks of scripts/make_hostile_networks.py: each is refused while loading, and OpenCV's
// message names the node or tensor and what is wrong with it.
using HostileNetworkTest = NetworkFixture<testing_support::HostileNetwork>;

TEST_P(HostileNetworkTest, IsRefusedNamingTheNodeAndEveryImageFails) {
  fs::copy_file(testing_support::hostileNetwork(GetParam().label), app.dir / "best_2026n_320.onnx",
                fs::copy_options::overwrite_existing);
  const std::string message =
      expectEveryImageFailed(GetParam().step, "in function 'forward'");
  EXPECT_TRUE(contains(message, GetParam().names)) << message;
  EXPECT_TRUE(contains(message, GetParam().reason)) << message;
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileNetworkTest,
                         testing::ValuesIn(testing_support::kHostileNetworks));

}  // namespace
