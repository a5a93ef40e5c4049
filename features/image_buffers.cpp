#include "features/image_buffers.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <opencv2/core.hpp>
#include <utility>
#include <vector>

namespace {

// Blocks below this size come from the heap's own free lists anyway.
constexpr std::size_t kSmallestKept = 256 * 1024;
constexpr std::size_t kMostBytesKept = 64 * 1024 * 1024;
// A kept block serves a request of at least this share of its size, so that a small matrix
// does not hold on to a large block.
constexpr std::size_t kLargestOversize = 2;

// The standard allocator's work (one fastMalloc'ed block per matrix), with freed large
// blocks kept for the next request of about their size. Matrices may come and go on
// OpenCV's worker threads, hence the lock.
class ReusingAllocator : public cv::MatAllocator {
 public:
  cv::UMatData* allocate(int dims, const int* sizes, int type, void* data0, std::size_t* step,
                         cv::AccessFlag, cv::UMatUsageFlags) const override {
    std::size_t total = CV_ELEM_SIZE(type);
    for (int i = dims - 1; i >= 0; --i) {
      if (step != nullptr) {
        if (data0 != nullptr && step[i] != cv::Mat::AUTO_STEP) {
          CV_Assert(total <= step[i]);
          total = step[i];
        } else {
          step[i] = total;
        }
      }
      total *= static_cast<std::size_t>(sizes[i]);
    }
    auto record = std::make_unique<cv::UMatData>(this);
    if (data0 != nullptr) {
      record->data = record->origdata = static_cast<uchar*>(data0);
      record->flags |= cv::UMatData::USER_ALLOCATED;
    } else {
      record->data = record->origdata = static_cast<uchar*>(take(total));
    }
    record->size = total;
    return record.release();  // OpenCV hands it back to deallocate
  }

  bool allocate(cv::UMatData* data, cv::AccessFlag, cv::UMatUsageFlags) const override {
    return data != nullptr;
  }

  void deallocate(cv::UMatData* data) const override {
    if (data == nullptr) return;
    const std::unique_ptr<cv::UMatData> record(data);
    CV_Assert(record->urefcount == 0 && record->refcount == 0);
    if ((record->flags & cv::UMatData::USER_ALLOCATED) == 0) give(record->origdata);
  }

 private:
  struct Block {
    void* memory;
    std::size_t size;
  };

  void* take(std::size_t size) const {
    if (size < kSmallestKept) return cv::fastMalloc(size);
    const std::lock_guard<std::mutex> hold(lock);
    // The smallest kept block that fits, or a new one.
    auto best = kept.end();
    for (auto it = kept.begin(); it != kept.end(); ++it) {
      if (it->size >= size && it->size / kLargestOversize <= size &&
          (best == kept.end() || it->size < best->size)) {
        best = it;
      }
    }
    Block block{nullptr, size};
    if (best != kept.end()) {
      block = *best;
      keptBytes -= block.size;
      kept.erase(best);
    } else {
      block.memory = cv::fastMalloc(size);
    }
    live.push_back(block);
    return block.memory;
  }

  void give(void* memory) const {
    {
      const std::lock_guard<std::mutex> hold(lock);
      const auto it = std::find_if(live.begin(), live.end(),
                                   [&](const Block& block) { return block.memory == memory; });
      if (it != live.end()) {
        const Block block = *it;
        live.erase(it);
        if (block.size <= kMostBytesKept) {
          // The oldest kept blocks make room for this one.
          while (keptBytes + block.size > kMostBytesKept) {
            cv::fastFree(kept.front().memory);
            keptBytes -= kept.front().size;
            kept.erase(kept.begin());
          }
          kept.push_back(block);
          keptBytes += block.size;
          return;
        }
      }
    }
    cv::fastFree(memory);
  }

  mutable std::mutex lock;
  mutable std::vector<Block> live;  // large blocks in use, with their sizes
  mutable std::vector<Block> kept;  // freed large blocks, oldest first
  mutable std::size_t keptBytes = 0;
};

// Never destroyed: matrices that OpenCV keeps in static storage are freed after main returns,
// through the allocator that made them.
template <class T>
class NoDestructor {
 public:
  NoDestructor() { ::new (storage) T(); }
  T* get() { return std::launder(reinterpret_cast<T*>(storage)); }

 private:
  alignas(T) unsigned char storage[sizeof(T)];
};

}  // namespace

void reuseImageBuffers() {
  static NoDestructor<ReusingAllocator> allocator;
  cv::Mat::setDefaultAllocator(allocator.get());
}
