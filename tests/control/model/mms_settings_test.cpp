// The MMS Settings dialog: what OK stores (URL prefix, sealed APN password, the connection keys
// going with UseDial), how MMSRouting reads back, and the live connection test through
// libWendral.so with a stub dial program, also borrowing the modem of a running gateway.
#include "control/model/mms_settings.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "control_test_support.h"
#include "platform/modem_sharing.h"
#include "platform/shared_library.h"
#include "quendal/sealed_secret.h"
#include "quendal/user_store.h"
#include "runtime/plugin_binding.h"
#include "support/gateway_process.h"
#include "support/modem_emulator.h"
#include "text/connection_names.h"

namespace {

using namespace std::chrono_literals;
using control::MmsRouting;
using control::MmsSettingsDialog;
using smsc_testing::AtModemEmulator;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

// Stub dial program: keeps its arguments and the login it was handed; "up" in its mode file
// reports the link up and stays, a number is the exit status it ends with at once.
constexpr char kDialer[] = R"SH(#!/bin/sh
dir=$(dirname "$0")
echo "$@" >> "$dir/dial.args"
[ "$4" = file ] && cat "$5" >> "$dir/dial.login"
mode=$(cat "$dir/dial.mode")
[ "$mode" = up ] || exit "$mode"
echo "local  IP address 10.64.1.2"
exec sleep 600
)SH";

// Gives each test its own home directory with a WENDRAL.INI, two peers entries and a stub dial
// program, so that the dialog works through the real library while no real link is dialled.
class MmsSettingsTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    ::ResetPluginBindingsForTests();
    std::filesystem::create_directories(home_ / "peers");
    // The two entries make up the connection list, "gprs" at index 0 and "other" at index 1. Only
    // "other" has a user line, which is where the login "peer-login" comes from.
    WriteFile(home_ / "peers/gprs", "/dev/null\n");
    WriteFile(home_ / "peers/other", "/dev/null\nuser \"peer-login\"\n");
    WriteFile(home_ / "dialer", kDialer);
    ::chmod((home_ / "dialer").c_str(), 0755);
    // The library finds the stub and the peers directory through these keys. The tests also read
    // its debug log.
    WriteFile(home_ / "WENDRAL.INI", "[WENDRAL]\nDebug=Yes\nDialProgram=" + (home_ / "dialer") +
                                         "\nPeersDirectory=" + (home_ / "peers") + "\n");
    // A test that sets no mode of its own gets a link that comes up.
    Mode("up");
  }
  void TearDown() override {
    ::ResetPluginBindingsForTests();
    ControlTest::TearDown();
  }
  // The stub reads the mode file each time it starts, so a change applies from the next dial and
  // leaves a running one alone.
  void Mode(const std::string& mode) { WriteFile(home_ / "dial.mode", mode); }
  // Flushes the INI cache before reading, so that the check sees the stored state. The "<absent>"
  // default tells a missing key from one stored empty.
  std::string Key(const std::string& section, const std::string& key) {
    quendal::IniFlushCache();
    return quendal::IniGetString(parlen_ini(), section, key, "<absent>");
  }
  // Every dialog of a test shares the fixture's prompter, so questions and messages from all of
  // them gather in one list.
  MmsSettingsDialog Dialog(const std::string& name) {
    quendal::IniFlushCache();
    return MmsSettingsDialog(parlen_ini(), name, prompter_, {});
  }
  // Returns an empty string while there is no log yet, which lets a caller poll it with find.
  std::string WendralLog() const {
    return Exists(home_ / "WENDRALDEBUG.LOG") ? ReadFile(home_ / "WENDRALDEBUG.LOG") : "";
  }
  // The test's last message.
  std::string Tested(MmsSettingsDialog& dialog) {
    // Without this, a run that shows no message would return the one left by an earlier run.
    prompter_.asked.clear();
    dialog.TestConnection();
    return prompter_.asked.empty() ? "" : prompter_.asked.back();
  }

  // As a member it is set before SetUp runs, so the directory is in place before any dialog looks
  // for libWendral.so.
  testing_support::ScopedEnv program_env_{"ZORVAT_PROGRAM_DIR",
                                          testing_support::ProgramDirectory()};
};

