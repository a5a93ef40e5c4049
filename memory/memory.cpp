#include "memory/memory.h"

#include <cstdlib>  // tells glibc apart (__GLIBC__)
#if defined(__GLIBC__)
#include <malloc.h>
#endif

void keepBlocks() {
#if defined(__GLIBC__)
  // glibc would hand an image's freed blocks back to the system after each image (the freed
  // space sits on top of its heap) and fault fresh pages in for the next: some 600 page faults
  // per 640x480 image, about as long as the commit of its record. Below these sizes, freed
  // blocks stay on the heap for the next image.
  constexpr int kHeapBlockLimit = 32 * 1024 * 1024;  // glibc's maximum
  constexpr int kHeapTrimThreshold = 64 * 1024 * 1024;
  mallopt(M_MMAP_THRESHOLD, kHeapBlockLimit);
  mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
#else
  // No such setting (the Windows C runtime's heap gives its large blocks back to the system):
  // the matrices' blocks are kept here.
  keepMatrixBlocks();
#endif
}
