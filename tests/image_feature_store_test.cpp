/*
 * Tests ImageFeatureStore against real SQLite files in temporary directories, with the sqlite-vec
 * extension loaded, and then the owning connection and statement handles that go with it. The
 * helpers build vectors that differ only in their first float, so the Euclidean distance between
 * two of them is the difference of those floats and each expected similarity can be worked out by
 * hand. The store writes to the console, so a test either swallows that output while it sets
 * things up or captures it and checks it line by line. The fixtures open a store before the test
 * body runs, one without a table and one with it; table-driven tests open a separate database per
 * case, so that ids and counts start afresh.
 */
#include "store/image_feature_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "store/sqlite_handles.h"
#include "tests/support/held_open.h"
#include "tests/support/program_lines.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::CapturedConsole;
using testing_support::heldOpen;
using testing_support::kCannotOpenDatabase;
using testing_support::kCreateTableFailed;
using testing_support::kExtensionReady;
using testing_support::kUsingVectorSearch;
using testing_support::kUsingVectorStore;
using testing_support::lines;
using testing_support::startsWith;
using testing_support::TempDir;
using testing_support::vectorExtension;

namespace {

// The store's console texts that only its own tests see, in the GBK bytes that this file
// compiles to.
constexpr char kExtensionFailed[] = "初始化 sqlite-vec 扩展失败: ";
constexpr char kUnknownError[] = "未知错误";
// Begins the text of the exception the constructor throws, whereas kExtensionFailed begins a line
// on the error console. One failing entry point produces both.
constexpr char kCannotRegister[] = "Can't 初始化 sqlite-vec: ";

// The table width in most tests. Those that need a vector of nearly the right length derive it
// from this, 44 or 46 floats.
constexpr int kDimension = 45;

using Lines = std::vector<std::string>;
// One row of image_features: id and image_path.
using Record = std::pair<sqlite3_int64, std::string>;
using Hit = std::pair<std::string, float>;

// `dimension` floats, all zero but the first.
FeatureVector vectorStartingWith(float first, int dimension = kDimension) {
  // A negative dimension would turn into a huge size_t here and make the vector constructor throw.
  // Zero is allowed and gives an empty vector, which is why the first element is set only if there
  // is one.
  FeatureVector features(static_cast<size_t>(dimension), 0.0f);
  if (!features.empty()) features[0] = first;
  return features;
}

// The same vector as sqlite-vec's JSON text, for statements written by hand.
std::string asJson(const FeatureVector& features) {
  // std::to_string writes six decimals, so {1, 0} becomes "[1.000000,0.000000]". That is exact for
  // the small whole numbers used here, but would round finer values.
  std::string json = "[";
  for (size_t i = 0; i < features.size(); ++i) {
    json += (i == 0 ? "" : ",") + std::to_string(features[i]);
  }
  return json + "]";
}

// The capture starts before the store is built, so the constructor's ready line doesn't reach a
// test's own capture. An exception from the constructor passes through to the caller.
ImageFeatureStore openQuietly(const fs::path& path) {
  CapturedConsole swallowed;
  return ImageFeatureStore(path.string(), vectorExtension());
}

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this function: a test
// body that called it goes on, while a failure during SetUp keeps the body from running.
void createTableQuietly(ImageFeatureStore& store, int dimension = kDimension) {
  CapturedConsole swallowed;
  ASSERT_TRUE(store.createTable(dimension)) << swallowed.err();
}

// Pairs have an equality operator, so a test can compare a whole result list, order included, in
// one expectation. The floats are compared exactly.
std::vector<Hit> asHits(const std::vector<SearchResult>& results) {
  std::vector<Hit> hits;
  for (const SearchResult& result : results) hits.emplace_back(result.path, result.similarity);
  return hits;
}

// For tests that look only at the matches. Those that check the printed lines call searchSimilar
// under their own capture.
std::vector<Hit> searchQuietly(ImageFeatureStore& store, const FeatureVector& query) {
  CapturedConsole swallowed;
  return asHits(store.searchSimilar(query));
}

// Every record, read with our own statement on the store's connection.
std::vector<Record> storedRecords(const ImageFeatureStore& store) {
  std::vector<Record> records;
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(store.connection(),
                         "SELECT id, image_path FROM image_features ORDER BY id", -1, &raw,
                         nullptr) != SQLITE_OK) {
    // A non-fatal failure, since the function has to return a value. The empty list then usually
    // fails the caller's comparison as well.
    ADD_FAILURE() << "cannot read the records: " << sqlite3_errmsg(store.connection());
    return records;
  }
  while (sqlite3_step(raw) == SQLITE_ROW) {
    const auto* path = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    // The string copies the bytes because SQLite's pointer is valid only until the next step or
    // the finalize. Taking the length from sqlite3_column_bytes rather than searching for a
    // terminator keeps every byte of the path.
    records.emplace_back(sqlite3_column_int64(raw, 0),
                         std::string(path, static_cast<size_t>(sqlite3_column_bytes(raw, 1))));
  }
  // A statement left unfinalized would keep the connection from closing fully when its owner lets
  // go of it.
  sqlite3_finalize(raw);
  return records;
}

