// The SMSC page: loading the interface list, the buttons through the dialog hooks, the writes
// and clean-up of an Apply as one rewrite of PARLEN.INI, and the status lines.
#include "control/model/smsc_page.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "control_test_support.h"
#include "platform/modem_sharing.h"
#include "runtime/plugin_binding.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {

using control::LinkKind;
using control::PromptAnswer;
using control::SmscPage;
using testing_support::ReadFile;
using testing_support::WriteFile;

class SmscPageTest : public control_testing::ControlTest {
 protected:
  // The hooks live in one program-wide object, and several tests give them lambdas that hold
  // references to locals. Without this reset the next test could call into variables that are
  // gone.
  void TearDown() override {
    control::SmscHooks() = control::SmscPageHooks{};
    ControlTest::TearDown();
  }
  SmscPage& Open(bool status_dialog = true) {
    control::ProgramSetup setup;
    setup.parlen_ini = parlen_ini();
    setup.mordax_bound = true;
    setup.status_dialog_enabled = status_dialog;
    auto page = std::make_unique<SmscPage>(setup);
    SmscPage* raw = page.get();
    sheet_.AddPage(std::move(page));
    sheet_.Create(0);
    return *raw;
  }
  // Flushing first makes each lookup read the file again, so the tests see what an Apply wrote and
  // not a cached copy.
  std::string Key(const std::string& section, const std::string& key) {
    quendal::IniFlushCache();
    return quendal::IniGetString(parlen_ini(), section, key, "<absent>");
  }
  control::ManualClock clock_;
  control::PropertySheet sheet_{"Title", false, clock_, prompter_};
};

TEST_F(SmscPageTest, ListLoadsGapsUpTo201AndApplyWritesItWithoutGaps) {
  std::string ini = "[PARLEN]\r\nModem1=SMPP - a:1\r\nModem5=COM3:\r\n";
  for (int n = 202; n <= 203; ++n)
    ini += "Modem" + std::to_string(n) + "=COM" + std::to_string(n) + ":\r\n";
  WriteFile(parlen_ini(), ini);
  SmscPage& page = Open();
  ASSERT_EQ(page.entries(), (std::vector<std::string>{"SMPP - a:1", "COM3:"}));
  EXPECT_EQ(page.selected(), 0);
  EXPECT_EQ(page.Title(), "SMSC");
  // Written back without the gap: Modem5 becomes Modem2.
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(Key("PARLEN", "Modem1"), "SMPP - a:1");
  EXPECT_EQ(Key("PARLEN", "Modem2"), "COM3:");
  EXPECT_EQ(Key("PARLEN", "Modem5"), "<absent>");
  page.Select(1);
  prompter_.answers = {PromptAnswer::kYes};
  page.Remove();
  page.AppendEntry("UCP - u:5");
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(Key("PARLEN", "Modem1"), "SMPP - a:1");
  EXPECT_EQ(Key("PARLEN", "Modem2"), "UCP - u:5");
  EXPECT_EQ(Key("PARLEN", "Modem5"), "<absent>");
  // Modem201 was empty: Modem202 was neither shown nor touched.
  EXPECT_EQ(Key("PARLEN", "Modem202"), "COM202:");

  // A full run past 201 is read and cleared as far as it goes.
  std::string full = "[PARLEN]\r\n";
  for (int n = 1; n <= 203; ++n)
    full += "Modem" + std::to_string(n) + "=COM" + std::to_string(n) + ":\r\n";
  full += "Modem205=COM205:\r\n";
  WriteFile(parlen_ini(), full);
  quendal::IniFlushCache();
  control::PropertySheet sheet2{"Title", false, clock_, prompter_};
  control::ProgramSetup setup;
  setup.parlen_ini = parlen_ini();
  auto second = std::make_unique<SmscPage>(setup);
  SmscPage& loaded = *second;
  sheet2.AddPage(std::move(second));
  sheet2.Create(0);
  EXPECT_EQ(loaded.Title(), "Modems");
  ASSERT_EQ(loaded.entries().size(), 203u);
  EXPECT_EQ(loaded.entries().back(), "COM203:");
  prompter_.answers = {PromptAnswer::kYes};
  loaded.Remove();  // the first entry
  ASSERT_TRUE(sheet2.Apply());
  EXPECT_EQ(Key("PARLEN", "Modem1"), "COM2:");
  EXPECT_EQ(Key("PARLEN", "Modem202"), "COM203:");
  EXPECT_EQ(Key("PARLEN", "Modem203"), "<absent>");
  EXPECT_EQ(Key("PARLEN", "Modem205"), "COM205:");
}

