#include "store/sqlite_handles.h"

#include <sqlite3.h>

namespace sqlite {

void CloseConnection::operator()(sqlite3* connection) const noexcept { sqlite3_close(connection); }

void FinalizeStatement::operator()(sqlite3_stmt* statement) const noexcept {
  sqlite3_finalize(statement);
}

void FreeMessage::operator()(char* message) const noexcept { sqlite3_free(message); }

Statement prepare(sqlite3* connection, const char* sql) {
  sqlite3_stmt* statement = nullptr;
  // On failure SQLite leaves the out pointer null, so the owner stays empty.
  sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr);
  return Statement(statement);
}

}  // namespace sqlite
