#include "store/image_feature_store.h"

#include <sqlite3.h>

#include <iostream>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "console/console.h"
#include "platform/platform.h"
#include "store/sqlite_failure_watch.h"
#include "store/sqlite_vec_release.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "vectors are stored as the in-memory bytes of their floats, which must be little-endian"
#endif

namespace {

constexpr std::string_view kExtensionReady = "sqlite-vec 扩展初始化成功!";
constexpr std::string_view kExtensionFailed = "初始化 sqlite-vec 扩展失败: ";
constexpr std::string_view kUnknownError = "未知错误";
constexpr std::string_view kCannotOpen = "Can't open database: ";
constexpr std::string_view kCannotRegister = "Can't 初始化 sqlite-vec: ";
constexpr std::string_view kUsingVectorStore = "使用sqlite-vec扩展进行向量存储和搜索";
constexpr std::string_view kCreateTableFailed = "Failed to create vec0 table: ";
constexpr std::string_view kUsingVectorSearch = "使用sqlite-vec扩展进行向量搜索";

constexpr std::string_view kCreateTableBegin =
    "CREATE VIRTUAL TABLE IF NOT EXISTS image_features USING vec0("
    "id INTEGER PRIMARY KEY AUTOINCREMENT,image_path TEXT UNIQUE NOT NULL,feature_vector FLOAT[";
constexpr std::string_view kCreateTableEnd = "]);";
constexpr const char* kDropTable = "DROP TABLE IF EXISTS image_features;";
constexpr const char* kInsert =
    "INSERT INTO image_features(id, image_path, feature_vector) VALUES (?, ?, vec_f32(?));";
constexpr const char* kCount = "SELECT COUNT(*) FROM image_features;";
constexpr const char* kTableExists =
    "SELECT name FROM sqlite_master WHERE type='table' AND name='image_features';";
constexpr const char* kOptimize = "PRAGMA optimize;";
constexpr std::string_view kSearchBegin =
    "SELECT image_path, distance FROM image_features WHERE feature_vector MATCH vec_f32(?) "
    "ORDER BY distance LIMIT ";
constexpr int kResultLimit = 5;
// The store appends records, whose pages are touched once or twice, and a search reads every
// record once: a few dozen pages serve both as well as SQLite's default 2 MiB would, and keep
// the cache from growing with the database. Negative: KiB. A setting of the connection only.
constexpr const char* kCacheSize = "PRAGMA cache_size = -256;";
// How long a statement waits for a lock that another process holds (a program reading the
// database, a backup) before it fails with "database is locked", which ends the run. Such a
// reader lets go within a few seconds; five let it pass without costing an image, and a
// process that keeps the database longer ends the run within seconds instead of stalling it
// with no word. A setting of the connection only: nothing in the file changes.
constexpr int kBusyTimeoutMilliseconds = 5000;
constexpr const char* kExtensionVersion = "SELECT vec_version();";

// Throws StorageError when the statement that failed with `code` and `message`, or one run
// under it, failed the database as a whole.
void throwIfTheDatabaseFailed(const sqlite::FailureWatch& watch, int code,
                              const std::string& message) {
  if (const std::optional<std::string> failure = watch.databaseFailure(code, message)) {
    throw StorageError(*failure);
  }
}

// What vec_version() says on `connection`; empty when it says nothing.
std::string extensionVersion(sqlite3* connection) {
  const sqlite::Statement statement = sqlite::prepare(connection, kExtensionVersion);
  if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) return {};
  const auto* text = sqlite3_column_text(statement.get(), 0);
  return text ? reinterpret_cast<const char*>(text) : "";
}

// The blob form of a vector: its floats' bytes in order, bound in place. Callers keep the
// vector alive until the statement is finalized.
bool bindVector(sqlite3_stmt* statement, int parameter, const FeatureVector& features) {
  const size_t bytes = features.size() * sizeof(float);
  if (bytes > static_cast<size_t>(std::numeric_limits<int>::max())) return false;
  sqlite3_bind_blob(statement, parameter, features.data(), static_cast<int>(bytes), SQLITE_STATIC);
  return true;
}

}  // namespace

