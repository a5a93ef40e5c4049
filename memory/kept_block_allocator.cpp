#include <cstddef>
#include <memory>
#include <new>
#include <opencv2/core.hpp>

#include "memory/kept_blocks.h"
#include "memory/memory.h"

namespace {

// OpenCV's aligned heap; it throws where the heap has no room.
struct AlignedMemory {
  static void* allocate(std::size_t size) {
    try {
      return cv::fastMalloc(size);
    } catch (const cv::Exception&) {
      return nullptr;
    }
  }
  static void release(void* memory) { cv::fastFree(memory); }
};

// The standard allocator's work (one block per matrix), with freed large blocks kept for the
// next request of about their size. Matrices may come and go on OpenCV's worker threads;
// the kept blocks have a lock of their own.
class KeptBlockAllocator : public cv::MatAllocator {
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
      void* memory = total < Blocks::kSmallestKept ? smallBlock(total) : blocks.take(total);
      if (memory == nullptr) CV_Error(cv::Error::StsNoMem, "Failed to allocate memory");
      record->data = record->origdata = static_cast<uchar*>(memory);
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
    if ((record->flags & cv::UMatData::USER_ALLOCATED) != 0) return;
    if (record->size < Blocks::kSmallestKept) {
      cv::fastFree(record->origdata);
    } else {
      blocks.give(record->origdata);
    }
  }

 private:
  using Blocks = KeptBlocks<AlignedMemory>;

  // A block below the kept size, once more after every cache has given its blocks back.
  static void* smallBlock(std::size_t size) {
    if (void* memory = AlignedMemory::allocate(size)) return memory;
    KeptBlockCaches::releaseAll();
    return AlignedMemory::allocate(size);
  }

  mutable Blocks blocks;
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

void keepMatrixBlocks() {
  static NoDestructor<KeptBlockAllocator> allocator;
  cv::Mat::setDefaultAllocator(allocator.get());
}
