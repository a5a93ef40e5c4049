#pragma once

#include <string_view>

// The files that the program finds beside itself and leaves there, under fixed names, and the
// line that ends a complete run. The build (cmake/ProgramFiles.cmake), the tests and the
// benchmarks read them from here.
namespace program_files {

inline constexpr char kModel[] = "best_2026n_320.onnx";
inline constexpr char kClassList[] = "cls.names";
inline constexpr char kGallery[] = "images";
inline constexpr char kQueryImage[] = "3.jpg";
inline constexpr char kDatabase[] = "image_features.db";
// Held by the run that uses the database; the file stays.
inline constexpr char kRunLock[] = "image_features.lock";
// The sqlite-vec extension, as the system names a shared library: vec0.so, vec0.dll
// (platform::sharedLibraryFile). The run hands the store its full path, which the store loads
// when it opens the database.
inline constexpr char kVectorExtension[] = "vec0";

// SQLite keeps a rollback journal, or a write-ahead log and its index, beside the database
// under these suffixes; left from a killed run, they would be replayed into a new database.
inline constexpr std::string_view kDatabaseCompanions[] = {"-journal", "-wal", "-shm"};

// The query stage's last line, after an empty one; the program then pauses.
inline constexpr char kCompletionLine[] = "图像检索完成！";

}  // namespace program_files