ImageFeatureStore::ExtensionEntryPoint ImageFeatureStore::sqliteVec(
    const std::filesystem::path& extensionFile) {
  static std::mutex loading;
  // The file loaded last and its entry point, which stays loaded: a run asks for one file,
  // loaded at its first store.
  static std::filesystem::path loadedFile;
  static ImageFeatureStore::ExtensionEntryPoint entryPoint = nullptr;
  const std::lock_guard<std::mutex> hold(loading);
  if (entryPoint == nullptr || extensionFile != loadedFile) {
    try {
      entryPoint = reinterpret_cast<ImageFeatureStore::ExtensionEntryPoint>(
          platform::loadLibraryFunction(extensionFile, "sqlite3_vec_init"));
      loadedFile = extensionFile;
    } catch (const std::exception& error) {
      throw std::runtime_error(std::string(kCannotRegister) + platform::messageOf(error));
    }
  }
  return entryPoint;
}

// The extension is loaded before the database is opened: where it is missing, the run ends
// having made no file.
ImageFeatureStore::ImageFeatureStore(const std::string& path,
                                     const std::filesystem::path& extensionFile)
    : ImageFeatureStore(path, sqliteVec(extensionFile)) {}

ImageFeatureStore::ImageFeatureStore(const std::string& path, ExtensionEntryPoint registerExtension)
    : dbPath(path) {
  // Before the store's first call of SQLite, which may be the process's first: SQLite takes
  // its log hook before it initializes.
  sqlite::startFailureWatch();
  sqlite3* connection = nullptr;
  const platform::SqliteFile file = platform::sqliteFile(dbPath);
  const int openResult = sqlite3_open_v2(file.name.c_str(), &connection,
                                         SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, file.vfs);
  db.reset(connection);  // a failed open still hands out a handle to be closed
  if (openResult != SQLITE_OK) {
    throw std::runtime_error(std::string(kCannotOpen) + sqlite3_errmsg(connection));
  }

  const sqlite3_api_routines* routines = sqlite_vec::extensionRoutines();
  char* rawMessage = nullptr;
  const int registerResult =
      routines == nullptr ? SQLITE_ERROR : registerExtension(db.get(), &rawMessage, routines);
  sqlite::Message message(rawMessage);
  if (registerResult != SQLITE_OK) {
    console::writeLine(std::cerr, std::string(kExtensionFailed) +
                                      (message ? message.get() : std::string(kUnknownError)));
    message.reset();
    // An entry point that fails before any statement leaves the connection without a message
    // ("not an error"); then its code says what went wrong.
    const std::string reason = sqlite3_errcode(db.get()) != SQLITE_OK
                                   ? sqlite3_errmsg(db.get())
                                   : sqlite3_errstr(registerResult);
    db.reset();
    throw std::runtime_error(std::string(kCannotRegister) + reason);
  }
  sqlite3_exec(db.get(), kCacheSize, nullptr, nullptr, nullptr);
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMilliseconds);
  releasesStrandedStrings = sqlite_vec::strandsStrings(extensionVersion(db.get()));
  console::writeLine(std::cout, kExtensionReady);
}

bool ImageFeatureStore::createTable(int dimension) {
  console::writeLine(std::cout, kUsingVectorStore);
  const std::string sql =
      std::string(kCreateTableBegin) + std::to_string(dimension) + std::string(kCreateTableEnd);
  const sqlite::FailureWatch watch;
  char* rawMessage = nullptr;
  const int result = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &rawMessage);
  const sqlite::Message message(rawMessage);
  knownCount.reset();
  if (result == SQLITE_OK) return true;
  const std::string reason = message ? message.get() : sqlite3_errstr(result);
  throwIfTheDatabaseFailed(watch, result, reason);
  console::writeLine(std::cerr, std::string(kCreateTableFailed) + reason);
  return false;
}

