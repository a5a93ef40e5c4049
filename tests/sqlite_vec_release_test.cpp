#include "store/sqlite_vec_release.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#define SQLITE_CORE 1  // only the routines table's declaration
#include <sqlite3ext.h>

#include <string>

#include "store/image_feature_store.h"
#include "tests/support/test_support.h"

using testing_support::CapturedConsole;
using testing_support::TempDir;
using testing_support::vectorExtension;

namespace {

constexpr int kDimension = 45;

// sqlite-vec 0.1.7's formats for the statements whose text it strands, and another one.
constexpr char kStrandedInsert[] =
    "INSERT INTO \"%w\".\"%w_metadatatext%02d\" (rowid, data) VALUES (?1, ?2)";
constexpr char kStrandedUpdate[] =
    "UPDATE \"%w\".\"%w_metadatatext%02d\" SET data = ?2 WHERE rowid = ?1";
constexpr char kOtherFormat[] = "DELETE FROM \"%w\".\"%w_rowids\" WHERE rowid = ?";

// SQLite counts the memory it hands out only when told so before it initializes, which it
// does at the first connection.
const bool memoryCounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1) == SQLITE_OK;

// `kDimension` floats, all zero but the first.
FeatureVector vectorStartingWith(float first) {
  FeatureVector features(kDimension, 0.0f);
  features[0] = first;
  return features;
}

// sqlite-vec as another version would report itself: its own entry point, then a vec_version()
// that names a version the store knows nothing about.
void reportAnotherVersion(sqlite3_context* context, int, sqlite3_value**) {
  sqlite3_result_text(context, "v0.0.0-other", -1, SQLITE_STATIC);
}
int registerAsAnotherVersion(sqlite3* connection, char** message,
                             const sqlite3_api_routines* routines) {
  const int registered =
      ImageFeatureStore::sqliteVec(vectorExtension())(connection, message, routines);
  if (registered != SQLITE_OK) return registered;
  return sqlite3_create_function(connection, "vec_version", 0, SQLITE_UTF8, nullptr,
                                 reportAnotherVersion, nullptr, nullptr);
}

}  // namespace

TEST(StrandedStrings, OnlyThePinnedVersionStrandsThem) {
  const struct {
    const char* version;
    bool strands;
  } cases[] = {{"v0.1.7", true}, {"v0.1.9", false}, {"v0.0.0-other", false}, {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(sqlite_vec::strandsStrings(c.version), c.strands) << c.version;
  }
}

// Strings that the extension makes through its routines table from the stranding formats and
// does not free are freed when the release ends, once each; those it frees, and those of its
// other formats, are left to it; an inactive release frees nothing.
TEST(StrandedStrings, AnActiveReleaseFreesWhatTheStrandingStatementsLeftAndNothingElse) {
  ASSERT_TRUE(memoryCounted);
  const sqlite3_api_routines* routines = sqlite_vec::extensionRoutines();
  ASSERT_NE(routines, nullptr);
  for (const bool active : {true, false}) {
    SCOPED_TRACE(active ? "active" : "inactive");
    const sqlite3_int64 before = sqlite3_memory_used();
    char* stranded[2] = {};
    char* other = nullptr;
    {
      const sqlite_vec::StrandedStringRelease release(active);
      stranded[0] = routines->mprintf(kStrandedInsert, "main", "image_features", 0);
      stranded[1] = routines->mprintf(kStrandedUpdate, "main", "image_features", 0);
      routines->free(routines->mprintf(kStrandedInsert, "main", "image_features", 1));
      other = routines->mprintf(kOtherFormat, "main", "image_features");
      ASSERT_NE(stranded[0], nullptr);
      ASSERT_NE(stranded[1], nullptr);
      ASSERT_NE(other, nullptr);
    }
    routines->free(other);
    if (active) {
      EXPECT_EQ(sqlite3_memory_used(), before);
    } else {
      EXPECT_GT(sqlite3_memory_used(), before);
      for (char* text : stranded) routines->free(text);
      EXPECT_EQ(sqlite3_memory_used(), before);
    }
  }
}

// sqlite-vec strands a string at each insertion of a path; the store frees them for the
// version that does so, and only for that one.
TEST(StoreMemory, SqlitesMemoryStaysFlatOverThousandsOfInsertionsAndGrowsWithoutTheRelease) {
  ASSERT_TRUE(memoryCounted);
  struct Case {
    const char* name;
    ImageFeatureStore::ExtensionEntryPoint entryPoint;
    bool flat;
  };
  const Case cases[] = {
      {"the pinned sqlite-vec", ImageFeatureStore::sqliteVec(vectorExtension()), true},
      {"a version the release is not for", registerAsAnotherVersion, false},
  };
  constexpr int kWarmUp = 1000;  // the page cache fills up and stays at its size
  constexpr int kMeasured = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CapturedConsole quiet;
    ImageFeatureStore store((dir / "features.db").string(), c.entryPoint);
    ASSERT_TRUE(store.createTable(kDimension));
    // Commits without waiting for the disk and keeps its journal file between them (Wine makes
    // and removes a file slowly): thousands of them, and memory is what counts here.
    ASSERT_EQ(
        sqlite3_exec(store.connection(), "PRAGMA synchronous = OFF; PRAGMA journal_mode = PERSIST;",
                     nullptr, nullptr, nullptr),
        SQLITE_OK);
    const auto insert = [&store](int i) {
      const std::string path = "images/holiday/photo_" + std::to_string(i) + ".jpg";
      ASSERT_TRUE(store.insert(vectorStartingWith(static_cast<float>(i)), path))
          << store.lastInsertError();
    };
    for (int i = 1; i <= kWarmUp; ++i) insert(i);
    const sqlite3_int64 before = sqlite3_memory_used();
    sqlite3_memory_highwater(1);
    for (int i = kWarmUp + 1; i <= kWarmUp + kMeasured; ++i) insert(i);
    const sqlite3_int64 grown = sqlite3_memory_used() - before;
    const sqlite3_int64 peakAbove = sqlite3_memory_highwater(0) - before;
    ASSERT_EQ(store.count(), kWarmUp + kMeasured);

    if (c.flat) {
      EXPECT_LT(grown, 16 * 1024) << "bytes in use before: " << before;
      EXPECT_LT(peakAbove, 64 * 1024) << "bytes in use before: " << before;
    } else {
      // A string of some 80 bytes an insertion, with its allocation's overhead.
      EXPECT_GT(grown, sqlite3_int64{64} * kMeasured);
    }
  }
}
