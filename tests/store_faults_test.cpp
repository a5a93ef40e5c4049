// The store when its database fails as a whole under it: a file that is no database, a
// database that can grow no further, one that another connection keeps locked. Each failure
// is thrown as StorageError with SQLite's message, whichever operation meets it, and what was
// committed before stays.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "store/image_feature_store.h"
#include "store/sqlite_handles.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::CapturedConsole;
using testing_support::contains;
using testing_support::readRecords;
using testing_support::Record;
using testing_support::TempDir;
using testing_support::vectorExtension;
using testing_support::writeFile;

namespace {

constexpr int kDimension = 45;

void execute(sqlite3* connection, const std::string& sql) {
  char* message = nullptr;
  const int result = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &message);
  const sqlite::Message owned(message);
  ASSERT_EQ(result, SQLITE_OK) << sql << ": " << (owned ? owned.get() : "");
}

int pageCount(sqlite3* connection) {
  const sqlite::Statement statement = sqlite::prepare(connection, "PRAGMA page_count;");
  return statement && sqlite3_step(statement.get()) == SQLITE_ROW
             ? sqlite3_column_int(statement.get(), 0)
             : -1;
}

}  // namespace

TEST(StoreOnAFileThatIsNotADatabase, EveryOperationThrowsStorageErrorWithSqlitesMessage) {
  TempDir dir;
  writeFile(dir / "features.db", std::string(8192, 'x'));
  CapturedConsole quiet;
  ImageFeatureStore store((dir / "features.db").string(), vectorExtension());
  const FeatureVector features(45, 0.5f);
  const std::pair<const char*, std::function<void()>> operations[] = {
      {"createTable", [&] { store.createTable(45); }},
      {"dropTable", [&] { store.dropTable(); }},
      {"insert", [&] { store.insert(features, "a.png"); }},
      {"count", [&] { store.count(); }},
      {"searchSimilar", [&] { store.searchSimilar(features); }},
  };
  for (const auto& [name, operation] : operations) {
    try {
      operation();
      ADD_FAILURE() << name << " did not throw";
    } catch (const StorageError& error) {
      EXPECT_STREQ(error.what(), "file is not a database") << name;
    }
  }
  EXPECT_FALSE(contains(quiet.err(), "Failed to create vec0 table")) << quiet.err();
}

// The failure meets sqlite-vec's own statements under the insertion, which report it as an
// error of the extension's; the store still tells it from a refused record.
TEST(StoreWhenTheDatabaseFails, AnInsertionThrowsSqlitesMessageAndWhatWasCommittedStays) {
  enum class Fault { kFull, kLockedByAnotherConnection };
  struct Case {
    const char* name;
    Fault fault;
    const char* message;
  };
  const Case cases[] = {
      {"no room to grow", Fault::kFull, "database or disk is full"},
      // Waits out the store's five seconds for the lock.
      {"locked by another connection", Fault::kLockedByAnotherConnection, "database is locked"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path database = dir / "features.db";
    CapturedConsole quiet;
    std::vector<std::string> committed;
    {
      ImageFeatureStore store(database.string(), vectorExtension());
      ASSERT_TRUE(store.createTable(kDimension));
      for (int i = 1; i <= 3; ++i) {
        committed.push_back("committed" + std::to_string(i) + ".jpg");
        ASSERT_TRUE(
            store.insert(FeatureVector(kDimension, static_cast<float>(i)), committed.back()));
      }

      sqlite3* raw = nullptr;
      sqlite3_open(database.string().c_str(), &raw);
      const sqlite::Connection other(raw);
      if (c.fault == Fault::kFull) {
        // The file may keep its pages but gain none.
        execute(store.connection(),
                "PRAGMA max_page_count = " + std::to_string(pageCount(store.connection())) + ";");
      } else {
        execute(other.get(), "BEGIN EXCLUSIVE;");
      }
      // A path longer than a page, which needs new ones.
      const std::string longPath = "images/" + std::string(6000, 'p') + ".jpg";
      try {
        store.insert(FeatureVector(kDimension, 9.0f), longPath);
        ADD_FAILURE() << "no exception; stored: " << store.count();
      } catch (const StorageError& error) {
        EXPECT_STREQ(error.what(), c.message);
      }
      if (c.fault == Fault::kLockedByAnotherConnection) execute(other.get(), "ROLLBACK;");
    }

    std::vector<std::string> stored;
    for (const Record& record : readRecords(database)) stored.push_back(record.path);
    EXPECT_EQ(stored, committed);
  }
}