// Inserts a record the way another writer of the database would, past the store.
void insertPastTheStore(sqlite3* connection, int id, const std::string& path) {
  // The path goes into the SQL text as it stands, so it must not contain a single quote. For id 2
  // the values are (2, 'other2.jpg', vec_f32('[2.000000,0.000000,...]')). vec_f32 exists only on a
  // connection where sqlite-vec is registered, and the table must be kDimension wide.
  const std::string sql = "INSERT INTO image_features(id, image_path, feature_vector) VALUES (" +
                          std::to_string(id) + ", '" + path + "', vec_f32('" +
                          asJson(vectorStartingWith(static_cast<float>(id))) + "'));";
  char* message = nullptr;
  const int result = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &message);
  EXPECT_EQ(result, SQLITE_OK) << (message ? message : "");
  // On success the message stays null, which sqlite3_free accepts.
  sqlite3_free(message);
}

// Walks SQLite's own list of the connection's prepared statements that are not yet finalized, so
// it sees a leaked statement even when no handle points to it any more.
int liveStatements(sqlite3* connection) {
  int live = 0;
  for (sqlite3_stmt* s = sqlite3_next_stmt(connection, nullptr); s != nullptr;
       s = sqlite3_next_stmt(connection, s)) {
    ++live;
  }
  return live;
}

// The handle is wrapped even if opening fails, because SQLite usually hands one back in that case
// too and it still has to be closed.
sqlite::Connection openConnection(const fs::path& path) {
  sqlite3* raw = nullptr;
  EXPECT_EQ(sqlite3_open(path.string().c_str(), &raw), SQLITE_OK);
  return sqlite::Connection(raw);
}

// Entry points in sqlite-vec's place that refuse to register.
int refuseWithBoom(sqlite3*, char** message, const sqlite3_api_routines*) {
  *message = sqlite3_mprintf("boom");
  // The text is allocated with sqlite3_mprintf because SQLite's convention is that whoever
  // receives an extension's message releases it with sqlite3_free.
  return SQLITE_ERROR;
}
// Leaves the message pointer untouched, so the store has to supply its own words, kUnknownError.
// The next one differs only in its code, which shows that the exception text follows the code.
int refuseSilently(sqlite3*, char**, const sqlite3_api_routines*) { return SQLITE_ERROR; }
int refuseForWantOfMemory(sqlite3*, char**, const sqlite3_api_routines*) { return SQLITE_NOMEM; }
// Fails on a statement of its own, whose message the connection then holds.
int refuseAfterAFailedStatement(sqlite3* connection, char**, const sqlite3_api_routines*) {
  // Passes no message pointer to sqlite3_exec and sets none itself, so "no such table: nowhere"
  // can be had only from the connection. The console line therefore still says kUnknownError while
  // the exception carries the real reason.
  return sqlite3_exec(connection, "SELECT * FROM nowhere", nullptr, nullptr, nullptr);
}

// Each test has its own database file, opened by `store` without a table.
class ImageFeatureStoreTest : public ::testing::Test {
 protected:
  // Must stay the first member: the path and the store are built from it, and members are
  // destroyed in reverse order, so the store closes its file before the directory object goes.
  TempDir dir;
  const std::string dbPath = (dir / "features.db").string();
  ImageFeatureStore store = openQuietly(dbPath);
};

