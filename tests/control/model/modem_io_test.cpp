// The control program's modem layer against a modem of our own on a pseudo-terminal, and against
// a socket pair where exact telnet bytes and timing matter.
#include "control/model/modem_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "control_test_support.h"
#include "support/modem_emulator.h"

namespace {

using control::ModemConnection;
using smsc_testing::AtModemEmulator;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A modem connection on one end of a socket pair; the test speaks for the modem on the other.
struct SocketPairModem {
  SocketPairModem() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
    modem.fd.reset(fds[0]);
    peer.reset(fds[1]);
  }
  void Send(const std::string& bytes) {
    ASSERT_EQ(::write(peer.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Reads exactly n bytes the layer sent, polling up to within_ms.
  std::string Receive(size_t n, int within_ms = 5000) {
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(within_ms);
    while (got.size() < n && Clock::now() < deadline) {
      pollfd p{peer.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c[64];
      const ssize_t r = ::read(peer.get(), c, std::min(sizeof c, n - got.size()));
      if (r > 0) got.append(c, static_cast<size_t>(r));
    }
    return got;
  }
  ModemConnection modem;
  platform::UniqueFd peer;
};

// A modem of our own on a pseudo-terminal, opened by the layer as a serial device.
struct PtyModem {
  PtyModem() : emulator(AtModemEmulator::Kind::kPty) {
    modem.fd = platform::OpenSerialPort(emulator.device_path());
    modem.prompter = &prompter;
    modem.pause_hook = [this](uint32_t ms) { pauses.push_back(ms); };
  }
  AtModemEmulator emulator;
  control_testing::ScriptedPrompter prompter;
  std::vector<uint32_t> pauses;
  ModemConnection modem;
};

TEST(ModemReplyTest, OkCountsOnlyAtTheStartOfALine) {
  const struct {
    const char* reply;
    bool ok;
  } cases[] = {
      {"OK\r\n", false},
      {"\r\nOK\r\n", true},
      {"ATE0V1\rOK", true},
      {"\r\nERROR\r\n", false},
      {"\r\n+CSQ: 9,99\r\n", false},
      {"", false},
      {"\r\n+COPS: 0\r\n\r\nOK\r\n", true},
  };
  for (const auto& c : cases) EXPECT_EQ(control::IsModemReplyOk(c.reply), c.ok) << c.reply;
}

TEST(ModemReplyTest, UntilOkEndsOnErrorAndKeepsTextWithoutOk) {
  SocketPairModem pair;
  std::string reply;
  pair.Send("\r\n+CME ERROR: 10\r\n");
  Clock::time_point start = Clock::now();
  EXPECT_GT(control::ReadModemUntilOk(pair.modem, &reply, control::kModemReplySize, 10), 0u);
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_EQ(reply, "\r\n+CME ERROR: 10\r\n");

  pair.Send("\r\n+CSQ: 9,99\r\n");
  start = Clock::now();
  EXPECT_EQ(control::ReadModemUntilOk(pair.modem, &reply, control::kModemReplySize, 1), 14u);
  EXPECT_GE(SecondsSince(start), 0.9);
  EXPECT_EQ(reply, "\r\n+CSQ: 9,99\r\n");

  // A reply never outgrows its buffer less the byte the terminator needs.
  pair.Send(std::string(600, 'x'));
  EXPECT_EQ(control::ReadModemReply(pair.modem, &reply, control::kModemReplySize, 1), 499u);
}

TEST(ModemReplyTest, SilentModemCostsThreeWaitsWithTheOldReaderAndOneByDefault) {
  SocketPairModem pair;
  std::string reply;
  Clock::time_point start = Clock::now();
  EXPECT_EQ(control::ReadModemReply(pair.modem, &reply, control::kModemReplySize, 1), 0u);
  const double by_default = SecondsSince(start);
  pair.modem.old_reply_reader = true;
  start = Clock::now();
  EXPECT_EQ(control::ReadModemReply(pair.modem, &reply, control::kModemReplySize, 1), 0u);
  const double old_reader = SecondsSince(start);
  EXPECT_GE(by_default, 0.9);
  EXPECT_LT(by_default, 2.0);
  EXPECT_GE(old_reader, 2.9);
  EXPECT_LT(old_reader, 4.5);
  // The old reader keeps the bytes of the attempt that brought any.
  pair.Send("\r\nOK\r\n");
  EXPECT_EQ(control::ReadModemReply(pair.modem, &reply, control::kModemReplySize, 1), 6u);
}

TEST(ModemReplyTest, CancelEndsALongWaitWithinASecond) {
  SocketPairModem pair;
  std::atomic<bool> cancel{false};
  pair.modem.cancel = &cancel;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel = true;
  });
  std::string reply;
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(control::ReadModemReply(pair.modem, &reply, control::kModemReplySize, 30), 0u);
  canceller.join();
  EXPECT_LT(SecondsSince(start), 1.2);
  EXPECT_FALSE(control::PauseModem(pair.modem, 15'000));
}

TEST(ModemPromptTest, TelnetNegotiationIsAnsweredAndStrippedBeforeThePromptSearch) {
  SocketPairModem pair;
  pair.modem.socket = true;
  std::string received;
  size_t length = 0;
  std::thread reader([&] {
    length = control::ReadUntilPrompt(pair.modem, &received, control::kModemPromptSize,
                                      "Username+++User name+++User+++Login", 10);
  });
  // Echo asked first: the Suppress Go Ahead pair goes out before the refusal.
  pair.Send("\xff\xfd\x01");
  EXPECT_EQ(pair.Receive(9), "\xff\xfd\x03\xff\xfb\x03\xff\xfc\x01");
  // A later DO in the same call gets only its own answer, also for option 0; a subnegotiation at
  // the front is removed whole and the text after it searched.
  pair.Send(std::string("\xff\xfd\x00", 3));
  EXPECT_EQ(pair.Receive(3), std::string("\xff\xfc\x00", 3));
  pair.Send(std::string("\xff\xfa\x18\x01\xff\xf0Login:", 12));
  reader.join();
  EXPECT_EQ(received, "Login:");
  EXPECT_EQ(length, 6u);

  // A new call sends the pair again on its first DO; DO 3 itself is accepted.
  reader = std::thread([&] {
    length = control::ReadUntilPrompt(pair.modem, &received, control::kModemPromptSize,
                                      "Username+++User name+++User+++Login", 1);
  });
  pair.Send("\xff\xfd\x03");
  EXPECT_EQ(pair.Receive(9), "\xff\xfd\x03\xff\xfb\x03\xff\xfb\x03");
  // The search is case-sensitive: "login:" is no prompt, so the call times out with 0.
  pair.Send("login:");
  reader.join();
  EXPECT_EQ(length, 0u);
}

TEST(ModemPromptTest, ACommandSplitAcrossReadsWaitsForItsOption) {
  SocketPairModem pair;
  pair.modem.socket = true;
  std::string received;
  size_t length = 0;
  std::thread reader([&] {
    length = control::ReadUntilPrompt(pair.modem, &received, control::kModemPromptSize,
                                      "Password+++pass", 10);
  });
  pair.Send("\xff\xfe");
  // Nothing is answered until the option is there.
  EXPECT_EQ(pair.Receive(1, 300), "");
  pair.Send("\x05Password: ");
  EXPECT_EQ(pair.Receive(3), "\xff\xfc\x05");
  reader.join();
  EXPECT_EQ(received, "Password: ");
  EXPECT_EQ(length, 10u);
}

TEST(ModemIoTest, AutoBaudFindsAModemAnsweringOnlyAt57600ResetsItAndHuntsAgain) {
  AtModemEmulator emulator(AtModemEmulator::Kind::kPty);
  emulator.SetAnswerSpeed(B57600);
  control_testing::ScriptedPrompter prompter;
  std::vector<uint32_t> pauses;
  ModemConnection settings;
  settings.prompter = &prompter;
  settings.pause_hook = [&](uint32_t ms) { pauses.push_back(ms); };

  ASSERT_TRUE(control::OpenComPortAutoBaud(settings, emulator.device_path()));
  const std::vector<std::string> hunt = {"ATE0V1", "+++ATH0", "ATE0V1", "ATE0V1"};
  std::vector<std::string> expected = hunt;
  // The emulator offers no CFUN reset parameter, so the next technique acknowledges.
  for (const char* reset : {"AT+CFUN=?", "AT*E2RESET=?", "AT*E2RESET"}) expected.push_back(reset);
  expected.insert(expected.end(), hunt.begin(), hunt.end());
  EXPECT_EQ(emulator.commands(), expected);
  EXPECT_EQ(pauses, std::vector<uint32_t>({15'000}));
  EXPECT_EQ(prompter.asked, std::vector<std::string>(2, "Initialised modem at 57600 bps"));
  // Closed with the terminal's exclusive mode given back: the caller's open that follows works
  // for users without root's rights too.
  EXPECT_EQ(control_testing::TerminalExclusiveMode(emulator.device_path()), 0);
}

TEST(ModemIoTest, APortThatCannotOpenNamesTheNameAndTheSystemError) {
  // A COM name without its colon is the same port and is named with it.
  const struct {
    const char* name;
    const char* shown;
  } cases[] = {
      {"/dev/zorvat-no-such-modem", "/dev/zorvat-no-such-modem"},
      {"com250", "com250:"},
      {"COM250:", "COM250:"},
  };
  for (const auto& c : cases) {
    control_testing::ScriptedPrompter prompter;
    ModemConnection settings;
    settings.prompter = &prompter;
    EXPECT_FALSE(control::OpenComPortAutoBaud(settings, c.name));
    ASSERT_EQ(prompter.asked.size(), 1u) << c.name;
    EXPECT_EQ(prompter.asked[0], std::string("Unable to access modem at ") + c.shown +
                                     " -- Error 2 -- No such file or directory");
    EXPECT_EQ(prompter.icons[0], control::PromptIcon::kError);
  }
}

TEST(ModemIoTest, ResetSendsTheCfunResetOnlyWhenASecondParameterIsOffered) {
  const struct {
    const char* cfun_ranges;
    std::vector<std::string> sent;
  } cases[] = {
      {"\r\n+CFUN: (0-1,4), (0-1)\r\n\r\nOK\r\n", {"AT+CFUN=?", "AT+CFUN=1,1"}},
      {"\r\n+CFUN: (0-1,4)\r\n\r\nOK\r\n", {"AT+CFUN=?", "AT*E2RESET=?", "AT*E2RESET"}},
  };
  for (const auto& c : cases) {
    PtyModem pty;
    const std::string ranges = c.cfun_ranges;
    pty.emulator.SetHandler([ranges](const std::string& command) -> std::optional<std::string> {
      if (command == "AT+CFUN=?") return ranges;
      return std::nullopt;
    });
    EXPECT_TRUE(control::ResetModem(pty.modem));
    EXPECT_EQ(pty.emulator.commands(), c.sent) << c.cfun_ranges;
  }
  // A modem refusing every technique is not reset.
  PtyModem refusing;
  refusing.emulator.SetHandler(
      [](const std::string&) -> std::optional<std::string> { return "\r\nERROR\r\n"; });
  EXPECT_FALSE(control::ResetModem(refusing.modem));
  EXPECT_EQ(refusing.emulator.commands(),
            std::vector<std::string>({"AT+CFUN=?", "AT*E2RESET=?", "AT!RESET", "AT+CFUN=1"}));
}

TEST(ModemIoTest, RadioIsSwitchedOnOnlyWhenItWasOff) {
  for (const bool off : {false, true}) {
    PtyModem pty;
    pty.emulator.SetHandler([off](const std::string& command) -> std::optional<std::string> {
      if (command == "AT+CFUN?")
        return std::string("\r\n+CFUN: ") + (off ? "0" : "1") + "\r\n\r\nOK\r\n";
      return std::nullopt;
    });
    EXPECT_EQ(control::EnableModemRadio(pty.modem), off);
    EXPECT_EQ(pty.emulator.CountCommand("AT+CFUN=1"), off ? 1 : 0);
  }
}

TEST(ModemIoTest, NetworkWaitGivesUpAfterEighteenPassesWithoutAnOperator) {
  PtyModem pty;
  pty.emulator.SetHandler([](const std::string& command) -> std::optional<std::string> {
    if (command == "AT+COPS?") return "\r\n+COPS: 0\r\n\r\nOK\r\n";
    return std::nullopt;
  });
  EXPECT_FALSE(control::WaitForModemNetwork(pty.modem));
  EXPECT_EQ(pty.emulator.CountCommand("AT+COPS?"), 18);
  EXPECT_EQ(pty.pauses, std::vector<uint32_t>(18, 5000));
  EXPECT_EQ(pty.emulator.CountCommand("AT+CPMS?"), 0);
}

TEST(ModemIoTest, NetworkWaitRetriesTheStorageUntilItAnswers) {
  PtyModem pty;
  int refusals = 2;
  pty.emulator.SetHandler([&refusals](const std::string& command) -> std::optional<std::string> {
    if (command == "AT+CPMS?" && refusals > 0) {
      --refusals;
      return "\r\n+CMS ERROR: 314\r\n";
    }
    return std::nullopt;
  });
  EXPECT_TRUE(control::WaitForModemNetwork(pty.modem));
  EXPECT_EQ(pty.emulator.CountCommand("AT+CPMS?"), 3);
  EXPECT_EQ(pty.pauses, std::vector<uint32_t>({2000, 2000}));
}

}  // namespace
