// The Windows program's C heap (memory/c_heap_windows.cpp), linked as into the program: where
// the heap has no room for a request, whichever library makes it, the kept blocks are given
// back and the request is tried once more. The heap is msvcrt.dll's, reached through its
// import pointers; the test puts a heap of its own behind them that has no room for large
// requests until the blocks are given back, as a full machine would.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <new>
#include <opencv2/core.hpp>
#include <string>

#include "memory/kept_blocks.h"

extern "C" {
extern void* (*__imp_malloc)(std::size_t);
extern void* (*__imp_calloc)(std::size_t, std::size_t);
extern void* (*__imp_realloc)(void*, std::size_t);
}

namespace {

constexpr std::size_t kLarge = 4 * 1024 * 1024;

// The heap behind the program's: msvcrt.dll's, but that it refuses every request of kLarge
// or more while the kept blocks are held.
bool blocksHeld = false;
int releases = 0;
void* (*systemMalloc)(std::size_t) = nullptr;
void* (*systemCalloc)(std::size_t, std::size_t) = nullptr;
void* (*systemRealloc)(void*, std::size_t) = nullptr;

void* fullMalloc(std::size_t size) {
  return blocksHeld && size >= kLarge ? nullptr : systemMalloc(size);
}
void* fullCalloc(std::size_t count, std::size_t size) {
  return blocksHeld && count * size >= kLarge ? nullptr : systemCalloc(count, size);
}
void* fullRealloc(void* memory, std::size_t size) {
  return blocksHeld && size >= kLarge ? nullptr : systemRealloc(memory, size);
}

// A cache of kept blocks whose giving back makes the room.
struct HeldBlocks {
  HeldBlocks() { KeptBlockCaches::add(this, &giveBack); }
  ~HeldBlocks() { KeptBlockCaches::remove(this); }
  HeldBlocks(const HeldBlocks&) = delete;
  HeldBlocks& operator=(const HeldBlocks&) = delete;
  static void giveBack(void*) {
    ++releases;
    blocksHeld = false;
  }
};

class CHeap : public testing::Test {
 protected:
  void SetUp() override {
    systemMalloc = __imp_malloc;
    systemCalloc = __imp_calloc;
    systemRealloc = __imp_realloc;
    __imp_malloc = fullMalloc;
    __imp_calloc = fullCalloc;
    __imp_realloc = fullRealloc;
    blocksHeld = true;
    releases = 0;
  }
  void TearDown() override {
    __imp_malloc = systemMalloc;
    __imp_calloc = systemCalloc;
    __imp_realloc = systemRealloc;
  }
  HeldBlocks held;
};

struct Request {
  const char* from;
  std::function<void*()> allocate;  // a block of kLarge, null where none
  std::function<void(void*)> release;
};

TEST_F(CHeap, ALargeRequestIsMetOnceTheKeptBlocksAreGivenBackWhicheverLibraryMakesIt) {
  void* small = nullptr;
  const Request requests[] = {
      {"malloc", [] { return std::malloc(kLarge); }, [](void* p) { std::free(p); }},
      {"calloc", [] { return std::calloc(kLarge / 8, 8); }, [](void* p) { std::free(p); }},
      {"realloc",
       [&small] {
         small = std::malloc(16);
         return std::realloc(small, kLarge);
       },
       [](void* p) { std::free(p); }},
      {"SQLite", [] { return sqlite3_malloc64(kLarge); }, [](void* p) { sqlite3_free(p); }},
      {"OpenCV's fastMalloc", [] { return cv::fastMalloc(kLarge); },
       [](void* p) { cv::fastFree(p); }},
      {"operator new", [] { return ::operator new(kLarge, std::nothrow); },
       [](void* p) { ::operator delete(p); }},
  };
  for (const Request& request : requests) {
    blocksHeld = true;
    releases = 0;
    void* const memory = request.allocate();
    EXPECT_NE(memory, nullptr) << request.from;
    EXPECT_EQ(releases, 1) << request.from;
    if (memory != nullptr) request.release(memory);
  }
}

TEST_F(CHeap, ARequestWithRoomLeavesTheKeptBlocksAlone) {
  void* const memory = std::malloc(kLarge / 2);
  EXPECT_NE(memory, nullptr);
  std::free(memory);
  EXPECT_EQ(releases, 0);
  EXPECT_TRUE(blocksHeld);
}

TEST_F(CHeap, ARequestThatFailsStillFailsAfterTheBlocksAreGivenBack) {
  volatile std::size_t beyondAnyHeap = std::size_t{1} << 50;  // a variable: no constant folding
  blocksHeld = false;
  EXPECT_EQ(std::malloc(beyondAnyHeap), nullptr);
  EXPECT_EQ(releases, 1);
}

}  // namespace
