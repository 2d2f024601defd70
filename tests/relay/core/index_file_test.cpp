// Index files (.D2A records, .D2I sorted keys) and the mail display names kept in them.
#include "relay/core/index_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quendal/ini_access.h"
#include "relay/core/relay_handoffs.h"
#include "runtime/data_directories.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

std::string Record(const std::string& key, const std::string& value) {
  std::string r(512, '\0');
  memcpy(r.data(), key.data(), std::min<size_t>(key.size(), 255));
  memcpy(r.data() + 256, value.data(), std::min<size_t>(value.size(), 255));
  return r;
}

bool Insert(const std::string& base, const std::string& key, const std::string& value) {
  IndexFileHandle h{};
  if (!IndexFileOpen(base.c_str(), &h, INDEX_FILE_READ_WRITE) &&
      !IndexFileCreate(base.c_str(), 512, 255, &h))
    return false;
  std::string r = Record(key, value);
  int ok = IndexFileInsertRecord(&h, r.data());
  IndexFileClose(&h);
  return ok != 0;
}

// The value of key, "-" when absent, "!" when the index does not open.
std::string Find(const std::string& base, const std::string& key) {
  IndexFileHandle h{};
  if (!IndexFileOpen(base.c_str(), &h, INDEX_FILE_READ)) return "!";
  std::string r(512, 'x');
  int found = IndexFileFindRecord(&h, key.c_str(), r.data());
  IndexFileClose(&h);
  if (!found) return r == std::string(512, 'x') ? "-" : "record touched";
  return std::string(r.c_str() + 256);
}

