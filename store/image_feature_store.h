#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "features/feature_vector.h"
#include "store/sqlite_handles.h"

struct sqlite3_api_routines;

// One hit of a similarity search.
struct SearchResult {
  std::string path;  // the gallery image's path, byte for byte as stored
  float similarity;  // 1 - Euclidean distance: 1 for an identical vector, negative beyond 1
};

// A failure of the database as a whole, not of one record or statement: the disk is full, an
// I/O error, the file is read-only, corrupt or not a database, another process still holds it
// after the wait for its lock, or memory ran out. The message is SQLite's. Whatever was
// committed before stays; nothing more can be stored in this run.
class StorageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The one database connection of a run, with sqlite-vec registered on it, and the vector
// table image_features(id, image_path, feature_vector) inside it. Every statement commits on
// its own. A lock held by another process is waited for a few seconds. Every operation below
// throws StorageError when the database as a whole fails under it; the failures they report
// through their results belong to one record or statement. Movable, not copyable.
class ImageFeatureStore {
 public:
  // The extension's entry point, as sqlite-vec declares it.
  using ExtensionEntryPoint = int (*)(sqlite3*, char**, const sqlite3_api_routines*);

  // Loads sqlite-vec from `extensionFile`, its fully qualified path (vec0.so, vec0.dll beside
  // the program), unless that is the file loaded last, opens (or creates) the database file
  // and registers the extension on the connection; prints "sqlite-vec 扩展初始化成功!". Starts
  // SQLite's failure watch (store/sqlite_failure_watch.h) before the open. Throws
  // std::runtime_error when the extension cannot be loaded (before any file is made; the
  // message names the extension's file), when the database cannot be opened or the extension
  // cannot be registered; no connection is left open then.
  ImageFeatureStore(const std::string& dbPath, const std::filesystem::path& extensionFile);
  // The same with another entry point in place of sqlite-vec's.
  ImageFeatureStore(const std::string& dbPath, ExtensionEntryPoint registerExtension);
  // sqlite-vec's own entry point in `extensionFile`, loaded as the first constructor loads it
  // (and throwing as it does).
  static ExtensionEntryPoint sqliteVec(const std::filesystem::path& extensionFile);

  // Creates image_features for vectors of `dimension` floats unless it exists (then nothing
  // changes). Prints one line on every call and an error line on stderr when it fails for the
  // dimension (sqlite-vec takes 1 to 8192).
  bool createTable(int dimension);
  // Drops image_features with its records. Prints nothing.
  bool dropTable();
  // Whether the database holds image_features. Prints nothing; a query that cannot be run
  // counts as no.
  bool hasTable();
  // Has SQLite bring its query planner's statistics up to date; the outcome is not looked at.
  void optimize();

  // Stores `features` with `imagePath` under the id count() + 1. Returns false, storing
  // nothing, when the database refuses the record; lastInsertError() then says why.
  bool insert(const FeatureVector& features, const std::string& imagePath);
  const std::string& lastInsertError() const { return insertError; }

  // Number of records; 0 when the table is missing.
  int count();

  // The stored images nearest to `query` by Euclidean distance, at most five, nearest first.
  // Prints "使用sqlite-vec扩展进行向量搜索" first; an empty list when nothing matches or the
  // query cannot match (no table, another length than the table's).
  std::vector<SearchResult> searchSimilar(const FeatureVector& query);

  // The connection, for tests that read the database their own way.
  sqlite3* connection() const { return db.get(); }
  const std::string& path() const { return dbPath; }

 private:
  sqlite::Connection db;
  std::string dbPath;
  // The number of records as last counted and kept up by insert; empty when it may be stale.
  std::optional<int> knownCount;
  std::string insertError;
  // Whether the extension is the version that strands a string at each insertion.
  bool releasesStrandedStrings = false;
};
