// INI reads, the read cache and the locked writer, on real files and across processes.
#include "quendal/ini_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "platform/modes.h"
#include "support/test_support.h"

namespace {
using quendal::IniDeleteSection;
using quendal::IniFlushCache;
using quendal::IniGetSection;
using quendal::IniGetSectionNames;
using quendal::IniGetString;
using quendal::IniWriteString;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

// The files these tests create must come out with exactly the group modes.
class IniTest : public ::testing::Test {
 protected:
  // The umask belongs to the whole process, so TearDown puts the old one back for the tests that
  // follow. 007 strips only the bits of others: a file asked for with 0666 comes out as 0660.
  void SetUp() override { old_umask_ = ::umask(007); }
  void TearDown() override { ::umask(old_umask_); }
  // gtest builds a new fixture object for each test, so no test meets the files of another.
  TempDir dir_;

 private:
  mode_t old_umask_ = 0;
};

// Expects bare LF input, since a line already ending in CRLF would gain a second CR. "a\nb"
// becomes "a\r\nb".
std::string ToCrlf(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Holds one trap per line: repeated keys and sections that differ only in case or blanks, quotes
// that do not pair, a line without "=", a header without "]". The lines end in LF alone, which
// ToCrlf relies on.
const char kRulesFile[] =
    "Orphan=before any section\n"
    "; a comment\n"
    "[General]\n"
    "Name = Alpha\n"
    "name = Second\n"
    "Quoted = \"  spaced  \"\n"
    "Single = 'one'\n"
    "Mismatch = \"half'\n"
    "OnlyQuote = \"\n"
    "Inner = a \"b\" c\n"
    "Empty =\n"
    "Tabs =\t\tvalue\t \n"
    "  Indented=yes\n"
    ";Commented=no\n"
    "  ; Spaced=no\n"
    "NoEquals\n"
    "Long = 0123456789\n"
    "Eq = a=b\n"
    "\n"
    "[ general ]\n"
    "Other = from duplicate\n"
    "Name = from duplicate\n"
    "[Empty Section]\n"
    "[Broken\n"
    "[Trailer] text after\n"
    "K=v\n";

// One lookup and its answer. The rows run against each variant of the rules file, so an expected
// value must hold whatever the line ends are and whether or not the text before the first header
// is there.
struct ReadCase {
  const char* section;
  const char* key;
  const char* def;
  // 0 means no limit. Any other value counts one place for a terminator, so 5 leaves four
  // characters and 1 leaves none.
  size_t size;
  const char* expected;
};

// Rows that expect "d" prove the key was not found, while the "Empty" row expects "" to show that
// a key without a value counts as found.
const ReadCase kReadCases[] = {
    {"General", "Name", "d", 0, "Alpha"},
    {"GENERAL", "NAME", "d", 0, "Alpha"},         // no case, first key wins
    {" general ", "\tname ", "d", 0, "Alpha"},    // both sides trimmed
    {"General", "Other", "d", 0, "d"},            // only the first matching section counts
    {"General", "Quoted", "d", 0, "  spaced  "},  // quotes removed, inside kept
    {"General", "Single", "d", 0, "one"},
    {"General", "Mismatch", "d", 0, "\"half'"},  // unmatched quotes stay
    {"General", "OnlyQuote", "d", 0, "\""},
    {"General", "Inner", "d", 0, "a \"b\" c"},
    {"General", "Empty", "d", 0, ""},  // present but empty is not the default
    {"General", "Tabs", "d", 0, "value"},
    {"General", "Indented", "d", 0, "yes"},
    {"General", "Commented", "d", 0, "d"},
    {";Commented", "x", "d", 0, "d"},
    {"General", "; Spaced", "d", 0, "d"},
    {"General", "NoEquals", "d", 0, "d"},
    {"General", "Eq", "d", 0, "a=b"},  // split at the first "="
    {"General", "Long", "d", 0, "0123456789"},
    {"General", "Long", "d", 11, "0123456789"},
    {"General", "Long", "d", 10, "012345678"},  // cut to size - 1
    {"General", "Long", "d", 5, "0123"},
    {"General", "Long", "d", 1, ""},
    {"General", "Quoted", "d", 4, "  s"},  // cut after unquoting
    {"General", "Missing", "default", 0, "default"},
    {"General", "Missing", "default", 4, "def"},  // the default is cut the same way
    {"General", "Missing", "x  ", 0, "x"},        // trailing blanks of the default dropped
    {"Nowhere", "Name", "d", 0, "d"},
    {"", "Orphan", "d", 0, "d"},  // keys before any section belong to none
    {"Empty Section", "Name", "d", 0, "d"},
    {"Trailer", "K", "d", 0, "v"},  // text after "]" ignored
};

TEST_F(IniTest, ReadRulesWithEveryLineEnding) {
  // The last variant starts at the first "[", so the byte order mark touches the "[General]"
  // header itself. In the variant before it the mark lands on the Orphan line, which no lookup
  // finds anyway, so a reader that kept the mark would pass there and lose the whole General
  // section here.
  const std::pair<const char*, std::string> variants[] = {
      {"LF", kRulesFile},
      {"CRLF", ToCrlf(kRulesFile)},
      {"BOM+CRLF", "\xEF\xBB\xBF" + ToCrlf(kRulesFile)},
      {"BOM before first section", std::string("\xEF\xBB\xBF") + strchr(kRulesFile, '[')},
  };
  for (const auto& [name, content] : variants) {
    // Each variant gets a path of its own, so a cached parse of one cannot answer for the next.
    std::string path = dir_ / (std::string(name) + ".INI");
    WriteFile(path, content);
    for (const ReadCase& c : kReadCases) {
      EXPECT_EQ(IniGetString(path, c.section, c.key, c.def, c.size), c.expected)
          << name << ": [" << c.section << "] " << c.key << " size " << c.size;
    }
    // Names come back trimmed but in the case of the file, and a repeated section is listed again.
    // "[Broken" has no closing bracket and so is no section.
    EXPECT_EQ(IniGetSectionNames(path),
              (std::vector<std::string>{"General", "general", "Empty Section", "Trailer"}))
        << name;
  }
  // A missing file behaves like a missing key, down to the cut: size 3 leaves two characters of
  // "dflt".
  EXPECT_EQ(IniGetString(dir_ / "MISSING.INI", "General", "Name", "dflt", 3), "df");
  EXPECT_TRUE(IniGetSection(dir_ / "MISSING.INI", "General").empty());
  EXPECT_TRUE(IniGetSectionNames(dir_ / "MISSING.INI").empty());
  // A path that names a directory also falls back to the default instead of failing.
  EXPECT_EQ(IniGetString(dir_.path(), "General", "Name", "dir"), "dir");
}

// Unlike IniGetString, the section read keeps quotes and returns both "Name" and "name". It shares
// the other rules: blanks around values go, comments and lines without "=" are left out, and the
// later "[ general ]" adds nothing.
TEST_F(IniTest, SectionReadKeepsFileOrderAndRawValues) {
  std::string path = dir_ / "S.INI";
  WriteFile(path, ToCrlf(kRulesFile));
  auto entries = IniGetSection(path, " GENERAL ");
  std::vector<std::pair<std::string, std::string>> expected = {
      {"Name", "Alpha"},      {"name", "Second"},      {"Quoted", "\"  spaced  \""},
      {"Single", "'one'"},    {"Mismatch", "\"half'"}, {"OnlyQuote", "\""},
      {"Inner", "a \"b\" c"}, {"Empty", ""},           {"Tabs", "value"},
      {"Indented", "yes"},    {"Long", "0123456789"},  {"Eq", "a=b"}};
  EXPECT_EQ(entries, expected);
  // An empty section and a missing one look the same to the caller: an empty list.
  EXPECT_TRUE(IniGetSection(path, "Empty Section").empty());
}

TEST_F(IniTest, CacheSeesChangeMadeByAnotherProcess) {
  std::string path = dir_ / "P.INI";
  WriteFile(path, "[A]\nk=old\n");
  // This read fills the cache before the fork. Without it the later reads would go to the disk for
  // the first time and prove nothing.
  ASSERT_EQ(IniGetString(path, "A", "k", ""), "old");
  pid_t pid = fork();
  if (pid == 0) {
    WriteFile(path, "[A]\nk=newer\n");  // in place, as an editor would
    // _exit ends the child without running the destructors and exit handlers it inherited, so the
    // fixture is cleaned up by the parent alone.
    _exit(0);
  }
  int status = 0;
  // Once the child is reaped its write is complete, so the wait below measures only how long the
  // cache takes to notice.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WaitFor([&] { return IniGetString(path, "A", "k", "") == "newer"; }));

  // Same size, same inode, rewritten at once: the modification time may not have moved.
  WriteFile(path, "[A]\nk=NEWER\n");
  // "newer" and "NEWER" have the same length, so the size cannot give the change away. Polling
  // allows for the delay before the cache looks again.
  EXPECT_TRUE(WaitFor([&] { return IniGetString(path, "A", "k", "") == "NEWER"; }));
}

// Both files hold equally long text and get the same write time, so of inode, size and time only
// the inode tells the new file from the old.
TEST_F(IniTest, CacheSeesRenameReplaceWithTheSameTimeAndSize) {
  std::string path = dir_ / "R.INI";
  WriteFile(path, "[A]\nk=one\n");
  // Five seconds back, in nanoseconds, so that the file does not look freshly written.
  int64_t old_time = platform::StatPath(path).write_time_ns - 5'000'000'000LL;
  ASSERT_TRUE(platform::SetWriteTime(path, old_time));
  ASSERT_EQ(IniGetString(path, "A", "k", ""), "one");

  std::string temp = dir_ / "R.tmp";
  WriteFile(temp, "[A]\nk=two\n");
  ASSERT_TRUE(platform::SetWriteTime(temp, old_time));
  // rename puts the second file's inode under the first one's name in one step; writing the new
  // text into R.INI would have kept the old inode.
  ASSERT_EQ(std::rename(temp.c_str(), path.c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return IniGetString(path, "A", "k", "") == "two"; }));
}

// A file read within the last second is served without a look at it, a missing one too: a
// change behind the process's back (another program's) shows within about a second, while
// writes through this layer show at once.
TEST_F(IniTest, ChangesBehindTheProcessShowWithinASecondItsOwnWritesAtOnce) {
  // The folder's own time serves as the clock here, which keeps the value on the same scale as the
  // files' write times.
  const int64_t long_ago = platform::StatPath(dir_.path()).write_time_ns - 5'000'000'000LL;
  std::string path = dir_ / "TOLVEX.INI";
  WriteFile(path, "[A]\nk=one\n");
  ASSERT_TRUE(platform::SetWriteTime(path, long_ago));
  ASSERT_EQ(IniGetString(path, "A", "k", "gone"), "one");

  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The file is already gone, so "one" can only come from memory. This holds only while less than
  // a second has passed since the read above.
  EXPECT_EQ(IniGetString(path, "A", "k", "gone"), "one");  // no look within the second
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitFor([&] { return IniGetString(path, "A", "k", "gone") == "gone"; }));
  // The limit sits well above the one second promised, which leaves room for a slow machine while
  // still catching an entry that is kept too long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));

