// Sealed secrets and the one-write update of several keys.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "quendal/ini_file.h"
#include "quendal/sealed_secret.h"
#include "support/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

// Covers two things that meet in INI files: secrets sealed with a key kept in the data directory,
// and updates that change several keys of one section together. Both tests work in a temporary
// ZORVAT_HOME, so the key file belongs to the test and can be overwritten. Files written directly
// with WriteFile are followed by IniFlushCache before the INI functions read them, so no cached
// text can answer instead.
class SealedSecretTest : public ::testing::Test {
 protected:
  testing_support::TempDir home_;
  testing_support::ScopedEnv env_{"ZORVAT_HOME", home_.path()};
};

TEST_F(SealedSecretTest, SealedValuesOpenOnlyWithThisInstallationsKey) {
  std::optional<std::string> sealed = quendal::SealSecret("pa$$word");
  ASSERT_TRUE(sealed);
  // Position 0 means the marker is a prefix, which is how a sealed value is told from a typed one
  // below.
  EXPECT_EQ(0u, sealed->find("sealed:"));
  EXPECT_EQ(std::string::npos, sealed->find("pa$$word"));
  EXPECT_NE(*sealed, *quendal::SealSecret("pa$$word"));  // a fresh nonce each time
  struct stat st {};
  ASSERT_EQ(0, ::stat((home_ / "SEALING.KEY").c_str(), &st));
  // The permission bits for other users must all be clear on the key file.
  EXPECT_EQ(0u, st.st_mode & 0007);

  std::string ini = home_ / "VASP.INI";
  WriteFile(ini, "[VASP]\r\nPassword=" + *sealed + "\r\nPlain=typed\r\nBad=sealed:AAAA\r\n");
  quendal::IniFlushCache();
  EXPECT_EQ("pa$$word", quendal::ReadSecretValue(ini, "VASP", "Password"));
  // The limit counts the terminating NUL, so 4 leaves three characters of the secret.
  EXPECT_EQ("pa$", quendal::ReadSecretValue(ini, "VASP", "Password", 4));
  EXPECT_EQ("typed", quendal::ReadSecretValue(ini, "VASP", "Plain"));
  // A value with the marker that cannot be opened reads as empty; its raw text is not handed back.
  EXPECT_EQ("", quendal::ReadSecretValue(ini, "VASP", "Bad"));
  EXPECT_EQ("", quendal::ReadSecretValue(ini, "VASP", "Missing"));

  // Another installation's key does not open it.
  WriteFile(home_ / "SEALING.KEY", std::string(32, 'k'));
  EXPECT_FALSE(quendal::UnsealSecret(*sealed));
}

TEST_F(SealedSecretTest, SeveralKeysChangeInOneWrite) {
  std::string ini = home_ / "E.INI";
  WriteFile(
      ini, "[Routing]\r\nRetryCount=1\r\n\r\n[Recipients]\r\nRecip1=a\r\nRecip2=b\r\nRecip3=c\r\n");
  quendal::IniFlushCache();
  // An empty optional deletes its key. Section and key names match without regard to case, so
  // "recipients" and "RECIP3" find their entries.
  ASSERT_TRUE(quendal::IniWriteStrings(ini, "recipients",
                                       {{"Recip1", std::nullopt}, {"RECIP3", std::nullopt}}));
  EXPECT_EQ("[Routing]\r\nRetryCount=1\r\n\r\n[Recipients]\r\nRecip2=b\r\n", ReadFile(ini));
  ASSERT_TRUE(quendal::IniWriteStrings(ini, "Routing",
                                       {{"RetryCount", "2"}, {"LastErrorInfo", "Status 4006"}}));
  EXPECT_EQ("2", quendal::IniGetString(ini, "Routing", "RetryCount", ""));
  EXPECT_EQ("Status 4006", quendal::IniGetString(ini, "Routing", "LastErrorInfo", ""));
  // A value that would add a line is refused whole.
  EXPECT_FALSE(quendal::IniWriteStrings(ini, "Routing", {{"A", "1"}, {"B", "x\r\nRecip9=y"}}));
  // A was valid by itself, so its absence proves that nothing is written when one value of the
  // batch is refused.
  EXPECT_EQ("", quendal::IniGetString(ini, "Routing", "A", ""));
  // Deletes from a missing file are done; nothing is created.
  EXPECT_TRUE(quendal::IniWriteStrings(home_ / "none.INI", "R", {{"k", std::nullopt}}));
  EXPECT_FALSE(testing_support::Exists(home_ / "none.INI"));
}

}  // namespace
