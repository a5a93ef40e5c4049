#include <windows.h>

#include <cwchar>
#include <memory>
#include <vector>

#include "platform/directory_walk.h"
#include "platform/platform.h"
#include "platform/windows_calls.h"
#include "platform/windows_paths.h"

namespace fs = std::filesystem;

namespace platform {

namespace {

// The messages of the standard library's walk, which this one stands in for.
constexpr char kCannotOpen[] = "recursive directory iterator cannot open directory";
constexpr char kCannotAdvance[] = "cannot increment recursive directory iterator";

// One directory being listed.
class Listing {
 public:
  explicit Listing(std::wstring directory) : user(std::move(directory)) {}
  ~Listing() {
    if (find != INVALID_HANDLE_VALUE) FindClose(find);
  }
  Listing(Listing&& other) noexcept
      : user(std::move(other.user)), find(other.find), entry(other.entry), pending(other.pending) {
    other.find = INVALID_HANDLE_VALUE;
  }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
  Listing& operator=(Listing&&) = delete;

  // Starts the listing, through the extended-length form where the short form cannot name
  // the directory. Returns the system's error code, 0 when it could start.
  DWORD open() {
    if (user.empty()) return ERROR_PATH_NOT_FOUND;
    std::wstring pattern = windows::accessForm(user);
    const wchar_t last = pattern.back();
    if (!windows::isSeparator(last) && last != L':') pattern += L'\\';
    pattern += L'*';
    find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch,
                            nullptr, FIND_FIRST_EX_LARGE_FETCH);
    if (find != INVALID_HANDLE_VALUE) {
      pending = true;
      return 0;
    }
    const DWORD error = GetLastError();
    // Only a directory without even "." and ".." (a drive's root) lists nothing at all.
    if (error == ERROR_FILE_NOT_FOUND) {
      const DWORD attributes = GetFileAttributesW(windows::accessForm(user).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return 0;
      }
    }
    return error;
  }

  // The next entry, "." and ".." left out; null at the end. Throws when listing fails.
  const WIN32_FIND_DATAW* next() {
    for (;;) {
      if (!pending) {
        if (find == INVALID_HANDLE_VALUE) return nullptr;
        if (!FindNextFileW(find, &entry)) {
          const DWORD error = GetLastError();
          if (error == ERROR_NO_MORE_FILES) return nullptr;
          throw fs::filesystem_error(kCannotAdvance, windows::systemError(error));
        }
      }
      pending = false;
      if (std::wcscmp(entry.cFileName, L".") != 0 && std::wcscmp(entry.cFileName, L"..") != 0) {
        return &entry;
      }
    }
  }

  std::wstring user;  // the directory as the user writes it

 private:
  HANDLE find = INVALID_HANDLE_VALUE;
  WIN32_FIND_DATAW entry{};
  bool pending = false;  // `entry` holds one not handed out yet
};

// `name` below `directory`, as std::filesystem's operator/ joins them.
std::wstring joined(const std::wstring& directory, const wchar_t* name) {
  std::wstring path = directory;
  const wchar_t last = path.empty() ? L'\\' : path.back();
  if (!windows::isSeparator(last) && !(path.size() == 2 && last == L':')) path += L'\\';
  return path += name;
}

// A link or a junction, which the walk names but does not enter: a reparse point of a
// name-surrogate kind. Other reparse points (a file kept in the cloud, say) are what they say.
bool isLink(DWORD attributes, DWORD reparseTag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(reparseTag);
}

}  // namespace

struct DirectoryWalk::State {
  std::vector<Listing> listings;  // one per level, the innermost last
  fs::path current;
  DWORD attributes = 0;
  DWORD reparseTag = 0;
  bool enterCurrent = false;
};

DirectoryWalk::DirectoryWalk(const std::string& root) : state(std::make_unique<State>()) {
  Listing listing(nativePath(root).native());
  if (const DWORD error = listing.open()) {
    throw fs::filesystem_error(kCannotOpen, fs::path(listing.user), windows::systemError(error));
  }
  state->listings.push_back(std::move(listing));
}

DirectoryWalk::~DirectoryWalk() = default;

bool DirectoryWalk::next() {
  State& walk = *state;
  try {
    if (walk.enterCurrent) {
      walk.enterCurrent = false;
      Listing listing(walk.current.native());
      if (const DWORD error = listing.open()) {
        throw fs::filesystem_error(kCannotAdvance, windows::systemError(error));
      }
      walk.listings.push_back(std::move(listing));
    }
    while (!walk.listings.empty()) {
      const WIN32_FIND_DATAW* entry = walk.listings.back().next();
      if (entry == nullptr) {
        walk.listings.pop_back();
        continue;
      }
      walk.current = joined(walk.listings.back().user, entry->cFileName);
      walk.attributes = entry->dwFileAttributes;
      walk.reparseTag = entry->dwReserved0;
      walk.enterCurrent = (walk.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                          !isLink(walk.attributes, walk.reparseTag);
      return true;
    }
    return false;
  } catch (...) {
    walk.listings.clear();  // the walk is over
    throw;
  }
}

const fs::path& DirectoryWalk::path() const { return state->current; }

fs::file_type DirectoryWalk::type(std::error_code& error) const {
  error.clear();
  DWORD attributes = state->attributes;
  if (isLink(attributes, state->reparseTag)) {
    // What it leads to: opening it follows it.
    const std::wstring access = windows::accessForm(state->current.native());
    const windows::OwnedHandle target(
        CreateFileW(access.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!target.valid()) {
      error = windows::systemError(GetLastError());
      return fs::file_type::none;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(target.get(), &information)) {
      error = windows::systemError(GetLastError());
      return fs::file_type::none;
    }
    attributes = information.dwFileAttributes;
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? fs::file_type::directory
                                                      : fs::file_type::regular;
}

}  // namespace platform