  // Missing is remembered the same way, and forgotten by a write of this process.
  WriteFile(path, "[A]\nk=back\n");
  ASSERT_TRUE(platform::SetWriteTime(path, long_ago));
  // The file is back on disk, yet the remembered absence still answers. The next line waits until
  // it lapses.
  EXPECT_EQ(IniGetString(path, "A", "k", "gone"), "gone");
  EXPECT_TRUE(WaitFor([&] { return IniGetString(path, "A", "k", "gone") == "back"; }));
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return IniGetString(path, "A", "k", "gone") == "gone"; }));
  // The read before this has just remembered the file as missing. The write must drop that memory
  // itself, since the next line reads with no wait.
  ASSERT_TRUE(IniWriteString(path, "A", "k", std::string("mine")));
  EXPECT_EQ(IniGetString(path, "A", "k", "gone"), "mine");
  ASSERT_TRUE(IniWriteString(path, "A", "k", std::string("again")));
  EXPECT_EQ(IniGetString(path, "A", "k", "gone"), "again");
  // Deleting a section has to renew the cache just as setting a key does.
  ASSERT_TRUE(IniDeleteSection(path, "A"));
  EXPECT_EQ(IniGetString(path, "A", "k", "gone"), "gone");

  // A record kept in INI form is rewritten whole by other code of the process: read as it is.
  std::string record = dir_ / "0000A001.INI";
  WriteFile(record, "[A]\nk=one\n");
  ASSERT_TRUE(platform::SetWriteTime(record, long_ago));
  ASSERT_EQ(IniGetString(record, "A", "k", "gone"), "one");
  // Written past the INI layer and read at once without WaitFor, so this file must not be answered
  // from the one-second memory that served TOLVEX.INI above.
  WriteFile(record, "[A]\nk=two\n[B]\nk=3\n");
  EXPECT_EQ(IniGetString(record, "B", "k", "gone"), "3");
}

