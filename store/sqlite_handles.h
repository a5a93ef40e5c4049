#pragma once

#include <memory>

struct sqlite3;
struct sqlite3_stmt;

namespace sqlite {

struct CloseConnection {
  void operator()(sqlite3* connection) const noexcept;
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const noexcept;
};
struct FreeMessage {
  void operator()(char* message) const noexcept;
};

// One owner per handle; a move leaves the source empty, destruction releases the handle.
using Connection = std::unique_ptr<sqlite3, CloseConnection>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;
// A message that SQLite allocated (sqlite3_exec, an extension's entry point).
using Message = std::unique_ptr<char, FreeMessage>;

// Prepares the whole of `sql` on `connection`; an empty statement when preparing fails.
Statement prepare(sqlite3* connection, const char* sql);

}  // namespace sqlite
