#pragma once

#include <atomic>
#include <cstddef>
#include <limits>
#include <mutex>

// Every cache of kept blocks in the process (a Windows program has two: operator new's and the
// matrices'). Where the heap has no room for a request, all of them give their blocks back
// before it is tried once more: a request that the heap alone would meet must not fail for
// what the caches hold. In a Windows program that is every request of the C heap
// (c_heap_windows.cpp), whichever library makes it; releaseAll is then called from within
// malloc, and so allocates nothing: each lock it takes has been taken once before (a lock of
// MinGW's threads is made on its first use), and with no cache there is no lock to take.
class KeptBlockCaches {
 public:
  using Release = void (*)(void* cache);

  static void add(void* cache, Release release) {
    Registry& registry = theRegistry();
    const std::lock_guard<std::mutex> hold(registry.lock);
    registry.used.store(true, std::memory_order_release);
    for (Entry& entry : registry.entries) {
      if (entry.cache == nullptr) {
        entry = {cache, release};
        return;
      }
    }
  }

  static void remove(void* cache) {
    Registry& registry = theRegistry();
    const std::lock_guard<std::mutex> hold(registry.lock);
    for (Entry& entry : registry.entries) {
      if (entry.cache == cache) entry = {};
    }
  }

  // Called with no cache's lock held.
  static void releaseAll() {
    Registry& registry = theRegistry();
    if (!registry.used.load(std::memory_order_acquire)) return;  // its lock never taken
    const std::lock_guard<std::mutex> hold(registry.lock);
    for (const Entry& entry : registry.entries) {
      if (entry.cache != nullptr) entry.release(entry.cache);
    }
  }

 private:
  struct Entry {
    void* cache = nullptr;
    Release release = nullptr;
  };
  struct Registry {
    std::mutex lock;
    std::atomic<bool> used{false};  // a cache has been added
    Entry entries[8];
  };
  // Constant-initialized, so usable from operator new before any static object is built.
  static Registry& theRegistry() {
    static Registry registry;
    return registry;
  }
};

// Freed large blocks (kSmallestKept or more; 64 blocks and 64 MiB in all at most), kept for the
// next request of about their size, where the heap would return them to the system and fault
// fresh pages in for the next. `Memory` provides `static void* allocate(std::size_t)` (null
// where the heap has no room) and `static void release(void*)` for the blocks themselves.
// Nothing here allocates otherwise: operator new can be built on it.
template <class Memory>
class KeptBlocks {
 public:
  KeptBlocks() {
    // Taken once here, so that giving the blocks back from within malloc makes no lock.
    { const std::lock_guard<std::mutex> hold(lock); }
    KeptBlockCaches::add(this, &releaseKeptOf);
  }
  ~KeptBlocks() {
    KeptBlockCaches::remove(this);
    releaseKept();
  }
  KeptBlocks(const KeptBlocks&) = delete;
  KeptBlocks& operator=(const KeptBlocks&) = delete;

  // Smaller blocks are left to the heap's own free lists, which keep them anyway.
  static constexpr std::size_t kSmallestKept = 256 * 1024;
  // Each block's size sits just before the address handed out; the space keeps the
  // alignment of what `Memory` allocates, up to 64 bytes.
  static constexpr std::size_t kHeader = 64;

  // At least `size` bytes, from a kept block or a new one; null where the heap has none even
  // once every cache has given its blocks back.
  void* take(std::size_t size) {
    if (size > std::numeric_limits<std::size_t>::max() - kHeader) return nullptr;
    const std::size_t wanted = size + kHeader;
    void* block = takeKept(wanted);
    std::size_t blockSize = 0;
    if (block != nullptr) {
      blockSize = sizeAt(block);
    } else {
      block = Memory::allocate(wanted);
      if (block == nullptr) {
        KeptBlockCaches::releaseAll();
        block = Memory::allocate(wanted);
      }
      if (block == nullptr) return nullptr;
      blockSize = wanted;
    }
    unsigned char* memory = static_cast<unsigned char*>(block) + kHeader;
    reinterpret_cast<std::size_t*>(memory)[-1] = blockSize;
    return memory;
  }

  // Takes back what `take` gave out.
  void give(void* memory) {
    void* block = static_cast<unsigned char*>(memory) - kHeader;
    const std::size_t size = sizeOf(memory);
    if (size <= kMostBytesKept) {
      const std::lock_guard<std::mutex> hold(lock);
      // The oldest kept blocks make room for this one.
      while (count > 0 && (count == kMostBlocks || keptBytes + size > kMostBytesKept)) {
        keptBytes -= sizeAt(kept[0]);
        Memory::release(kept[0]);
        removeAt(0);
      }
      kept[count++] = block;
      keptBytes += size;
      return;
    }
    Memory::release(block);
  }

  // Gives every kept block back to the heap.
  void releaseKept() {
    const std::lock_guard<std::mutex> hold(lock);
    for (std::size_t i = 0; i < count; ++i) Memory::release(kept[i]);
    count = 0;
    keptBytes = 0;
  }

  // The size of the block behind what `take` gave out, its header included.
  static std::size_t sizeOf(const void* memory) {
    return reinterpret_cast<const std::size_t*>(memory)[-1];
  }

 private:
  static constexpr std::size_t kLargestOversize = 2;
  static constexpr std::size_t kMostBytesKept = 64 * 1024 * 1024;
  static constexpr std::size_t kMostBlocks = 64;

  static void releaseKeptOf(void* cache) { static_cast<KeptBlocks*>(cache)->releaseKept(); }

  static std::size_t sizeAt(const void* block) {
    return sizeOf(static_cast<const unsigned char*>(block) + kHeader);
  }

  // The smallest kept block that fits, as long as the request uses half of it: a small
  // buffer does not hold on to a large one.
  void* takeKept(std::size_t size) {
    const std::lock_guard<std::mutex> hold(lock);
    std::size_t best = count;
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t keptSize = sizeAt(kept[i]);
      if (keptSize >= size && keptSize / kLargestOversize <= size &&
          (best == count || keptSize < sizeAt(kept[best]))) {
        best = i;
      }
    }
    if (best == count) return nullptr;
    void* block = kept[best];
    keptBytes -= sizeAt(block);
    removeAt(best);
    return block;
  }

  void removeAt(std::size_t index) {
    for (std::size_t i = index + 1; i < count; ++i) kept[i - 1] = kept[i];  // oldest first
    --count;
  }

  std::mutex lock;
  void* kept[kMostBlocks] = {};  // freed blocks, oldest first
  std::size_t count = 0;
  std::size_t keptBytes = 0;
};
