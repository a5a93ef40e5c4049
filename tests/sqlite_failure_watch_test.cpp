#include "store/sqlite_failure_watch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>

#include "store/sqlite_handles.h"
#include "tests/support/test_support.h"

using testing_support::TempDir;

namespace {

int execute(sqlite3* connection, const char* sql) {
  return sqlite3_exec(connection, sql, nullptr, nullptr, nullptr);
}

}  // namespace

TEST(FailsTheDatabase, HoldsForTheCodesOfTheWholeDatabaseAndNoOthers) {
  // One of each primary code, some as an extended one.
  for (const int code : {SQLITE_PERM, SQLITE_BUSY_SNAPSHOT, SQLITE_LOCKED, SQLITE_NOMEM,
                         SQLITE_READONLY, SQLITE_IOERR_WRITE, SQLITE_CORRUPT_VTAB, SQLITE_FULL,
                         SQLITE_CANTOPEN, SQLITE_PROTOCOL, SQLITE_NOTADB}) {
    EXPECT_TRUE(sqlite::failsTheDatabase(code)) << code << ": " << sqlite3_errstr(code);
  }
  for (const int code : {SQLITE_OK, SQLITE_ERROR, SQLITE_MISMATCH, SQLITE_CONSTRAINT_PRIMARYKEY,
                         SQLITE_TOOBIG, SQLITE_RANGE, SQLITE_ROW, SQLITE_DONE}) {
    EXPECT_FALSE(sqlite::failsTheDatabase(code)) << code << ": " << sqlite3_errstr(code);
  }
}

// A statement run under another one (as sqlite-vec runs its own) fails with the database full;
// the outer one reports only SQLITE_ERROR. The watch knows better, and only from its start.
TEST(FailureWatch, TellsAFailureOfTheDatabaseLoggedUnderAStatementThatReportsAnother) {
  ASSERT_TRUE(sqlite::startFailureWatch());
  EXPECT_TRUE(sqlite::startFailureWatch());  // once is enough; later calls change nothing
  TempDir dir;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "full.db").string().c_str(), &raw), SQLITE_OK);
  const sqlite::Connection connection(raw);
  ASSERT_EQ(execute(connection.get(), "CREATE TABLE t(x BLOB);"), SQLITE_OK);
  ASSERT_EQ(execute(connection.get(), "PRAGMA max_page_count = 2;"), SQLITE_OK);

  {
    const sqlite::FailureWatch watch;
    EXPECT_EQ(watch.databaseFailure(SQLITE_ERROR, "refused"), std::nullopt);
    EXPECT_EQ(watch.databaseFailure(SQLITE_NOTADB, "file is not a database"),
              std::optional<std::string>("file is not a database"));

    ASSERT_EQ(execute(connection.get(), "INSERT INTO t VALUES (zeroblob(100000));"), SQLITE_FULL);
    EXPECT_EQ(watch.databaseFailure(SQLITE_ERROR, "vec0 said something else"),
              std::optional<std::string>("database or disk is full"));
  }
  const sqlite::FailureWatch later;
  EXPECT_EQ(later.databaseFailure(SQLITE_ERROR, "refused"), std::nullopt);
}
