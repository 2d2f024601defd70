// The 2-Way page: the command table as stored and rewritten, the checks of "Add", the received
// message switches, PHP, and a command applied here run by the real gateway for a received SMS.
#include "control/model/two_way_page.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "control/model/service_control.h"
#include "control/model/settings_batch.h"
#include "control_test_support.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "runtime/program_lookup.h"
#include "support/gateway_process.h"

namespace {

using control::PromptAnswer;
using control::TwoWayPage;
using testing_support::ReadFile;
using testing_support::WriteFile;

class TwoWayPageTest : public control_testing::ControlTest {
 protected:
  // The sheet takes ownership of the page, and the returned reference is good for as long as
  // sheet_ lives. Create() loads the stored settings, so a test writes its INI file before calling
  // this.
  TwoWayPage& Open() {
    setup_.parlen_ini = parlen_ini();
    setup_.tolvex_ini = home_ / "TOLVEX.INI";
    auto page = std::make_unique<TwoWayPage>(setup_);
    TwoWayPage* raw = page.get();
    sheet_.AddPage(std::move(page));
    sheet_.Create(0);
    return *raw;
  }
  std::string Get(const std::string& key) {
    quendal::IniFlushCache();
    return quendal::IniGetString(parlen_ini(), "PARLEN", key, "<none>");
  }
  // Fills the entry fields and presses Add.
  bool Add(TwoWayPage& page, const std::string& prefix, const std::string& command,
           bool response = false, const std::string& phones = "") {
    // All four fields are set each time, so nothing of a refused entry, which the page keeps for
    // correction, slips into the next one.
    page.SetText(TwoWayPage::kPrefix, prefix);
    page.SetText(TwoWayPage::kCommand, command);
    page.SetText(TwoWayPage::kPhones, phones);
    page.SetChecked(TwoWayPage::kResponse, response);
    return page.Add();
  }

  // The page looks at this object again after it is built, so it is declared before sheet_, which
  // owns the page and is destroyed first.
  control::ProgramSetup setup_;
  control::ManualClock clock_;
  // The sheet is given clock_ and prompter_ when it is built, so it has to be declared after
  // clock_; prompter_ comes from the base class.
  control::PropertySheet sheet_{"Title", false, clock_, prompter_};
};

TEST(ConvertOldCommandEntryTest, BlanksBecomeTheMissingTabs) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"pre http://x No", "pre\thttp://x\tNo"},
      {"pre\thttp://x No", "pre\thttp://x\tNo"},
      {"pre\thttp://x?a b\tYes", "pre\thttp://x?a b\tYes"},
      {"pre http://x", "pre\thttp://x"},
      {"single", "single"},
  };
  for (const auto& c : cases) EXPECT_EQ(control::ConvertOldCommandEntry(c.in), c.out) << c.in;
}

TEST_F(TwoWayPageTest, TheTableLoadsAcrossGapsAndIsRewrittenInOrder) {
  WriteFile(parlen_ini(),
            "[PARLEN]\nReceiveSMS=Yes\nReceiveSMSCommand1=pre http://x No\n"
            "ReceiveSMSCommand3=b\thttp://b\tYes\nReceiveSMSCommand150=a\thttp://a\tNo\n"
            "ReceiveSMSCommand203=z\thttp://z\tNo\n");
  TwoWayPage& page = Open();
  // The entries are sorted by their text, not by their stored numbers, and the old blank-separated
  // first one is already shown with tabs.
  ASSERT_EQ(page.commands(),
            (std::vector<std::string>{"a\thttp://a\tNo", "b\thttp://b\tYes", "pre\thttp://x\tNo"}));
  EXPECT_EQ(page.selection(), 0u);
  // Converting and sorting while loading do not count as a change by the user.
  EXPECT_FALSE(sheet_.apply_enabled());

  page.Select(1);
  page.RemoveSelected();
  // Removing the entry moves the selection back to the first one.
  EXPECT_EQ(page.selection(), 0u);
  ASSERT_TRUE(sheet_.Apply());
  // The two remaining entries are numbered afresh from 1, and the old keys 3 and 150 are deleted.
  // Left in place, they would bring the removed command back at the next load.
  EXPECT_EQ(Get("ReceiveSMSCommand1"), "a\thttp://a\tNo");
  EXPECT_EQ(Get("ReceiveSMSCommand2"), "pre\thttp://x\tNo");
  EXPECT_EQ(Get("ReceiveSMSCommand3"), "<none>");
  EXPECT_EQ(Get("ReceiveSMSCommand150"), "<none>");
  // Behind the gap at 202 the gateway stops reading: the page neither shows nor deletes it.
  EXPECT_EQ(Get("ReceiveSMSCommand203"), "z\thttp://z\tNo");
}