TEST_F(SmscPageTest, ApplyWritesPendingPairsAndStoresThem) {
  WriteFile(parlen_ini(),
            "[PARLEN]\r\nModem1=SMPP - s:2775\r\n[SMPP - s:2775]\r\nSenderAddress=44\r\n"
            "UserName=u\r\nKeepAlive=30\r\n");
  SmscPage& page = Open();
  page.ReplaceEntry(0, "SMPP - s:2775\tSenderAddress=\tUserName=v\tbroken\tUserName=w");
  page.AppendEntry("COM3:\tPIN=1234");
  page.AppendEntry("SMPP - h[1]:1\tUserName=x");
  EXPECT_TRUE(control::Program().unsaved_changes);
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(Key("SMPP - s:2775", "SenderAddress"), "<absent>");
  EXPECT_EQ(Key("SMPP - s:2775", "UserName"), "w");  // the later pair wins
  EXPECT_EQ(Key("SMPP - s:2775", "KeepAlive"), "30");
  EXPECT_EQ(Key("Modem - COM3:", "PIN"), "1234");
  EXPECT_EQ(Key("PARLEN", "Modem2"), "COM3:");
  EXPECT_EQ(Key("SMPP - h\\x5B1\\x5D:1", "UserName"), "x");
  EXPECT_EQ(page.entries(), (std::vector<std::string>{"SMPP - s:2775", "COM3:", "SMPP - h[1]:1"}));
  // The escaped section is still recognised as its interface's: it stays, and goes with it.
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(Key("SMPP - h\\x5B1\\x5D:1", "UserName"), "x");
  page.Select(2);
  prompter_.answers = {PromptAnswer::kYes};
  page.Remove();
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(Key("SMPP - h\\x5B1\\x5D:1", "UserName"), "<absent>");
  EXPECT_EQ(ReadFile(parlen_ini()).find("h\\x5B1"), std::string::npos);
}

// An entry is not cut at any buffer size: 5000 preferred routes of 30 characters each reach the
// file whole, the last one included.
TEST_F(SmscPageTest, LongEntriesReachTheFileWhole) {
  SmscPage& page = Open();
  std::string entry = "SMPP - long.example:2775";
  for (int n = 1; n <= 5000; ++n) {
    const std::string number = std::to_string(n);
    entry += "\tRoute" + number + "=" + std::string(30 - number.size(), '4') + number;
  }
  ASSERT_GT(entry.size(), 32768u * 5);
  page.AppendEntry(entry);
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(Key("SMPP - long.example:2775", "Route1"), std::string(29, '4') + "1");
  EXPECT_EQ(Key("SMPP - long.example:2775", "Route5000"), std::string(26, '4') + "5000");
  EXPECT_EQ(page.entries(), std::vector<std::string>{"SMPP - long.example:2775"});
}