TEST_F(MmsSettingsTest, OkStoresTheKeysAndClearingUseDialDeletesTheConnection) {
  const std::string section = "SMPP - mmsc:2775";
  MmsSettingsDialog dialog = Dialog(section);
  ASSERT_TRUE(dialog.Open());
  ASSERT_TRUE(dialog.wendral_available());
  EXPECT_FALSE(dialog.operator_lookup_shown());
  ASSERT_EQ(dialog.connections(), (std::vector<std::string>{"gprs", "other"}));
  EXPECT_EQ(dialog.modems()[dialog.modem], "(none)");
  EXPECT_FALSE(dialog.connection_group_enabled());
  // The scheme is recognised in upper case too and is dropped on storing, leaving
  // "mmsc.example/mms".
  dialog.mms_url = "HTTP://mmsc.example/mms";
  dialog.use_dial = true;
  EXPECT_TRUE(dialog.connection_group_enabled());
  EXPECT_FALSE(dialog.apn_enabled());  // not a "Modem: " entry
  dialog.ConnectionChosen(1);          // its login comes from the entry
  EXPECT_EQ(dialog.apn_login, "peer-login");
  dialog.wap_gateway = "10.1.2";
  dialog.apn = "internet";
  dialog.apn_password = "apn-secret";
  dialog.routing = MmsRouting::kLocalUser;  // with the empty first entry: nothing stored
  ASSERT_TRUE(dialog.Ok());
  EXPECT_EQ(Key(section, "MMSURL"), "mmsc.example/mms");
  EXPECT_EQ(Key(section, "MMSRouting"), "<absent>");
  EXPECT_EQ(Key(section, "UseDial"), "Yes");
  EXPECT_EQ(Key(section, "WAPGatewayIP"), "10.1.2.0");
  EXPECT_EQ(Key(section, "DialUpProfile"), "other");
  EXPECT_EQ(Key(section, "UseModem"), "<absent>");  // "(none)"
  EXPECT_EQ(Key(section, "APN"), "internet");
  EXPECT_EQ(Key(section, "APNLogin"), "peer-login");
  // A result of 0 from rfind with start 0 means that the value begins with "sealed:". The next two
  // checks show that it unseals to the password and that the clear text is nowhere in the file.
  EXPECT_EQ(Key(section, "APNPass").rfind("sealed:", 0), 0u);
  EXPECT_EQ(quendal::ReadSecretValue(parlen_ini(), section, "APNPass"), "apn-secret");
  EXPECT_EQ(ReadFile(parlen_ini()).find("apn-secret"), std::string::npos);

  // A second dialog on the same section proves that the values come back from the file and not
  // from the first dialog's fields.
  MmsSettingsDialog again = Dialog(section);
  ASSERT_TRUE(again.Open());
  EXPECT_TRUE(again.use_dial);
  EXPECT_EQ(again.connections()[again.connection], "other");
  EXPECT_EQ(again.apn_password, "apn-secret");
  EXPECT_EQ(again.wap_gateway, "10.1.2.0");
  // The connection fields stay filled in here. Clearing UseDial alone has to make OK delete their
  // keys.
  again.use_dial = false;
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(Key(section, "UseDial"), "No");
  for (const char* key :
       {"WAPGatewayIP", "DialUpProfile", "UseModem", "APN", "APNLogin", "APNPass"})
    EXPECT_EQ(Key(section, key), "<absent>") << key;
  // The MMS URL does not belong to the connection, so it outlives the deletion.
  EXPECT_EQ(Key(section, "MMSURL"), "mmsc.example/mms");
}