TEST_F(TwoWayPageTest, AddRefusesWhatTheGatewayCouldNotRun) {
  const std::string plain = home_ / "plain.txt";
  // This file exists, and yet a command that names it is refused with the same message as one that
  // does not. The directory /tmp is treated likewise.
  WriteFile(plain, "x");
  WriteFile(parlen_ini(), "[PARLEN]\nReceiveSMS=Yes\n");
  TwoWayPage& page = Open();
  const std::string variables =
      "You must include one or more of the following replacement strings in the command to be "
      "executed:\r\n\r\n@@SENDER@@ - Will contain the phone number of the sender of the inbound "
      "SMS message\r\n@@SMS@@ - Will contain the text of the SMS message without the command "
      "prefix\r\n@@FULLSMS@@ - Will contain the complete text of the SMS message, including the "
      "command prefix";
  auto missing = [](const std::string& name) {
    return "Cannot locate program file:  " + name +
           "\r\n\r\nPlease specify an http://url, or a valid executable file name.";
  };
  // "/bin/echo hello" is refused without the response switch and accepted with it, so a
  // replacement string is needed only when no response is sent. Case does not matter in the
  // strings or in the URL scheme, a bare name is looked up on PATH, and a program may stand in
  // quotes.
  const struct {
    const char* command;
    bool response;
    std::string message;  // empty: accepted
  } cases[] = {
      {"", false, "Field is required!"},
      {"/bin/echo hello", false, variables},
      {"/bin/echo hello", true, ""},
      {"/no/such/program @@SMS@@", false, missing("/no/such/program")},
      {"no-such-program-on-path @@SMS@@", false, missing("no-such-program-on-path")},
      {"/tmp @@SMS@@", false, missing("/tmp")},
      {"", false, ""},  // the plain file, below
      {"echo @@sender@@", false, ""},
      {"\"/bin/echo\" @@FULLSMS@@", false, ""},
      {"HTTPS://host/x?t=@@Sms@@", false, ""},
      {"http://host/x", false, variables},
  };
  size_t added = 0;
  for (const auto& c : cases) {
    std::string command = c.command;
    std::string message = c.message;
    // The path of the plain file is known only at run time, so an entry with both fields empty
    // stands for it. The very first case has an empty command as well, but it carries a message
    // and is not caught here.
    if (command.empty() && message.empty()) {
      command = plain + " @@SMS@@";
      message = missing(plain);
    }
    prompter_.asked.clear();
    // Each accepted command uses up a prefix, so no two entries share one and the question about
    // replacing never comes up.
    const bool ok = Add(page, "p" + std::to_string(added), command, c.response);
    if (message.empty()) {
      EXPECT_TRUE(ok) << command;
      EXPECT_TRUE(prompter_.asked.empty()) << command;
      ++added;
      // An accepted entry clears the field for the next one. A refused entry keeps its text and
      // gets the focus.
      EXPECT_TRUE(page.text(TwoWayPage::kCommand).empty());
    } else {
      EXPECT_FALSE(ok) << command;
      ASSERT_EQ(prompter_.asked.size(), 1u) << command;
      EXPECT_EQ(prompter_.asked[0], message);
      EXPECT_EQ(page.focus(), TwoWayPage::kCommand);
      EXPECT_EQ(page.text(TwoWayPage::kCommand), command);  // kept for correction
    }
    EXPECT_EQ(page.commands().size(), added) << command;
  }
  ASSERT_FALSE(page.commands().empty());
  // The response switch is stored as the third field, and with no phone numbers there is no fourth
  // field or trailing tab.
  EXPECT_EQ(page.commands()[0], "p0\t/bin/echo hello\tYes");
}

