// Start-up of the control program on a fresh data root: the settings files, the manual, the
// plug-ins, the pages of the sheet and the questions asked at its end.
#include "control/model/program_startup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "control/model/sheet_pages.h"
#include "control_test_support.h"
#include "platform/modes.h"

namespace {

using control::PageSlot;
using testing_support::Exists;
using testing_support::ScopedEnv;
using testing_support::TempDir;

// A sheet on a clock of its own.
struct ManualClockSheet {
  explicit ManualClockSheet(control::Prompter& prompter) : sheet("Title", false, clock, prompter) {}
  control::ManualClock clock;
  control::PropertySheet sheet;
};

class ProgramStartupTest : public control_testing::ControlTest {
 protected:
  TempDir programs_;
};

TEST_F(ProgramStartupTest, MissingSettingsFilesAreCreatedEmptyAndTheSheetOpensOnSmsc) {
  ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", programs_.path());
  control::ProgramSetup setup;
  control::PrepareProgram(setup);
  EXPECT_EQ(setup.parlen_ini, home_ / "PARLEN.INI");
  for (const char* name : {"PARLEN.INI", "TOLVEX.INI"}) {
    struct stat st {};
    ASSERT_EQ(::stat((home_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_size, 0) << name;
    EXPECT_EQ(st.st_mode & 0777, platform::kIniMode) << name;
  }
  EXPECT_EQ(SMSIniGetFilename(), home_ / "PARLEN.INI");
  EXPECT_EQ(TolvexIniGetFilename(), home_ / "TOLVEX.INI");
  EXPECT_FALSE(setup.manual_found);
  // No plug-ins in the installation folder nor on the library path: nothing bound.
  EXPECT_FALSE(setup.mordax_bound);
  EXPECT_FALSE(setup.ulvane_bound);
  EXPECT_FALSE(setup.corvish_bound);

  control::ReadSheetSettings(setup);
  EXPECT_TRUE(setup.status_dialog_enabled);
  EXPECT_FALSE(setup.old_modem_handler);
  const std::string modem1 = SMSIniGetProfileString("PARLEN", "Modem1", "");
  EXPECT_EQ(control::StartSlot(setup, modem1), PageSlot::kSmsc);

  // The pages of later releases are left out; with no Modem1 the sheet opens on the SMSC page,
  // the second after the Status page.
  ManualClockSheet sheet_with(prompter_);
  const size_t start = control::AddSheetPages(sheet_with.sheet, setup, modem1);
  ASSERT_GE(sheet_with.sheet.page_count(), 3u);
  EXPECT_EQ(sheet_with.sheet.page(0).Slot(), PageSlot::kStatus);
  EXPECT_EQ(sheet_with.sheet.page(1).Slot(), PageSlot::kSmsc);
  EXPECT_EQ(sheet_with.sheet.page(sheet_with.sheet.page_count() - 1).Slot(), PageSlot::kDebugLog);
  EXPECT_EQ(start, 1u);

  // An existing file is kept as it is.
  testing_support::WriteFile(home_ / "PARLEN.INI", "[PARLEN]\nModem1=SMPP - x\n");
  control::PrepareProgram(setup);
  EXPECT_EQ(testing_support::ReadFile(home_ / "PARLEN.INI"), "[PARLEN]\nModem1=SMPP - x\n");
}

TEST_F(ProgramStartupTest, StartPageFollowsModem1AndTheStatusSwitch) {
  control::ProgramSetup setup;
  setup.status_dialog_enabled = true;
  EXPECT_EQ(control::StartSlot(setup, ""), PageSlot::kSmsc);
  EXPECT_EQ(control::StartSlot(setup, "SMPP - a"), PageSlot::kStatus);
  setup.status_dialog_enabled = false;
  EXPECT_EQ(control::StartSlot(setup, "SMPP - a"), PageSlot::kService);

  // The pages' conditions: exactly one form of the Service page; the SSL and relay rows only
  // with their libraries.
  auto present = [](const control::ProgramSetup& s) {
    std::vector<PageSlot> slots;
    for (const auto& e : control::PageSlotTable())
      if (e.present(s)) slots.push_back(e.slot);
    return slots;
  };
  EXPECT_EQ(present(setup),
            (std::vector<PageSlot>{PageSlot::kService, PageSlot::kSmsc, PageSlot::kWeb,
                                   PageSlot::kSmsUsers, PageSlot::kTwoWay, PageSlot::kDebugLog}));
  setup.status_dialog_enabled = true;
  setup.relay_bound = true;
  setup.ssl_available = true;
  EXPECT_EQ(present(setup),
            (std::vector<PageSlot>{PageSlot::kStatus, PageSlot::kSmsc, PageSlot::kWeb,
                                   PageSlot::kSmsUsers, PageSlot::kTwoWay, PageSlot::kRelay,
                                   PageSlot::kSsl, PageSlot::kDebugLog}));

  testing_support::WriteFile(parlen_ini(), "[PARLEN]\nStatusDialogEnabled=On\nOldModemHandler=1\n");
  setup.parlen_ini = parlen_ini();
  control::ReadSheetSettings(setup);
  EXPECT_FALSE(setup.status_dialog_enabled);  // read as the program reads it: "On" is not yes
  EXPECT_TRUE(setup.old_modem_handler);
}

TEST_F(ProgramStartupTest, ManualIsTheFirstOfItsThreeNamesThatExists) {
  ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", programs_.path());
  control::ProgramSetup setup;
  testing_support::WriteFile(programs_ / "davizivov.pdf", "%PDF");
  control::PrepareProgram(setup);
  EXPECT_TRUE(setup.manual_found);
  EXPECT_EQ(setup.manual_path, programs_ / "davizivov.pdf");
  testing_support::WriteFile(programs_ / "davizivov 2006.pdf", "%PDF");
  testing_support::WriteFile(programs_ / "delmirk.dll", "old");
  control::PrepareProgram(setup);
  EXPECT_EQ(setup.manual_path, programs_ / "davizivov 2006.pdf");
  EXPECT_FALSE(Exists(programs_ / "delmirk.dll"));
  testing_support::WriteFile(programs_ / "davizivov 2007.pdf", "%PDF");
  control::PrepareProgram(setup);
  EXPECT_EQ(setup.manual_path, programs_ / "davizivov 2007.pdf");
}

TEST_F(ProgramStartupTest, ProtocolPluginsOfTheBuildBindWithTheirTestEntryPoints) {
  const std::string bin = testing_support::TestBinDir();
  if (!Exists(bin + "/libMordax.so")) GTEST_SKIP() << "plug-ins not built in " << bin;
  ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", bin);
  control::ProgramSetup setup;
  control::PrepareProgram(setup);
  EXPECT_TRUE(setup.mordax_bound);
  EXPECT_TRUE(setup.ulvane_bound);
  EXPECT_TRUE(setup.corvish_bound);
  EXPECT_NE(control::MordaxForTests().SMPPErrorText, nullptr);
  EXPECT_NE(control::UlvaneForTests().UCPConnect, nullptr);
  EXPECT_NE(control::CorvishForTests().CIMDBind, nullptr);
}

TEST_F(ProgramStartupTest, ExitAsksToActivateAStoppedGatewayThatHasAnInterface) {
  control::Program().changes_applied = true;
  control::AskExitQuestions();  // nothing configured, gateway not running: no question
  EXPECT_TRUE(prompter_.asked.empty());

  testing_support::WriteFile(parlen_ini(), "[PARLEN]\nModem1=SMPP - 127.0.0.1:2775\n");
  prompter_.answers = {control::PromptAnswer::kNo};
  control::AskExitQuestions();
  ASSERT_EQ(prompter_.asked.size(), 1u);
  EXPECT_EQ(prompter_.asked[0], "Service is not active, do you wish to activate the service?");
}

}  // namespace