// The old section is the source for keys the dialog does not show: WindowSize=7 is carried over
// though no pair names it, while Password=new replaces the old value. Dropping the old section
// without that copy would lose the hidden keys.
TEST_F(SmscPageTest, RenameKeepsHiddenKeysAndLeavesOnlyTheNewSection) {
  WriteFile(parlen_ini(),
            "[PARLEN]\r\nModem1=SMPP - a:2775\r\n[SMPP - a:2775]\r\nUserName=u\r\n"
            "WindowSize=7\r\nPassword=old\r\n");
  SmscPage& page = Open();
  // The dialog lists what it shows, compared with the new (empty) section.
  page.ReplaceEntry(0, "SMPP - b:2775\tUserName=u\tPassword=new");
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(Key("SMPP - a:2775", "UserName"), "<absent>");
  EXPECT_EQ(ReadFile(parlen_ini()).find("SMPP - a:2775"), std::string::npos);
  EXPECT_EQ(Key("SMPP - b:2775", "UserName"), "u");
  EXPECT_EQ(Key("SMPP - b:2775", "WindowSize"), "7");
  EXPECT_EQ(Key("SMPP - b:2775", "Password"), "new");
  EXPECT_EQ(Key("PARLEN", "Modem1"), "SMPP - b:2775");
}

// What a dialog shows and the operator cleared in the renaming edit gives no pair (the new
// section has none of it), so it must not come back from the old section either.
TEST_F(SmscPageTest, RenameDoesNotBringBackWhatTheDialogCleared) {
  struct Case {
    std::string old_name, old_keys, entry;
    std::vector<std::pair<std::string, std::string>> expected;  // key, value or "<absent>"
  } cases[] = {
      {"SMPP - a:2775",
       "UserName=u\r\nSenderAddress=44\r\nRoute1=x\r\nRoute2=y\r\nAddressRange=^44\r\n"
       "KeepAlive=30\r\nMMSServer=mms.example\r\n",
       "SMPP - b:2775\tUserName=u\tRoute1=x",
       {{"UserName", "u"},
        {"Route1", "x"},
        {"SenderAddress", "<absent>"},
        {"Route2", "<absent>"},
        {"AddressRange", "<absent>"},
        {"KeepAlive", "30"},
        {"MMSServer", "mms.example"}}},
      {"UCP - a:5000",
       "LocalPort=7000\r\nKeepAlive=30\r\nTransmitterCount=2\r\n",
       "UCP - b:5000\tUserName=u",
       {{"LocalPort", "<absent>"}, {"KeepAlive", "<absent>"}, {"TransmitterCount", "2"}}},
      {"CIMD - a:9971",
       "SenderPrefix=44\r\nReceive=Yes\r\nTransmitterCount=3\r\n",
       "CIMD - b:9971\tReceive=No",
       {{"SenderPrefix", "<absent>"}, {"Receive", "No"}, {"TransmitterCount", "3"}}},
      {"HTTP - a:80",
       "HTTPProxy=p:8080\r\nCharset=iso-8859-1\r\nMessageIDResponsePrefix=ID=\r\n",
       "HTTP - b:80\tTemplateText=/?n=@@PhoneNumber@@&t=@@Text@@",
       {{"HTTPProxy", "<absent>"},
        {"Charset", "<absent>"},
        {"MessageIDResponsePrefix", "ID="},
        {"TemplateText", "/?n=@@PhoneNumber@@&t=@@Text@@"}}},
  };
  for (const Case& c : cases) {
    quendal::IniFlushCache();
    WriteFile(parlen_ini(),
              "[PARLEN]\r\nModem1=" + c.old_name + "\r\n[" + c.old_name + "]\r\n" + c.old_keys);
    control::PropertySheet sheet{"Title", false, clock_, prompter_};
    control::ProgramSetup setup;
    setup.parlen_ini = parlen_ini();
    setup.mordax_bound = true;
    auto owned = std::make_unique<SmscPage>(setup);
    SmscPage& page = *owned;
    sheet.AddPage(std::move(owned));
    sheet.Create(0);
    page.ReplaceEntry(0, c.entry);
    ASSERT_TRUE(sheet.Apply());
    const std::string name = control::InterfaceNameOf(c.entry);
    EXPECT_EQ(ReadFile(parlen_ini()).find(c.old_name), std::string::npos) << c.old_name;
    for (const auto& [key, value] : c.expected)
      EXPECT_EQ(Key(name, key), value) << name << " " << key;
  }
}