TEST_F(TwoWayPageTest, TheSamePrefixAndNumbersAskBeforeReplacing) {
  WriteFile(parlen_ini(), "[PARLEN]\nReceiveSMS=Yes\nReceiveSMSCommand1=*\thttp://old\tNo\n");
  TwoWayPage& page = Open();
  const std::string question = "Replace existing command definition?";

  // An empty prefix stands for any message: the same prefix as the stored one.
  prompter_.answers = {PromptAnswer::kNo};
  // The empty prefix matches the stored "*". Outside editing, a No means that nothing is added, so
  // Add() reports false.
  EXPECT_FALSE(Add(page, "", "http://new", true));
  EXPECT_EQ(prompter_.asked, std::vector<std::string>{question});
  EXPECT_EQ(page.commands(), std::vector<std::string>{"*\thttp://old\tNo"});

  prompter_.answers = {PromptAnswer::kYes};
  EXPECT_TRUE(Add(page, "*", "http://new", true));
  EXPECT_EQ(page.commands(), std::vector<std::string>{"*\thttp://new\tYes"});

  // Other receive numbers: a second entry beside the first, without a question.
  prompter_.asked.clear();
  // Two entries are the same only if both prefix and numbers agree, so "*" may be there once
  // without numbers and once for 12345.
  EXPECT_TRUE(Add(page, "*", "http://other", true, "12345"));
  EXPECT_TRUE(prompter_.asked.empty());
  EXPECT_EQ(page.commands(),
            (std::vector<std::string>{"*\thttp://new\tYes", "*\thttp://other\tYes\t12345"}));

  // Editing: No keeps the edited entry and adds a second; Yes replaces it.
  page.Select(1);
  page.EditSelected();
  // editing() is the index of the entry being edited, or -1 when the fields are for a new one.
  EXPECT_EQ(page.editing(), 1);
  EXPECT_EQ(page.text(TwoWayPage::kPhones), "12345");
  EXPECT_TRUE(page.checked(TwoWayPage::kResponse));
  page.SetText(TwoWayPage::kPrefix, "INFO");
  prompter_.answers = {PromptAnswer::kNo};
  // While editing, No has another meaning than above: the entry is added beside the old one, so
  // Add() returns true and the list grows to three.
  EXPECT_TRUE(page.Add());
  EXPECT_EQ(page.editing(), -1);
  EXPECT_EQ(page.commands().size(), 3u);
  page.Select(0);  // "*\thttp://new\tYes"
  page.EditSelected();
  page.SetText(TwoWayPage::kCommand, "http://newer");
  prompter_.answers = {PromptAnswer::kYes};
  EXPECT_TRUE(page.Add());
  // The edited entry is replaced in place of being doubled, and the list is still in order, with
  // "*" ahead of "INFO".
  EXPECT_EQ(page.commands(),
            (std::vector<std::string>{"*\thttp://newer\tYes", "*\thttp://other\tYes\t12345",
                                      "INFO\thttp://other\tYes\t12345"}));
  EXPECT_EQ(page.selection(), 0u);

  // Cancel while editing leaves everything, the editing included.
  page.Select(2);
  page.EditSelected();
  prompter_.answers = {PromptAnswer::kCancel};
  // Cancel differs from No in that the edit is not finished: index 2 is still being edited until
  // Reset() ends it and empties the fields.
  EXPECT_FALSE(page.Add());
  EXPECT_EQ(page.commands().size(), 3u);
  EXPECT_EQ(page.editing(), 2);
  page.Reset();
  EXPECT_EQ(page.editing(), -1);
  EXPECT_TRUE(page.text(TwoWayPage::kCommand).empty());
}

