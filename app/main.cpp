#include <sqlite3.h>

#include <cstdlib>  // tells glibc apart (__GLIBC__)
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "app/retrieval_run.h"

namespace {
constexpr int kPauseMilliseconds = 100000;

// Every image passes through a few megabytes of buffers that are freed again before the next
// one. glibc would hand them back to the system after each image (the freed space sits on top
// of its heap) and fault fresh pages in for the next: some 600 page faults per 640x480 image,
// about as long as the commit of its record. Below these sizes, freed buffers stay on the heap
// for the next image.
constexpr int kHeapBufferLimit = 32 * 1024 * 1024;  // glibc's maximum for M_MMAP_THRESHOLD
constexpr int kHeapTrimThreshold = 64 * 1024 * 1024;

void keepImageBuffersOnTheHeap() {
#if defined(__GLIBC__)
  mallopt(M_MMAP_THRESHOLD, kHeapBufferLimit);
  mallopt(M_TRIM_THRESHOLD, kHeapTrimThreshold);
#endif
}

}  // namespace

int main() {
  keepImageBuffersOnTheHeap();
  const int status = runRetrieval();
  // Every object of the run is released by now; the pause keeps the console window open.
  if (status == kRunSucceeded) sqlite3_sleep(kPauseMilliseconds);
  return status;
}
