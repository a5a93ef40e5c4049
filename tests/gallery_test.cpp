/*
 * Checks how paths are recognised as images by their ending and what a walk of a gallery folder
 * returns and prints. The walk tests build a small tree in a temporary directory, start capturing
 * the console, run the scan, then compare the paths found with a hand-written list. Both sides are
 * sorted first, because the order of entries within a directory is unspecified; one test looks at
 * the unsorted result to check its grouping. Console output is part of the contract: an ordinary
 * walk is silent, and a directory that can't be read gives one line on stderr.
 */
#include "gallery/gallery_scanner.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/program_lines.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::CapturedConsole;
using testing_support::kErrorReadingDirectory;
using testing_support::lines;
using testing_support::startsWith;
using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// Creates each file (relative to `root`) with a few bytes; the scanner never reads them.
void makeFiles(const fs::path& root, const std::vector<std::string>& relativePaths) {
  // Folders are not made separately, so writeFile has to create missing parents such as deep/er.
  for (const std::string& relative : relativePaths) writeFile(root / relative, "x");
}

// `root` + "/" + each relative path, sorted, as the scanner is expected to spell them.
std::vector<std::string> spelledUnder(const fs::path& root, std::vector<std::string> relative) {
  // Joined as plain text, so the comparison is byte for byte with what the scanner returns. In the
  // sort that follows, capitals come before small letters: B.PNG precedes a.jpg.
  for (std::string& path : relative) path = root.string() + "/" + path;
  std::sort(relative.begin(), relative.end());
  return relative;
}

// Duplicates are kept, so a path listed twice makes a comparison fail.
std::vector<std::string> sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  return paths;
}

}  // namespace

TEST(HasImageExtension, AcceptsTheSixImageEndingsInAnyAsciiCaseAndNothingElse) {
  struct Case {
    std::string path;
    bool expected;
  };
  // Some near misses matter here. ".png" is accepted although std::filesystem would see a file
  // name without an extension. The byte C7 is 'G' (47) with its high bit set, so case folding that
  // drops that bit would wrongly accept "photo.JP\xC7". A trailing space also spoils an ending.
  const Case cases[] = {
      {"photo.jpg", true},
      {"photo.jpeg", true},
      {"photo.png", true},
      {"photo.bmp", true},
      {"photo.tiff", true},
      {"photo.tif", true},
      {"PHOTO.JPG", true},
      {"photo.Png", true},
      {"photo.TIFF", true},
      {"photo.JpEg", true},
      {"dir/sub/photo.bmp", true},
      {".png", true},
      {"name\xC3\x89.JPG", true},
      {"photo.gif", false},
      {"photo.webp", false},
      {"photo.jpe", false},
      {"x.jpg.txt", false},
      {"photo", false},
      {"jpg", false},
      {"photojpg", false},
      {"", false},
      {"photo.JP\xC7", false},
      {"photo.jpg ", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hasImageExtension(c.path), c.expected) << "path: \"" << c.path << "\"";
  }
}

TEST(FindImageFiles, ListsExactlyTheRegularFilesWithImageEndingsKeepingTheirCase) {
  TempDir gallery;
  // album.jpg is a folder here: it must be entered, yet not listed itself despite its ending.
  makeFiles(gallery.path(), {"a.jpg", "B.PNG", "notes.txt", "c.gif", "deep/er/Photo.Tif",
                             "deep/readme", ".hidden.jpg", "album.jpg/inside.bmp"});

  CapturedConsole console;
  const std::vector<std::string> found = findImageFiles(gallery.path().string());

  EXPECT_EQ(sorted(found), spelledUnder(gallery.path(), {"a.jpg", "B.PNG", "deep/er/Photo.Tif",
                                                         ".hidden.jpg", "album.jpg/inside.bmp"}));
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "");
}

TEST(FindImageFiles, WalksDepthFirstSoEachDirectorysFilesAreContiguous) {
  TempDir gallery;
  // A breadth-first walk could give a/a1.jpg, b/b1.jpg, a/x/ax1.jpg, splitting what lies below a.
  const std::vector<std::string> files = {
      "top1.jpg",     "top2.jpg",       "a/a1.jpg",     "a/a2.jpg",     "a/a3.jpg",
      "a/x/ax1.jpg",  "a/x/ax2.jpg",    "a/y/ay1.jpg",  "b/b1.jpg",     "b/b2.jpg",
      "b/z/bz1.jpg",  "b/z/w/bzw1.jpg", "c/c1.jpg",     "top3.jpg"};
  makeFiles(gallery.path(), files);
  const std::vector<std::string> directories = {"a", "a/x", "a/y", "b", "b/z", "b/z/w", "c"};

  CapturedConsole console;
  const std::vector<std::string> found = findImageFiles(gallery.path().string());

  // Must stop the test on a mismatch: were a directory absent from the result, first would be the
  // end and last the beginning, which is no valid range for all_of.
  ASSERT_EQ(sorted(found), spelledUnder(gallery.path(), files));
  // Pre-order depth-first: everything below one directory comes in one unbroken run.
  for (const std::string& directory : directories) {
    // The closing slash keeps a sibling whose name merely starts the same out of the run.
    const std::string prefix = gallery.path().string() + "/" + directory + "/";
    const auto inside = [&](const std::string& path) { return startsWith(path, prefix); };
    const auto first = std::find_if(found.begin(), found.end(), inside);
    // base() points one past the last match. With matches at 3, 4 and 6 the range is 3 to 7, and
    // the stranger at 5 fails the check.
    const auto last = std::find_if(found.rbegin(), found.rend(), inside).base();
    EXPECT_TRUE(std::all_of(first, last, inside)) << "directory: " << directory;
  }
}