TEST_F(TwoWayPageTest, EditFillsTheFieldsFromTheSelectedEntry) {
  const struct {
    const char* stored;
    const char* prefix;
    const char* command;
    bool response;
    const char* phones;
  } cases[] = {
      {"pre http://x", "pre", "http://x", false, ""},  // an older entry of two fields
      {"p\thttp://y\tYes\t12345", "p", "http://y", true, "12345"},
      {"p\thttp://y\t1", "p", "http://y", true, ""},
      {"p\thttp://y\tTRUE", "p", "http://y", true, ""},
      {"p\thttp://y\tOn", "p", "http://y", false, ""},  // "On" is no yes here
  };
  // These pages are built without Open() and without a sheet, one for each case, so the file name
  // has to be set here.
  setup_.parlen_ini = parlen_ini();
  for (const auto& c : cases) {
    WriteFile(parlen_ini(),
              std::string("[PARLEN]\nReceiveSMS=Yes\nReceiveSMSCommand1=") + c.stored + "\n");
    quendal::IniFlushCache();
    TwoWayPage page(setup_);
    page.Create();
    // Leftovers of an earlier entry are cleared first.
    page.SetText(TwoWayPage::kPhones, "999");
    page.SetChecked(TwoWayPage::kResponse, true);
    page.EditSelected();
    EXPECT_EQ(page.editing(), 0) << c.stored;
    EXPECT_EQ(page.text(TwoWayPage::kPrefix), c.prefix) << c.stored;
    EXPECT_EQ(page.text(TwoWayPage::kCommand), c.command) << c.stored;
    EXPECT_EQ(page.checked(TwoWayPage::kResponse), c.response) << c.stored;
    EXPECT_EQ(page.text(TwoWayPage::kPhones), c.phones) << c.stored;
    // Selecting an entry, even the one being edited, ends the editing.
    page.Select(0);
    EXPECT_EQ(page.editing(), -1) << c.stored;
  }
}

TEST_F(TwoWayPageTest, MailCommandsWarnWithoutARelay) {
  WriteFile(parlen_ini(), "[PARLEN]\nReceiveSMS=Yes\n");
  TwoWayPage& page = Open();
  prompter_.answers = {PromptAnswer::kCancel};
  EXPECT_FALSE(Add(page, "m", "mailto:ops@example.com"));
  ASSERT_EQ(prompter_.asked.size(), 1u);
  EXPECT_NE(prompter_.asked[0].find("an 'SMTP Relay Host' must be defined"), std::string::npos);
  EXPECT_TRUE(page.commands().empty());
  prompter_.answers = {PromptAnswer::kOk};
  // The warning can be overridden with OK. The scheme is recognised in any case but stored as
  // typed, and a mail command needs no replacement string although the response switch is off.
  EXPECT_TRUE(Add(page, "m", "MAILTO:ops@example.com"));
  EXPECT_EQ(page.commands(), std::vector<std::string>{"m\tMAILTO:ops@example.com\tNo"});

  // A relay host, but no relay running here.
  WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\nRelayHost=127.0.0.1\n");
  quendal::IniFlushCache();
  prompter_.asked.clear();
  prompter_.answers = {PromptAnswer::kCancel};
  // The prefix is a new one because "m" is taken by now, and that would bring up the question
  // about replacing as well.
  EXPECT_FALSE(Add(page, "n", "mailto:ops@example.com"));
  ASSERT_EQ(prompter_.asked.size(), 1u);
  // rfind() with position 0 can match only at the start, so this checks how the message begins and
  // leaves the rest open.
  EXPECT_EQ(prompter_.asked[0].rfind("Warning:  In order to activate the capability to direct "
                                     "received SMS messages to an e-mail address, the Tolvex "
                                     "service must be activated.",
                                     0),
            0u);

  // The relay running, as libTolvexDLL.so tells: no warning. Its mail goes to a closed port.
  const auto port = [] { return std::to_string(testing_support::FreePort()); };
  WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\nRelayHost=127.0.0.1:" + port() +
                                      "\nWebPort=" + port() + "\nSMTPPort=" + port() +
                                      "\nPOP3Port=" + port() + "\n");
  quendal::IniFlushCache();
  control_testing::LocalService relay(ServiceKind::kRelay);
  ASSERT_TRUE(control::BindRelayLibrary());
  // A destructor does the unbinding because a failed ASSERT leaves the test early. It is declared
  // after the relay, so the library is let go before the relay object is destroyed.
  struct Unbind {
    ~Unbind() { control::UnbindRelayLibrary(); }
  } unbind;
  ASSERT_TRUE(control::StartTolvexService(1)) << relay.Output();
  prompter_.asked.clear();
  EXPECT_TRUE(Add(page, "n", "mailto:ops@example.com"));
  // The streamed asked[0] is evaluated only when the expectation fails, and then the list has an
  // element.
  EXPECT_TRUE(prompter_.asked.empty()) << prompter_.asked[0];
  EXPECT_EQ(page.commands().size(), 2u);
}

