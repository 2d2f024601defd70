// The plug-in binder: whole-or-nothing binding, optional entry points, binding once, the debug
// line that names a missing entry point, and the real libFenlis.so and libSarvoq.so.
#include "runtime/plugin_binding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;

std::string TestProgramDir() {
  return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

// The installation directory of the build: build/bin.
std::string BinDir() {
  return testing_support::TestBinDir();
}

// The folder of one stand-in plug-in build (tests/plugin-stubs/<variant>).
std::string StubDir(const std::string& variant) {
  return TestProgramDir() + "/plugin-stubs/" + variant;
}

class PluginBindingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    Settings().debug = true;
    SMSIniSetFilename(home_ / "PARLEN.INI");
    ResetDebugLogForTests();
    ResetPluginBindingsForTests();
  }
  void TearDown() override {
    ResetPluginBindingsForTests();
    ResetDebugLogForTests();
    Settings() = saved_;
  }
  std::string DebugText() const { return ReadFile(home_ / "SMSDEBUG.LOG"); }

  TempDir home_;
  ScopedEnv home_env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

TEST_F(PluginBindingTest, PluginLackingARequiredEntryPointIsNotUsedAtAll) {
  struct Case {
    const char* variant;
    void* (*load)();
    const char* library;
    const char* missing;
  };
  const Case cases[] = {
      {"fenlis-no-generate", LoadSslLibrary, "libFenlis.so", "sslGenerateCertificate"},
      {"sarvoq-no-remote-id-add", LoadSqlLibrary, "libSarvoq.so", "sqlMMSRemoteIDAdd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variant);
    ResetPluginBindingsForTests();
    ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", StubDir(c.variant));
    EXPECT_EQ(c.load(), nullptr);
    EXPECT_NE(DebugText().find(std::string(c.library) + " lacks entry point " + c.missing),
              std::string::npos)
        << DebugText();
  }
  // Entry points that did resolve are not left behind for callers to use.
  EXPECT_EQ(Fenlis().sslInitLib, nullptr);
  EXPECT_EQ(Fenlis().sslInitSession, nullptr);
  EXPECT_EQ(Sarvoq().sqlSMSCMessageIdAdd, nullptr);
  EXPECT_EQ(Sarvoq().sqlTestDatabaseOK, nullptr);
  EXPECT_FALSE(SslAvailable());
}

TEST_F(PluginBindingTest, PluginLackingOnlyAnOptionalEntryPointBinds) {
  {
    ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", StubDir("sarvoq-no-short-url-add"));
    ASSERT_NE(LoadSqlLibrary(), nullptr);
  }
  EXPECT_EQ(Sarvoq().sqlShortURLAdd, nullptr);
  ASSERT_NE(Sarvoq().sqlShortURLGet, nullptr);
  ASSERT_NE(Sarvoq().sqlTestDatabaseOK, nullptr);
  // The pointers reach the stand-in: it answers 100 + the number of close-all calls.
  EXPECT_EQ(Sarvoq().sqlTestDatabaseOK("x"), 100);
  SqlMessageIdCloseAll();
  EXPECT_EQ(Sarvoq().sqlTestDatabaseOK("x"), 101);

  ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", StubDir("wendral-required-only"));
  ASSERT_NE(LoadWapGatewayLibrary(), nullptr);
  EXPECT_NE(Wendral().ModemAllocate, nullptr);
  EXPECT_NE(Wendral().RasGetModemName, nullptr);
  EXPECT_EQ(Wendral().ModemReset, nullptr);
  EXPECT_EQ(Wendral().WSPRasGetErrorString, nullptr);
}

TEST_F(PluginBindingTest, AbsentPluginIsNoneAndIsNotLookedForAgain) {
  TempDir install;
  ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", install.path());
  EXPECT_EQ(LoadSslLibrary(), nullptr);
  EXPECT_FALSE(SslAvailable());
  EXPECT_EQ(LoadWapGatewayLibrary(), nullptr);
  SqlMessageIdCloseAll();  // unbound: nothing to call

  // A plug-in that appears later is not picked up by this process's binding...
  std::filesystem::copy_file(StubDir("fenlis-complete") + "/libFenlis.so",
                             install / "libFenlis.so");
  EXPECT_EQ(LoadSslLibrary(), nullptr);
  EXPECT_FALSE(SslAvailable());
  // ...only by a fresh one, which shows it is found in the installation directory.
  ResetPluginBindingsForTests();
  void* handle = LoadSslLibrary();
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(LoadSslLibrary(), handle);
  EXPECT_TRUE(SslAvailable());
  EXPECT_EQ(Fenlis().sslInitLib(), 7);
}

TEST_F(PluginBindingTest, BinderLooksUpEveryEntryPointBeforeFillingAny) {
  using InitFn = int (*)();
  InitFn found = reinterpret_cast<InitFn>(1);  // stale values the binder must clear
  InitFn optional = reinterpret_cast<InitFn>(1);
  InitFn missing = reinterpret_cast<InitFn>(1);
  ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", StubDir("fenlis-complete"));

  std::vector<PluginEntryPoint> failing = {
      RequiredEntryPoint("sslInitLib", &found),
      OptionalEntryPoint("sslNoSuchOptional", &optional),
      RequiredEntryPoint("sslNoSuchRequired", &missing),
  };
  EXPECT_EQ(BindPlugin("libFenlis.so", failing), nullptr);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(optional, nullptr);
  EXPECT_EQ(missing, nullptr);
  EXPECT_NE(DebugText().find("libFenlis.so lacks entry point sslNoSuchRequired"),
            std::string::npos);

  std::vector<PluginEntryPoint> passing = {
      RequiredEntryPoint("sslInitLib", &found),
      OptionalEntryPoint("sslNoSuchOptional", &optional),
  };
  EXPECT_NE(BindPlugin("libFenlis.so", passing), nullptr);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found(), 7);
  EXPECT_EQ(optional, nullptr);

  EXPECT_EQ(BindPlugin("libNoSuchPlugin.so", passing), nullptr);
  EXPECT_EQ(found, nullptr);
  EXPECT_NE(DebugText().find("libNoSuchPlugin.so not loaded"), std::string::npos);
}

