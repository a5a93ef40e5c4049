#pragma once

// The program under measurement: the run directory it expects and the lines it prints.

#include <filesystem>
#include <string>

#include "bench/pipeline_options.h"
#include "bench/pipeline_runner.h"

namespace pipeline {

// The program's last line before its pause, as its bytes arrive.
std::string completionLine();

// In a run directory, beside the program's files: the database of (c).
constexpr const char* kBenchDatabase = "bench_store.db";

// Lays out `directory` (anything in it before removed) as the program expects it: the program,
// sqlite-vec, the network, a class list, the query picture and the first `images` pictures of
// `gallery`. Returns the installed program's path. Throws std::filesystem::filesystem_error.
std::filesystem::path installRun(const Options& options, const std::filesystem::path& gallery,
                                 const std::filesystem::path& directory, int images);

// A copy of a run directory made of hard links (the same files, the same page cache); made
// before any run, it holds no database.
void replicateRun(const std::filesystem::path& from, const std::filesystem::path& to);

// Insists that the program's run reported every image stored; throws std::runtime_error if not.
void requireAllStored(const ChildRun& run, int images);

}  // namespace pipeline
