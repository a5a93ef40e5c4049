#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/program_runner.h"

// The Windows build of the program, run under Wine as a user runs it on Windows: copied into a
// directory with its files beside it, started with no arguments, output redirected.
namespace testing_support {

// The active code page that Wine gives the program (it follows the Unix locale): 1252, 936,
// or UTF-8 (65001), which Windows offers as "Use Unicode UTF-8 for worldwide language
// support".
enum class CodePage { western1252, chinese936, utf8 };

// Copies image_retrieval.exe and vec0.dll of the Windows build into `directory` (created if
// missing), puts `modelFile` there as its network and writes a class list. Returns the
// program's path.
std::filesystem::path installWindowsProgram(const std::filesystem::path& directory,
                                            const std::filesystem::path& modelFile);

// A program of the Windows build's test helpers (hold_file.exe, ...).
std::filesystem::path windowsTestProgram(const std::string& name);

// `command` (a Windows program and its arguments) as run under Wine with the code page
// `codePage`, in the test session: through scripts/windows/wine.sh, as the process started.
std::vector<std::string> underWine(CodePage codePage, const std::vector<std::string>& command);

// The link by which the test session's Wine prefix maps drive `letter` (a to z) to a folder.
std::filesystem::path driveLink(char letter);

// `path` as the Windows program sees it: on drive Z:, backslashes, in UTF-8.
std::string windowsForm(const std::filesystem::path& path);

// `utf8` in GBK, the bytes a program with code page 936 prints and stores for it.
std::string gbk(const std::string& utf8);

// Runs the Windows program under Wine. Its CR LF line ends become LF (crlfLineEnds says
// whether every line had one).
ProgramRun runWindowsProgram(const std::filesystem::path& program, CodePage codePage,
                             RunOptions options = {});

}  // namespace testing_support
