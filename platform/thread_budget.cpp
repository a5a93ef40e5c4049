#include "platform/thread_budget.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace platform {

int startableThreads(int wanted) {
  std::mutex gate;
  std::unique_lock<std::mutex> closed(gate);  // keeps each started thread alive
  std::vector<std::thread> started;
  for (int i = 0; i < wanted; ++i) {
    try {
      started.emplace_back([&gate] { const std::lock_guard<std::mutex> pass(gate); });
    } catch (const std::system_error&) {
      break;  // the system refused this one
    }
  }
  closed.unlock();
  for (std::thread& thread : started) thread.join();
  return static_cast<int>(started.size());
}

}  // namespace platform
