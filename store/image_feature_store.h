#pragma once

#include <optional>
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

// The one database connection of a run, with sqlite-vec registered on it, and the vector
// table image_features(id, image_path, feature_vector) inside it. Every statement commits on
// its own. Movable, not copyable.
class ImageFeatureStore {
 public:
  // The extension's entry point, as sqlite-vec declares it.
  using ExtensionEntryPoint = int (*)(sqlite3*, char**, const sqlite3_api_routines*);

  // Opens (or creates) the database file and registers sqlite-vec on the connection; prints
  // "sqlite-vec 扩展初始化成功!". Throws std::runtime_error when the file cannot be opened or
  // the extension cannot be registered; no connection is left open then.
  explicit ImageFeatureStore(const std::string& dbPath);
  // The same with another entry point in place of sqlite-vec's.
  ImageFeatureStore(const std::string& dbPath, ExtensionEntryPoint registerExtension);

  // Creates image_features for vectors of `dimension` floats unless it exists (then nothing
  // changes). Prints one line on every call and an error line on stderr when it fails.
  bool createTable(int dimension);
  // Drops image_features with its records. Prints nothing.
  bool dropTable();

  // Stores `features` with `imagePath` under the id count() + 1. Returns false, storing
  // nothing, when the database refuses the record; lastInsertError() then says why.
  bool insert(const FeatureVector& features, const std::string& imagePath);
  const std::string& lastInsertError() const { return insertError; }

  // Number of records; 0 when the table is missing or the query fails.
  int count();

  // The stored images nearest to `query` by Euclidean distance, at most five, nearest first.
  // Prints "使用sqlite-vec扩展进行向量搜索" first; an empty list when nothing matches or the
  // query fails (no table, another length than the table's).
  std::vector<SearchResult> searchSimilar(const FeatureVector& query);

  // The connection, for statements of the store's owner; they finalize their own.
  sqlite3* connection() const { return db.get(); }
  const std::string& path() const { return dbPath; }

 private:
  sqlite::Connection db;
  std::string dbPath;
  // The number of records as last counted and kept up by insert; empty when it may be stale.
  std::optional<int> knownCount;
  std::string insertError;
};
