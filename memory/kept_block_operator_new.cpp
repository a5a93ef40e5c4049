// The program's own operator new, for the Windows build: the C runtime's heap hands its large
// blocks back to the system when they are freed, and OpenCV's layers take such blocks for their
// scratch space at every pass, so each image faulted some ten thousand fresh pages in. Requests
// of 256 KiB or more (kSmallestKept) are served from kept blocks instead, which a freed block
// joins for the next pass. Each block carries its size just before the address handed out,
// which tells operator delete where it came from.
#include <cstddef>
#include <cstdlib>
#include <new>

#include "memory/kept_blocks.h"

namespace {

struct HeapMemory {
  static void* allocate(std::size_t size) { return std::malloc(size); }
  static void release(void* memory) { std::free(memory); }
};

using Blocks = KeptBlocks<HeapMemory>;

// malloc's own alignment, which operator new promises, is kept in front of a small block.
constexpr std::size_t kSmallHeader = alignof(std::max_align_t);
static_assert(kSmallHeader >= sizeof(std::size_t) && Blocks::kHeader % kSmallHeader == 0);

// Built on first use: operator new runs before any other static object is constructed, and
// after every one is destroyed.
Blocks& keptBlocks() {
  alignas(Blocks) static unsigned char storage[sizeof(Blocks)];
  static Blocks* const blocks = ::new (storage) Blocks();
  return *blocks;
}

void* allocate(std::size_t size) {
  if (size >= Blocks::kSmallestKept) return keptBlocks().take(size);
  unsigned char* block = static_cast<unsigned char*>(std::malloc(size + kSmallHeader));
  if (block == nullptr) {
    KeptBlockCaches::releaseAll();
    block = static_cast<unsigned char*>(std::malloc(size + kSmallHeader));
  }
  if (block == nullptr) return nullptr;
  unsigned char* memory = block + kSmallHeader;
  reinterpret_cast<std::size_t*>(memory)[-1] = size;
  return memory;
}

}  // namespace

void* operator new(std::size_t size) {
  for (;;) {
    if (void* memory = allocate(size)) return memory;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void operator delete(void* memory) noexcept {
  if (memory == nullptr) return;
  // A kept block's size, header included, is never below the smallest kept.
  if (Blocks::sizeOf(memory) >= Blocks::kSmallestKept) {
    keptBlocks().give(memory);
  } else {
    std::free(static_cast<unsigned char*>(memory) - kSmallHeader);
  }
}

// Every other form leads to those two: a library that brings forms of its own (a sanitizer's
// runtime does) would otherwise free one of these blocks as its own.
void* operator new[](std::size_t size) { return ::operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return ::operator new(size, tag);
}
void operator delete[](void* memory) noexcept { ::operator delete(memory); }
void operator delete(void* memory, std::size_t) noexcept { ::operator delete(memory); }
void operator delete[](void* memory, std::size_t) noexcept { ::operator delete(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { ::operator delete(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { ::operator delete(memory); }