// The same with image_features made for kDimension floats.
class ImageFeatureStoreWithTableTest : public ImageFeatureStoreTest {
 protected:
  void SetUp() override { createTableQuietly(store); }
};

}  // namespace

TEST_F(ImageFeatureStoreTest, ConstructingOnANewPathPrintsTheReadyLineAndCreatesTheFile) {
  // Not the fixture's dbPath, whose store was already opened before this capture began.
  const fs::path path = dir / "new.db";
  ASSERT_FALSE(fs::exists(path));

  CapturedConsole console;
  const ImageFeatureStore created(path.string(), vectorExtension());

  EXPECT_EQ(lines(console.out()), Lines{kExtensionReady});
  EXPECT_EQ(console.err(), "");
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(created.path(), path.string());
  EXPECT_NE(created.connection(), nullptr);
}

TEST_F(ImageFeatureStoreTest, ConstructingInAMissingDirectoryThrowsCantOpenDatabase) {
  const fs::path path = dir / "missing" / "features.db";

  CapturedConsole console;
  try {
    ImageFeatureStore unopened(path.string(), vectorExtension());
    FAIL() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(startsWith(error.what(), kCannotOpenDatabase)) << error.what();
  }
  EXPECT_EQ(console.out(), "");
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(ImageFeatureStoreTest, AnExtensionThatCannotBeLoadedThrowsNamingItAndMakesNoFile) {
  // The real library by its bare filename, so this refusal is about the form of the path and not
  // about a missing file.
  const fs::path relative = vectorExtension().filename();
  const fs::path missing = dir / "elsewhere" / relative;
  struct Case {
    const char* name;
    fs::path extension;
    std::string error;  // the message, or for a missing file how it begins
  };
  const Case cases[] = {
      {"by a relative path", relative,
       kCannotRegister + ("cannot load " + relative.string() + ": not a fully qualified path")},
      {"missing", missing, kCannotRegister + ("cannot load " + missing.string() + ": ")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".db");

    CapturedConsole console;
    try {
      ImageFeatureStore unloaded(path.string(), c.extension);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(startsWith(error.what(), c.error)) << error.what();
      // Only the relative case knows the full message. For the missing file the case holds just
      // the beginning, which the check above covers.
      if (c.extension.is_relative()) {
        EXPECT_EQ(std::string(error.what()), c.error);
      }
    }
    EXPECT_EQ(console.out(), "");
    EXPECT_EQ(console.err(), "");
    // No database file is left behind here, unlike with a failing entry point, where the test
    // below finds a file and removes it.
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST_F(ImageFeatureStoreTest, AFailingEntryPointIsReportedAndThrowsLeavingNoConnectionOpen) {
  struct Case {
    const char* name;
    ImageFeatureStore::ExtensionEntryPoint entryPoint;
    std::string errorLine;
    // After kCannotRegister: the connection's message, else SQLite's words for the code.
    const char* reason;
  };
  // The two texts come from different places. In the first case the console line ends with the
  // entry point's "boom", but the exception ends with "SQL logic error", SQLite's words for
  // SQLITE_ERROR, as the connection has no message of its own.
  const Case cases[] = {
      {"with a message", refuseWithBoom, std::string(kExtensionFailed) + "boom", "SQL logic error"},
      {"without a message", refuseSilently, std::string(kExtensionFailed) + kUnknownError,
       "SQL logic error"},
      {"out of memory", refuseForWantOfMemory, std::string(kExtensionFailed) + kUnknownError,
       "out of memory"},
      {"on its own statement", refuseAfterAFailedStatement,
       std::string(kExtensionFailed) + kUnknownError, "no such table: nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / (std::string(c.name) + ".db");
    {
      // The check below must see a connection that is still open.
      const ImageFeatureStore control = openQuietly(path);
      // Proves that heldOpen can detect an open store on this path; without it, the later
      // expectation that nothing is held could pass for the wrong reason. The block closes the
      // control before the refused store is tried.
      ASSERT_TRUE(heldOpen(path));
    }

    CapturedConsole console;
    try {
      ImageFeatureStore refused(path.string(), c.entryPoint);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), std::string(kCannotRegister) + c.reason);
    }
    EXPECT_EQ(lines(console.err()), Lines{c.errorLine});
    EXPECT_EQ(console.out(), "");
    // A constructor that throws never gets its own destructor run, so the connection has to be
    // released on the way out by whatever already owns it.
    EXPECT_FALSE(heldOpen(path));
    EXPECT_TRUE(fs::remove(path));
  }
}

TEST_F(ImageFeatureStoreTest, AFreshDatabaseCountsZeroAndRefusesInsertionsSilently) {
  CapturedConsole console;
  EXPECT_EQ(store.count(), 0);
  // Nothing is printed for a refused insertion; the false result and lastInsertError are the only
  // signs of it.
  EXPECT_FALSE(store.insert(vectorStartingWith(1.0f), "a.jpg"));

  EXPECT_FALSE(store.lastInsertError().empty());
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "");
}

TEST_F(ImageFeatureStoreTest, CreateTablePrintsItsLineEachTimeAndKeepsTheFirstDimension) {
  CapturedConsole console;
  EXPECT_TRUE(store.createTable(kDimension));
  // Succeeds and prints again, yet the table stays 45 floats wide. The return value doesn't reveal
  // that the new dimension was ignored; only the two insertions below do, where 45 floats fit and
  // 2100 are refused.
  EXPECT_TRUE(store.createTable(2100));

  EXPECT_EQ(lines(console.out()), (Lines{kUsingVectorStore, kUsingVectorStore}));
  EXPECT_EQ(console.err(), "");
  EXPECT_TRUE(store.insert(vectorStartingWith(1.0f), "fits.jpg"));
  EXPECT_FALSE(store.insert(vectorStartingWith(1.0f, 2100), "too-long.jpg"));
  EXPECT_EQ(store.count(), 1);
}

TEST_F(ImageFeatureStoreTest, CreateTableRefusesDimensionsOutsideOneTo8192WithSqliteVecsReason) {
  struct Case {
    int dimension;
    std::string reason;  // sqlite-vec 0.1.7's words
  };
  // Values just beyond both ends of the range; the next test covers the upper limit, 8192, itself.
  const Case cases[] = {
      {0, "vec0 constructor error: could not parse vector column 'feature_vector FLOAT[0]'"},
      {-1, "vec0 constructor error: could not parse vector column 'feature_vector FLOAT[-1]'"},
      {8193,
       "vec0 constructor error: Dimension on vector column too large, provided 8193, "
       "maximum 8192"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("dimension " + std::to_string(c.dimension));
    ImageFeatureStore refusing = openQuietly(dir / ("dim" + std::to_string(c.dimension) + ".db"));

    bool created = true;
    {
      CapturedConsole console;
      created = refusing.createTable(c.dimension);
      // The line appears on failure too, so it doesn't mean that a table was made.
      EXPECT_EQ(lines(console.out()), Lines{kUsingVectorStore});
      EXPECT_EQ(lines(console.err()), Lines{kCreateTableFailed + c.reason});
    }
    EXPECT_FALSE(created);
    EXPECT_EQ(refusing.count(), 0);
    EXPECT_FALSE(refusing.insert(vectorStartingWith(1.0f), "a.jpg"));
  }
}

TEST_F(ImageFeatureStoreTest, CreateTableAccepts8192AndTheTableTakes8192Floats) {
  CapturedConsole console;
  EXPECT_TRUE(store.createTable(8192));
  // Creating the table alone wouldn't show that a row of the full width can be stored.
  EXPECT_TRUE(store.insert(vectorStartingWith(1.0f, 8192), "wide.jpg"));

  EXPECT_EQ(console.err(), "");
  EXPECT_EQ(store.count(), 1);
}

TEST_F(ImageFeatureStoreWithTableTest, TheKthStoredRecordHasIdKEvenForTheSamePathTwice) {
  CapturedConsole console;
  // Ids follow the order of insertion and a path isn't a key: the second "b.jpg" becomes a record
  // of its own with id 3 instead of replacing id 2.
  EXPECT_TRUE(store.insert(vectorStartingWith(1.0f), "a.jpg"));
  EXPECT_TRUE(store.insert(vectorStartingWith(2.0f), "b.jpg"));
  EXPECT_TRUE(store.insert(vectorStartingWith(3.0f), "b.jpg"));
  EXPECT_TRUE(store.insert(vectorStartingWith(4.0f), "c.jpg"));

  EXPECT_EQ(storedRecords(store),
            (std::vector<Record>{{1, "a.jpg"}, {2, "b.jpg"}, {3, "b.jpg"}, {4, "c.jpg"}}));
  EXPECT_EQ(store.count(), 4);
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "");
}

TEST_F(ImageFeatureStoreTest, ARefusedVectorStoresNothingAndTheNextRecordTakesItsId) {
  struct Case {
    const char* name;
    FeatureVector refused;
  };
  const Case cases[] = {
      {"one float short", vectorStartingWith(1.0f, kDimension - 1)},
      {"one float too many", vectorStartingWith(1.0f, kDimension + 1)},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFeatureStore refusing = openQuietly(dir / (std::string(c.name) + ".db"));
    createTableQuietly(refusing);
    ASSERT_TRUE(refusing.insert(vectorStartingWith(1.0f), "first.jpg"));

    bool inserted = true;
    {
      CapturedConsole console;
      inserted = refusing.insert(c.refused, "refused.jpg");
      EXPECT_EQ(console.out(), "");
      EXPECT_EQ(console.err(), "");
    }
    EXPECT_FALSE(inserted);
    EXPECT_FALSE(refusing.lastInsertError().empty());
    EXPECT_EQ(refusing.count(), 1);

    // The refused vector must not use up an id: the first record has 1, the refusal comes next,
    // and this one still gets 2 rather than 3.
    EXPECT_TRUE(refusing.insert(vectorStartingWith(2.0f), "second.jpg"));
    EXPECT_EQ(storedRecords(refusing), (std::vector<Record>{{1, "first.jpg"}, {2, "second.jpg"}}));
  }
}

TEST_F(ImageFeatureStoreTest, AfterRecordsFromAnotherWriterIdsContinueAtCountPlusOne) {
  struct Case {
    int storedBefore;        // records the store inserted before the other writer came
    int refusalsAfterwards;  // insertions the store gets wrong until it counts again
  };
  // Three records with the ids after the store's own.
  const Case cases[] = {{0, 0}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.storedBefore) + " stored before");
    ImageFeatureStore shared =
        openQuietly(dir / ("shared" + std::to_string(c.storedBefore) + ".db"));
    createTableQuietly(shared);
    std::vector<Record> expected;
    for (int id = 1; id <= c.storedBefore; ++id) {
      expected.emplace_back(id, "own" + std::to_string(id) + ".jpg");
      ASSERT_TRUE(shared.insert(vectorStartingWith(1.0f), expected.back().second));
    }
    // The ids leave no gap, so the number of records plus one is the first free id. That is what
    // lets the store carry on from its count.
    for (int id = c.storedBefore + 1; id <= c.storedBefore + 3; ++id) {
      expected.emplace_back(id, "other" + std::to_string(id) + ".jpg");
      insertPastTheStore(shared.connection(), id, expected.back().second);
    }

    for (int refusal = 0; refusal < c.refusalsAfterwards; ++refusal) {
      EXPECT_FALSE(shared.insert(vectorStartingWith(2.0f), "stale.jpg"));
      EXPECT_FALSE(shared.lastInsertError().empty());
    }
    for (const char* path : {"next.jpg", "after.jpg"}) {
      EXPECT_TRUE(shared.insert(vectorStartingWith(2.0f), path)) << shared.lastInsertError();
      // The size is read before the pair is added, so with four records expected the new one is
      // given id 5.
      expected.emplace_back(static_cast<sqlite3_int64>(expected.size()) + 1, path);
    }
    EXPECT_EQ(storedRecords(shared), expected);
    // The store's earlier records, plus three from the other writer and two added after them. The
    // refused insertion counts for nothing.
    EXPECT_EQ(shared.count(), c.storedBefore + 5);
  }
}

