#include "control/model/modem_test.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>

#include <cstdio>

#include "control/model/control_text.h"
#include "control/model/program_startup.h"
#include "control/model/prompter.h"
#include "net/tcp_connect.h"
#include "platform/serial_port.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "quendal/sealed_secret.h"
#include "runtime/serial_device_name.h"
#include "text/connection_names.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace control {
namespace {

constexpr std::string_view kIpModemPrefix = "IPModem - ";
constexpr char kOpenFailure[] =
    "Unable to access modem, ensure that it is powered on and passes diagnostic tests.";

void ShowError(const ModemConnection& modem, const std::string& text) {
  ModemPrompter(modem).Ask(text, PromptButtons::kOk, PromptIcon::kError);
}

std::string ParlenIni() {
  return Setup().parlen_ini.empty() ? SMSIniGetFilename() : Setup().parlen_ini;
}

// Waits for one of the "+++"-separated prompts; false (and the text that came in *got) when
// none came in time.
bool WaitForPrompt(ModemConnection& modem, std::string_view prompts, int seconds,
                   std::string* got) {
  return ReadUntilPrompt(modem, got, kModemPromptSize, prompts, seconds) > 0;
}

// The login and the script of an IP modem after the connection; false after its message.
bool LogInToIpModem(ModemConnection& modem, const std::string& section) {
  const std::string ini = ParlenIni();
  std::string got;
  auto fail = [&](const std::string& text) {
    ShowError(modem, text);
    modem.fd.reset();
    return false;
  };
  const std::string user = quendal::ReadSecretValue(ini, section, "Username", 501);
  if (!user.empty()) {
    if (!WaitForPrompt(modem, "Username+++User name+++User+++Login", 10, &got))
      return fail("IP Modem connection failed, waiting for login/username prompt");
    WriteModemCommand(modem, user + "\r\n");
  }
  const std::string password = quendal::ReadSecretValue(ini, section, "Password", 501);
  if (!password.empty()) {
    if (!WaitForPrompt(modem, "Password+++pass", 10, &got))
      return fail("IP Modem connection failed, waiting for password prompt");
    WriteModemCommand(modem, password + "\r\n");
  }
  for (unsigned step = 1; step <= 1000; ++step) {
    std::string prompts =
        quendal::IniGetString(ini, section, "IPModemInitWaitFor" + std::to_string(step), "", 501);
    if (prompts.empty()) break;
    UnescapeLineBreaks(prompts);
    if (!WaitForPrompt(modem, prompts, 30, &got))
      return fail("IP Modem connection failed, waiting for prompt:  " + prompts);
    std::string send =
        quendal::IniGetString(ini, section, "IPModemInitSend" + std::to_string(step), "", 501);
    if (!send.empty()) {
      UnescapeLineBreaks(send);
      WriteModemCommand(modem, send);
      PauseModem(modem, 1000);
    }
  }
  return true;
}

ModemConnection OpenIpModem(const ModemConnection& settings, std::string_view name) {
  ModemConnection modem = ModemConnectionLike(settings);
  const std::string target(name.substr(kIpModemPrefix.size()));
  std::string host;
  uint16_t port = 0;
  SplitHostPort(target, &host, &port);
  if (port == 0) {
    ShowError(modem, "Cannot parse port number for IP Modem - " + target);
    return modem;
  }
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    ShowError(modem, "IP Modem Failure -- General Socket Error");
    return modem;
  }
  if (ConnectToHost(sock.get(), host, port) != 0) {
    char text[400];
    std::snprintf(text, sizeof text, "Cannot connect to IP Modem at %.300s:%u", host.c_str(),
                  static_cast<unsigned>(port));
    ShowError(modem, text);
    return modem;
  }
  ::fcntl(sock.get(), F_SETFL, ::fcntl(sock.get(), F_GETFL) | O_NONBLOCK);
  int zero = 0;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &zero, sizeof zero);
  modem.fd = std::move(sock);
  modem.socket = true;

  const std::string section = EncodeConnectionName(name);
  if (!LogInToIpModem(modem, section)) return modem;
  std::string got;
  PauseModem(modem, 3000);
  FlushModemInput(modem);
  WriteModemCommand(modem, "\r");
  PauseModem(modem, 1000);
  WriteModemCommand(modem, "\r");
  PauseModem(modem, 1000);
  WriteModemCommand(modem, "ATE1\r");
  PauseModem(modem, 100);
  constexpr char kNoOk[] = "IP Modem connection failed, waiting for prompt:  OK";
  if (!WaitForPrompt(modem, "OK", 30, &got)) {
    if (FindSubstringNoCase(got, "Username") != std::string::npos ||
        FindSubstringNoCase(got, "User") != std::string::npos ||
        FindSubstringNoCase(got, "Login") != std::string::npos) {
      ShowError(modem,
                "IP Modem requires username for connection.\r\nEdit PARLEN.INI, and add "
                "Username= setting under [" +
                    section + "] header.");
      modem.fd.reset();
      return modem;
    }
    ModemPrompter(modem).Ask(kNoOk, PromptButtons::kOk, PromptIcon::kWarning);
  }
  WriteModemCommand(modem, "AT\r");
  if (!WaitForPrompt(modem, "OK", 30, &got)) {
    ShowError(modem, kNoOk);
    modem.fd.reset();
  }
  return modem;
}