bool ImageFeatureStore::dropTable() {
  knownCount.reset();
  const sqlite::FailureWatch watch;
  const int result = sqlite3_exec(db.get(), kDropTable, nullptr, nullptr, nullptr);
  if (result != SQLITE_OK) throwIfTheDatabaseFailed(watch, result, sqlite3_errmsg(db.get()));
  return result == SQLITE_OK;
}

bool ImageFeatureStore::hasTable() {
  const sqlite::Statement statement = sqlite::prepare(db.get(), kTableExists);
  return statement && sqlite3_step(statement.get()) == SQLITE_ROW;
}

void ImageFeatureStore::optimize() { sqlite3_exec(db.get(), kOptimize, nullptr, nullptr, nullptr); }

bool ImageFeatureStore::insert(const FeatureVector& features, const std::string& imagePath) {
  // Last to go, after the statement.
  const sqlite_vec::StrandedStringRelease release(releasesStrandedStrings);
  const auto refuse = [this](std::string reason) {
    insertError = std::move(reason);
    knownCount.reset();  // whatever refused the record may also have changed the table
    return false;
  };
  const sqlite::FailureWatch watch;
  // The database's refusal, unless the database as a whole failed.
  const auto refuseWithDatabaseReason = [&](int code) {
    const std::string reason = sqlite3_errmsg(db.get());
    throwIfTheDatabaseFailed(watch, code, reason);
    return refuse(reason);
  };
  const sqlite::Statement statement = sqlite::prepare(db.get(), kInsert);
  if (!statement) return refuseWithDatabaseReason(sqlite3_errcode(db.get()));

  // Counting a vec0 table reads every record, so the count is taken once and kept up here.
  if (!knownCount) knownCount = count();
  if (*knownCount == std::numeric_limits<int>::max()) return refuse("too many records");
  const int id = *knownCount + 1;

  sqlite3_bind_int(statement.get(), 1, id);
  sqlite3_bind_text(statement.get(), 2, imagePath.c_str(), -1, SQLITE_STATIC);
  if (!bindVector(statement.get(), 3, features)) return refuse("feature vector too long");
  const int stepped = sqlite3_step(statement.get());
  if (stepped != SQLITE_DONE) return refuseWithDatabaseReason(stepped);
  knownCount = id;
  insertError.clear();
  return true;
}

int ImageFeatureStore::count() {
  const sqlite::FailureWatch watch;
  const sqlite::Statement statement = sqlite::prepare(db.get(), kCount);
  const int stepped = statement ? sqlite3_step(statement.get()) : sqlite3_errcode(db.get());
  if (stepped == SQLITE_ROW) return sqlite3_column_int(statement.get(), 0);
  throwIfTheDatabaseFailed(watch, stepped, sqlite3_errmsg(db.get()));
  return 0;
}

std::vector<SearchResult> ImageFeatureStore::searchSimilar(const FeatureVector& query) {
  console::writeLine(std::cout, kUsingVectorSearch);
  std::vector<SearchResult> results;
  const std::string sql = std::string(kSearchBegin) + std::to_string(kResultLimit) + ";";
  const sqlite::FailureWatch watch;
  const sqlite::Statement statement = sqlite::prepare(db.get(), sql.c_str());
  if (!statement)
    throwIfTheDatabaseFailed(watch, sqlite3_errcode(db.get()), sqlite3_errmsg(db.get()));
  if (!statement || !bindVector(statement.get(), 1, query)) return results;
  int stepped;
  while ((stepped = sqlite3_step(statement.get())) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(statement.get(), 0);
    const int length = sqlite3_column_bytes(statement.get(), 0);
    const double distance = sqlite3_column_double(statement.get(), 1);
    std::string path =
        text ? std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(length))
             : std::string();
    results.push_back({std::move(path), 1.0f - static_cast<float>(distance)});
  }
  if (stepped != SQLITE_DONE) throwIfTheDatabaseFailed(watch, stepped, sqlite3_errmsg(db.get()));
  return results;
}