TEST_F(ImageFeatureStoreWithTableTest, APathThatIsNotUtf8ComesBackByteForByte) {
  // The bytes 0xff and 0xfe never occur in valid UTF-8. A hex escape takes in every hex digit that
  // follows, so each one here is followed by a character that isn't one: a backslash, a space or a
  // dot.
  const std::string paths[] = {"gallery/\xff\xfe photo.jpg", "\xff\xfe.jpg"};
  ASSERT_TRUE(store.insert(vectorStartingWith(0.0f), paths[0]));
  ASSERT_TRUE(store.insert(vectorStartingWith(3.0f), paths[1]));

  EXPECT_EQ(searchQuietly(store, vectorStartingWith(0.0f)),
            (std::vector<Hit>{{paths[0], 1.0f}, {paths[1], -2.0f}}));
}

TEST_F(ImageFeatureStoreWithTableTest, SearchGivesTheFiveNearestNearestFirstAndPrintsOnEachCall) {
  // Inserted out of order; the first element is the distance from the zero query.
  const std::pair<float, std::string> records[] = {
      {3.0f, "d30.jpg"}, {0.5f, "d05.jpg"}, {2.0f, "d20.jpg"}, {0.0f, "d00.jpg"},
      {1.5f, "d15.jpg"}, {1.0f, "d10.jpg"}, {2.5f, "d25.jpg"}};
  for (const auto& [distance, path] : records) {
    ASSERT_TRUE(store.insert(vectorStartingWith(distance), path));
  }
  // Similarity is one minus the distance, so 1.5 gives -0.5: it goes below zero and is not
  // clamped. The records at 2.5 and 3.0 fall outside the five. The distances are exact in binary,
  // so exact comparison works.
  const std::vector<Hit> expected = {{"d00.jpg", 1.0f},
                                     {"d05.jpg", 0.5f},
                                     {"d10.jpg", 0.0f},
                                     {"d15.jpg", -0.5f},
                                     {"d20.jpg", -1.0f}};

  CapturedConsole console;
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(asHits(store.searchSimilar(vectorStartingWith(0.0f))), expected) << "call " << call;
  }
  EXPECT_EQ(lines(console.out()), (Lines{kUsingVectorSearch, kUsingVectorSearch}));
  EXPECT_EQ(console.err(), "");
}