TEST_F(TwoWayPageTest, SwitchesUrlAndCharsetAreWrittenAsTheGatewayReadsThem) {
  WriteFile(parlen_ini(),
            "[PARLEN]\nReceiveSMS=Yes\nReceiveMMS=Yes\nReceiveSMSCharset=ISO-8859-1\n");
  TwoWayPage& page = Open();
  EXPECT_TRUE(page.checked(TwoWayPage::kReceiveMms));
  EXPECT_TRUE(page.enabled(TwoWayPage::kMmsUrl));
  ASSERT_GT(page.charset_index(), 0u);
  // The stored name is found in the list whatever its case. It is shown in the list's spelling,
  // and that alone does not enable Apply.
  EXPECT_EQ(page.charsets()[page.charset_index()], "iso-8859-1");
  EXPECT_EQ(page.charsets()[0], "(default)");
  EXPECT_FALSE(sheet_.apply_enabled());

  page.SetText(TwoWayPage::kMmsUrl, "x/y");
  page.SetChecked(TwoWayPage::kReceiveSms, false);
  // Turning off SMS also unticks MMS and greys everything that depends on receiving, so both
  // switches are written as "No" below.
  EXPECT_FALSE(page.checked(TwoWayPage::kReceiveMms));
  for (auto control : {TwoWayPage::kReceiveMms, TwoWayPage::kMmsUrl, TwoWayPage::kCommandList,
                       TwoWayPage::kAdd, TwoWayPage::kCommand})
    EXPECT_FALSE(page.enabled(control)) << control;
  page.SelectCharset(0);
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(Get("ReceiveSMS"), "No");
  EXPECT_EQ(Get("ReceiveMMS"), "No");
  EXPECT_EQ(Get("2WayMMSPostURL"), "http://x/y");
  EXPECT_EQ(page.text(TwoWayPage::kMmsUrl), "http://x/y");
  // Choosing "(default)" deletes the key and does not write that word to the file.
  EXPECT_EQ(Get("ReceiveSMSCharset"), "<none>");
  // The switch is written out although the file had no such key before.
  EXPECT_EQ(Get("PHPEnable"), "No");

  // Stored MMS with SMS off is not shown; the URL box empty deletes the key.
  WriteFile(parlen_ini(), "[PARLEN]\nReceiveMMS=Yes\n2WayMMSPostURL=https://h/p\n");
  quendal::IniFlushCache();
  TwoWayPage second(setup_);
  second.Create();
  EXPECT_FALSE(second.checked(TwoWayPage::kReceiveMms));
  EXPECT_EQ(second.text(TwoWayPage::kMmsUrl), "https://h/p");
  // A missing key is shown as utf-8 and not as "(default)", and applying the page then writes that
  // value out, as the last check shows.
  EXPECT_EQ(second.charsets()[second.charset_index()], "utf-8");  // the default
  second.SetText(TwoWayPage::kMmsUrl, "");
  // This page has no sheet, so the test plays the sheet's part: the page puts its changes into the
  // batch, and Commit() brings them to the file.
  control::SettingsBatch batch;
  ASSERT_TRUE(second.Apply(batch));
  ASSERT_TRUE(batch.Commit(nullptr));
  EXPECT_EQ(Get("2WayMMSPostURL"), "<none>");
  EXPECT_EQ(Get("ReceiveSMSCharset"), "utf-8");
}