TEST_F(SmscPageTest, EmptyListRemovesEveryInterfaceSectionAndKeepsTheOthers) {
  std::string ini = "[PARLEN]\r\nDebug=Yes\r\n";
  for (int n = 1; n <= 201; n += 50)
    ini += "Modem" + std::to_string(n) + "=COM" + std::to_string(n) + ":\r\n";
  ini += "[SMPP]\r\nAddressRange=44*\r\n[IPRestrictions]\r\nAllow=127.0.0.1\r\n";
  for (const char* s : {"SMPP - x:1", "http - y:80", "UCP - z:2", "CIMD - w:3", "IPModem - v:4",
                        "Modem - COM9:", "Modem - stale"})
    ini += std::string("[") + s + "]\r\nK=V\r\n";
  WriteFile(parlen_ini(), ini);
  SmscPage& page = Open();
  while (!page.entries().empty()) {
    prompter_.answers = {PromptAnswer::kYes};
    page.Remove();
  }
  EXPECT_TRUE(page.list_shown() == false);
  // Leaving an empty page asks first; only Yes leaves.
  prompter_.answers = {PromptAnswer::kNo};
  EXPECT_FALSE(page.KillActive());
  prompter_.answers = {PromptAnswer::kYes};
  EXPECT_TRUE(page.KillActive());
  prompter_.answers = {PromptAnswer::kYes};
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(ReadFile(parlen_ini()),
            "[PARLEN]\r\nDebug=Yes\r\n[SMPP]\r\nAddressRange=44*\r\n[IPRestrictions]\r\n"
            "Allow=127.0.0.1\r\n");
}

TEST_F(SmscPageTest, ButtonsRunTheDialogsAndAskAboutTheSelection) {
  SmscPage& page = Open();
  EXPECT_EQ(page.selected(), -1);
  for (auto action : {&SmscPage::Properties, &SmscPage::Test, &SmscPage::Remove, &SmscPage::Stats})
    (page.*action)();
  EXPECT_EQ(prompter_.asked, std::vector<std::string>(4, "No connection selected"));
  EXPECT_EQ(prompter_.icons.back(), control::PromptIcon::kError);

  std::vector<std::string> seen;
  control::SmscHooks().choose_type = [](bool, bool) { return 1; };
  control::SmscHooks().link_dialog = [&seen](SmscPage& p, LinkKind kind, std::string& text) {
    // Keeps the text as it arrived, before it is changed below: empty for an Add, with TEST: in
    // front for a test, the bare entry for Properties.
    seen.push_back(text);
    if (kind != LinkKind::kSmpp) return false;
    if (text.empty()) text = p.UniqueName("SMPP - ", "127.0.0.1", 2775) + "\tUserName=u";
    // A test ends with the entry as it was; nothing changed in either case.
    if (text.rfind("TEST:", 0) == 0) text.erase(0, 5);
    return true;
  };
  page.Add();
  page.Add();
  ASSERT_EQ(page.entries().size(), 2u);
  EXPECT_EQ(page.entries()[0], "SMPP - 127.0.0.1:2775\tUserName=u");
  EXPECT_EQ(page.entries()[1], "SMPP - 127.0.0.1#2:2775\tUserName=u");
  EXPECT_EQ(page.selected(), 1);
  EXPECT_TRUE(page.HasInterface("smpp - 127.0.0.1#2:2775"));

  ASSERT_TRUE(sheet_.Apply());
  clock_.Advance(SmscPage::kTimerMillis);
  // Cleared by hand so that a later true can only come from Test or Properties.
  control::Program().unsaved_changes = false;
  prompter_.asked.clear();
  page.Test();
  page.Properties();
  EXPECT_EQ(seen.back(), "SMPP - 127.0.0.1#2:2775");
  EXPECT_EQ(seen[seen.size() - 2], "TEST:SMPP - 127.0.0.1#2:2775");
  EXPECT_FALSE(control::Program().unsaved_changes);  // nothing changed, nothing marked
  EXPECT_FALSE(sheet_.apply_enabled());

  // Remove: only Yes removes; the question names the entry's removal.
  prompter_.answers = {PromptAnswer::kNo};
  page.Remove();
  EXPECT_EQ(page.entries().size(), 2u);
  EXPECT_EQ(prompter_.asked.back(), "Remove connection from the selected list?");

  std::string stats_for;
  control::SmscHooks().show_statistics = [&stats_for](SmscPage&, const std::string& name) {
    stats_for = name;
  };
  page.Select(0);
  page.Stats();
  EXPECT_EQ(stats_for, "SMPP - 127.0.0.1:2775");
}