TEST_F(MmsSettingsTest, RoutingReadsBackByTheRulesOfEachChoice) {
  const std::string section = "UCP - smsc:5000";
  {
    MmsSettingsDialog none = Dialog(section);
    ASSERT_TRUE(none.Open());
    EXPECT_FALSE(none.mm7_radio_enabled());  // no MM7 route
  }
  // Two routes that differ in protocol: only "alpha" speaks mm7 and may be offered as an MM7
  // route, while "beta" must be left out of the list.
  for (const auto& [route, protocol] : {std::pair{"alpha", "mm7"}, std::pair{"beta", "EAIF"}}) {
    std::filesystem::create_directories(home_ / (std::string("VASPOUT/") + route));
    WriteFile(home_ / (std::string("VASPOUT/") + route + "/VASP.INI"),
              std::string("[VASP]\r\nProtocol=") + protocol + "\r\n");
  }
  UserStoreHandle* store = nullptr;
  ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
  // Only alice may log in over SMTP, which is what the local user list is filtered by. Bob exists
  // but must not be offered.
  for (const auto& [name, smtp] : {std::pair{"alice", 1}, std::pair{"bob", 0}}) {
    SMSUserRecord record{};
    SetRecordText(record.user_name, sizeof record.user_name, name);
    record.smtp_login_enabled = static_cast<uint8_t>(smtp);
    ASSERT_TRUE(SMSAddUser(store, record));
  }
  SMSCloseUserFile(store);

  // Each row gives the stored value, the choice that opening makes of it, and what an unchanged OK
  // writes back. A recognised value returns in normal spelling, "ALPHA" as "alpha" for instance.
  // An unusable one falls back to kMmsIn, and OK then removes the key.
  const struct {
    const char* stored;
    MmsRouting routing;
    const char* stored_again;
  } cases[] = {
      {"", MmsRouting::kMmsIn, "<absent>"},
      {"ALPHA", MmsRouting::kMm7, "alpha"},
      {"beta", MmsRouting::kMmsIn, "<absent>"},  // not an MM7 route
      {"ops@example.org", MmsRouting::kEmail, "ops@example.org"},
      {"LocalUser:Alice", MmsRouting::kLocalUser, "localuser:alice"},
      {"localuser:bob", MmsRouting::kMmsIn, "<absent>"},  // no SMTP access
      {"localuser:", MmsRouting::kMmsIn, "<absent>"},
  };
  for (const auto& c : cases) {
    // Every row sets the key afresh, because OK in the row before may have rewritten or removed
    // it. The empty row passes nullopt, so it starts with no key rather than an empty one.
    quendal::IniWriteString(parlen_ini(), section, "MMSRouting",
                            *c.stored ? std::optional<std::string>(c.stored) : std::nullopt);
    MmsSettingsDialog dialog = Dialog(section);
    ASSERT_TRUE(dialog.Open());
    EXPECT_TRUE(dialog.mm7_radio_enabled());
    EXPECT_EQ(dialog.mm7_routes(), std::vector<std::string>{"alpha"});
    // The list starts with an empty entry, so alice is at index 1. Choosing kLocalUser while the
    // empty entry is selected names no user.
    EXPECT_EQ(dialog.local_users(), (std::vector<std::string>{"", "alice"}));
    EXPECT_EQ(dialog.routing, c.routing) << c.stored;
    EXPECT_EQ(dialog.mm7_combo_enabled(), c.routing == MmsRouting::kMm7);
    EXPECT_EQ(dialog.local_user_enabled(), c.routing == MmsRouting::kLocalUser);
    ASSERT_TRUE(dialog.Ok());
    EXPECT_EQ(Key(section, "MMSRouting"), c.stored_again) << c.stored;
  }
  // An e-mail choice without '@' stores nothing.
  MmsSettingsDialog mail = Dialog(section);
  ASSERT_TRUE(mail.Open());
  mail.routing = MmsRouting::kEmail;
  mail.email = "nobody";
  ASSERT_TRUE(mail.Ok());
  EXPECT_EQ(Key(section, "MMSRouting"), "<absent>");
}