TEST(FindImageFiles, ListsLinksToFilesUnderTheirOwnNameButDoesNotEnterLinksToDirectories) {
  TempDir scratch;
  const fs::path gallery = scratch / "gallery";
  makeFiles(gallery, {"real.jpg", "sub/inner.png"});
  makeFiles(scratch.path(), {"elsewhere/outside.jpg", "elsewhere/target.png"});
  fs::create_symlink(gallery / "real.jpg", gallery / "alias.jpg");
  fs::create_symlink(scratch / "elsewhere/target.png", gallery / "sub/far.png");
  fs::create_symlink(scratch / "elsewhere", gallery / "linked");
  // An image ending on a link to a folder earns it no place in the list.
  fs::create_symlink(scratch / "elsewhere", gallery / "linked.jpg");
  // The target is relative to the link's own folder, so it resolves to the gallery; following it
  // would repeat sub/up/sub/up.
  fs::create_symlink("..", gallery / "sub/up");  // a loop back to the gallery

  CapturedConsole console;
  const std::vector<std::string> found = findImageFiles(gallery.string());

  EXPECT_EQ(sorted(found),
            spelledUnder(gallery, {"real.jpg", "alias.jpg", "sub/inner.png", "sub/far.png"}));
  EXPECT_EQ(console.err(), "");
}

// A link that resolves to nothing, dangling or looping back on itself, is skipped.
TEST(FindImageFiles, SkipsLinksThatLeadNowhereSilently) {
  TempDir gallery;
  makeFiles(gallery.path(), {"a.jpg", "z/b.jpg"});
  fs::create_symlink(gallery / "nowhere.jpg", gallery / "broken.jpg");
  fs::create_symlink(gallery / "nowhere", gallery / "z/broken");
  fs::create_symlink(gallery / "self.jpg", gallery / "self.jpg");
  // A link may be created before its target exists, which lets these two point at each other.
  fs::create_symlink(gallery / "z/pong.png", gallery / "z/ping.png");
  fs::create_symlink(gallery / "z/ping.png", gallery / "z/pong.png");

  CapturedConsole console;
  const std::vector<std::string> found = findImageFiles(gallery.path().string());

  EXPECT_EQ(sorted(found), spelledUnder(gallery.path(), {"a.jpg", "z/b.jpg"}));
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "");
}

TEST(FindImageFiles, ReturnsNothingAndSaysNothingForAnEmptyDirectory) {
  TempDir gallery;

  CapturedConsole console;
  const std::vector<std::string> found = findImageFiles(gallery.path().string());

  // A failed scan returns an empty list as well, so only the silent stderr tells this case apart.
  EXPECT_TRUE(found.empty());
  EXPECT_EQ(console.out(), "");
  EXPECT_EQ(console.err(), "");
}

TEST(FindImageFiles, ReportsOneErrorLineAndReturnsNothingForAPathThatIsNotADirectory) {
  TempDir scratch;
  writeFile(scratch / "plain.jpg", "x");
  // The second path exists and has an image ending, but a file given as the starting folder is an
  // error, not a result.
  const std::string cases[] = {(scratch / "missing").string(), (scratch / "plain.jpg").string()};
  for (const std::string& path : cases) {
    CapturedConsole console;
    const std::vector<std::string> found = findImageFiles(path);

    EXPECT_TRUE(found.empty()) << "path: " << path;
    const std::vector<std::string> errorLines = lines(console.err());
    ASSERT_EQ(errorLines.size(), 1u) << "path: " << path << "\nstderr: " << console.err();
    EXPECT_TRUE(startsWith(errorLines[0], kErrorReadingDirectory))
        << "path: " << path << "\nstderr: " << errorLines[0];
    EXPECT_EQ(console.out(), "") << "path: " << path;
  }
}

TEST(FindImageFiles, ReportsOneErrorLineForAnUnreadableSubdirectory) {
  if (geteuid() == 0) GTEST_SKIP() << "root can read every directory";
  TempDir gallery;
  makeFiles(gallery.path(), {"locked/hidden.jpg"});
  // Done after the file is written, since nothing can be created in the folder once its
  // permissions are gone.
  fs::permissions(gallery / "locked", fs::perms::none);

  CapturedConsole console;
  const std::vector<std::string> found = findImageFiles(gallery.path().string());

  EXPECT_TRUE(found.empty());
  const std::vector<std::string> errorLines = lines(console.err());
  ASSERT_EQ(errorLines.size(), 1u) << console.err();
  EXPECT_TRUE(startsWith(errorLines[0], kErrorReadingDirectory)) << errorLines[0];
}