TEST_F(IniTest, UnchangedFileIsServedFromCacheUntilFlushed) {
  std::string path = dir_ / "C.INI";
  WriteFile(path, "[A]\nk=one\n");
  int64_t old_time = platform::StatPath(path).write_time_ns - 5'000'000'000LL;
  ASSERT_TRUE(platform::SetWriteTime(path, old_time));
  ASSERT_EQ(IniGetString(path, "A", "k", ""), "one");

  // Forge an identical identity (inode, size, time): only a flush can reveal the new bytes.
  WriteFile(path, "[A]\nk=two\n");
  // The time has to be set after the write, because writing moves it. "one" and "two" are equally
  // long, which keeps the size the same too.
  ASSERT_TRUE(platform::SetWriteTime(path, old_time));
  EXPECT_EQ(IniGetString(path, "A", "k", ""), "one");
  // The flush drops what was remembered, so the next read must parse the file again.
  IniFlushCache();
  EXPECT_EQ(IniGetString(path, "A", "k", ""), "two");
}

// 2000 sections of 10 keys give 20000 values, each numbered section * 10 + key: section 1999, key
// 9 holds "value 19999".
TEST_F(IniTest, CachedLookupDoesNotReparse) {
  std::string path = dir_ / "BIG.INI";
  std::string content;
  for (int s = 0; s < 2000; ++s) {
    content += "[Section" + std::to_string(s) + "]\n";
    for (int k = 0; k < 10; ++k)
      content += "Key" + std::to_string(k) + "=value " + std::to_string(s * 10 + k) + "\n";
  }
  WriteFile(path, content);
  ASSERT_TRUE(
      platform::SetWriteTime(path, platform::StatPath(path).write_time_ns - 5'000'000'000LL));
  // Parses the file once before the clock starts, so the loop below times cached reads alone. The
  // lower-case names also check the lookup in a large file.
  ASSERT_EQ(IniGetString(path, "section1999", "key9", ""), "value 19999");

  constexpr int kReads = 20000;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kReads; ++i) IniGetString(path, "Section1500", "Key5", "");
  // An average over all reads, so one slow read does not fail the test. At the limit of 50
  // microseconds the 20000 reads take one second in all.
  auto per_read = (std::chrono::steady_clock::now() - start) / kReads;
  // A re-parse of this file costs milliseconds; a cached read is a stat and two lookups.
  EXPECT_LT(per_read, std::chrono::microseconds(50));
}

TEST_F(IniTest, ManyThreadsReadWhileOneWrites) {
  std::string path = dir_ / "T.INI";
  // The key exists before any reader starts, so a reader that finds it missing or empty has seen a
  // half-done write.
  ASSERT_TRUE(IniWriteString(path, "A", "k", "0"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string v = IniGetString(path, "A", "k", "missing");
        if (v == "missing" || v.empty()) ++bad;
        // Each write replaces the one line, so the section must hold exactly one entry at every
        // moment; none or two would mean a reader saw a state between two versions.
        if (IniGetSection(path, "A").size() != 1) ++bad;
      }
    });
  }
  for (int i = 1; i <= 50; ++i) ASSERT_TRUE(IniWriteString(path, "A", "k", std::to_string(i)));
  stop = true;
  // The readers are joined before the count is read, so no late failure is missed.
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(IniGetString(path, "A", "k", ""), "50");
}

