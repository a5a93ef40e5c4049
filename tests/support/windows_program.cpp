/*
 * Runs the Windows build under Wine by rewriting the run options and handing them to the common
 * runner. The command is wrapped in a script call that carries the code page, and the captured
 * output is turned back into plain LF lines, so that it can be compared with text written for
 * either build. Other helpers give the Windows spelling of a Linux path and the GBK bytes of a
 * UTF-8 text.
 */
#include "tests/support/windows_program.h"

#include <iconv.h>

#include <algorithm>
#include <stdexcept>

#include "app/program_files.h"
#include "tests/support/test_support.h"
#include "tools/program_folder.h"

namespace fs = std::filesystem;

namespace testing_support {

namespace {

// Drops the CR of every CR LF; false when some LF came without one.
bool fromWindowsLineEnds(std::string& text) {
  bool everyLineCrLf = true;
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    // Looks back in the original text, as the CR has already been left out of the copy. "a\r\nb\n"
    // becomes "a\nb\n" and gives false; a CR without LF after it is kept.
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) everyLineCrLf = false;
    plain.push_back(text[i]);
  }
  text = std::move(plain);
  return everyLineCrLf;
}

}  // namespace

fs::path installWindowsProgram(const fs::path& directory, const fs::path& modelFile) {
  const fs::path built = WINDOWS_PROGRAM_DIR;
  return program_folder::install(directory, built / "image_retrieval.exe", built / "vec0.dll",
                                 modelFile);
}

fs::path windowsTestProgram(const std::string& name) {
  return fs::path(WINDOWS_PROGRAM_DIR) / name;
}

std::vector<std::string> underWine(CodePage codePage, const std::vector<std::string>& command) {
  std::string codePageNumber;
  switch (codePage) {
    case CodePage::western1252:
      codePageNumber = "1252";
      break;
    case CodePage::chinese936:
      codePageNumber = "936";
      break;
    case CodePage::utf8:
      codePageNumber = "65001";
      break;
  }
  std::vector<std::string> full = {"bash", WINE_SCRIPT, "run", WINE_DIR, codePageNumber};
  full.insert(full.end(), command.begin(), command.end());
  return full;
}

fs::path driveLink(char letter) {
  return fs::path(WINE_DIR) / "prefix" / "dosdevices" / (std::string(1, letter) + ":");
}

std::string windowsForm(const fs::path& path) {
  // Wine maps Z: to the root directory by default, so the path must be absolute: "/tmp/a" becomes
  // "Z:\tmp\a".
  std::string form = "Z:" + path.string();
  std::replace(form.begin(), form.end(), '/', '\\');
  return form;
}

std::string gbk(const std::string& utf8) {
  iconv_t conversion = iconv_open("GBK", "UTF-8");
  if (conversion == reinterpret_cast<iconv_t>(-1)) throw std::runtime_error("no GBK in iconv");
  std::string in = utf8;
  // GBK takes at most two bytes per character and UTF-8 at least one, so twice the input length is
  // enough room.
  std::string out(in.size() * 2 + 4, '\0');
  char* inPointer = in.data();
  char* outPointer = out.data();
  std::size_t inLeft = in.size();
  std::size_t outLeft = out.size();
  const std::size_t converted = iconv(conversion, &inPointer, &inLeft, &outPointer, &outLeft);
  iconv_close(conversion);
  // Checked after iconv_close, so that the descriptor is released on failure too.
  if (converted == static_cast<std::size_t>(-1)) throw std::runtime_error("not GBK: " + utf8);
  out.resize(out.size() - outLeft);
  return out;
}

ProgramRun runWindowsProgram(const fs::path& program, CodePage codePage, RunOptions options) {
  // The caller's wrapper goes inside the Wine command, and runProgram then appends the program's
  // path after both.
  options.wrapper = underWine(codePage, options.wrapper);
  // The runner searches the raw output, where the line ends are still CR LF.
  options.completionLine = std::string("\r\n") + program_files::kCompletionLine + "\r\n";
  ProgramRun run = runProgram(program, options);
  // Two separate statements, because joining the calls with && would leave stderr unconverted
  // whenever stdout had a bare LF.
  const bool outCrLf = fromWindowsLineEnds(run.out);
  const bool errCrLf = fromWindowsLineEnds(run.err);
  run.crlfLineEnds = outCrLf && errCrLf;
  return run;
}

}  // namespace testing_support
