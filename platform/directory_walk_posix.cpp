#include "platform/directory_walk.h"

#include <memory>

namespace fs = std::filesystem;

namespace platform {

// The standard library's walk names every path as it is and takes any length the kernel does.
struct DirectoryWalk::State {
  fs::recursive_directory_iterator walk;
  bool started = false;
};

DirectoryWalk::DirectoryWalk(const std::string& root)
    : state(std::make_unique<State>(State{fs::recursive_directory_iterator(fs::path(root))})) {}

DirectoryWalk::~DirectoryWalk() = default;

bool DirectoryWalk::next() {
  if (state->started) {
    ++state->walk;
  } else {
    state->started = true;
  }
  return state->walk != fs::recursive_directory_iterator();
}

const fs::path& DirectoryWalk::path() const { return state->walk->path(); }

fs::file_type DirectoryWalk::type(std::error_code& error) const {
  return fs::status(state->walk->path(), error).type();
}

}  // namespace platform