TEST_F(SmscPageTest, FailedModemTestOffersRemovalWithoutMarkingTheSheet) {
  WriteFile(parlen_ini(), "[PARLEN]\r\nModem1=COM3:\r\n[Modem - COM3:]\r\nPIN=0000\r\n");
  SmscPage& page = Open();
  std::vector<std::string> pins;
  // Returning false stands for a failed test. Each PIN is kept to show where it came from: 0000
  // from the section in the file, then 4321 from the pending pair, which takes precedence.
  control::SmscHooks().test_modem = [&pins](SmscPage&, const std::string&, const std::string& pin) {
    pins.push_back(pin);
    return false;
  };
  prompter_.answers = {PromptAnswer::kCancel};
  page.Test();
  EXPECT_EQ(page.entries().size(), 1u);
  page.ReplaceEntry(0, "COM3:\tPIN=4321");
  // ReplaceEntry marks the sheet as changed, so the flag is reset here; otherwise the check after
  // the removal would prove nothing.
  control::Program().unsaved_changes = false;
  prompter_.answers = {PromptAnswer::kOk};
  page.Test();
  EXPECT_EQ(pins, (std::vector<std::string>{"0000", "4321"}));
  EXPECT_TRUE(page.entries().empty());
  EXPECT_FALSE(control::Program().unsaved_changes);
  EXPECT_EQ(prompter_.asked.back(),
            "Modem is not functioning properly.  It will be removed from the selected list.");
}

// With the modem-sharing library the running gateway lends the modem for the test instead of
// being stopped: a modem someone else holds is refused, a free one is held through the test and
// given back afterwards.
TEST_F(SmscPageTest, ModemTestBorrowsTheModemAndGivesItBack) {
  testing_support::ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", testing_support::ProgramDirectory());
  ASSERT_NE(LoadWapGatewayLibrary(), nullptr);
  WriteFile(parlen_ini(), "[PARLEN]\r\nModem1=COM3:\r\n");
  SmscPage& page = Open();
  page.modem_allocate_wait_seconds = 1;
  bool held_during_test = false;
  int tests = 0;
  control::SmscHooks().test_modem = [&](SmscPage&, const std::string& name, const std::string&) {
    ++tests;
    platform::ModemHold probe;
    held_during_test = !platform::AcquireModem(name, 100, nullptr, &probe);
    platform::ReleaseModem(&probe);
    return true;
  };

  {
    platform::ModemHold other;
    ASSERT_TRUE(platform::AcquireModem("COM3:", 1000, nullptr, &other));
    page.Test();
    EXPECT_EQ(tests, 0);
    EXPECT_EQ(prompter_.asked.back(),
              "Modem is in use by the DaviziVOV service.\r\n\r\nPlease try again later.");
    platform::ReleaseModem(&other);
  }

  prompter_.asked.clear();
  page.Test();
  EXPECT_EQ(tests, 1);
  EXPECT_TRUE(held_during_test);
  EXPECT_TRUE(prompter_.asked.empty());  // no question about stopping the service
  platform::ModemHold after;
  EXPECT_TRUE(platform::AcquireModem("COM3:", 100, nullptr, &after));
  platform::ReleaseModem(&after);
}

