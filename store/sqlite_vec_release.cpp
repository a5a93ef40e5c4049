#include "store/sqlite_vec_release.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdarg>
#include <iterator>
#include <vector>
// Only the declaration of the routines table: this is SQLite's side, not an extension.
#define SQLITE_CORE 1
#include <sqlite3ext.h>

namespace sqlite_vec {

namespace {

constexpr std::string_view kStrandingVersion = "v0.1.7";
constexpr std::string_view kStrandedFormats[] = {
    "INSERT INTO \"%w\".\"%w_metadatatext%02d\" (rowid, data) VALUES (?1, ?2)",
    "UPDATE \"%w\".\"%w_metadatatext%02d\" SET data = ?2 WHERE rowid = ?1"};

// SQLite hands its routines table, which a loadable extension needs, only to extensions: a
// one-shot automatic extension catches it while a throwaway connection opens.
const sqlite3_api_routines* caughtRoutines = nullptr;

int catchRoutines(sqlite3*, char**, const sqlite3_api_routines* routines) {
  caughtRoutines = routines;
  return SQLITE_OK;
}

const sqlite3_api_routines* sqliteRoutines() {
  static const sqlite3_api_routines* const routines = [] {
    const auto entryPoint = reinterpret_cast<void (*)()>(catchRoutines);
    sqlite3_auto_extension(entryPoint);
    sqlite3* probe = nullptr;
    sqlite3_open(":memory:", &probe);
    sqlite3_close(probe);
    sqlite3_cancel_auto_extension(entryPoint);
    return caughtRoutines;
  }();
  return routines;
}

// Made by the extension from kStrandedFormats and not freed by it (yet), while an insertion
// of a store on the stranding version runs on this thread.
thread_local bool notingStrandedStrings = false;
thread_local std::vector<void*> strandedStrings;

char* notingPrintf(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  char* text = sqlite3_vmprintf(format, arguments);
  va_end(arguments);
  const bool stranded =
      notingStrandedStrings && std::find(std::begin(kStrandedFormats), std::end(kStrandedFormats),
                                         format) != std::end(kStrandedFormats);
  if (text != nullptr && stranded) strandedStrings.push_back(text);
  return text;
}

void strikingFree(void* memory) {
  const auto noted = std::find(strandedStrings.begin(), strandedStrings.end(), memory);
  if (noted != strandedStrings.end()) strandedStrings.erase(noted);
  sqlite3_free(memory);
}

}  // namespace

const sqlite3_api_routines* extensionRoutines() {
  static const sqlite3_api_routines* const routines = []() -> const sqlite3_api_routines* {
    const sqlite3_api_routines* core = sqliteRoutines();
    if (core == nullptr) return nullptr;
    static sqlite3_api_routines copy = *core;
    copy.mprintf = notingPrintf;
    copy.free = strikingFree;
    return &copy;
  }();
  return routines;
}

bool strandsStrings(std::string_view version) { return version == kStrandingVersion; }

StrandedStringRelease::StrandedStringRelease(bool active) { notingStrandedStrings = active; }

StrandedStringRelease::~StrandedStringRelease() {
  notingStrandedStrings = false;
  for (void* text : strandedStrings) sqlite3_free(text);
  strandedStrings.clear();
}

}  // namespace sqlite_vec
