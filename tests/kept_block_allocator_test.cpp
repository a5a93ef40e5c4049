// Matrices allocated once keepMatrixBlocks has been called: every process-wide matrix goes
// through the kept blocks, so this test has a process of its own.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <vector>

#include "memory/memory.h"
#include "tests/support/address_limit.h"

namespace {

class KeptBlockAllocator : public testing::Test {
 protected:
  static void SetUpTestSuite() { keepMatrixBlocks(); }
};

TEST_F(KeptBlockAllocator, AFreedLargeBufferServesTheNextImageOfItsSize) {
  const uchar* first = nullptr;
  {
    const cv::Mat image(480, 640, CV_8UC3, cv::Scalar(1, 2, 3));
    first = image.data;
  }
  const cv::Mat next(480, 640, CV_8UC3, cv::Scalar(4, 5, 6));
  EXPECT_EQ(next.data, first);
  EXPECT_EQ(next.at<cv::Vec3b>(479, 639), cv::Vec3b(4, 5, 6));
}

TEST_F(KeptBlockAllocator, AKeptBufferIsNeitherSharedNorHandedToAMuchSmallerMatrix) {
  cv::Mat large(1000, 1000, CV_32F, cv::Scalar(1));
  const uchar* largeData = large.data;
  const cv::Mat other(1000, 1000, CV_32F, cv::Scalar(2));
  EXPECT_NE(other.data, largeData);  // still in use
  large.release();
  const cv::Mat small(300, 300, CV_32F, cv::Scalar(3));  // well under half its size
  EXPECT_NE(small.data, largeData);
  const cv::Mat sameSize(1000, 1000, CV_32F, cv::Scalar(4));
  EXPECT_EQ(sameSize.data, largeData);
  EXPECT_EQ(cv::sum(other)[0], 2.0 * 1000 * 1000);
}

// 60 MiB of freed buffers kept, then a matrix that fits in the room left only once they are
// given back.
TEST_F(KeptBlockAllocator, TheKeptBuffersAreGivenBackWhenTheHeapHasNoRoomLeft) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs a limit on the address space, which this build cannot hold to";
#else
  constexpr int kMiB = 1024 * 1024;
  EXPECT_TRUE(testing_support::succeedsWithRoomFor(100 * kMiB, [] {
    {
      std::vector<cv::Mat> buffers;
      for (int i = 0; i < 40; ++i) buffers.emplace_back(3, kMiB / 2, CV_8UC1);
    }
    try {
      cv::Mat large(80, kMiB, CV_8UC1);
      large.at<uchar>(79, kMiB - 1) = 1;
      return true;
    } catch (const cv::Exception&) {
      return false;
    }
  }));
#endif
}

TEST_F(KeptBlockAllocator, LeavesTheCallersOwnMemoryAlone) {
  std::vector<float> values(512 * 1024, 7.0f);
  {
    const cv::Mat wrapped(512, 1024, CV_32F, values.data());
    EXPECT_EQ(wrapped.at<float>(511, 1023), 7.0f);
  }
  const cv::Mat copy = cv::Mat(512, 1024, CV_32F, values.data()).clone();
  EXPECT_NE(copy.ptr<float>(), values.data());
  EXPECT_EQ(values.back(), 7.0f);
}

}  // namespace
