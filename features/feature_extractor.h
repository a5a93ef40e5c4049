#pragma once

#include <opencv2/dnn/dnn.hpp>
#include <string>
#include <vector>

#include "features/feature_vector.h"

// Turns image files into feature vectors with one ONNX network.
class FeatureExtractor {
 public:
  // Loads the network and the class list. Never throws: a failure is reported as one
  // "Error loading model: " line on stdout, the remaining loading steps are skipped, and the
  // extractor is used as that left it (an empty network makes every extraction fail).
  FeatureExtractor(const std::string& modelPath, const std::string& classListPath);

  FeatureExtractor(const FeatureExtractor&) = delete;
  FeatureExtractor& operator=(const FeatureExtractor&) = delete;

  // Decodes the image as 8-bit BGR, runs it through the network at 320x320 and returns every
  // output element (float outputs bit for bit, any other type converted to float; see
  // extraction_steps.h), after writing three timing lines to stdout, which go out with the
  // next line flushed there (or written to stderr). Throws std::runtime_error
  // "Could not load image: " + imagePath when the file cannot be decoded or holds DICOM,
  // which is refused; errors of the network pass through as cv::Exception.
  FeatureVector extractFeatures(const std::string& imagePath);

  // Whether the network is too small for OpenCV's workers to pay for themselves at the
  // extractor's input, so that it runs fastest on the calling thread alone
  // (runsBestOnOneThread); false without a network.
  bool networkRunsBestOnOneThread() const;

  const std::vector<std::string>& classList() const { return classNames; }

 private:
  void loadClassNames(const std::string& classListPath);

  cv::dnn::Net net;  // empty until the model file has been read
  int inputWidth;
  int inputHeight;
  std::vector<std::string> classNames;  // one per line of the class list, in file order
};
