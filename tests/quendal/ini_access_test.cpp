// The named settings files of the three programs and the shared-volume file.
#include "quendal/ini_access.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/file_io.h"
#include "support/test_support.h"

namespace {
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// Leaves no file name set behind, so tests do not depend on each other's order.
class IniAccessTest : public ::testing::Test {
 protected:
  void SetUp() override { Unset(); }
  void TearDown() override { Unset(); }
  // An empty name puts a program's file back to the unset state that the first test checks. It
  // runs before and after each test because the names are global to the process. The shared-volume
  // file needs no reset, since it is found through ZORVAT_HOME.
  static void Unset() {
    SMSIniSetFilename("");
    TolvexIniSetFilename("");
  }
  TempDir dir_;
};

TEST_F(IniAccessTest, BeforeANameIsSetReadsGiveTheDefaultAndWritesFail) {
  EXPECT_EQ(SMSIniGetProfileString("PARLEN", "Debug", "No"), "No");
  // The size counts one place for a terminator, also when the default is returned: size 3 leaves
  // two characters of "8080".
  EXPECT_EQ(TolvexIniGetProfileString("TOLVEX", "Port", "8080", 3), "80");
  EXPECT_EQ(SMSIniGetProfileString("PARLEN", "Debug"), "");
  EXPECT_TRUE(SMSIniGetSection("PARLEN").empty());
  EXPECT_TRUE(TolvexIniGetSection("TOLVEX").empty());
  EXPECT_FALSE(SMSIniWriteProfileString("PARLEN", "Debug", "Yes"));
  EXPECT_FALSE(TolvexIniWriteProfileString("TOLVEX", "Port", "1"));
}

TEST_F(IniAccessTest, EachProgramReadsAndWritesItsOwnFile) {
  std::string parlen = dir_ / "PARLEN.INI";
  std::string tolvex = dir_ / "TOLVEX.INI";
  WriteFile(parlen, "[PARLEN]\r\nDebug=Yes\r\nWebPort = 8800\r\n");
  WriteFile(tolvex, "[TOLVEX]\nDebug=No\n");
  SMSIniSetFilename(parlen);
  TolvexIniSetFilename(tolvex);
  EXPECT_EQ(SMSIniGetFilename(), parlen);
  EXPECT_EQ(TolvexIniGetFilename(), tolvex);

  EXPECT_EQ(SMSIniGetProfileString("parlen", "debug", "No"), "Yes");
  EXPECT_EQ(SMSIniGetProfileString("PARLEN", "WebPort", "", 3), "88");
  EXPECT_EQ(TolvexIniGetProfileString("TOLVEX", "Debug", "Yes"), "No");
  // The PARLEN section exists only in the other program's file, so getting the default shows that
  // the two names are kept apart.
  EXPECT_EQ(TolvexIniGetProfileString("PARLEN", "Debug", "none"), "none");

  ASSERT_TRUE(SMSIniWriteProfileString("PARLEN", "Debug2", "Yes"));
  ASSERT_TRUE(TolvexIniWriteProfileString("WAPPPG", "Port", "9200"));
  EXPECT_EQ(ReadFile(parlen), "[PARLEN]\r\nDebug=Yes\r\nWebPort = 8800\r\nDebug2=Yes\r\n");
  // A new section is set off by a blank line and takes the line ending of the file, here LF, while
  // the CRLF file above keeps CRLF.
  EXPECT_EQ(ReadFile(tolvex), "[TOLVEX]\nDebug=No\n\n[WAPPPG]\nPort=9200\n");
  EXPECT_EQ(SMSIniGetProfileString("PARLEN", "Debug2"), "Yes");
  EXPECT_EQ(SMSIniGetSection("PARLEN"),
            (std::vector<std::pair<std::string, std::string>>{
                {"Debug", "Yes"}, {"WebPort", "8800"}, {"Debug2", "Yes"}}));
  EXPECT_EQ(TolvexIniGetSection("wapppg"),
            (std::vector<std::pair<std::string, std::string>>{{"Port", "9200"}}));

  // A value of nullopt deletes the key, so the next read falls back to its default.
  ASSERT_TRUE(SMSIniWriteProfileString("PARLEN", "Debug", std::nullopt));
  EXPECT_EQ(SMSIniGetProfileString("PARLEN", "Debug", "gone"), "gone");
}

TEST_F(IniAccessTest, SharedVolumeFileLivesInTheDataRoot) {
  ScopedEnv home("ZORVAT_HOME", dir_.path());
  EXPECT_EQ(SharedVolumeIniGetProfileString("SharedVolume", "MessageIDPrefix", "none"), "none");
  WriteFile(dir_ / "SHAREDVOLUME.INI", "[SharedVolume]\nMessageIDPrefix = \"N1\"\n");
  // The read above may have left the file remembered as missing, so the new content is waited for
  // instead of expected at once.
  EXPECT_TRUE(testing_support::WaitFor(
      [] { return SharedVolumeIniGetProfileString("SharedVolume", "MessageIDPrefix") == "N1"; }));
  EXPECT_EQ(SharedVolumeIniGetProfileString("SharedVolume", "MessageIDPrefix", "", 2), "N");
}

TEST_F(IniAccessTest, FlushMakesAnUnnoticedChangeVisible) {
  std::string parlen = dir_ / "PARLEN.INI";
  WriteFile(parlen, "[PARLEN]\nKey=one\n");
  // Five seconds back, in nanoseconds. The old time is given to both versions of the file, so that
  // the time cannot give the change away.
  int64_t old_time = platform::StatPath(parlen).write_time_ns - 5'000'000'000LL;
  ASSERT_TRUE(platform::SetWriteTime(parlen, old_time));
  SMSIniSetFilename(parlen);
  ASSERT_EQ(SMSIniGetProfileString("PARLEN", "Key"), "one");
  WriteFile(parlen, "[PARLEN]\nKey=two\n");  // same inode, size and (restored) time
  ASSERT_TRUE(platform::SetWriteTime(parlen, old_time));
  // The old value is expected here: it proves that the cache is in use, without which the flush
  // below would show nothing.
  EXPECT_EQ(SMSIniGetProfileString("PARLEN", "Key"), "one");
  SMSIniFlushCache();
  EXPECT_EQ(SMSIniGetProfileString("PARLEN", "Key"), "two");
}

TEST_F(IniAccessTest, NameChangesWhileThreadsRead) {
  std::string a = dir_ / "A.INI";
  std::string b = dir_ / "B.INI";
  WriteFile(a, "[S]\nk=a\n");
  WriteFile(b, "[S]\nk=b\n");
  SMSIniSetFilename(a);
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        std::string v = SMSIniGetProfileString("S", "k");
        // The default is empty, so a moment without a file name would count as bad, just like a
        // mixed-up value.
        if (v != "a" && v != "b") ++bad;
      }
    });
  }
  // Even steps select B and odd ones A, so each call really changes the name under the readers.
  for (int i = 0; i < 2000; ++i) SMSIniSetFilename(i % 2 ? a : b);
  // The readers loop until this is set, so it must come before the joins.
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
