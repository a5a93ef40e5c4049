#pragma once

#include <optional>
#include <string>

namespace sqlite {

// Whether `code`, a primary or an extended result code, says that the database as a whole
// failed (disk full, I/O error, read-only, corrupt or not a database, still locked after the
// wait, out of memory), whatever the statement. The other failures (a vector of another
// length, a missing table, an id taken) belong to the statement that met them.
bool failsTheDatabase(int code);

// Sets SQLite's log hook, through which FailureWatch learns of the failures that a statement
// run under another one met. To be called before the first connection of the process, while
// no other thread uses SQLite; later calls only return the first one's answer. Returns
// whether the hook is set: without it a FailureWatch sees only the codes it is given.
bool startFailureWatch();

// Watches one operation on this thread for a failure of the database as a whole, reported to
// the operation or only logged for a statement run under it. sqlite-vec runs statements of
// its own under the store's and reports their failure as one of its own (SQLITE_ERROR, with a
// message that need not even name the real cause): a disk that fills up under an insertion
// would pass for a refused record.
class FailureWatch {
 public:
  // Forgets whatever was logged on this thread before.
  FailureWatch();

  // For a statement that failed with `code` and `message`: `message` when `code` fails the
  // database as a whole, else SQLite's words for the last such failure logged on this thread
  // since the watch began; nothing when the failure belongs to the statement alone.
  std::optional<std::string> databaseFailure(int code, const std::string& message) const;
};

}  // namespace sqlite