TEST_F(MmsSettingsTest, DirectPortWarningMustBeAnsweredYes) {
  // Without a connection name the dialog does not open at all.
  EXPECT_FALSE(Dialog("").Open());
  MmsSettingsDialog refused = Dialog("COM4:");
  // The answer has to be queued before Open, which asks the question and fails when it gets a no.
  prompter_.answers = {control::PromptAnswer::kNo};
  EXPECT_FALSE(refused.Open());
  ASSERT_EQ(prompter_.asked.size(), 1u);
  EXPECT_EQ(prompter_.asked[0].rfind("Warning:  Receiving MMS messages will usually not work", 0),
            0u);
  MmsSettingsDialog accepted = Dialog("COM4:");
  prompter_.answers = {control::PromptAnswer::kYes};
  EXPECT_TRUE(accepted.Open());
  // Once an MMS server is stored, no more warning.
  quendal::IniWriteString(parlen_ini(), "Modem - COM4:", "MMSURL", std::string("mmsc"));
  // Drops the earlier warnings so that the last check sees only what this Open asks. The URL was
  // stored under "Modem - COM4:", the section used for the name "COM4:".
  prompter_.asked.clear();
  EXPECT_TRUE(Dialog("COM4:").Open());
  EXPECT_TRUE(prompter_.asked.empty());
}

TEST_F(MmsSettingsTest, ConnectionTestReportsEachOutcomeOfTheDialUp) {
  MmsSettingsDialog dialog = Dialog("SMPP - mmsc:2775");
  ASSERT_TRUE(dialog.Open());
  dialog.use_dial = true;
  // Validation first: nothing is dialled.
  EXPECT_EQ(Tested(dialog), "Field is required!");
  // Focus goes to the field that failed, named by its INI key. The checks run in order: first the
  // connection, then whether a gateway is given, then whether its address is valid.
  EXPECT_EQ(dialog.focus(), "DialUpProfile");
  dialog.connection = 0;
  EXPECT_EQ(Tested(dialog), "Field is required!");
  EXPECT_EQ(dialog.focus(), "WAPGatewayIP");
  dialog.wap_gateway = "wap.example";
  EXPECT_EQ(Tested(dialog), "Invalid IP Address");
  // The stub writes dial.args as soon as it starts, so a missing file proves that no dial took
  // place.
  EXPECT_FALSE(Exists(home_ / "dial.args"));

  dialog.wap_gateway = "10.0.0.1";
  dialog.apn = "internet";
  dialog.apn_login = "web";
  dialog.apn_password = "clear-pw";
  EXPECT_EQ(Tested(dialog), "Connection Test OK!");
  // The fourth argument is "file" and the fifth is the path of the login file. The stub copies
  // that file to dial.login, where the next check finds the password.
  EXPECT_EQ(ReadFile(home_ / "dial.args").rfind("call gprs nodetach file ", 0), 0u);
  EXPECT_NE(ReadFile(home_ / "dial.login").find("password \"clear-pw\""), std::string::npos);
  // Hung up after the test, and "(none)" borrowed no modem.
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return WendralLog().find("WSPRasHangUp: gprs") != std::string::npos; }));
  EXPECT_EQ(WendralLog().find("ModemAllocate"), std::string::npos);

  // The HTTP form in any case reaches the library without its two slashes; anything that takes
  // the connection stands in for the proxy.
  AtModemEmulator proxy(AtModemEmulator::Kind::kTcp);
  const std::string proxy_address = "127.0.0.1:" + std::to_string(proxy.port());
  dialog.wap_gateway = "HTTP://" + proxy_address;
  EXPECT_EQ(Tested(dialog), "Connection Test OK!");
  EXPECT_NE(WendralLog().find("WSPConnect HTTP:" + proxy_address + " (HTTP proxy)"),
            std::string::npos)
      << WendralLog();
  // The WAP gateway over HTTP on a closed port does not answer.
  dialog.wap_gateway = "http://127.0.0.1:" + std::to_string(testing_support::FreePort());
  EXPECT_EQ(Tested(dialog), "Unable to connect to WAP Gateway");
  // From here the stub exits at once with status 100, so the failure comes from the dial itself
  // and not from the gateway address.
  Mode("100");
  EXPECT_EQ(Tested(dialog),
            "Connection Failed\r\nRAS Error 700\r\nthe dial program ended with status 100");
  EXPECT_EQ(prompter_.icons.back(), control::PromptIcon::kError);
}

