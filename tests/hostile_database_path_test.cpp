// The built program when something else stands at its database's path, or at its journal's:
// a directory, a FIFO, links to files or directories elsewhere, a dangling link. Whatever it
// is, it is removed without being followed and the run builds its database afresh. A database
// that another process holds in a transaction is replaced and left to its holder.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include "store/image_feature_store.h"
#include "store/sqlite_handles.h"
#include "tests/support/hostile_run.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::CapturedConsole;
using testing_support::expectIndexing;
using testing_support::InstalledTableTest;
using testing_support::InstalledTest;
using testing_support::kCompanionSuffixes;
using testing_support::LabelledRow;
using testing_support::makeFifo;
using testing_support::patient;
using testing_support::ProgramRun;
using testing_support::readFile;
using testing_support::vectorExtension;
using testing_support::writeFile;

namespace {

struct DatabasePathCase : LabelledRow<DatabasePathCase> {
  void (*make)(const fs::path& database);
  const char* untouched;  // beside the program: must still be there, as it was; "" for none
};

const DatabasePathCase kDatabasePathCases[] = {
    {"EmptyDirectory", [](const fs::path& db) { fs::create_directory(db); }, ""},
    {"Fifo", makeFifo, ""},
    {"LinkToAFileElsewhere",
     [](const fs::path& db) {
       writeFile(db.parent_path() / "precious.txt", "keep me");
       fs::create_symlink("precious.txt", db);
     },
     "precious.txt"},
    {"LinkToADirectoryElsewhere",
     [](const fs::path& db) {
       writeFile(db.parent_path() / "folder/precious.txt", "keep me");
       fs::create_symlink("folder", db);
     },
     "folder/precious.txt"},
    {"DanglingLink", [](const fs::path& db) { fs::create_symlink("never-there.db", db); }, ""},
    // SQLite would open it as a hot journal and wait on it for good.
    {"FifoAsTheJournal", [](const fs::path& db) { makeFifo(db.string() + "-journal"); }, ""},
    {"EmptyDirectoryAsTheLog",
     [](const fs::path& db) { fs::create_directory(db.string() + "-wal"); }, ""},
};

using DatabasePathTest = InstalledTableTest<DatabasePathCase>;

TEST_P(DatabasePathTest, IsRemovedUnfollowedAndTheRunGoesOn) {
  GetParam().make(app.database());
  const std::vector<std::string> scan = app.addImages({"a.png", "b.png"});
  app.queryWith(scan[0]);

  const ProgramRun run = app.run(patient());

  ASSERT_FALSE(run.timedOut);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app.database())));
  expectIndexing(run, scan, {}, app.database());
  for (const char* suffix : kCompanionSuffixes) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(app.database().string() + suffix))) << suffix;
  }
  if (*GetParam().untouched) {
    EXPECT_EQ(readFile(app.dir / GetParam().untouched), "keep me");
  }
  EXPECT_TRUE(run.stoppedInPause);
}

INSTANTIATE_TEST_SUITE_P(Hostile, DatabasePathTest, testing::ValuesIn(kDatabasePathCases));

class LockedDatabase : public InstalledTest {};

// On Linux a lock does not stop the unlink: the program builds a new file under the name and
// never touches the one the other process holds.
TEST_F(LockedDatabase, ADatabaseHeldInAnExclusiveTransactionIsReplacedAndLeftToItsHolder) {
  const std::vector<std::string> scan = {app.addImage("a.png", 1)};
  app.queryWith(scan[0]);
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(app.database().c_str(), &raw), SQLITE_OK);
  const sqlite::Connection holder(raw);
  const auto exec = [&](const char* sql) {
    return sqlite3_exec(holder.get(), sql, nullptr, nullptr, nullptr);
  };
  ASSERT_EQ(exec("CREATE TABLE kept(x); BEGIN EXCLUSIVE; INSERT INTO kept VALUES (42);"),
            SQLITE_OK);
  ASSERT_TRUE(fs::exists(app.database().string() + "-journal"));

  const ProgramRun run = app.run(patient());

  EXPECT_EQ(run.err, "");
  expectIndexing(run, scan, {}, app.database());
  EXPECT_TRUE(run.stoppedInPause);
  // The holder's file, nameless now, is as it left it; the new one has none of its tables.
  const sqlite::Statement kept = sqlite::prepare(holder.get(), "SELECT x FROM kept;");
  ASSERT_TRUE(kept);
  ASSERT_EQ(sqlite3_step(kept.get()), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(kept.get(), 0), 42);
  CapturedConsole quiet;
  const ImageFeatureStore fresh(app.database().string(), vectorExtension());
  EXPECT_FALSE(sqlite::prepare(fresh.connection(), "SELECT x FROM kept;"));
}

}  // namespace
