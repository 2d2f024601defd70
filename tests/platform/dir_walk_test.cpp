// Directory listings: base directory first, hidden work files never listed, stable order.
#include "platform/dir_walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/test_support.h"

namespace {
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

// Compares directory listings read straight from disk with those answered by a snapshot that
// remembers a folder's last listing. Names reduces entries to plain strings, so that content and
// order are checked together. The snapshot tests change a temporary folder between looks and use
// the listings() counter to tell whether an answer came from a new listing or from the one kept.
// Where a kept listing is expected across several looks, Settled has to run first, because a
// folder changed a moment ago may be listed again without further changes.
std::vector<std::string> Names(const std::vector<platform::DirEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  return names;
}

TEST(ListDirectory, BaseFirstThenSortedMatchesWithoutCase) {
  TempDir dir;
  WriteFile(dir / "b.req", "1");
  WriteFile(dir / "A.REQ", "22");
  WriteFile(dir / "c.txt", "");
  WriteFile(dir / ".~b.req.1.0.part", "partial");
  mkdir((dir / "SUB").c_str(), 0770);

  auto all = platform::ListDirectory(dir.path(), "*");
  // Case is ignored in the order: by byte value SUB would come before b.req. The .part file is
  // left out even though "*" would match it.
  EXPECT_EQ(Names(all), (std::vector<std::string>{".", "A.REQ", "b.req", "c.txt", "SUB"}));
  EXPECT_TRUE(all[0].is_dir);
  EXPECT_TRUE(all[4].is_dir);

  auto req = platform::ListDirectory(dir.path(), "*.req");
  // The base does not match this pattern, so index 0 below is A.REQ with its two bytes.
  EXPECT_EQ(Names(req), (std::vector<std::string>{"A.REQ", "b.req"}));
  EXPECT_EQ(req[0].size, 2u);

  // "*." picks names without an extension, which leaves the base and SUB.
  auto no_ext = platform::ListDirectory(dir.path(), "*.");
  EXPECT_EQ(Names(no_ext), (std::vector<std::string>{".", "SUB"}));
}

// A snapshot picks from one listing of the whole folder: each selection comes in the order a
// listing of its own gives, the base first even before names that sort below it.
TEST(DirectorySnapshot, SelectionsKeepTheListingOrder) {
  TempDir dir;
  // '!' (0x21) and '-' (0x2D) sort below '.' (0x2E), so a plain sort would put these two names
  // ahead of the base.
  for (const char* name : {"b.req", "A.REQ", "!first.req", "c.LCK", "a.lck", "-x", "Z.req"})
    WriteFile(dir / name, "1");
  mkdir((dir / "SUB").c_str(), 0770);
  mkdir((dir / "0dir").c_str(), 0770);
  platform::DirectorySnapshot snapshot;
  for (const char* pattern : {"*", "*.req", "*.lck", "*.", "?.*"}) {
    SCOPED_TRACE(pattern);
    // The expected order is taken from a fresh listing with the same pattern, while one snapshot
    // serves all five patterns.
    EXPECT_EQ(Names(*snapshot.Names(dir.path(), pattern)),
              Names(platform::ListDirectoryNames(dir.path(), pattern)));
  }
  std::vector<std::string> folders;
  for (const auto& e : platform::ListDirectoryNames(dir.path(), "*"))
    if (e.is_dir) folders.push_back(e.name);
  EXPECT_EQ(Names(*snapshot.Names(dir.path(), "*", /*directories_only=*/true)), folders);
  // Fixed names are compared as well, so the check above cannot pass on two lists that are wrong
  // in the same way.
  EXPECT_EQ(folders, (std::vector<std::string>{".", "0dir", "SUB"}));
}

TEST(ListDirectory, MissingDirectoryIsEmpty) {
  TempDir dir;
  // Not even the base is listed when the folder does not exist.
  EXPECT_TRUE(platform::ListDirectory(dir / "nope", "*").empty());
}

// A snapshot that has settled: a second look at an unchanged folder lists nothing new.
bool Settled(platform::DirectorySnapshot& snapshot, const std::string& dir) {
  // The first look may list the folder anew, so the counter is read after it; only the second look
  // tells whether the listing was kept.
  return WaitFor([&] {
    snapshot.Names(dir, "*");
    const uint64_t before = snapshot.listings();
    snapshot.Names(dir, "*");
    return snapshot.listings() == before;
  });
}

TEST(DirectorySnapshot, KeptWhileUnchangedAndListedAgainAfterEveryKindOfChange) {
  TempDir dir;
  WriteFile(dir / "a.REQ", "1");
  WriteFile(dir / "b.req", "2");
  WriteFile(dir / "SAR-1-2.LCK", "");
  mkdir((dir / "U1").c_str(), 0770);
  platform::DirectorySnapshot snapshot;
  // Without this wait a look below could list the folder again and move the counter away from
  // listed.
  ASSERT_TRUE(Settled(snapshot, dir.path()));

  const uint64_t listed = snapshot.listings();
  auto req = snapshot.Names(dir.path(), "*.REQ");
  EXPECT_EQ(Names(*req), (std::vector<std::string>{"a.REQ", "b.req"}));
  EXPECT_EQ(Names(*snapshot.Names(dir.path(), "*", /*directories_only=*/true)),
            (std::vector<std::string>{".", "U1"}));
  EXPECT_EQ(Names(*snapshot.Names(dir.path(), "*")),
            Names(platform::ListDirectoryNames(dir.path(), "*")));
  // This compares the pointers, not the names: a repeated selection gives the same object while
  // the listing stands.
  EXPECT_EQ(snapshot.Names(dir.path(), "*.REQ"), req) << "the same selection is shared";
  EXPECT_EQ(snapshot.listings(), listed);

  // Each change is seen by the very next look.
  struct Change {
    const char* what;
    std::function<void()> make;
    std::vector<std::string> files;
    std::vector<std::string> folders;
  };
  // The changes build on each other, so their order matters: a and b gain c, then a goes, then b
  // becomes d, and the last two cases leave the files alone.
  const std::vector<Change> changes = {
      {"file added",
       [&] { WriteFile(dir / "c.REQ", "3"); },
       {"a.REQ", "b.req", "c.REQ"},
       {".", "U1"}},
      {"file removed", [&] { ::unlink((dir / "a.REQ").c_str()); }, {"b.req", "c.REQ"}, {".", "U1"}},
      {"file renamed",
       [&] { ::rename((dir / "b.req").c_str(), (dir / "d.req").c_str()); },
       {"c.REQ", "d.req"},
       {".", "U1"}},
      {"folder added",
       [&] { mkdir((dir / "U2").c_str(), 0770); },
       {"c.REQ", "d.req"},
       {".", "U1", "U2"}},
      {"folder swapped",
       [&] {
         ::rmdir((dir / "U1").c_str());
         // One folder goes and one comes, so their number stays at two; a check by count alone
         // would miss this change.
         mkdir((dir / "U3").c_str(), 0770);
       },
       {"c.REQ", "d.req"},
       {".", "U2", "U3"}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    change.make();
    const uint64_t before = snapshot.listings();
    EXPECT_EQ(Names(*snapshot.Names(dir.path(), "*.req")), change.files);
    // One look after the change costs exactly one listing.
    EXPECT_EQ(snapshot.listings(), before + 1);
    EXPECT_EQ(Names(*snapshot.Names(dir.path(), "*", true)), change.folders);
    // The next change must start from a kept listing, or its extra listing would prove nothing.
    ASSERT_TRUE(Settled(snapshot, dir.path()));
  }

  // Another folder is its own listing; and an unchanged one is listed again once old enough.
  TempDir other;
  WriteFile(other / "x.REQ", "");
  EXPECT_EQ(Names(*snapshot.Names(other.path(), "*.REQ")), (std::vector<std::string>{"x.REQ"}));
  ASSERT_TRUE(Settled(snapshot, other.path()));
  const uint64_t settled = snapshot.listings();
  EXPECT_TRUE(WaitFor([&] {
    snapshot.Names(other.path(), "*.REQ");
    return snapshot.listings() > settled;
  }));
}

// The second selection of one pass comes from the listing the first one made, also of a folder
// still changing; it never stands for another folder, nor for the next pass's look.
TEST(DirectorySnapshot, SecondSelectionOfAPassTakesItsListing) {
  TempDir dir;
  TempDir other;
  WriteFile(dir / "a.REQ", "1");
  mkdir((dir / "U1").c_str(), 0770);
  WriteFile(other / "x.REQ", "");
  platform::DirectorySnapshot snapshot;
  // With no earlier listing to draw on, the call has to make one itself.
  EXPECT_EQ(Names(*snapshot.NamesOfLastListing(dir.path(), "*.REQ")),
            (std::vector<std::string>{"a.REQ"}))
      << "nothing listed yet";
  EXPECT_EQ(Names(*snapshot.Names(dir.path(), "*", /*directories_only=*/true)),
            (std::vector<std::string>{".", "U1"}));
  const uint64_t listed = snapshot.listings();
  // This file arrives between two selections of one pass: the next call still answers without it
  // and the counter stands still, while the Names call after that finds it.
  WriteFile(dir / "b.REQ", "2");
  EXPECT_EQ(Names(*snapshot.NamesOfLastListing(dir.path(), "*.REQ")),
            (std::vector<std::string>{"a.REQ"}));
  EXPECT_EQ(snapshot.listings(), listed);
  EXPECT_EQ(Names(*snapshot.Names(dir.path(), "*.REQ")),
            (std::vector<std::string>{"a.REQ", "b.REQ"}));
  // The last listing was of dir, so it cannot answer for other, which must be listed itself.
  EXPECT_EQ(Names(*snapshot.NamesOfLastListing(other.path(), "*.REQ")),
            (std::vector<std::string>{"x.REQ"}));
}

TEST(SplitSearchPath, Parts) {
  std::string d, p;
  platform::SplitSearchPath("/var/q/*.REQ", d, p);
  EXPECT_EQ(d, "/var/q");
  EXPECT_EQ(p, "*.REQ");
  // Without a slash the whole text is the pattern and the directory becomes ".".
  platform::SplitSearchPath("*.IN", d, p);
  EXPECT_EQ(d, ".");
  EXPECT_EQ(p, "*.IN");
}

}  // namespace