TEST_F(TwoWayPageTest, PhpNeedsPhpCgiOnPath) {
  // Debian's php-cgi, as the gateway finds it.
  ASSERT_FALSE(FindPhpCgi().empty()) << "php-cgi is installed by scripts/ensure-deps.sh";
  WriteFile(parlen_ini(), "[PARLEN]\nPHPEnable=Yes\nPHPAllowRemote=Yes\n");
  {
    TwoWayPage& page = Open();
    EXPECT_TRUE(page.checked(TwoWayPage::kPhpEnable));
    EXPECT_TRUE(page.enabled(TwoWayPage::kPhpRemote));
    EXPECT_NE(page.php_label().find("/php"), std::string::npos);
    // With PHP enabled, the PHP directory is there in the data root once the page has been opened.
    EXPECT_TRUE(platform::StatPath(home_ / "PHP").is_dir);
  }
  // PATH is changed only now, after the first page has found php-cgi. The second page is built
  // afterwards and has to search again.
  testing_support::ScopedEnv no_path("PATH", home_ / "empty");
  testing_support::ScopedEnv no_rc("PHPRC", "");
  TwoWayPage page(setup_);
  page.Create();
  // The file still says PHPEnable=Yes, but without php-cgi the box is not ticked.
  EXPECT_FALSE(page.checked(TwoWayPage::kPhpEnable));
  EXPECT_FALSE(page.enabled(TwoWayPage::kPhpRemote));
  page.SetChecked(TwoWayPage::kPhpEnable, true);
  // The tick does not hold. The page explains why with a message and leaves the box off.
  EXPECT_FALSE(page.checked(TwoWayPage::kPhpEnable));
  ASSERT_FALSE(prompter_.asked.empty());
  EXPECT_EQ(prompter_.asked.back(), control::kPhpCgiMissing);
}

TEST_F(TwoWayPageTest, TheViewButtonsWaitForTheirDialogs) {
  TwoWayPage& page = Open();
  EXPECT_FALSE(page.enabled(TwoWayPage::kViewSms));
  int shown = 0;
  control::TwoWayPageHooks().show_received_sms = [&] { ++shown; };
  // The button sees its hook at once, with no refresh in between, and one hook does not enable the
  // other button.
  EXPECT_TRUE(page.enabled(TwoWayPage::kViewSms));
  EXPECT_FALSE(page.enabled(TwoWayPage::kViewMms));
  page.ViewReceivedSms();
  // There is no hook for MMS, so this call does nothing and the count stays at one.
  page.ViewReceivedMms();
  EXPECT_EQ(shown, 1);
  // The hook refers to the local variable shown and would outlive it, so it is removed within the
  // test.
  control::TwoWayPageHooks() = {};
  // The page reads the setting when it is asked, so the change reaches a page that is already
  // open.
  setup_.status_dialog_enabled = false;
  EXPECT_FALSE(page.visible(TwoWayPage::kViewSms));
}