ModemConnection OpenSerialModem(const ModemConnection& settings, std::string_view name) {
  const std::string known_port(name.substr(0, 99));
  for (int pass = 0; pass < 2; ++pass) {
    ModemConnection modem = ModemConnectionLike(settings);
    const std::string device = SerialDeviceOfName(known_port);
    int error = ENOENT;
    if (!device.empty()) modem.fd = platform::OpenSerialPort(device, &error);
    if (!modem.fd) {
      ShowModemAccessFailure(modem, known_port, error);
      return modem;
    }
    for (unsigned rate : {115200u, 57600u, 38400u, 19200u, 9600u, 2400u}) {
      if (ModemWaitCancelled(modem)) break;
      if (ProbeModemBaud(modem, rate)) return modem;
    }
    CloseModem(modem);
    if (pass > 0 || ModemWaitCancelled(modem) || !OpenComPortAutoBaud(settings, known_port))
      return modem;
  }
  return ModemConnectionLike(settings);
}

// False when the modem did not take the command.
bool Send(ModemConnection& modem, std::string_view command) {
  return WriteModemCommand(modem, command);
}

size_t Read(ModemConnection& modem, std::string* reply, int seconds) {
  return ReadModemReply(modem, reply, kModemReplySize, seconds);
}

enum class Step { kPassed, kRefused, kNoReply, kNotOk };

// One command and its judged reply.
Step Exchange(ModemConnection& modem, std::string_view command, int seconds, std::string* reply) {
  reply->clear();
  if (!Send(modem, command)) return Step::kRefused;
  if (Read(modem, reply, seconds) == 0) return Step::kNoReply;
  return IsModemReplyOk(*reply) ? Step::kPassed : Step::kNotOk;
}

// The SMS service step; an empty text when it passed, else the failure message.
bool SmsServiceAnswers(ModemConnection& modem, std::string* failure) {
  constexpr char kRefused[] = "Unable to send SMS initialization command to modem";
  constexpr char kNoReply[] = "Error waiting for SMS initialization response from modem";
  std::string reply;
  for (const char* command : {"AT+CSMS=0\r", "AT+CSMS=128\r"}) {
    const Step step = Exchange(modem, command, 30, &reply);
    if (step == Step::kPassed) return true;
    if (step == Step::kRefused || step == Step::kNoReply) {
      *failure = step == Step::kRefused ? kRefused : kNoReply;
      return false;
    }
  }
  if (EnableModemRadio(modem)) WaitForModemNetwork(modem);
  for (int attempt = 0; attempt < 8; ++attempt) {
    if (!PauseModem(modem, 5000)) return false;
    if (Exchange(modem, "AT+CSMS=0\r", 30, &reply) == Step::kPassed) return true;
    if (Exchange(modem, "AT+CSMS=128\r", 30, &reply) == Step::kPassed) return true;
    if (Exchange(modem, "AT+CSMS?\r", 30, &reply) == Step::kPassed &&
        reply.find("+CSMS:") != std::string::npos)
      return true;
  }
  *failure = "Modem does not support SMS --\r\n\r\n" + reply;
  return false;
}

