// The switch table: whole arguments without case, table order, quiet boxes, the relay library
// missing, and the data directory's deletion with its refusals.
#include "control/model/command_switches.h"

#include <sys/stat.h>

#include "service_test_support.h"

namespace {
using namespace control_test;

using Texts = std::vector<std::string>;

TEST_F(ServiceTest, InstallSwitchesThenAQuietRemoveOfBothWithoutAnyBox) {
  ASSERT_TRUE(control::BindRelayLibrary());
  // The longer switch comes first in the table: only the gateway.
  ASSERT_TRUE(Switches({"/INSTALLSMSSERVICE"}));
  EXPECT_TRUE(IsServiceInstalled(ServiceKind::kGateway));
  EXPECT_FALSE(IsServiceInstalled(ServiceKind::kRelay));
  EXPECT_EQ(prompter_.texts, Texts{"Service successfully installed!"});
  // Installing starts the service.
  EXPECT_TRUE(Answers(web_port_)) << Output(ServiceKind::kGateway);

  prompter_.texts.clear();
  ASSERT_TRUE(Switches({"/i"}));
  EXPECT_TRUE(IsServiceInstalled(ServiceKind::kGateway));
  EXPECT_TRUE(IsServiceInstalled(ServiceKind::kRelay));
  EXPECT_EQ(prompter_.texts, Texts{"Service successfully installed!"});
  EXPECT_TRUE(Answers(relay_port_)) << Output(ServiceKind::kRelay);

  // A path that holds "/r", "-r", "/i" or a switch's name is no switch.
  for (const std::string arg : {"logs/run1", "x-r", "/removeservicex", "data/i", "-REMOVESERVICE2"})
    EXPECT_FALSE(Switches({arg})) << arg;
  EXPECT_TRUE(IsServiceInstalled(ServiceKind::kGateway));
  EXPECT_TRUE(IsServiceInstalled(ServiceKind::kRelay));
  EXPECT_TRUE(IsServiceRunning(ServiceKind::kGateway));

  // Quiet: no result box and no delete question, both removed and stopped.
  prompter_.texts.clear();
  prompter_.answers = {control::PromptAnswer::kYes};
  ASSERT_TRUE(Switches({"-quiet", "-RemoveService"}));
  EXPECT_EQ(prompter_.texts, Texts{});
  EXPECT_FALSE(IsServiceInstalled(ServiceKind::kGateway));
  EXPECT_FALSE(IsServiceInstalled(ServiceKind::kRelay));
  EXPECT_FALSE(IsServiceRunning(ServiceKind::kGateway));
  EXPECT_FALSE(IsServiceRunning(ServiceKind::kRelay));
  EXPECT_TRUE(Exists(home_ / "PARLEN.INI"));

  // Removing what is not installed succeeds at once.
  ASSERT_TRUE(Switches({"-Q", "/REMOVESMSSERVICE"}));
  ASSERT_TRUE(Switches({"/REMOVESMSSERVICE"}));
  EXPECT_EQ(prompter_.texts, Texts{"Service successfully removed!"});
}

// A process that never loaded the library: once loaded it cannot be unloaded, so the test runs
// in a child of its own.
TEST_F(ServiceTest, WithoutTheRelayLibraryTheRelaySwitchesFailOrDoNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [&] {
    TempDir empty;
    ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", empty.path());
    bool ok = !control::BindRelayLibrary();
    ok = ok && Switches({"-INSTALLMMSSERVICE"}) &&
         prompter_.texts == Texts{"Service installation failed!"};
    prompter_.texts.clear();
    ok = ok && Switches({"-REMOVEMMSSERVICE"}) &&
         prompter_.texts == Texts{"Service removal failed!"};
    prompter_.texts.clear();
    for (const char* s : {"-STARTMMSSERVICE", "-STOPMMSSERVICE", "-RESTARTMMSSERVICE"})
      ok = ok && Switches({s});
    ok = ok && prompter_.texts.empty() && !IsServiceRunning(ServiceKind::kRelay) &&
         !IsServiceInstalled(ServiceKind::kRelay);
    // No switch at all: the caller shows the sheet.
    ok = ok && !Switches({}) && !Switches({"-quiet"});
    for (const std::string& text : prompter_.texts) std::fprintf(stderr, "box: %s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

TEST_F(ServiceTest, DeleteDataDirAsksEvenWhenQuietAndDeletesOnYes) {
  WriteFile(home_ / "KEEP.TXT", "x");
  prompter_.answers = {control::PromptAnswer::kNo};
  ASSERT_TRUE(Switches({"-DELETEDATADIR"}));
  EXPECT_EQ(prompter_.texts, Texts{"Delete Configuration files for DaviziVOV?"});
  EXPECT_TRUE(Exists(home_ / "KEEP.TXT"));

  prompter_.texts.clear();
  prompter_.answers = {control::PromptAnswer::kYes};
  ASSERT_TRUE(Switches({"/q", "/deletedatadir"}));
  EXPECT_EQ(prompter_.texts, Texts{"Delete Configuration files for DaviziVOV?"});
  EXPECT_FALSE(Exists(home_ / "KEEP.TXT"));
  EXPECT_FALSE(Exists(home_.path()));
}

TEST_F(ServiceTest, DeleteDataDirRefusesTheHomeDirectoryAndAnyHolderOfThePrograms) {
  TempDir root;
  ASSERT_EQ(::mkdir((root / "bin").c_str(), 0770), 0);
  WriteFile(root / "KEEP.TXT", "x");
  struct Case {
    std::string data_root;
    std::string home;
    std::string program_dir;
    std::string reason;
  };
  const Case cases[] = {
      {root.path(), root.path(), home_.path(), "it is the home directory"},
      {root.path() + "/", root.path() + "/./", home_.path(), "it is the home directory"},
      {root.path(), home_.path(), root / "bin", "it holds the installed programs"},
      {root / "bin/..", home_.path(), root / "bin", "it holds the installed programs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_root + " " + c.program_dir);
    ScopedEnv data("ZORVAT_HOME", c.data_root);
    ScopedEnv home("HOME", c.home);
    ScopedEnv programs("ZORVAT_PROGRAM_DIR", c.program_dir);
    prompter_.texts.clear();
    prompter_.answers = {control::PromptAnswer::kYes, control::PromptAnswer::kYes};
    ASSERT_TRUE(Switches({"-DELETEDATADIR"}));
    ASSERT_EQ(prompter_.texts.size(), 1u);
    EXPECT_NE(prompter_.texts[0].find(c.reason), std::string::npos) << prompter_.texts[0];
    EXPECT_TRUE(Exists(root / "KEEP.TXT"));
  }
}

}  // namespace