TEST_F(SmscPageTest, StatusLinesRefreshEveryThreeSeconds) {
  SmscPage& page = Open(false);
  clock_.Advance(SmscPage::kTimerMillis);
  EXPECT_EQ(page.queue_line(), "Outbound Message Queue:  Empty");
  EXPECT_EQ(page.status_line(), "SMSC Status:  Service is NOT active");
  EXPECT_EQ(page.error_lines(), "");
  control::Program().queued_message_count = 1;
  // The lines were first filled one timer tick in, so the next refresh is due kRefreshMillis after
  // that. This step ends at kRefreshMillis from the start, one tick too early, and the old text
  // must stay.
  clock_.Advance(SmscPage::kRefreshMillis - SmscPage::kTimerMillis);
  EXPECT_EQ(page.queue_line(), "Outbound Message Queue:  Empty");
  clock_.Advance(SmscPage::kTimerMillis);
  EXPECT_EQ(page.queue_line(), "Outbound Message Queue:  1 message");
  control::Program().queued_message_count = 3;
  // Activated makes the lines due again, so the next tick shows 3 messages without the full wait.
  page.Activated();
  clock_.Advance(SmscPage::kTimerMillis);
  EXPECT_EQ(page.queue_line(), "Outbound Message Queue:  3 messages");

  // With the service form this page ends an apply: the flags clear, no restart question while
  // the gateway is not running.
  page.AppendEntry("COM1:");
  ASSERT_TRUE(sheet_.Apply());
  // Apply itself leaves the flag set; the next tick clears it.
  EXPECT_TRUE(control::Program().unsaved_changes);
  clock_.Advance(SmscPage::kTimerMillis);
  EXPECT_FALSE(control::Program().unsaved_changes);
  EXPECT_TRUE(prompter_.asked.empty());
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(SmscPageTest, ReaderDuringApplyOfTwoHundredInterfacesNeverSeesAMixedFile) {
  std::string ini = "[PARLEN]\r\n";
  for (int n = 1; n <= 200; ++n)
    ini += "Modem" + std::to_string(n) + "=SMPP - old:" + std::to_string(n) + "\r\n";
  for (int n = 1; n <= 200; ++n) ini += "[SMPP - old:" + std::to_string(n) + "]\r\nUserName=u\r\n";
  WriteFile(parlen_ini(), ini);
  SmscPage& page = Open();
  for (int n = 0; n < 200; ++n)
    page.ReplaceEntry(n, "SMPP - new:" + std::to_string(n + 1) + "\tUserName=v\tWindowSize=9");

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop) {
      const std::string text = ReadFile(parlen_ini());
      const bool has_old = text.find("old:") != std::string::npos;
      const bool has_new = text.find("new:") != std::string::npos;
      // A whole file: every list key and every section of one generation, none half written.
      const std::string user = has_old ? "\r\nUserName=u\r\n" : "\r\nUserName=v\r\n";
      if (has_old == has_new || Count(text, has_old ? "=SMPP - old:" : "=SMPP - new:") != 200 ||
          Count(text, user) != 200)
        ++mixed;
      ++reads;
    }
  });
  ASSERT_TRUE(sheet_.Apply());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  const int after = reads.load();
  while (reads.load() < after + 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  stop = true;
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
  const std::string text = ReadFile(parlen_ini());
  EXPECT_EQ(text.find("old:"), std::string::npos);
  EXPECT_EQ(Key("SMPP - new:200", "WindowSize"), "9");
  EXPECT_EQ(Key("PARLEN", "Modem200"), "SMPP - new:200");
}

}  // namespace