// One edit applied to a starting file, with the exact bytes expected afterwards.
struct WriteCase {
  const char* name;
  const char* before;  // nullptr: file missing
  const char* section;
  const char* key;  // nullptr: delete the section
  // nullopt deletes the key, while an empty string keeps it as "k=". In rows that delete a section
  // the value is not looked at.
  std::optional<std::string> value;
  const char* after;  // nullptr: file still missing
};

// The rows fix the layout of an edit. A replaced line keeps the key's spelling from the file but
// loses the blanks around key and "=": "  k = old " becomes "k=new", and writing "X" over "x=1"
// gives "x=9". A new key goes after the section's last non-blank line, a new section after a blank
// line unless the file is empty, and added lines take the line end the file uses. Setting a key
// touches the first matching section only, while deleting a section removes each copy.
const WriteCase kWriteCases[] = {
    {"replace first occurrence, CRLF kept", "[A]\r\nx=1\r\n; note\r\nX = 2\r\n[B]\r\nx=3\r\n", "a",
     "X", "9", "[A]\r\nx=9\r\n; note\r\nX = 2\r\n[B]\r\nx=3\r\n"},
    {"replace keeps other lines byte for byte", "; head\n  [A]  \n  k = old \n\tz=\"q\"  \n", "A",
     "k", "new", "; head\n  [A]  \nk=new\n\tz=\"q\"  \n"},
    {"replace last line without newline", "[A]\nk=1", "A", "k", "2", "[A]\nk=2"},
    {"delete key", "[A]\nk=1\nj=2\n", "A", "K", std::nullopt, "[A]\nj=2\n"},
    {"delete missing key leaves file", "[A]\nk=1\n", "A", "q", std::nullopt, "[A]\nk=1\n"},
    {"delete from missing section", "[A]\nk=1\n", "B", "k", std::nullopt, "[A]\nk=1\n"},
    {"new key after last line of section", "[A]\na=1\n; end of A\n\n[B]\nb=2\n", "A", "c", "3",
     "[A]\na=1\n; end of A\nc=3\n\n[B]\nb=2\n"},
    {"new key in empty section", "[A]\n[B]\nb=2\n", "A", "c", "3", "[A]\nc=3\n[B]\nb=2\n"},
    {"new key at end of file without newline", "[A]\na=1", "A", "c", "3", "[A]\na=1\nc=3\n"},
    {"new key with CRLF style", "[A]\r\na=1\r\n", "A", "c", "3", "[A]\r\na=1\r\nc=3\r\n"},
    {"duplicate section: first gets the key", "[A]\na=1\n[A]\nb=1\n", "A", "b", "2",
     "[A]\na=1\nb=2\n[A]\nb=1\n"},
    {"new section", "[A]\na=1\n", "New", "k", "v", "[A]\na=1\n\n[New]\nk=v\n"},
    {"new section after missing newline", "[A]\na=1", "New", "k", "v", "[A]\na=1\n\n[New]\nk=v\n"},
    {"new section in empty file", "", "New", "k", "v", "[New]\nk=v\n"},
    {"new section in missing file", nullptr, "New", "k", "v", "[New]\nk=v\n"},
    {"delete from missing file", nullptr, "New", "k", std::nullopt, nullptr},
    {"empty value", "[A]\nk=1\n", "A", "k", "", "[A]\nk=\n"},
    {"BOM kept", "\xEF\xBB\xBF[A]\na=1\n", "A", "a", "2", "\xEF\xBB\xBF[A]\na=2\n"},
    {"delete every copy of a section", "[A]\na=1\n[B]\nb=1\n[a]\nz=1\n", "A", nullptr, std::nullopt,
     "[B]\nb=1\n"},
    {"delete last section", "[B]\nb=1\n\n[A]\na=1\n", " a ", nullptr, std::nullopt, "[B]\nb=1\n\n"},
    {"delete missing section", "[B]\nb=1\n", "A", nullptr, std::nullopt, "[B]\nb=1\n"},
};

