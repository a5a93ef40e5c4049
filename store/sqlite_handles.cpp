#include "store/sqlite_handles.h"

#include <sqlite3.h>

namespace sqlite {

void CloseConnection::operator()(sqlite3* connection) const noexcept {
  if (sqlite3_close(connection) == SQLITE_OK) return;
  // sqlite-vec leaves a statement of its own unfinalized when an insertion fails under it (a
  // full disk, a lock held elsewhere), and SQLite keeps a connection open while any is. By now
  // the close has disconnected the virtual tables, so nothing holds those statements.
  while (sqlite3_stmt* left = sqlite3_next_stmt(connection, nullptr)) sqlite3_finalize(left);
  sqlite3_close(connection);
}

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