TEST_F(ImageFeatureStoreWithTableTest, SearchAmongFewerThanFiveRecordsGivesEachOnce) {
  for (const char* path : {"a.jpg", "b.jpg", "c.jpg"}) {
    ASSERT_TRUE(store.insert(vectorStartingWith(1.0f), path));
  }
  std::vector<std::string> found;
  for (const Hit& hit : searchQuietly(store, vectorStartingWith(1.0f))) found.push_back(hit.first);

  // All three records are equally far from the query, so their order isn't fixed; sorting makes
  // the comparison independent of it.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"a.jpg", "b.jpg", "c.jpg"}));
}

TEST_F(ImageFeatureStoreTest, SimilarityIsExactlyOneMinusTheEuclideanDistance) {
  FeatureVector varied(kDimension);
  // Runs from -5.1 up to about 11.2, so the identical case compares nonzero values of both signs
  // in every position.
  for (int i = 0; i < kDimension; ++i) varied[static_cast<size_t>(i)] = 0.37f * i - 5.1f;
  FeatureVector threeFour = vectorStartingWith(3.0f);
  threeFour[1] = 4.0f;
  struct Case {
    const char* name;
    FeatureVector stored;
    FeatureVector query;
    float similarity;
  };
  // The numbers tell the Euclidean distance from its neighbours. For (3, 4) it is 5, giving -4; a
  // squared distance would give 1 - 25 = -24 and a sum of absolute differences 1 - 7 = -6.
  const Case cases[] = {
      {"identical", varied, varied, 1.0f},
      {"distance 2.5", vectorStartingWith(2.5f), vectorStartingWith(0.0f), -1.5f},
      {"distance 5", threeFour, vectorStartingWith(0.0f), -4.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFeatureStore single = openQuietly(dir / (std::string(c.name) + ".db"));
    createTableQuietly(single);
    ASSERT_TRUE(single.insert(c.stored, "only.jpg"));

    EXPECT_EQ(searchQuietly(single, c.query), (std::vector<Hit>{{"only.jpg", c.similarity}}));
  }
}

TEST_F(ImageFeatureStoreTest, SearchThatCannotMatchGivesNothingAndOnlyItsLine) {
  struct Case {
    const char* name;
    bool withTable;
    int records;
    FeatureVector query;
  };
  const Case cases[] = {
      {"query one float short", true, 2, vectorStartingWith(1.0f, kDimension - 1)},
      {"empty query", true, 2, {}},
      {"missing table", false, 0, vectorStartingWith(1.0f)},
      {"empty table", true, 0, vectorStartingWith(1.0f)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ImageFeatureStore searched = openQuietly(dir / (std::string(c.name) + ".db"));
    if (c.withTable) createTableQuietly(searched);
    for (int i = 0; i < c.records; ++i) {
      ASSERT_TRUE(searched.insert(vectorStartingWith(1.0f), std::to_string(i) + ".jpg"));
    }

    CapturedConsole console;
    // A wrong query length, a missing table and an empty table all give the same empty list with
    // no error line, so a caller can't tell them apart by the result.
    EXPECT_TRUE(searched.searchSimilar(c.query).empty());
    EXPECT_EQ(lines(console.out()), Lines{kUsingVectorSearch});
    EXPECT_EQ(console.err(), "");
  }
}

// Why the program refuses vectors that are not finite: sqlite-vec gives a vector with NaN no
// distance (NULL, which reads as 0), ranks it before every real one, and the search reports it
// as a perfect match; with NaN in the query every record is one.
TEST(NonFiniteVectors, SqliteVecRanksANanVectorFirstAsAPerfectMatch) {
  TempDir dir;
  CapturedConsole quiet;
  ImageFeatureStore store((dir / "features.db").string(), vectorExtension());
  // Three floats are enough here, so the test builds its own store instead of using the fixture's
  // 45-float table.
  ASSERT_TRUE(store.createTable(3));
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float infinity = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(store.insert({0.1f, 0, 0}, "near"));
  ASSERT_TRUE(store.insert({2, 0, 0}, "far"));
  ASSERT_TRUE(store.insert({nan, 0, 0}, "nan"));
  ASSERT_TRUE(store.insert({infinity, 0, 0}, "infinite"));

  const std::vector<SearchResult> hits = store.searchSimilar({0, 0, 0});
  // Stops the test if the count is wrong, since the lines below index four elements.
  ASSERT_EQ(hits.size(), 4u);
  EXPECT_EQ(hits[0].path, "nan");
  EXPECT_EQ(hits[0].similarity, 1.0f);
  EXPECT_EQ(hits[1].path, "near");
  // 0.1 has no exact binary form, so this one is compared with a tolerance, unlike the exact
  // values around it.
  EXPECT_FLOAT_EQ(hits[1].similarity, 0.9f);
  EXPECT_EQ(hits[2].path, "far");
  EXPECT_EQ(hits[3].path, "infinite");
  // An infinite distance is still a real one: one minus infinity is negative infinity, which puts
  // this record last.
  EXPECT_EQ(hits[3].similarity, -infinity);

  // Now every distance is NULL and reads as 0, so each record scores 1 - 0 = 1 whatever it holds.
  for (const SearchResult& hit : store.searchSimilar({nan, 0, 0})) {
    EXPECT_EQ(hit.similarity, 1.0f) << hit.path;
  }
}

TEST_F(ImageFeatureStoreWithTableTest, AMovedStoreKeepsItsConnectionAndRecords) {
  ASSERT_TRUE(store.insert(vectorStartingWith(0.0f), "before.jpg"));
  sqlite3* const connection = store.connection();

  ImageFeatureStore moved(std::move(store));
  // Reading the moved-from store is deliberate: a null connection shows that it no longer owns the
  // handle and so can't close it for the new owner.
  EXPECT_EQ(store.connection(), nullptr);
  EXPECT_EQ(moved.connection(), connection);
  EXPECT_EQ(moved.path(), dbPath);
  EXPECT_TRUE(moved.insert(vectorStartingWith(1.0f), "after.jpg"));

  const fs::path replacedPath = dir / "replaced.db";
  ImageFeatureStore assigned = openQuietly(replacedPath);
  assigned = std::move(moved);
  // The assigned store had replaced.db open; taking over another connection must first close that
  // one instead of leaking it.
  EXPECT_FALSE(heldOpen(replacedPath));
  // Gets id 3 in the list below, so the numbering survives both a move construction and a move
  // assignment.
  EXPECT_TRUE(assigned.insert(vectorStartingWith(2.0f), "assigned.jpg"));
  EXPECT_EQ(storedRecords(assigned),
            (std::vector<Record>{{1, "before.jpg"}, {2, "after.jpg"}, {3, "assigned.jpg"}}));
  EXPECT_EQ(searchQuietly(assigned, vectorStartingWith(2.0f)),
            (std::vector<Hit>{{"assigned.jpg", 1.0f}, {"after.jpg", 0.0f}, {"before.jpg", -1.0f}}));
}

TEST(StoreSqliteHandles, AConnectionMoveEmptiesTheSourceAndEachOwnerClosesWhatItHeld) {
  TempDir dir;
  const fs::path replaced = dir / "replaced.db";
  const fs::path kept = dir / "kept.db";
  {
    sqlite::Connection owner = openConnection(replaced);
    sqlite::Connection source = openConnection(kept);
    sqlite3* const handle = source.get();
    // These two checks show that heldOpen sees both files while they are open, which gives the
    // later false results their meaning.
    ASSERT_TRUE(heldOpen(replaced));
    ASSERT_TRUE(heldOpen(kept));

    sqlite::Connection moved(std::move(source));
    EXPECT_EQ(source.get(), nullptr);
    EXPECT_EQ(moved.get(), handle);

    owner = std::move(moved);  // closes replaced.db
    EXPECT_EQ(moved.get(), nullptr);
    EXPECT_EQ(owner.get(), handle);
    EXPECT_FALSE(heldOpen(replaced));
    EXPECT_TRUE(heldOpen(kept));
  }
  // At the end of the block only owner still has a handle; the two emptied objects have nothing to
  // close.
  EXPECT_FALSE(heldOpen(kept));
}

TEST(StoreSqliteHandles, AStatementMoveEmptiesTheSourceAndEachOwnerFinalizesWhatItHeld) {
  TempDir dir;
  // Declared outside the block so that it outlives the statements and can still be asked
  // afterwards how many are left.
  const sqlite::Connection connection = openConnection(dir / "statements.db");
  {
    sqlite::Statement owner = sqlite::prepare(connection.get(), "SELECT 1;");
    sqlite::Statement source = sqlite::prepare(connection.get(), "SELECT 2;");
    sqlite3_stmt* const handle = source.get();
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(liveStatements(connection.get()), 2);

    sqlite::Statement moved(std::move(source));
    EXPECT_EQ(source.get(), nullptr);
    EXPECT_EQ(moved.get(), handle);

    owner = std::move(moved);  // finalizes "SELECT 1"
    EXPECT_EQ(moved.get(), nullptr);
    EXPECT_EQ(owner.get(), handle);
    // Two objects were moved from, but the count drops by just one: the assignment finalized the
    // statement that owner had held, and the other lives on in it.
    EXPECT_EQ(liveStatements(connection.get()), 1);
  }
  EXPECT_EQ(liveStatements(connection.get()), 0);
}

TEST(StoreSqliteHandles, PreparingBadSqlGivesAnEmptyStatement) {
  TempDir dir;
  const sqlite::Connection connection = openConnection(dir / "statements.db");

  // One text is bad syntax, the other well formed but about a table that doesn't exist. SQLite
  // looks up names while preparing, so both fail here rather than at the first step.
  EXPECT_FALSE(sqlite::prepare(connection.get(), "SELEC 1;"));
  EXPECT_FALSE(sqlite::prepare(connection.get(), "SELECT * FROM missing;"));
  EXPECT_EQ(liveStatements(connection.get()), 0);
}
