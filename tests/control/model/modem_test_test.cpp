// Opening and testing a modem by its interface name, against a modem of our own on a
// pseudo-terminal or as a telnet IP modem, the bytes it received checked exactly.
#include "control/model/modem_test.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "control/model/modem_dialogs.h"
#include "control/model/program_startup.h"
#include "control_test_support.h"
#include "platform/serial_port.h"
#include "quendal/sealed_secret.h"
#include "support/gateway_process.h"
#include "support/modem_emulator.h"
#include "text/connection_names.h"

namespace {

using control::ModemConnection;
using smsc_testing::AtModemEmulator;
using Clock = std::chrono::steady_clock;
using Answers = std::map<std::string, std::string>;

// Replies carry CR LF on both sides because an OK counts only at the start of a line. "OK\r\n"
// without the leading break would not be taken as success.
constexpr char kOk[] = "\r\nOK\r\n";
constexpr char kError[] = "\r\nERROR\r\n";

// Measures on the steady clock, so a change of the system time during a test cannot upset the
// duration bounds checked further down.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Fixture for tests that open modems by name. settings_ is the template connection handed to
// OpenModem and TestModem, prompter_ collects the messages they show, and pauses_ collects the
// waits they ask for.
class ModemTestTest : public control_testing::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    // OpenModem and TestModem get no settings file argument, so the program-wide setup has to
    // carry this test's path. TearDown clears it again, or a later test in the same process would
    // still see it.
    control::Setup().parlen_ini = parlen_ini();
    settings_.prompter = &prompter_;
    // Pauses are recorded with the length asked for. They are not scaled by wait_divisor, which is
    // why the tests below compare against full values such as 15'000.
    settings_.pause_hook = [this](uint32_t ms) { pauses_.push_back(ms); };
    // Reply windows a tenth as long: the speed hunts would otherwise take minutes.
    settings_.wait_divisor = 10;
  }
  void TearDown() override {
    control::Setup().parlen_ini.clear();
    ControlTest::TearDown();
  }
  // Replaces the whole settings file, so keys from an earlier case in the same test are gone.
  void WriteIni(const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which writes and closes the
    // file before the caches are dropped. A named stream still open at the flush could leave the
    // next read with stale or partial text.
    std::ofstream(parlen_ini()) << text;
    quendal::IniFlushCache();
    SMSIniFlushCache();
  }
  // Answers by command (the built-in answer for any other); "" keeps the modem silent.
  static void Answer(AtModemEmulator& modem, Answers answers) {
    // The map is captured by value because the handler stays in the emulator after this call
    // returns and its parameter is gone.
    modem.SetHandler([answers](const std::string& command) -> std::optional<std::string> {
      auto it = answers.find(command);
      // nullopt and an empty string mean different things to the emulator: nullopt selects its
      // built-in answer, while an empty string sends nothing at all.
      if (it == answers.end()) return std::nullopt;
      return it->second;
    });
  }
  ModemConnection settings_;
  std::vector<uint32_t> pauses_;
};

// Commands from the first "ATE0V1" of the test walk on: what the open sent before is the hunt's.
std::vector<std::string> TestCommands(const AtModemEmulator& modem) {
  // Takes one copy of the list, so both iterators used below belong to the same vector.
  std::vector<std::string> all = modem.commands();
  // The open's probe is "ATE0V1" after "\r"; the walk starts after the radio question.
  auto at = std::find(all.begin(), all.end(), "AT+CFUN?");
  // Without the radio question the full list is returned, so a failed comparison shows what was
  // sent instead of an empty list.
  return at == all.end() ? all : std::vector<std::string>(at, all.end());
}

