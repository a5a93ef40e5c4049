// The operator new that keeps freed large blocks: linked into this test as into the Windows
// program, so every allocation of this process goes through it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "tests/support/address_limit.h"
#endif

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Where the tests' blocks are seen from outside.
unsigned char* volatile pages = nullptr;

bool alignedForAnything(const void* memory) {
  return reinterpret_cast<std::uintptr_t>(memory) % alignof(std::max_align_t) == 0;
}

TEST(KeptBlockOperatorNew, AFreedLargeBlockServesTheNextRequestOfItsSize) {
  auto first = std::make_unique<unsigned char[]>(2 * kMiB);
  const unsigned char* address = first.get();
  first.reset();
  const auto next = std::make_unique<unsigned char[]>(2 * kMiB);
  EXPECT_EQ(next.get(), address);
  EXPECT_EQ(next[2 * kMiB - 1], 0);  // make_unique's value-initialization, as ever
}

TEST(KeptBlockOperatorNew, AKeptBlockIsNeitherSharedNorHandedToAMuchSmallerRequest) {
  auto large = std::make_unique<unsigned char[]>(4 * kMiB);
  const unsigned char* address = large.get();
  const auto other = std::make_unique<unsigned char[]>(4 * kMiB);
  EXPECT_NE(other.get(), address);
  large.reset();
  const auto small = std::make_unique<unsigned char[]>(kMiB);  // under half its size
  EXPECT_NE(small.get(), address);
  // The library's nothrow form goes through the same operator new.
  unsigned char* const sameSize = new (std::nothrow) unsigned char[4 * kMiB];
  EXPECT_EQ(sameSize, address);
  delete[] sameSize;
}

// Sizes on both sides of the kept blocks' threshold, and past what is kept at all: each is
// writable to its end and aligned as operator new promises, freed in another order than made.
TEST(KeptBlockOperatorNew, EverySizeIsWholeAndAligned) {
  const std::size_t sizes[] = {
      1,          15,       16,       1000, 64 * 1024, 256 * 1024 - 65, 256 * 1024 - 64,
      256 * 1024, 3 * kMiB, 80 * kMiB};
  std::vector<std::unique_ptr<unsigned char[]>> blocks;
  for (const std::size_t size : sizes) {
    blocks.emplace_back(new unsigned char[size]);
    EXPECT_TRUE(alignedForAnything(blocks.back().get())) << size;
    std::memset(blocks.back().get(), static_cast<int>(size & 0xff), size);
  }
  for (std::size_t i = 0; i < blocks.size(); i += 2) blocks[i].reset();
  for (std::size_t i = 1; i < blocks.size(); i += 2) {
    EXPECT_EQ(blocks[i][sizes[i] - 1], static_cast<unsigned char>(sizes[i] & 0xff)) << sizes[i];
  }
}

TEST(KeptBlockOperatorNew, ARequestBeyondTheAddressSpaceFails) {
  // Through a variable: the compiler would refuse the constant.
  volatile std::size_t size = std::numeric_limits<std::size_t>::max() - 8;
  EXPECT_THROW(static_cast<void>(::operator new(size)), std::bad_alloc);
  EXPECT_EQ(::operator new(size, std::nothrow), nullptr);
}

// 60 MiB of freed blocks kept, then a request that fits in the room left only once they are
// given back: it is met, as the heap alone would meet it.
TEST(KeptBlockOperatorNew, TheKeptBlocksAreGivenBackWhenTheHeapHasNoRoomLeft) {
#if defined(_WIN32) || defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs a limit on the address space, which this build cannot hold to";
#else
  EXPECT_TRUE(testing_support::succeedsWithRoomFor(100 * kMiB, [] {
    {
      std::vector<std::unique_ptr<unsigned char[]>> blocks;
      for (int i = 0; i < 40; ++i) {
        blocks.emplace_back(new unsigned char[3 * kMiB / 2]);
        pages = blocks.back().get();  // used: the compiler may not leave the pair out
      }
    }
    try {
      const auto large = std::make_unique<unsigned char[]>(80 * kMiB);
      pages = large.get();
      return pages[80 * kMiB - 1] == 0;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }));
#endif
}

TEST(KeptBlockOperatorNew, ThreadsTakeAndGiveBlocksAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> intact(8, 0);
  for (std::size_t t = 0; t < intact.size(); ++t) {
    threads.emplace_back([t, &intact] {
      bool whole = true;
      for (int round = 0; round < 50; ++round) {
        const std::size_t size = (1 + (t + static_cast<std::size_t>(round)) % 3) * kMiB;
        std::vector<unsigned char> buffer(size, static_cast<unsigned char>(t));
        whole = whole && buffer.front() == t && buffer.back() == t;
      }
      intact[t] = whole ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t t = 0; t < intact.size(); ++t) EXPECT_EQ(intact[t], 1) << t;
}

}  // namespace