// The SMPP SMSC of the plug-in tests sends one message with this text after the gateway binds.
bool StartSink(const std::string& output, const std::string& text, pid_t* pid, uint16_t* port) {
  // The peer is started with port 0 and reports the port it got in its output, which goes to this
  // file to be read back below.
  platform::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions spawn;
  spawn.stdout_fd = out.get();
  if (!platform::SpawnProcess(
          {"perl", std::string(ZORVAT_SOURCE_DIR) + "/tests/plugins/peers/smsc-sink.pl", "--port",
           "0", "--mo", "1", "--mo-text", text},
          spawn, pid))
    return false;
  return testing_support::WaitFor(
      [&] {
        const std::string seen = ReadFile(output);
        const size_t at = seen.find("listening ");
        // The newline has to be there too, because the file may be read while the line is half
        // written: "listening 54" could be the start of 54321. The number begins 10 characters on,
        // after "listening ".
        if (at == std::string::npos || seen.find('\n', at) == std::string::npos) return false;
        *port = static_cast<uint16_t>(std::atoi(seen.c_str() + at + 10));
        return true;
      },
      std::chrono::seconds(20));
}

TEST_F(TwoWayPageTest, AReceivedTextReachesTheProgramAsOneArgument) {
  const std::string script = home_ / "record.sh";
  const std::string record = home_ / "record.txt";
  const std::string touched = home_ / "touched";
  // The shell's printf repeats its format for each argument, so the record is the argument count
  // and then every argument, each followed by "|". One argument "a b" gives "1|a b|", while two
  // would give "2|a|b|".
  WriteFile(script, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" >> '" + record + "'\n");
  // The execute bit is needed before Add() is called, because the page refuses a file that cannot
  // be run.
  ASSERT_EQ(::chmod(script.c_str(), 0755), 0);

  // The peer is ended by a destructor, so it does not stay behind when an ASSERT leaves the test
  // early, even if it started but never reported its port.
  struct Child {
    ~Child() {
      if (pid > 0) platform::KillProcessTree(pid);
    }
    pid_t pid = 0;
  } sink;
  uint16_t sink_port = 0;
  // If a shell ever saw this text, it would split it at the semicolon and create the file. The
  // missing file at the end shows that the text stayed one argument.
  const std::string text = "x; touch " + touched;
  ASSERT_TRUE(StartSink(home_ / "smsc.txt", text, &sink.pid, &sink_port))
      << ReadFile(home_ / "smsc.txt");
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(sink_port);
  // The value of Modem1 is also the name of the section with the link's settings, so both have to
  // be built from the same string.
  WriteFile(parlen_ini(), "[PARLEN]\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
                              "\r\nModem1=" + name + "\r\nInitRetryDelay=0\r\n[" + name +
                              "]\r\nRoute1=*\r\nUserName=gw\r\nPassword=pw\r\nReceive=Yes\r\n");
  TwoWayPage& page = Open();
  // The file has no ReceiveSMS key, so receiving is switched on here before the command is added.
  page.SetChecked(TwoWayPage::kReceiveSms, true);
  ASSERT_TRUE(Add(page, "", script + " @@FULLSMS@@"));
  // The command is in the file before the gateway starts, so it is there when the gateway reads
  // its settings.
  ASSERT_TRUE(sheet_.Apply());

  testing_support::ProgramRun gateway("Parlens", home_.path(),
                                      testing_support::TestInstance("twoway"));
  ASSERT_TRUE(gateway.Start("parlens.stderr"));
  EXPECT_TRUE(
      testing_support::WaitFor([&] { return !ReadFile(record).empty(); }, std::chrono::seconds(60)))
      << gateway.Stderr() << ReadFile(home_ / "smsc.txt");
  // The wait above uses EXPECT, so the gateway is still stopped properly after a timeout. The
  // files are compared only once it has exited.
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
  EXPECT_EQ(ReadFile(record), "1|" + text + "|");
  EXPECT_FALSE(platform::StatPath(touched).exists);
}

}  // namespace
