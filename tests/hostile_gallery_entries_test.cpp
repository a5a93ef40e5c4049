// The built program against gallery entries that are not image files, whatever their names
// say: FIFOs, devices, links that dangle, loop or lead elsewhere, directories named like
// images. None may be opened (a FIFO would hold the run for good), listed or reported; the
// photos beside them are indexed.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/hostile_run.h"
#include "tests/support/program_lines.h"
#include "tests/support/test_support.h"

namespace fs = std::filesystem;
using testing_support::contains;
using testing_support::expectIndexing;
using testing_support::imageCountLine;
using testing_support::InstalledTableTest;
using testing_support::LabelledRow;
using testing_support::makeFifo;
using testing_support::patient;
using testing_support::photoLikeImage;
using testing_support::ProgramRun;
using testing_support::writeImage;

namespace {

// One row of the table: the test joins `name` to the gallery's path and hands the result to
// `make`, which may create other files too.
struct GalleryEntryCase : LabelledRow<GalleryEntryCase> {
  // Also searched for as plain text in all the run prints, so it must not be part of any line
  // expected there.
  const char* name;  // in the gallery
  void (*make)(const fs::path& entry);
};

// Relative link targets resolve from the link's own folder, here the gallery: "pipe" is the FIFO
// beside the link, and "." the gallery itself.
const GalleryEntryCase kGalleryEntryCases[] = {
    {"Fifo", "pipe.jpg", makeFifo},
    {"LinkToAFifo", "pipe-link.png",
     [](const fs::path& entry) {
       // This second entry has no image suffix; only the link to it is named like an image.
       makeFifo(entry.parent_path() / "pipe");
       fs::create_symlink("pipe", entry);
     }},
    {"LinkToDevZero", "zero.jpg",
     [](const fs::path& entry) { fs::create_symlink("/dev/zero", entry); }},
    {"LinkToDevNull", "null.png",
     [](const fs::path& entry) { fs::create_symlink("/dev/null", entry); }},
    {"DanglingLink", "gone.jpg",
     [](const fs::path& entry) { fs::create_symlink("never-there.jpg", entry); }},
    {"LinkToItself", "self.jpg",
     [](const fs::path& entry) { fs::create_symlink("self.jpg", entry); }},
    {"LinksInACircle", "ping.png",
     [](const fs::path& entry) {
       // Each link leads to the other, so resolving either fails instead of reaching a file.
       fs::create_symlink("pong.png", entry);
       fs::create_symlink("ping.png", entry.parent_path() / "pong.png");
     }},
    {"LinkBackToTheGallery", "loop.jpg",
     [](const fs::path& entry) { fs::create_symlink(".", entry); }},
    {"LinkUpAndAround", "up", [](const fs::path& entry) { fs::create_symlink("../..", entry); }},
    {"LinkToADirectoryOfPhotos", "elsewhere",
     [](const fs::path& entry) {
       // Beside the gallery, not in it: a walk that followed the link would find hidden.png and
       // count 3 images instead of 2.
       const fs::path outside = entry.parent_path().parent_path() / "outside";
       writeImage(outside / "hidden.png", photoLikeImage(9));
       fs::create_symlink(outside, entry);
     }},
    {"EmptyDirectoryNamedLikeAnImage", "album.jpg",
     [](const fs::path& entry) { fs::create_directory(entry); }},
};

using GalleryEntryTest = InstalledTableTest<GalleryEntryCase>;

TEST_P(GalleryEntryTest, IsNeitherReadNorListedAndThePhotosBesideItAreIndexed) {
  app.addImage("a.png", 1);
  // In a real subfolder, so a walk that skipped every directory, not just the linked ones, would
  // fail here too.
  const std::string b = app.addImage("sub/b.png", 2);
  GetParam().make(app.gallery() / GetParam().name);
  app.queryWith(b);

  const ProgramRun run = app.run(patient());

  ASSERT_FALSE(run.timedOut) << "the run hung on " << GetParam().name;
  // Covers the helper entries as well, such as pong.png, whose names the next check does not look
  // for.
  EXPECT_TRUE(contains(run.out, imageCountLine(2) + "\n")) << run.out;
  EXPECT_FALSE(contains(run.out, GetParam().name)) << run.out;
  // The entry is passed over in silence, unlike a damaged image, which gets an error line.
  EXPECT_EQ(run.err, "");
  std::vector<std::string> scan = app.scan();
  // The scan is what the run is compared with next, so it must itself hold just the two photos.
  ASSERT_EQ(scan.size(), 2u);
  expectIndexing(run, scan, {}, app.database());
  EXPECT_TRUE(run.stoppedInPause);
}

INSTANTIATE_TEST_SUITE_P(Hostile, GalleryEntryTest, testing::ValuesIn(kGalleryEntryCases));

}  // namespace
