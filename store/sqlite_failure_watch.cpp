#include "store/sqlite_failure_watch.h"

#include <sqlite3.h>

#include <atomic>

namespace sqlite {

namespace {

// SQLite logs every statement that fails, with its real code: the last database-wide one
// logged on this thread.
thread_local int databaseFailureLogged = SQLITE_OK;

void noteDatabaseFailure(void*, int code, const char*) {
  if (failsTheDatabase(code)) databaseFailureLogged = code;
}

// Whether the log hook is set; read by watches on any thread.
std::atomic<bool> failuresLogged{false};

}  // namespace

bool failsTheDatabase(int code) {
  switch (code & 0xff) {  // the primary code of an extended one
    case SQLITE_PERM:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

bool startFailureWatch() {
  // A setting of the library, which SQLite takes before it initializes (at the first
  // connection).
  static const bool started = [] {
    const bool set = sqlite3_config(SQLITE_CONFIG_LOG, noteDatabaseFailure, nullptr) == SQLITE_OK;
    failuresLogged = set;
    return set;
  }();
  return started;
}

FailureWatch::FailureWatch() { databaseFailureLogged = SQLITE_OK; }

std::optional<std::string> FailureWatch::databaseFailure(int code,
                                                         const std::string& message) const {
  if (failsTheDatabase(code)) return message;
  if (failuresLogged && databaseFailureLogged != SQLITE_OK) {
    return std::string(sqlite3_errstr(databaseFailureLogged));
  }
  return std::nullopt;
}

}  // namespace sqlite
