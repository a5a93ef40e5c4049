// The C heap's allocation functions for the Windows program, which give the kept blocks back
// where the heap has no room. The libraries linked into the program (libpng, libjpeg, libtiff,
// SQLite, OpenCV's fastMalloc, GCC's runtime) call malloc, calloc and realloc by their names,
// never through their __imp_ pointers; the link (--wrap, program_memory) sends every such call
// to these __wrap_ functions, which hand it to msvcrt.dll's (__real_). A definition of malloc
// itself cannot take the import library's place: the member of the import library that holds
// the __imp_ pointer defines malloc too. A request that fails is tried once more after every
// cache of kept blocks (kept_blocks.h) has given its blocks back, so that a request the heap
// alone would meet does not fail for what they hold. What msvcrt.dll allocates within itself
// (a stream's buffer) and what vec0.dll, which imports msvcrt.dll on its own, allocates
// outside SQLite do not pass here.
//
// Built without the compiler's knowledge of these functions (-fno-builtin), so that it cannot
// turn a body into a call of the function it defines.
#include <cstddef>

#include "memory/kept_blocks.h"

extern "C" {

void* __real_malloc(std::size_t size);
void* __real_calloc(std::size_t count, std::size_t size);
void* __real_realloc(void* memory, std::size_t size);

}  // extern "C"

namespace {

// Where `allocate` finds no room, once more after the kept blocks are given back.
template <class Allocate>
void* withKeptBlocksGivenBack(Allocate allocate) {
  if (void* memory = allocate()) return memory;
  try {
    KeptBlockCaches::releaseAll();
  } catch (...) {
    // A lock that cannot be taken: nothing was given back, and the request fails as it would.
  }
  return allocate();
}

}  // namespace

extern "C" {

void* __wrap_malloc(std::size_t size) {
  return withKeptBlocksGivenBack([size] { return __real_malloc(size); });
}

void* __wrap_calloc(std::size_t count, std::size_t size) {
  return withKeptBlocksGivenBack([count, size] { return __real_calloc(count, size); });
}

void* __wrap_realloc(void* memory, std::size_t size) {
  // A size of 0 frees the block and may return null: nothing to try again.
  void* const moved = __real_realloc(memory, size);
  if (moved != nullptr || size == 0) return moved;
  return withKeptBlocksGivenBack([memory, size] { return __real_realloc(memory, size); });
}

}  // extern "C"