TEST_F(IniTest, WritesChangeOnlyTheirLine) {
  int n = 0;
  for (const WriteCase& c : kWriteCases) {
    // A fresh name per case keeps cached entries apart, and the leading "W" is what the check at
    // the end of the test recognises.
    std::string path = dir_ / ("W" + std::to_string(n++) + ".INI");
    if (c.before) WriteFile(path, c.before);
    // Prime the cache so a stale entry would show.
    IniGetString(path, c.section, c.key ? c.key : "x", "");
    bool ok =
        c.key ? IniWriteString(path, c.section, c.key, c.value) : IniDeleteSection(path, c.section);
    // Deleting something that is not there counts as success, so the result is true in each row.
    EXPECT_TRUE(ok) << c.name;
    // A deletion on a missing file must not create an empty one.
    if (!c.after) {
      EXPECT_FALSE(Exists(path)) << c.name;
      continue;
    }
    EXPECT_EQ(ReadFile(path), c.after) << c.name;
    if (c.key) {
      EXPECT_EQ(IniGetString(path, c.section, c.key, "<none>"), c.value ? *c.value : "<none>")
          << c.name;
    } else {
      EXPECT_TRUE(IniGetSection(path, c.section).empty()) << c.name;
    }
  }
  // The files of the cases all begin with "W", so any other name is something the writer failed to
  // clean up.
  EXPECT_TRUE(
      std::filesystem::is_empty(dir_.path()) ||
      std::all_of(std::filesystem::directory_iterator(dir_.path()),
                  std::filesystem::directory_iterator(),
                  [](const auto& e) { return e.path().filename().string().front() == 'W'; }))
      << "temporary file left behind";
}