// The walk of the test on an open modem: the failure message, or empty when it passed, with
// *success the text of the passing message.
std::string WalkTest(ModemConnection& modem, std::string_view pin, std::string* success) {
  std::string reply;
  if (EnableModemRadio(modem)) WaitForModemNetwork(modem);
  if (!pin.empty()) {
    reply.clear();
    if (Send(modem, "AT+CPIN?\r")) Read(modem, &reply, 5);
    if (FindSubstringNoCase(reply, "READY") == std::string::npos &&
        Send(modem, "AT+CPIN=\"" + std::string(pin) + "\"\r")) {
      reply.clear();
      Read(modem, &reply, 30);
      if (!IsModemReplyOk(reply)) return "Invalid PIN --\r\n\r\n" + reply;
      std::string ignored;
      if (Send(modem, "AT+CPIN?\r")) Read(modem, &ignored, 25);
    }
  }
  struct EchoTexts {
    const char* refused;
    const char* no_reply;
    const char* not_ok;
  };
  static constexpr EchoTexts kEcho[] = {
      {"Unable to send initialization command to modem",
       "Error waiting for initialization response from modem",
       "Error initializing modem --\r\n\r\n"},
      {"Unable to send initial command to modem", "Error waiting for initial response from modem",
       "Error initialising modem --\r\n\r\n"},
  };
  for (const EchoTexts& texts : kEcho) {
    switch (Exchange(modem, "ATE0V1\r", 30, &reply)) {
      case Step::kPassed:
        break;
      case Step::kRefused:
        return texts.refused;
      case Step::kNoReply:
        return texts.no_reply;
      case Step::kNotOk:
        return texts.not_ok + reply;
    }
  }
  std::string failure;
  if (!SmsServiceAnswers(modem, &failure)) return failure;

  switch (Exchange(modem, "AT+CMGF=0\r", 30, &reply)) {
    case Step::kRefused:
      return "Unable to send SMS PDU mode initialization command to modem";
    case Step::kNoReply:
      return "Error waiting for SMS PDU mode initialization response from modem";
    case Step::kPassed:
      if (!Send(modem, "AT+CMGS=86\r")) return "Unable to send SMS message command to modem";
      reply.clear();
      Read(modem, &reply, 5);
      if (IsModemReplyOk(reply))
        return "Modem does not properly support command for sending SMS (AT+CMGS)";
      // The modem waits for the body: abandon the message.
      Send(modem, "\x1b");
      PauseModem(modem, 100);
      Send(modem, "\r");
      PauseModem(modem, 100);
      if (Send(modem, "AT\r")) Read(modem, &reply, 5);
      *success = "Modem successfully tested!";
      return {};
    case Step::kNotOk:
      break;
  }
  constexpr char kTextOnly[] =
      "Modem successfully tested!\r\n\r\nModem supports text messages only.";
  switch (Exchange(modem, "AT+CMGF=1\r", 30, &reply)) {
    case Step::kRefused:
      return "Unable to send SMS text mode initialization command to modem";
    case Step::kNoReply:
      return "Error waiting for SMS text mode initialization response from modem";
    case Step::kPassed:
      *success = kTextOnly;
      return {};
    case Step::kNotOk:
      break;
  }
  if (Exchange(modem, "AT+CSMS?\r", 30, &reply) == Step::kPassed &&
      reply.find("+CSMS:") != std::string::npos) {
    *success = kTextOnly;
    return {};
  }
  return "Modem does not support SMS text or PDU mode commands --\r\n\r\n" + reply;
}

}  // namespace

ModemConnection OpenModem(const ModemConnection& settings, std::string_view name) {
  if (StartsWithNoCase(name, kIpModemPrefix)) return OpenIpModem(settings, name);
  if (IsComPortName(name) || StartsWithNoCase(name, "/dev/"))
    return OpenSerialModem(settings, name);
  // TAPI is not on this system: its initialisation fails as on a machine without it.
  ModemConnection modem = ModemConnectionLike(settings);
  char text[120];
  std::snprintf(text, sizeof text, "Unable to initialize TAPI:  Error %X from lineInitialize",
                static_cast<unsigned>(ENOSYS));
  ShowError(modem, text);
  return modem;
}

std::atomic<bool>& ModemTestCancel() {
  static std::atomic<bool> cancel{false};
  return cancel;
}

void CloseModem(ModemConnection& modem) {
  if (!modem.socket) platform::CloseSerialPort(modem.fd);
  modem.fd.reset();
}

bool TestModem(const ModemConnection& settings, std::string_view name, std::string_view pin) {
  ModemConnection modem = OpenModem(settings, name);
  if (ModemWaitCancelled(modem)) {
    CloseModem(modem);
    return false;
  }
  if (!modem.fd) {
    ShowError(modem, kOpenFailure);
    return false;
  }
  std::string success;
  const std::string failure = WalkTest(modem, pin, &success);
  CloseModem(modem);
  if (ModemWaitCancelled(modem)) return false;
  if (!failure.empty()) {
    ShowError(modem, failure);
    return false;
  }
  ModemPrompter(modem).Ask(success, PromptButtons::kOk, PromptIcon::kInformation);
  return true;
}

}  // namespace control
