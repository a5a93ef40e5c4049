/*
 * Replaces global operator new and delete with malloc and free, and adds up the sizes requested
 * while a flag is set.
 */
#include "tests/support/allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

// Atomic because operator new may run on several threads; allocations by other threads during the
// body count too.
std::atomic<bool> counting{false};
std::atomic<std::size_t> bytesAllocated{0};

}  // namespace

namespace testing_support {

std::size_t bytesAllocatedBy(const std::function<void()>& body) {
  bytesAllocated = 0;
  counting = true;
  body();
  counting = false;
  return bytesAllocated;
}

}  // namespace testing_support

void* operator new(std::size_t size) {
  if (counting) bytesAllocated += size;
  // malloc(0) may return null, which would look like exhaustion here.
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
