#include <sqlite3.h>

#include "app/retrieval_run.h"
#include "memory/memory.h"

namespace {
constexpr int kPauseMilliseconds = 100000;
}  // namespace

int main() {
  keepBlocks();
  const int status = runRetrieval();
  // Every object of the run is released by now; the pause keeps the console window open.
  if (status == kRunSucceeded) sqlite3_sleep(kPauseMilliseconds);
  return status;
}