TEST_F(PluginBindingTest, BuiltPluginsExportEveryEntryPoint) {
  ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", BinDir());
  ASSERT_NE(LoadSslLibrary(), nullptr) << DebugText();
  const FenlisEntryPoints& f = Fenlis();
  for (const void* p :
       {(const void*)f.sslInitSession, (const void*)f.sslAcceptSession,
        (const void*)f.sslFreeSession, (const void*)f.sslSend, (const void*)f.sslRecv,
        (const void*)f.sslDataPending, (const void*)f.sslInitLib, (const void*)f.sslTermLib,
        (const void*)f.sslServerCertExists, (const void*)f.sslSignedCertExists,
        (const void*)f.sslGenerateCertificate}) {
    EXPECT_NE(p, nullptr);
  }
  EXPECT_TRUE(SslAvailable());

  ASSERT_NE(LoadSqlLibrary(), nullptr) << DebugText();
  const SarvoqEntryPoints& s = Sarvoq();
  // Every pointer of the record, optional ones included, comes from the real library.
  const auto* bytes = reinterpret_cast<const unsigned char*>(&s);
  size_t count = sizeof(SarvoqEntryPoints) / sizeof(void*);
  EXPECT_EQ(count, 34u);
  for (size_t i = 0; i < count; ++i) {
    void* slot = nullptr;
    std::memcpy(&slot, bytes + i * sizeof(void*), sizeof slot);
    EXPECT_NE(slot, nullptr) << "entry " << i;
  }

  // libWendral.so binds with every required entry point and the three optional ones it has.
  ASSERT_NE(LoadWapGatewayLibrary(), nullptr) << DebugText();
  const WendralEntryPoints& w = Wendral();
  EXPECT_NE(w.WSPRequest, nullptr);
  EXPECT_NE(w.RasLoadListOrComboBox, nullptr);
  EXPECT_NE(w.ModemReset, nullptr);
  EXPECT_NE(w.WSPRasGetErrorString, nullptr);
  EXPECT_NE(w.ModemGetCIDForAPN, nullptr);
  EXPECT_EQ(w.ModemDriverUpdateInitStrings, nullptr);
}

}  // namespace