TEST_F(IniTest, WrittenFileHasIniMode) {
  std::string created = dir_ / "NEW.INI";
  ASSERT_TRUE(IniWriteString(created, "A", "k", "v"));
  struct stat st {};
  ASSERT_EQ(stat(created.c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so an extra one of those
  // would fail the comparison as well.
  EXPECT_EQ(st.st_mode & 07777, platform::kIniMode);

  std::string existing = dir_ / "OLD.INI";
  WriteFile(existing, "[A]\n");
  // Starts the old file with a mode set by hand, to check that a rewrite ends with kIniMode for an
  // existing file as it does for a new one.
  ASSERT_EQ(chmod(existing.c_str(), 0660), 0);
  ASSERT_TRUE(IniWriteString(existing, "A", "k", "v"));
  ASSERT_EQ(stat(existing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, platform::kIniMode);
}

TEST_F(IniTest, WritesThatWouldBreakTheFileAreRefused) {
  std::string path = dir_ / "X.INI";
  const std::string before = "[A]\nk=1\n";
  WriteFile(path, before);
  // Written as given, the value would end its line early and add a section and a key of its own.
  EXPECT_FALSE(IniWriteString(path, "A", "k", "1\n[Injected]\nevil=1"));
  EXPECT_FALSE(IniWriteString(path, "A", "k", "1\rx"));
  EXPECT_FALSE(IniWriteString(path, "A", "k=2\nj", "1"));
  // Lines are split at the first "=", so this would be read back as key "a" with value "b=1".
  EXPECT_FALSE(IniWriteString(path, "A", "a=b", "1"));
  EXPECT_FALSE(IniWriteString(path, "A", "", "1"));
  // A line that starts with ";" is a comment, so the key could not be read back.
  EXPECT_FALSE(IniWriteString(path, "A", ";k", "1"));
  EXPECT_FALSE(IniWriteString(path, "A\n[B", "k", "1"));
  EXPECT_FALSE(IniWriteString(path, "", "k", "1"));
  EXPECT_FALSE(IniDeleteSection(path, ""));
  // One comparison covers all the refusals above: none of them may have changed a byte.
  EXPECT_EQ(ReadFile(path), before);
  // The writer does not make missing folders; it reports failure.
  EXPECT_FALSE(IniWriteString(dir_ / "NO/SUCH/DIR.INI", "A", "k", "1"));
  EXPECT_FALSE(IniWriteString("", "A", "k", "1"));
}

// Three processes add 100 keys each to one file while a fourth keeps reading it.
TEST_F(IniTest, ConcurrentWritersNeverLoseKeys) {
  constexpr int kWriters = 3;
  constexpr int kKeys = 100;
  std::string path = dir_ / "SHARED.INI";
  // Separate processes share no variables here, so the existence of the files "go" and "stop"
  // serves as the signal between them.
  std::string go = dir_ / "go";
  std::string stop = dir_ / "stop";
  WriteFile(path, "; shared\n[Sentinel]\nPresent=yes\n");

  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Waiting for "go" makes the writers overlap instead of running one after another as they
      // are forked. The exit codes name the step that failed: 2 no start signal, 3 a refused
      // write, 4 a lost key, 5 a partial file, 6 no read at all.
      if (!WaitFor([&] { return Exists(go); })) _exit(2);
      for (int k = 0; k < kKeys; ++k) {
        // Half the keys share one section, so writers edit the same lines' neighbourhood.
        std::string section = (k % 2) ? "Shared" : "Writer" + std::to_string(w);
        // Writer number and key number make each key unique across processes, and the value
        // repeats both: writer 2, key 7 stores 2007 under W2K7 in "Shared".
        std::string key = "W" + std::to_string(w) + "K" + std::to_string(k);
        if (!IniWriteString(path, section, key, std::to_string(w * 1000 + k))) _exit(3);
      }
      _exit(0);
    }
    writers.push_back(pid);
  }
  pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    if (!WaitFor([&] { return Exists(go); })) _exit(2);
    long reads = 0;
    // Ends the reader even when the parent stops early and "stop" is never written.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    while (!Exists(stop) && std::chrono::steady_clock::now() < deadline) {
      if (IniGetString(path, "Sentinel", "Present", "") != "yes") _exit(4);
      std::string raw;
      // Reads the raw bytes past the cache: a file caught half written would lack its first line
      // or its last line end. The test for the first line comes before back(), which must not be
      // called on an empty string.
      if (!platform::ReadWholeFile(path, raw) || !raw.starts_with("; shared\n") ||
          raw.back() != '\n')
        _exit(5);
      ++reads;
    }
    _exit(reads > 0 ? 0 : 6);
  }

  WriteFile(go, "");
  for (pid_t pid : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
  }
  // Written only after the writers have been waited for, so the reader keeps checking through the
  // whole time they write.
  WriteFile(stop, "");
  int status = 0;
  ASSERT_EQ(waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "reader status " << status;

  // Forces the checks below to read what is on disk now.
  IniFlushCache();
  int found = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (int k = 0; k < kKeys; ++k) {
      std::string section = (k % 2) ? "Shared" : "Writer" + std::to_string(w);
      std::string key = "W" + std::to_string(w) + "K" + std::to_string(k);
      if (IniGetString(path, section, key, "") == std::to_string(w * 1000 + k)) ++found;
    }
  }
  // 3 writers with 100 keys each make 300. Two writers starting from the same old content would
  // lose one of the keys, and the count would fall short.
  EXPECT_EQ(found, kWriters * kKeys);
  EXPECT_EQ(IniGetString(path, "Sentinel", "Present", ""), "yes");
  // The odd half of each writer's keys lands in "Shared": 150 lines in one section, with no
  // duplicates.
  EXPECT_EQ(IniGetSection(path, "Shared").size(), static_cast<size_t>(kWriters * kKeys / 2));
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
    names.insert(e.path().filename().string());
  // The set is exact, so a temporary or lock file left in the folder fails the test.
  EXPECT_EQ(names, (std::set<std::string>{"SHARED.INI", "go", "stop"}));
}