TEST(IndexFile, CreateInsertFindAcrossManyFolds) {
  TempDir dir;
  const std::string base = dir / "IX";
  IndexFileHandle h{};
  ASSERT_TRUE(IndexFileCreate(base.c_str(), 512, 255, &h));
  IndexFileClose(&h);
  EXPECT_FALSE(IndexFileCreate(base.c_str(), 512, 255, &h)) << "never over an existing index";
  EXPECT_TRUE(Exists(base + ".D2A"));
  EXPECT_TRUE(Exists(base + ".D2I"));
  struct stat st {};
  ASSERT_EQ(stat((base + ".D2A").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  EXPECT_EQ(Find(base, "a"), "-");
  // Enough records for several folds of the unsorted tail into the sorted run, inserted out of
  // order; a key stored twice answers with its newer value.
  const int n = 1500;
  for (int i = 0; i < n; ++i)
    ASSERT_TRUE(Insert(base, "k" + std::to_string((i * 7919) % n), "v" + std::to_string(i)));
  ASSERT_TRUE(Insert(base, "k5", "newer"));
  for (int i = 0; i < n; i += 97) {
    const int key = (i * 7919) % n;
    EXPECT_EQ(Find(base, "k" + std::to_string(key)), key == 5 ? "newer" : "v" + std::to_string(i));
  }
  EXPECT_EQ(Find(base, "k"), "-");
  EXPECT_EQ(Find(base, "k15000"), "-");
  EXPECT_EQ(Find(base, ""), "-");
  // A 300-byte key is its first 255 bytes.
  ASSERT_TRUE(Insert(base, std::string(300, 'z'), "long"));
  EXPECT_EQ(Find(base, std::string(255, 'z')), "long");
  EXPECT_EQ(Find(dir / "NONE", "k1"), "!");
}

TEST(IndexFile, CrashLeftoversAreRepaired) {
  TempDir dir;
  const std::string base = dir / "IX";
  ASSERT_TRUE(Insert(base, "a", "1"));
  ASSERT_TRUE(Insert(base, "b", "2"));
  // A record cut by a crash and an index that never heard of it.
  {
    FILE* f = fopen((base + ".D2A").c_str(), "ab");
    std::string half = Record("c", "3").substr(0, 200);
    fwrite(half.data(), 1, half.size(), f);
    fclose(f);
  }
  EXPECT_EQ(Find(base, "b"), "2") << "a reader still answers";
  ASSERT_TRUE(Insert(base, "d", "4"));
  EXPECT_EQ(std::filesystem::file_size(base + ".D2A"), 16u + 3 * 512);
  EXPECT_EQ(Find(base, "d"), "4");
  EXPECT_EQ(Find(base, "c"), "-");
  // A lost or garbled .D2I: readers scan the records, the next writer rebuilds it.
  WriteFile(base + ".D2I", "garbage");
  EXPECT_EQ(Find(base, "a"), "1");
  ASSERT_TRUE(Insert(base, "e", "5"));
  std::filesystem::remove(base + ".D2I");
  EXPECT_EQ(Find(base, "e"), "5");
  ASSERT_TRUE(Insert(base, "f", "6"));
  EXPECT_TRUE(Exists(base + ".D2I"));
  for (auto [k, v] : {std::pair{"a", "1"}, {"b", "2"}, {"d", "4"}, {"e", "5"}, {"f", "6"}})
    EXPECT_EQ(Find(base, k), v);
  // Not an index at all.
  WriteFile(dir / "BAD.D2A", "hello");
  EXPECT_EQ(Find(dir / "BAD", "a"), "!");
  IndexFileHandle h{};
  EXPECT_FALSE(IndexFileOpen((dir / "BAD").c_str(), &h, INDEX_FILE_READ_WRITE));
}

TEST(IndexFile, ConcurrentWritersAndReaders) {
  TempDir dir;
  const std::string base = dir / "IX";
  ASSERT_TRUE(Insert(base, "seed", "0"));
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::string key = "t" + std::to_string(t) + "-" + std::to_string(i);
        if (!Insert(base, key, key)) ++failures;
        if (Find(base, key) != key) ++failures;
        if (Find(base, "seed") != "0") ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(std::filesystem::file_size(base + ".D2A"), 16u + 801 * 512);
}

class EMailNames : public ::testing::Test {
 protected:
  void SetUp() override {
    SMSIniSetFilename(dir_ / "PARLEN.INI");
    WriteFile(dir_ / "PARLEN.INI", "[PARLEN]\r\n");
    SMSIniFlushCache();
  }
  TempDir dir_;
  ScopedEnv home_{"ZORVAT_HOME", dir_.path()};
};

TEST_F(EMailNames, AddAndFind) {
  std::string name = "untouched";
  EXPECT_EQ(FindEMailName("alice", "bob@example.org", name), 0) << "no index yet";
  EXPECT_EQ(name, "untouched");
  ASSERT_EQ(AddEMailName("alice", "bob@example.org", "Bob B"), 1);
  EXPECT_TRUE(Exists(GetUsersDirectory("alice") + "EMNAME.D2A"));
  EXPECT_TRUE(Exists(GetUsersDirectory("alice") + "EMNAME.D2I"));
  ASSERT_EQ(FindEMailName("alice", "bob@example.org", name), 1);
  EXPECT_EQ(name, "Bob B");
  ASSERT_EQ(AddEMailName("alice", "bob@example.org", "Robert"), 1);
  ASSERT_EQ(FindEMailName("alice", "bob@example.org", name), 1);
  EXPECT_EQ(name, "Robert");
  name = "untouched";
  EXPECT_EQ(FindEMailName("alice", "carol@example.org", name), 0);
  EXPECT_EQ(FindEMailName("dave", "bob@example.org", name), 0) << "one index per user";
  EXPECT_EQ(name, "untouched");
  // Long fields are cut to 255 bytes.
  ASSERT_EQ(AddEMailName("alice", std::string(300, 'a'), std::string(300, 'n')), 1);
  ASSERT_EQ(FindEMailName("alice", std::string(255, 'a'), name), 1);
  EXPECT_EQ(name, std::string(255, 'n'));
  // User names that are no folder name never become paths.
  for (const char* user : {"", ".", "..", "../alice", "a/b", "a\\b", "a\nb"}) {
    EXPECT_EQ(AddEMailName(user, "x@y", "X"), 0) << user;
    EXPECT_EQ(FindEMailName(user, "bob@example.org", name), 0) << user;
  }
}

// Threads adding the first names of users at once (the inbound mail workers do): each call
// stores its name, none is lost to another thread's creation of the book.
TEST_F(EMailNames, FirstNamesAddedAtOnceAreAllKept) {
  constexpr int kUsers = 20, kThreads = 8;
  std::atomic<int> failures{0};
  auto address = [](int t) {
    std::string text = "f";
    text += std::to_string(t);
    return text.append("@x.test");
  };
  auto name_of = [](int t) {
    std::string text = "Friend ";
    return text.append(std::to_string(t));
  };
  for (int u = 0; u < kUsers; ++u) {
    const std::string user = "user" + std::to_string(u);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        ++ready;
        while (ready.load() < kThreads) {
        }
        if (AddEMailName(user, address(t), name_of(t)) != 1) ++failures;
      });
    }
    for (auto& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) {
      std::string name;
      EXPECT_EQ(FindEMailName(user, address(t), name), 1) << user << t;
      EXPECT_EQ(name, name_of(t));
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
