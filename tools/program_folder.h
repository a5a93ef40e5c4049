#pragma once

#include <filesystem>

// Lays out the built program in a folder of its own, as a user installs it.
namespace program_folder {

// The sqlite-vec extension that the native build put beside `program`.
std::filesystem::path extensionBeside(const std::filesystem::path& program);

// Copies `program` and its sqlite-vec `extension` into `directory` (created if missing), puts
// `model` there as the network (none when empty) and writes a class list. Returns the
// program's path there. Gallery and query image are the caller's business.
std::filesystem::path install(const std::filesystem::path& directory,
                              const std::filesystem::path& program,
                              const std::filesystem::path& extension,
                              const std::filesystem::path& model);

}  // namespace program_folder