// Several sections of one file change in one rewrite: a section replaced whole, keys set and
// deleted in others, blanks and comments elsewhere kept; an unsafe edit writes nothing at all.
TEST_F(IniTest, SeveralSectionsChangeInOneRewrite) {
  std::string path = dir_ / "MULTI.INI";
  WriteFile(path,
            "; settings\r\n[PARLEN]\r\nModem1=Old\r\nModem2=Gone\r\n\r\n[Old]\r\nRoute1=*\r\n"
            "[Keep]\r\nA=1\r\n");
  IniGetString(path, "PARLEN", "Modem1", "");  // a stale cache entry would show
  // Each edit names a section, says whether to remove it first, and lists keys to set or, with
  // nullopt, delete. "Old" is removed and gets no keys, so it disappears; "New" has nothing to
  // remove and is added at the end.
  ASSERT_TRUE(quendal::IniWriteSections(
      path, {{"PARLEN", false, {{"Modem1", "New"}, {"Modem2", std::nullopt}}},
             {"Old", true, {}},
             {"New", true, {{"Route1", "44*"}, {"Receive", "Yes"}}}}));
  EXPECT_EQ(ReadFile(path),
            "; settings\r\n[PARLEN]\r\nModem1=New\r\n\r\n[Keep]\r\nA=1\r\n\r\n[New]\r\n"
            "Route1=44*\r\nReceive=Yes\r\n");
  EXPECT_EQ(IniGetString(path, "PARLEN", "Modem1", ""), "New");
  EXPECT_TRUE(IniGetSection(path, "Old").empty());

  const std::string before = ReadFile(path);
  // The first edit alone would be accepted. The line break in the second one must stop the whole
  // call, so Modem1 keeps "New".
  EXPECT_FALSE(quendal::IniWriteSections(
      path, {{"PARLEN", false, {{"Modem1", "Other"}}}, {"New", false, {{"Route1", "1\n[X]"}}}}));
  EXPECT_FALSE(quendal::IniWriteSections(path, {{"", false, {{"k", "v"}}}}));
  EXPECT_EQ(ReadFile(path), before);
  // Only deletions on a missing file create nothing.
  EXPECT_TRUE(quendal::IniWriteSections(dir_ / "NONE.INI", {{"A", true, {{"k", std::nullopt}}}}));
  EXPECT_FALSE(Exists(dir_ / "NONE.INI"));
}

// The edits written into batch in one rewrite and into single one delete and one key at a time,
// both starting from start.
bool WriteBothWays(const std::string& start, const std::vector<quendal::IniSectionEdit>& edits,
                   const std::string& batch, const std::string& single) {
  // Both files start from the same bytes, so a later difference can only come from the way the
  // edits were written.
  WriteFile(batch, start);
  WriteFile(single, start);
  if (!quendal::IniWriteSections(batch, edits)) return false;
  for (const quendal::IniSectionEdit& edit : edits) {
    // The section goes before its keys are set, because the batch form replaces a section whole:
    // the other order would delete the new keys too.
    if (edit.remove_section && !IniDeleteSection(single, edit.section)) return false;
    for (const auto& [key, value] : edit.keys)
      if (!IniWriteString(single, edit.section, key, value)) return false;
  }
  return true;
}

