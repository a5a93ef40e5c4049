#pragma once

#include <string_view>

struct sqlite3_api_routines;

// sqlite-vec 0.1.7 never frees the text of the statement with which it stores a metadata text
// longer than 12 bytes, so every insertion (any image path is that long) would leave one
// sqlite3_mprintf string behind, and the program's memory would grow with the gallery (136
// bytes an insertion; 0.1.9 still does the same). The extension calls SQLite only through the
// routines table that it is handed: in the copy handed to it here, mprintf notes the strings
// made from that statement's formats and free strikes them off. Whatever is still noted once
// an insertion has returned is garbage, released here.
namespace sqlite_vec {

// SQLite's routines table as handed to sqlite-vec's entry point, with the noting mprintf and
// free; null when SQLite's own table is not to be had. The first call opens and closes a
// throwaway connection; the table lives as long as the process.
const sqlite3_api_routines* extensionRoutines();

// Whether the sqlite-vec that vec_version() names `version` strands the strings released
// here. Only for the version whose statements these are: another one may free the strings
// itself, or keep them for later.
bool strandsStrings(std::string_view version);

// With `active`, notes the strings stranded by the extension's statements that run on this
// thread for its lifetime, and frees them at its end. Neither copyable nor movable: it
// belongs to the scope of one insertion.
class StrandedStringRelease {
 public:
  explicit StrandedStringRelease(bool active);
  StrandedStringRelease(const StrandedStringRelease&) = delete;
  StrandedStringRelease& operator=(const StrandedStringRelease&) = delete;
  ~StrandedStringRelease();
};

}  // namespace sqlite_vec