// Each case gives the answers that differ from the built-in ones and the exact commands expected.
// An empty PIN skips the AT+CPIN steps. A refused AT+CMGF=0 leads to AT+CMGF=1, and if that is
// accepted the test passes without trying AT+CMGS. A wrong PIN is sent once and not repeated,
// which matters because SIM cards lock after a few bad tries.
TEST_F(ModemTestTest, TheWalkStopsAtTheFirstStepThatFails) {
  const std::string cmgs_prompt = "\r\n> ";
  // In the "right pin" case the fixed map answers SIM PIN to the second AT+CPIN? as well, and the
  // walk still goes on to ATE0V1. Once AT+CPIN="1234" is accepted, that second answer does not
  // stop the test.
  const struct {
    const char* name;
    const char* pin;
    Answers answers;
    bool passes;
    std::string message;
    std::vector<std::string> commands;
  } cases[] = {
      {"pin ready, pdu and the send prompt",
       "1234",
       {{"AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"}},
       true,
       "Modem successfully tested!",
       {"AT+CFUN?", "AT+CPIN?", "ATE0V1", "ATE0V1", "AT+CSMS=0", "AT+CMGF=0", "AT+CMGS=86", "AT"}},
      {"send command answered at once",
       "",
       {{"AT+CMGS=86", kOk}},
       false,
       "Modem does not properly support command for sending SMS (AT+CMGS)",
       {"AT+CFUN?", "ATE0V1", "ATE0V1", "AT+CSMS=0", "AT+CMGF=0", "AT+CMGS=86"}},
      {"text mode only",
       "",
       {{"AT+CMGF=0", kError}},
       true,
       "Modem successfully tested!\r\n\r\nModem supports text messages only.",
       {"AT+CFUN?", "ATE0V1", "ATE0V1", "AT+CSMS=0", "AT+CMGF=0", "AT+CMGF=1"}},
      {"wrong pin",
       "9999",
       {{"AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"},
        {"AT+CPIN=\"9999\"", "\r\n+CME ERROR: 16\r\n"}},
       false,
       "Invalid PIN --\r\n\r\n\r\n+CME ERROR: 16\r\n",
       {"AT+CFUN?", "AT+CPIN?", "AT+CPIN=\"9999\""}},
      {"right pin",
       "1234",
       {{"AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n"}},
       true,
       "Modem successfully tested!",
       {"AT+CFUN?", "AT+CPIN?", "AT+CPIN=\"1234\"", "AT+CPIN?", "ATE0V1", "ATE0V1", "AT+CSMS=0",
        "AT+CMGF=0", "AT+CMGS=86", "AT"}},
      {"neither pdu nor text",
       "",
       {{"AT+CMGF=0", kError}, {"AT+CMGF=1", kError}, {"AT+CSMS?", kError}},
       false,
       "Modem does not support SMS text or PDU mode commands --\r\n\r\n\r\nERROR\r\n",
       {"AT+CFUN?", "ATE0V1", "ATE0V1", "AT+CSMS=0", "AT+CMGF=0", "AT+CMGF=1", "AT+CSMS?"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new emulator per case keeps commands() and bodies() free of what the previous case sent.
    AtModemEmulator modem(AtModemEmulator::Kind::kPty);
    Answer(modem, c.answers);
    // The prompter belongs to the fixture and lives through the whole loop, so its lists must be
    // emptied for front() and back() to speak of this case.
    prompter_.asked.clear();
    prompter_.icons.clear();
    EXPECT_EQ(control::TestModem(settings_, modem.device_path(), c.pin), c.passes);
    // front() and back() on an empty vector are undefined, so the case must end here if nothing
    // was shown.
    ASSERT_FALSE(prompter_.asked.empty());
    // This emulator answers at whatever speed it is asked, so the first speed tried, 115200, is
    // the one reported.
    EXPECT_EQ(prompter_.asked.front(), "Initialised modem at 115200 bps");
    EXPECT_EQ(prompter_.asked.back(), c.message);
    EXPECT_EQ(prompter_.icons.back(),
              c.passes ? control::PromptIcon::kInformation : control::PromptIcon::kError);
    // Comparing the whole list also proves the stop: a step sent after the failing one would make
    // it longer.
    EXPECT_EQ(TestCommands(modem), c.commands);
    // The pending message is abandoned with ESC: the modem never took a body.
    EXPECT_TRUE(modem.bodies().empty());
  }
}

// The query fails twice and answers on the third attempt. AT+CSMS=0 is therefore seen 1 + 3 = 4
// times: once on the way in and once in each of the three attempts.
TEST_F(ModemTestTest, SmsServiceRefusedTwiceStillPassesOnTheQueryWithinEightAttempts) {
  AtModemEmulator modem(AtModemEmulator::Kind::kPty);
  int queries = 0;
  modem.SetHandler([&queries](const std::string& command) -> std::optional<std::string> {
    if (command == "AT+CSMS=0" || command == "AT+CSMS=128") return std::string(kError);
    if (command == "AT+CSMS?")
      return ++queries < 3 ? std::string(kError) : std::string("\r\n+CSMS: 0,1,1,1\r\n\r\nOK\r\n");
    return std::nullopt;
  });
  EXPECT_TRUE(control::TestModem(settings_, modem.device_path(), ""));
  EXPECT_EQ(prompter_.asked.back(), "Modem successfully tested!");
  EXPECT_EQ(modem.CountCommand("AT+CSMS?"), 3);
  // Two refusals before the attempts, then one of each per attempt.
  EXPECT_EQ(modem.CountCommand("AT+CSMS=0"), 4);
  // pauses_ can hold other waits too, so only the 5-second ones are counted. Three of them for
  // three attempts shows that the successful attempt pauses as well, not just the failed ones.
  EXPECT_EQ(std::count(pauses_.begin(), pauses_.end(), 5000u), 3);
}

// With all three service commands refused, the attempts run out at eight, each with its own query
// and 5-second pause. The modem's last reply is appended to the message as received, line breaks
// included.
TEST_F(ModemTestTest, SmsServiceNeverAnsweredFailsAfterEightAttempts) {
  AtModemEmulator modem(AtModemEmulator::Kind::kPty);
  Answer(modem, {{"AT+CSMS=0", kError}, {"AT+CSMS=128", kError}, {"AT+CSMS?", kError}});
  EXPECT_FALSE(control::TestModem(settings_, modem.device_path(), ""));
  EXPECT_EQ(prompter_.asked.back(), "Modem does not support SMS --\r\n\r\n\r\nERROR\r\n");
  EXPECT_EQ(modem.CountCommand("AT+CSMS?"), 8);
  EXPECT_EQ(std::count(pauses_.begin(), pauses_.end(), 5000u), 8);
}

TEST_F(ModemTestTest, ASerialModemAnsweringOnlyAt2400IsOpened) {
  AtModemEmulator modem(AtModemEmulator::Kind::kPty);
  modem.SetAnswerSpeed(B2400);
  // The connection comes back by value and is the caller's to end, hence the CloseModem at the end
  // of the test. A failed open is recognised by its empty fd.
  ModemConnection open = control::OpenModem(settings_, modem.device_path());
  EXPECT_TRUE(open.fd);
  // A serial device must not be marked as a socket, since that mark turns on telnet handling of
  // the bytes read.
  EXPECT_FALSE(open.socket);
  EXPECT_EQ(prompter_.asked, std::vector<std::string>({"Initialised modem at 2400 bps"}));
  // One probe per speed, nothing in between: the hang-up belongs to the recovery hunt only.
  EXPECT_EQ(modem.commands(), std::vector<std::string>(6, "ATE0V1"));
  control::CloseModem(open);
}

// A modem silent until it hears "+++ATH0" is found by the recovery hunt, reset, given its wait
// and opened in the second pass; the reset asks for AT+CFUN=1,1 only when a second range is
// offered.
TEST_F(ModemTestTest, ASilentModemIsRecoveredByTheHuntAndResetThenOpenedAgain) {
  const struct {
    const char* cfun_test;
    std::vector<std::string> reset;
  } cases[] = {
      {"\r\n+CFUN: (0-1)\r\n\r\nOK\r\n", {"AT+CFUN=?", "AT*E2RESET=?", "AT*E2RESET"}},
      {"\r\n+CFUN: (0-1),(0-1)\r\n\r\nOK\r\n", {"AT+CFUN=?", "AT+CFUN=1,1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfun_test);
    AtModemEmulator modem(AtModemEmulator::Kind::kPty);
    // The flag is shared with the handler, which the test does not call itself, so it is atomic
    // and owned jointly by the handler's copies.
    auto awake = std::make_shared<std::atomic<bool>>(false);
    const std::string cfun_test = c.cfun_test;
    modem.SetHandler([awake, cfun_test](const std::string& command) -> std::optional<std::string> {
      // The flag is set before it is tested, so "+++ATH0" itself already gets the built-in answer.
      // With the two lines swapped the hang-up would go unanswered too.
      if (command == "+++ATH0") awake->store(true);
      if (!awake->load()) return std::string();
      if (command == "AT+CFUN=?") return cfun_test;
      return std::nullopt;
    });
    prompter_.asked.clear();
    // The pauses are compared as a whole list below, so those of the previous case must go first.
    pauses_.clear();
    ModemConnection open = control::OpenModem(settings_, modem.device_path());
    EXPECT_TRUE(open.fd);
    // Six silent probes use up the speeds of the first pass. The recovery hunt then starts again
    // at the first speed, and after the hang-up it repeats the probe at that same speed.
    std::vector<std::string> expected(6, "ATE0V1");  // the first pass, unanswered
    for (const char* hunt : {"ATE0V1", "+++ATH0", "ATE0V1"}) expected.push_back(hunt);
    expected.insert(expected.end(), c.reset.begin(), c.reset.end());
    // This hunt has no "+++ATH0", because the modem is awake by now and answers the first probe.
    expected.push_back("ATE0V1");  // the hunt after the reset
    expected.push_back("ATE0V1");  // the second pass
    EXPECT_EQ(modem.commands(), expected);
    // The single long wait is the one given to the modem after its reset.
    EXPECT_EQ(pauses_, std::vector<uint32_t>({15'000}));
    // The three messages come from the hunt before the reset, the hunt after it and the second
    // pass. The unanswered first pass shows none.
    EXPECT_EQ(prompter_.asked, std::vector<std::string>(3, "Initialised modem at 115200 bps"));
    control::CloseModem(open);
  }
}

TEST_F(ModemTestTest, APortAnotherProgramHoldsIsRefused) {
  AtModemEmulator modem(AtModemEmulator::Kind::kPty);
  // The gateway holds its ports through the same open.
  platform::UniqueFd held = platform::OpenSerialPort(modem.device_path());
  ASSERT_TRUE(held);
  EXPECT_FALSE(control::TestModem(settings_, modem.device_path(), ""));
  // A failed test shows two messages: the cause, from opening the port, and then the general
  // advice. OpenModem on its own shows only the cause.
  ASSERT_EQ(prompter_.asked.size(), 2u);
  // The error number is printed in hexadecimal: "resource temporarily unavailable" is 11 on Linux,
  // shown as B.
  EXPECT_EQ(prompter_.asked[0], "Unable to access modem at " + modem.device_path() +
                                    " -- Error B -- Resource temporarily unavailable\r\n"
                                    "Another application is already using this device.");
  EXPECT_EQ(prompter_.asked[1],
            "Unable to access modem, ensure that it is powered on and passes diagnostic tests.");
  // The refusal comes before a byte is written, so the program holding the port does not find
  // foreign commands in its session.
  EXPECT_TRUE(modem.commands().empty());
  platform::CloseSerialPort(held);
  // Once given back it opens.
  prompter_.asked.clear();
  EXPECT_TRUE(control::TestModem(settings_, modem.device_path(), ""));
}

// The real gateway running a modem interface on the port holds it: the test is refused until the
// gateway has ended.
TEST_F(ModemTestTest, APortTheRunningGatewayHoldsIsRefused) {
  AtModemEmulator modem(AtModemEmulator::Kind::kPty);
  const std::string path = modem.device_path();
  // The web port is picked at run time so that the gateway does not collide with another one on
  // the same machine. Modem1 takes the plain path, while the section header takes its encoded
  // form.
  WriteIni("[PARLEN]\nDebug=Yes\nWebPort=" + std::to_string(testing_support::FreePort()) +
           "\nModem1=" + path + "\nInitRetryDelay=0\nRetryDelay=0\n[" + EncodeConnectionName(path) +
           "]\nRoute1=*\n");
  testing_support::ProgramRun gateway("Parlens", home_.path(),
                                      testing_support::TestInstance("modemtest"));
  ASSERT_TRUE(gateway.Start("parlens.stderr"));
  const std::string debug_log = home_ / "SMSDEBUG.LOG";
  // The gateway's log line is the sign that it has opened the port and finished its setup. Trying
  // the port any earlier would race with the gateway's own open. The file is tested for existence
  // first because the gateway creates it some time after its start.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] {
        return testing_support::Exists(debug_log) &&
               testing_support::ReadFile(debug_log).find("Modem initialization complete:  ") !=
                   std::string::npos;
      },
      std::chrono::seconds(60)))
      << gateway.Stderr();

  EXPECT_FALSE(control::OpenModem(settings_, path).fd);
  EXPECT_EQ(prompter_.asked,
            std::vector<std::string>({"Unable to access modem at " + path +
                                      " -- Error B -- Resource temporarily unavailable\r\n"
                                      "Another application is already using this device."}));
  // Add Modem does not offer it while the gateway holds it (even unlisted), and does after.
  EXPECT_TRUE(control::AddModemDialog({}, {path}).modems().empty());
  gateway.Signal(SIGTERM);
  // A gateway that does not end in 30 seconds is killed, since the checks below need the port
  // released, and the system drops a process's holds when it dies.
  if (gateway.Wait(30000) < 0) gateway.KillHard();
  // The dialog probes the port to see whether it is free. The open that follows succeeds only if
  // that probe has let go of it again.
  EXPECT_EQ(control::AddModemDialog({}, {path}).modems(), std::vector<std::string>{path});
  prompter_.asked.clear();
  ModemConnection open = control::OpenModem(settings_, path);
  EXPECT_TRUE(open.fd);
  control::CloseModem(open);
}

// Neither name is a device path, a COM name with its colon or an "IPModem - " name. Both therefore
// end in the TAPI error, and no other message is shown.
TEST_F(ModemTestTest, NamesThatAreNeitherPortsNorIpModemsAreTapiLines) {
  WriteIni("[PARLEN]\nCOM7Device=/dev/zorvat-no-such-port\n");
  for (const char* name : {"COM3", "Some USB Modem"}) {
    prompter_.asked.clear();
    EXPECT_FALSE(control::OpenModem(settings_, name).fd) << name;
    EXPECT_EQ(prompter_.asked, std::vector<std::string>(
                                   {"Unable to initialize TAPI:  Error 26 from lineInitialize"}))
        << name;
  }
  // "COM7:" is the device its setting names.
  prompter_.asked.clear();
  EXPECT_FALSE(control::OpenModem(settings_, "COM7:").fd);
  ASSERT_EQ(prompter_.asked.size(), 1u);
  // The message names the port as the caller gave it, "COM7:", and not the device path it was
  // mapped to. The error is that of the missing device.
  EXPECT_EQ(prompter_.asked[0],
            "Unable to access modem at COM7: -- Error 2 -- No such file or directory");
}

TEST_F(ModemTestTest, IpModemLogsInWithASealedPasswordAndRunsItsScript) {
  AtModemEmulator modem(AtModemEmulator::Kind::kTcp);
  // The greeting opens with a telnet request, DO ECHO, directly in front of the login text. The
  // prompt is found only if these three bytes are answered and taken out first.
  modem.SetGreeting(std::string("\xFF\xFD\x01", 3) + "Login: ");
  // Every answer brings up the next prompt, so a step left out or sent too early would leave the
  // login waiting.
  modem.SetLoginAnswers(
      {{"gw", "Password: "}, {"pa55-word", "\r\nready> "}, {"connect modem", "\r\nconnected\r\n"}});
  const std::optional<std::string> sealed = quendal::SealSecret("pa55-word");
  ASSERT_TRUE(sealed);
  const std::string section = "IPModem - 127.0.0.1:" + std::to_string(modem.port());
  // The user name is stored plain and the password sealed, and both must reach the modem in the
  // clear. The doubled backslash puts the two characters \r into the file, which the script has to
  // turn into a carriage return before sending.
  WriteIni("[" + section + "]\nUsername=gw\nPassword=" + *sealed +
           "\nIPModemInitWaitFor1=ready>\nIPModemInitSend1=connect modem\\r\n"
           "IPModemInitSend2=never sent\\r\n");
  EXPECT_TRUE(control::TestModem(settings_, modem.ip_modem_name(), ""));
  EXPECT_EQ(prompter_.asked, std::vector<std::string>({"Modem successfully tested!"}));
  const std::vector<std::string> commands = modem.commands();
  // The range of five taken below would run past the end of a shorter list.
  ASSERT_GE(commands.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(commands.begin(), commands.begin() + 5),
            std::vector<std::string>({"gw", "pa55-word", "connect modem", "ATE1", "AT"}));
  // Step 2 has text to send but no wait key, and a step without its wait key ends the script.
  EXPECT_EQ(modem.CountCommand("never sent"), 0);
  // The reply is DO and WILL for Suppress Go Ahead, then WONT ECHO as the refusal of what the
  // greeting asked.
  EXPECT_EQ(modem.telnet_received(), std::string("\xFF\xFD\x03\xFF\xFB\x03\xFF\xFC\x01", 9));
  // The script's pause after its send, then the pauses before the first command.
  EXPECT_EQ(pauses_, std::vector<uint32_t>({1000, 3000, 1000, 1000, 100, 100, 100}));

  // The script ends at the first empty wait key: step 2 never runs without step 1.
  AtModemEmulator plain(AtModemEmulator::Kind::kTcp);
  WriteIni("[IPModem - 127.0.0.1:" + std::to_string(plain.port()) +
           "]\nIPModemInitWaitFor2=never>\nIPModemInitSend2=never sent\r\n");
  prompter_.asked.clear();
  EXPECT_TRUE(control::TestModem(settings_, plain.ip_modem_name(), ""));
  EXPECT_EQ(prompter_.asked, std::vector<std::string>({"Modem successfully tested!"}));
  EXPECT_EQ(plain.CountCommand("never sent"), 0);
}

// Each case breaks one stage of the connection: the missing user name, the login prompt, the
// password prompt and the script's own prompt. The cause must be shown first, followed by the
// general failure.
TEST_F(ModemTestTest, IpModemFailuresNameWhatWasMissing) {
  const std::string open_failure =
      "Unable to access modem, ensure that it is powered on and passes diagnostic tests.";
  const struct {
    const char* name;
    const char* greeting;
    Answers login_answers;
    const char* keys;
    const char* message;  // %s: the section
  } cases[] = {
      // The modem asks for a login only once it is spoken to.
      {"login asked without a user name",
       "",
       {{"ATE1", "\r\nLogin: "}},
       "",
       "IP Modem requires username for connection.\r\nEdit PARLEN.INI, and add Username= "
       "setting under [%s] header."},
      {"no login prompt",
       "Welcome\r\n",
       {},
       "Username=gw\n",
       "IP Modem connection failed, waiting for login/username prompt"},
      {"no password prompt",
       "User: ",
       {{"gw", "\r\nWelcome\r\n"}},
       "Username=gw\nPassword=x\n",
       "IP Modem connection failed, waiting for password prompt"},
      {"script prompt never comes",
       "",
       {},
       "IPModemInitWaitFor1=ready>+++go>\n",
       "IP Modem connection failed, waiting for prompt:  ready>+++go>"},
  };
  // The emulator gets a new port in each case, so the section name has to be built inside the loop
  // and the settings written after the emulator exists.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtModemEmulator modem(AtModemEmulator::Kind::kTcp);
    modem.SetGreeting(c.greeting);
    modem.SetLoginAnswers(c.login_answers);
    const std::string section = "IPModem - 127.0.0.1:" + std::to_string(modem.port());
    WriteIni("[" + section + "]\n" + c.keys);
    std::string message = c.message;
    // Only the first case's message names the section. The others have no %s and are compared as
    // they stand.
    if (const size_t at = message.find("%s"); at != std::string::npos)
      message.replace(at, 2, section);
    prompter_.asked.clear();
    EXPECT_FALSE(control::TestModem(settings_, modem.ip_modem_name(), ""));
    // The exact list also shows that these failures are reported once and do not lead to a second
    // try with its own message.
    EXPECT_EQ(prompter_.asked, std::vector<std::string>({message, open_failure}));
  }
  // No port: nothing is tried.
  prompter_.asked.clear();
  // Called through OpenModem, so the general failure text that TestModem adds is absent here.
  EXPECT_FALSE(control::OpenModem(settings_, "IPModem - 127.0.0.1").fd);
  EXPECT_EQ(prompter_.asked,
            std::vector<std::string>({"Cannot parse port number for IP Modem - 127.0.0.1"}));
}

TEST_F(ModemTestTest, ASilentIpModemGetsTheWarningASecondTryAndTheFailure) {
  AtModemEmulator modem(AtModemEmulator::Kind::kTcp);
  modem.SetSilent(true);
  EXPECT_FALSE(control::OpenModem(settings_, modem.ip_modem_name()).fd);
  const std::string no_ok = "IP Modem connection failed, waiting for prompt:  OK";
  // Both tries show the same text, so the icons tell them apart: a warning while another try
  // follows, an error at the end.
  EXPECT_EQ(prompter_.asked, std::vector<std::string>({no_ok, no_ok}));
  EXPECT_EQ(prompter_.icons, std::vector<control::PromptIcon>(
                                 {control::PromptIcon::kWarning, control::PromptIcon::kError}));
  // A silent IP modem gets these two commands and nothing else. There is no speed to search for on
  // a socket, so no hunt and no "+++ATH0" follow.
  EXPECT_EQ(modem.commands(), std::vector<std::string>({"ATE1", "AT"}));
}

// A modem that answers the open and then falls silent: the walk ends at the echo step after its
// waits (the radio question's 10 s and the echo's 30 s, here a tenth of that).
TEST_F(ModemTestTest, AModemFallingSilentEndsWithinTheStepsWaits) {
  AtModemEmulator modem(AtModemEmulator::Kind::kPty);
  auto opened = std::make_shared<std::atomic<bool>>(false);
  modem.SetHandler([opened](const std::string& command) -> std::optional<std::string> {
    // The flag is tested before it is set, so the first "ATE0V1" still gets its OK and the port
    // opens. Everything after it is met with silence.
    if (opened->load()) return std::string();
    if (command == "ATE0V1") opened->store(true);
    return std::nullopt;
  });
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(control::TestModem(settings_, modem.device_path(), ""));
  const double took = SecondsSince(start);
  // One second for the radio question and three for the echo make about 4 s. The lower bound
  // proves that both waits ran, so an unanswered radio question does not end the walk by itself.
  EXPECT_GE(took, 3.5);
  EXPECT_LT(took, 8.0);
  EXPECT_EQ(prompter_.asked.back(), "Error waiting for initialization response from modem");
}

TEST_F(ModemTestTest, CancelEndsATestOfASilentModemWithinASecond) {
  AtModemEmulator modem(AtModemEmulator::Kind::kPty);
  modem.SetSilent(true);
  std::atomic<bool> cancel{false};
  settings_.cancel = &cancel;
  // Full-length waits are needed here. With the shortened ones a wait could simply run out within
  // the second, and the test would pass without the cancel having any effect.
  settings_.wait_divisor = 1;
  std::atomic<bool> done{false};
  // Starts as true so that the false expected at the end can only have come from TestModem.
  bool result = true;
  std::thread test([&] {
    result = control::TestModem(settings_, modem.device_path(), "");
    done = true;
  });
  // Let it get into the hunt's waits.
  const Clock::time_point until = Clock::now() + std::chrono::seconds(10);
  // A command received proves that the port is open and the test is waiting for a reply.
  // Cancelling earlier might only exercise the path before the open.
  while (modem.commands().empty() && Clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(modem.commands().empty());
  const Clock::time_point start = Clock::now();
  cancel = true;
  while (!done && SecondsSince(start) < 5)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // result is a plain bool written by the other thread, so it may be read only after the join. The
  // thread also uses cancel, done and modem by reference and must end before they go out of scope.
  test.join();
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_FALSE(result);
  // Nothing is shown for a test the operator ended.
  EXPECT_TRUE(prompter_.asked.empty());
}

}  // namespace