// The modem of a running gateway is borrowed for the test and back with it after every
// outcome; one held by another borrower is refused without dialling.
TEST_F(MmsSettingsTest, GatewayModemIsBorrowedAndGivenBackAfterEveryOutcome) {
  // Declared before the gateway process, so it is destroyed after it and the device exists for as
  // long as the gateway may use it.
  AtModemEmulator modem(AtModemEmulator::Kind::kPty);
  const std::string name = modem.device_path();
  ASSERT_FALSE(name.empty());
  WriteFile(parlen_ini(),
            "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
                "\r\nModem1=" + name + "\r\nInitRetryDelay=0\r\nRetryDelay=0\r\n[" +
                EncodeConnectionName(name) + "]\r\nRoute1=*\r\n");
  testing_support::ProgramRun gateway("Parlens", home_.path(),
                                      testing_support::TestInstance("mmsdlg"));
  ASSERT_TRUE(gateway.Start());
  auto debug = [&] {
    return Exists(home_ / "SMSDEBUG.LOG") ? ReadFile(home_ / "SMSDEBUG.LOG") : std::string();
  };
  // Counts how often the gateway has been granted the modem. Earlier lines stay in the log, so
  // only a rising count, not the presence of the line, shows that it took the modem back.
  auto granted = [&] {
    const std::string log = debug();
    const std::string line = "After ModemAllocate - " + name + " - OK";
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  // The gateway must hold the modem before the dialog asks for it. Otherwise nothing would be
  // borrowed from it and the counts below would start from the wrong number.
  ASSERT_TRUE(testing_support::WaitFor([&] { return granted() == 1; }, 60s))
      << debug() << gateway.Stderr();

  MmsSettingsDialog dialog = Dialog(name);
  ASSERT_TRUE(dialog.Open());
  dialog.use_dial = true;
  dialog.connection = 0;
  // The modem is chosen by its index in the list. A negative index means that the name is not
  // there, hence the check that follows.
  dialog.modem = MmsSettingsDialog::FindExact(dialog.modems(), name);
  ASSERT_GE(dialog.modem, 0);
  struct Outcome {
    const char* mode;
    std::string gateway;
    const char* message;
  };
  const Outcome outcomes[] = {
      {"up", "10.0.0.1", "Connection Test OK!"},
      {"up", "http://127.0.0.1:" + std::to_string(testing_support::FreePort()),
       "Unable to connect to WAP Gateway"},
      {"100", "10.0.0.1",
       "Connection Failed\r\nRAS Error 700\r\nthe dial program ended with status 100"},
  };
  // Starts at the one grant already seen. The three outcomes raise it to 4, and the release at the
  // end of the test to 5.
  int expected = 1;
  for (const Outcome& o : outcomes) {
    Mode(o.mode);
    dialog.wap_gateway = o.gateway;
    EXPECT_EQ(Tested(dialog), o.message);
    // The gateway takes its modem back.
    ++expected;
    // Waiting here also ensures that the next outcome starts with the modem back in the gateway's
    // hands.
    EXPECT_TRUE(testing_support::WaitFor([&] { return granted() == expected; }, 60s))
        << o.message << "\n"
        << debug();
  }

  // Held by someone else: refused at once, nothing dialled.
  platform::ModemHold hold;
  // The test process itself plays the other borrower, and holds the modem until ReleaseModem
  // below.
  ASSERT_TRUE(platform::AcquireModem(name, 60000, nullptr, &hold));
  // The outcomes above have dialled already, so their record must go before its absence can prove
  // anything.
  std::filesystem::remove(home_ / "dial.args");
  // Keeps the wait for the held modem short, as it will not be released during this call.
  dialog.allocate_wait_seconds = 1;
  EXPECT_EQ(Tested(dialog), "Unable to allocate modem, modem in use by DaviziVOV");
  EXPECT_FALSE(Exists(home_ / "dial.args"));
  platform::ReleaseModem(&hold);
  ++expected;
  EXPECT_TRUE(testing_support::WaitFor([&] { return granted() == expected; }, 60s)) << debug();
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
}

// A connection that dials a modem directly first gets a GPRS context for its access point: the
// one bound to it, else one newly defined (only the low 16 bits of each answer count); a modem
// that answers neither gets the warning and the test goes on. Other entries and an empty access
// point skip the step.
TEST_F(MmsSettingsTest, ADirectModemGetsItsGprsContextBeforeTheDial) {
  testing_support::ScopedEnv stub_dir(
      "ZORVAT_PROGRAM_DIR", std::filesystem::read_symlink("/proc/self/exe").parent_path().string() +
                                "/plugin-stubs/wendral-direct-modem");
  ::ResetPluginBindingsForTests();
  MmsSettingsDialog dialog = Dialog("SMPP - mmsc:2775");
  ASSERT_TRUE(dialog.Open());
  ASSERT_TRUE(dialog.wendral_available());
  ASSERT_EQ(dialog.connections(), (std::vector<std::string>{"Modem: /dev/ttyUSB3", "provider"}));
  // Opened by the same path as the dialog's library, because the two stub functions must act on
  // the very instance that the dialog calls into.
  platform::SharedLibrary stub;
  ASSERT_TRUE(stub.Open(std::string(getenv("ZORVAT_PROGRAM_DIR")) + "/libWendral.so"));
  auto set = reinterpret_cast<void (*)(int, int)>(stub.Symbol("StubContextSet"));
  auto calls = reinterpret_cast<const char* (*)()>(stub.Symbol("StubContextCalls"));
  ASSERT_TRUE(set && calls);
  dialog.use_dial = true;
  dialog.wap_gateway = "10.0.0.1";

  const std::string kWarning =
      "Warning:  Modem is not responding to GPRS commands.  Testing will continue.";
  // The stand-in's dial reaches no WAP gateway.
  const std::string kResult = "Unable to connect to WAP Gateway";
  // One line is recorded per context call: device, access point, and 0 for a query or 1 for a
  // definition.
  const std::string query = "/dev/ttyUSB3 internet 0\n";
  const std::string define = "/dev/ttyUSB3 internet 1\n";
  // The numbers are the stub's answers to the query and to the definition. 0x10003 has 3 in its
  // low 16 bits, so a context is bound and none is defined. 0x10000 has 0 there, so a definition
  // follows, and its answer 2 counts as success. 0x20000 again has 0 in the low bits and leads to
  // the warning.
  const struct {
    const char* name;
    int connection;
    const char* apn;
    int bound;
    int defined;
    std::string calls;
    std::vector<std::string> messages;
  } cases[] = {
      {"bound", 0, "internet", 0x10003, 0, query, {kResult}},
      {"defined", 0, "internet", 0x10000, 2, query + define, {kResult}},
      {"not answering", 0, "internet", 0, 0x20000, query + define, {kWarning, kResult}},
      {"no access point", 0, "", 0, 0, "", {kResult}},
      {"not a direct modem", 1, "internet", 0, 0, "", {kResult}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set(c.bound, c.defined);
    // Choosing a connection can fill in fields from its entry, so it comes before the access point
    // of the row is set.
    dialog.ConnectionChosen(c.connection);
    EXPECT_EQ(dialog.apn_enabled(), c.connection == 0);
    dialog.apn = c.apn;
    prompter_.asked.clear();
    prompter_.icons.clear();
    dialog.TestConnection();
    // Compares the whole record, so an extra call, a missing one or a wrong order fails the row.
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(prompter_.asked, c.messages);
    // When there are two messages the warning comes first and the result of the test after it. The
    // icons were cleared for this row, so the front one belongs to the warning.
    if (c.messages.size() > 1) {
      EXPECT_EQ(prompter_.icons.front(), control::PromptIcon::kWarning);
    }
  }
}

}  // namespace