// Many keys of one section in one rewrite give the bytes one write per key would give: first of
// duplicate lines, deletions, appends after the last non-blank line, new sections, line ends of
// the file, a last line without its end.
TEST_F(IniTest, SectionEditsMatchOneWritePerKey) {
  // "[A]" returns later as "[a]" and k1 appears twice, so an edit has a wrong place it could hit.
  // The last line has no line end, which an added key must supply.
  const std::string start =
      "; top\r\n[A]\r\nk1=1\r\nK2=2\r\nk1=dup\r\n\r\n[B]\r\nx=1\r\n\r\n[a]\r\nk9=9\r\n[C]\r\ny=2";
  using Keys = std::vector<std::pair<std::string, std::optional<std::string>>>;
  // The order inside a section matters. In "A" the first k1 line is deleted, so "again" then lands
  // on the duplicate "k1=dup"; "new" is added and taken out again. In "D" only d2 remains at the
  // end, and "B" is removed and comes back with one key.
  const std::vector<quendal::IniSectionEdit> edits = {
      {"A", false,
       Keys{{"k1", std::nullopt},
            {"k1", std::string("again")},
            {"new", std::string("n")},
            {"k2", std::string("two")},
            {"gone", std::nullopt},
            {"new", std::nullopt},
            {"last", std::string("L")}}},
      {"C", false, Keys{{"y", std::string("3")}, {"z", std::string("4")}}},
      {"D", false,
       Keys{{"none", std::nullopt},
            {"d1", std::string("1")},
            {"d2", std::string("2")},
            {"d1", std::nullopt}}},
      {"B", true, Keys{{"x", std::string("back")}}},
  };
  const std::string batch = dir_ / "BATCH.INI";
  const std::string single = dir_ / "SINGLE.INI";
  ASSERT_TRUE(WriteBothWays(start, edits, batch, single));
  EXPECT_EQ(ReadFile(batch), ReadFile(single));
  // Pins the expected text as well, since two equal files could both be wrong: K2 keeps its
  // spelling and the surviving k1 line holds "again".
  EXPECT_NE(ReadFile(batch).find("[A]\r\nK2=two\r\nk1=again\r\n"), std::string::npos)
      << ReadFile(batch);
}

// The same over many drawn files and edit lists: repeated and case-varied keys and sections,
// deletions of the last key before a new one, blank and comment lines, both line ends and files
// without a last line end.
TEST_F(IniTest, DrawnSectionEditsMatchOneWritePerKey) {
  // A fixed seed with a generator whose output the standard defines, and plain remainders instead
  // of library distributions, draw the same rounds on each run, so a failing round number can be
  // repeated.
  std::mt19937 draw(20261229);
  auto pick = [&](std::initializer_list<const char*> items) {
    return std::string(*(items.begin() + draw() % items.size()));
  };
  for (int round = 0; round < 300; ++round) {
    const std::string eol = draw() % 2 ? "\r\n" : "\n";
    std::string start = draw() % 3 == 0 ? "; top" + eol : "";
    const int sections = static_cast<int>(draw() % 4);
    for (int n = 0; n < sections; ++n) {
      start += "[" + pick({"A", "a", "B", " C ", "D"}) + "]" + eol;
      const int lines = static_cast<int>(draw() % 5);
      for (int l = 0; l < lines; ++l)
        start += pick({"k1=1", "K1=x", "k2 = 2", "", "; note", "k3=3", "  ", "junk"}) + eol;
    }
    // About one non-empty file in three loses its last line end. Each piece added above ends with
    // eol, so cutting that many characters removes exactly the line end.
    if (!start.empty() && draw() % 3 == 0) start.resize(start.size() - eol.size());
    std::vector<quendal::IniSectionEdit> edits;
    const int count = 1 + static_cast<int>(draw() % 4);
    for (int e = 0; e < count; ++e) {
      quendal::IniSectionEdit edit{pick({"A", "b", "C", "E"}), draw() % 5 == 0, {}};
      const int keys = static_cast<int>(draw() % 6);
      for (int k = 0; k < keys; ++k) {
        std::optional<std::string> value;
        // Two draws in three set a value, which may be empty; the rest leave nullopt and delete
        // the key.
        if (draw() % 3) value = pick({"v", "w", ""});
        // " k1 " checks that both ways trim a key alike, and repeats of one key in a list check
        // that later edits see the result of earlier ones.
        edit.keys.emplace_back(pick({"k1", "K2", "k3", "new", " k1 "}), value);
      }
      edits.push_back(std::move(edit));
    }
    const std::string batch = dir_ / "DRAWN-BATCH.INI";
    const std::string single = dir_ / "DRAWN-SINGLE.INI";
    ASSERT_TRUE(WriteBothWays(start, edits, batch, single));
    // Stops at the first round that differs and prints its starting text, since later rounds would
    // only bury it.
    ASSERT_EQ(ReadFile(batch), ReadFile(single)) << "round " << round << " from:\n" << start;
  }
}

}  // namespace
