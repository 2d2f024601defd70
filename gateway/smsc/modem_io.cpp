// Modem channel and AT command I/O: opening (IP modem login script, serial speed hunt), chunked
// writes, the accumulating reader with its unsolicited-message filter, telnet negotiation.
#include "gateway/smsc/modem_io.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "gateway/common/sms_accounting.h"
#include "gateway/inbound/inbound_filing.h"
#include "gateway/smsc/modem_pdu.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "http/web_address.h"
#include "net/tcp_connect.h"
#include "platform/serial_port.h"
#include "quendal/ini_access.h"
#include "quendal/sealed_secret.h"
#include "runtime/debug_hex_dump.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/charset.h"
#include "text/connection_names.h"
#include "text/password_scrambler.h"
#include "text/value_rules.h"

using smsc_internal::FindNoCasePlain;
using smsc_internal::StartsWithNoCase;

namespace {

// An IP modem's login value: sealed or as typed; a password may also be scrambled.
std::string StoredSecret(const std::string& section, std::string_view key, bool may_be_scrambled) {
  const std::string stored = SMSIniGetProfileString(section, key, "", 251);
  if (stored.starts_with(quendal::kSealedPrefix))
    return quendal::ReadSecretValue(SMSIniGetFilename(), section, key, 251);
  return may_be_scrambled ? StoredPasswordInClear(stored) : stored;
}

// Matched without regard to case in OpenDevice, then cut off by length in OpenIpModem; what
// follows the prefix is the address and port to connect to.
constexpr std::string_view kIpModemPrefix = "IPModem - ";
// Longest stretch without a single byte accepted before SendModemCommand gives up. Each successful
// write restarts it, so a slow but moving transfer may take longer in total. The test divisor does
// not shorten it.
constexpr int kWriteProgressMs = 11000;
constexpr size_t kReadChunk = 4096;
// Ceiling for a caller's accumulating buffer. ReadSome asks for no more than the room left, so
// with 65000 bytes held it reads at most 536.
constexpr size_t kBufferMax = 65536;
// The telnet byte that introduces a command; it marks where data stops and negotiation starts.
constexpr unsigned char kIac = 255;

// Divides the waits that go through Scaled. It must stay at least 1, which
// SetModemTimeScaleForTests ensures.
std::atomic<unsigned> g_time_divisor{1};

using Clock = std::chrono::steady_clock;

// Positive waits never shrink to zero, because a zero timeout would make the read loops end before
// their first read. With a divisor of 100, 3000 ms becomes 30 and 50 ms becomes 1.
int Scaled(int ms) {
  if (ms <= 0) return 0;
  const int scaled = ms / static_cast<int>(g_time_divisor.load());
  return scaled > 0 ? scaled : 1;
}

// Never negative, since a negative timeout makes poll() wait without limit. Less than a full
// millisecond left counts as expired.
int RemainingMs(Clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Reads what arrives within wait_ms into out (appended). -1 read error or closed, else bytes.
ssize_t ReadSome(ModemChannel& ch, std::string& out, int wait_ms) {
  pollfd p{ch.fd.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, wait_ms);
  // An interrupted poll counts as "nothing yet", the same as a timeout; the callers' deadline
  // loops simply try again.
  if (ready < 0) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  char chunk[kReadChunk];
  const size_t room = kBufferMax > out.size() ? kBufferMax - out.size() : 0;
  if (room == 0) return 0;
  const ssize_t n = ::read(ch.fd.get(), chunk, std::min(room, sizeof chunk));
  // The descriptor may report readable and still have nothing to give. That is no error, so the
  // link is not declared dead for it.
  if (n < 0) return (errno == EAGAIN || errno == EINTR) ? 0 : -1;
  if (n == 0) return -1;  // the peer closed the connection, or the port went away
  out.append(chunk, static_cast<size_t>(n));
  return n;
}

// Each NUL of the new data becomes a blank.
void BlankNuls(std::string& buffer, size_t from) {
  for (size_t i = from; i < buffer.size(); ++i) {
    if (buffer[i] == '\0') buffer[i] = ' ';
  }
}

// npos means that the line has not fully arrived yet, which callers treat as a reason to keep
// reading.
size_t LineEnd(std::string_view text, size_t from) {
  const size_t end = text.find_first_of("\r\n", from);
  return end;
}

// The position after the line end at end (a CR LF pair counts as one).
size_t AfterLineEnd(std::string_view text, size_t end) {
  // When the CR is the last byte received, only it is skipped. A LF arriving later then stands at
  // the start of the following text.
  if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n')
    return end + 2;
  return end + 1;
}

// Commas inside quotes count too. The text-mode test relies on that: the header +CMT:
// "+123","","24/01/01,10:00:00+04" reaches 3 only through the comma within the time stamp, while a
// PDU header such as +CMT: ,24 has 1.
size_t CountCommas(std::string_view line) {
  return static_cast<size_t>(std::count(line.begin(), line.end(), ','));
}

// "Telnet option" names of the option registry, 0 to 39.
std::string TelnetOptionName(unsigned option) {
  static const char* const kNames[] = {"Binary Transmission",
                                       "Echo",
                                       "Reconnection",
                                       "Supress Go Ahead",
                                       "Approx Message Size Negotiation",
                                       "Status",
                                       "Timing Mark",
                                       "Remote Controlled Trans and Echo",
                                       "Output Line Width",
                                       "Output Page Size",
                                       "Output Carriage-Return Disposition",
                                       "Output Horizontal Tab Stops",
                                       "Output Horizontal Tab Disposition",
                                       "Output Formfeed Disposition",
                                       "Output Vertical Tabstops",
                                       "Output Vertical Tab Disposition",
                                       "Output Linefeed Disposition",
                                       "Extended ASCII",
                                       "Logout",
                                       "Byte Macro",
                                       "Data Entry Terminal",
                                       "SUPDUP",
                                       "SUPDUP Output",
                                       "Send Location",
                                       "Terminal Type",
                                       "End of Record",
                                       "TACACS User Identification",
                                       "Output Marking",
                                       "Terminal Location Number",
                                       "Telnet 3270 Regime",
                                       "X.3 PAD",
                                       "Negotiate About Window Size",
                                       "Terminal Speed",
                                       "Remote Flow Control",
                                       "Linemode",
                                       "X Display Location",
                                       "Environment Option",
                                       "Authentication Option"};
  // The names serve the log only and do not influence the negotiation. Option 38 has no name here
  // and prints as "Unknown Option 38 (0x26)".
  if (option <= 35) return kNames[option];
  if (option == 36) return "Environment Option";
  if (option == 37) return "Telnet Authentication Option";
  if (option == 39) return "Telnet Environment Option";
  char text[48];
  std::snprintf(text, sizeof text, "Unknown Option %u (0x%02X)", option, option);
  return text;
}

// The explicit length matters: option 0 is a NUL byte and would end a C string. Going through
// SendModemCommand gives the answers the same chunking and send delay as other output.
bool SendBytes(ModemChannel& ch, const unsigned char* bytes, size_t count) {
  return SendModemCommand(ch, std::string_view(reinterpret_cast<const char*>(bytes), count));
}

// Answers and removes the telnet commands at the start of buffer. False when a command is
// still incomplete.
void AnswerTelnet(ModemChannel& ch, std::string& buffer, bool& first_do) {
  constexpr char kTag[] = "ReceiveModemCommandWaitForPrompt";
  while (buffer.size() >= 2 && static_cast<unsigned char>(buffer[0]) == kIac) {
    const unsigned char verb = static_cast<unsigned char>(buffer[1]);
    if (verb >= 251 && verb <= 254) {
      // The option byte has not arrived. The command stays in the buffer, and the caller
      // recognises this by the unchanged size and reads more.
      if (buffer.size() < 3) return;
      const unsigned option = static_cast<unsigned char>(buffer[2]);
      DebugHexDump(kTag, buffer.data(), 3);
      const std::string name = TelnetOptionName(option);
      if (verb == 253) {  // DO
        // The first DO of a wait also triggers our own request to suppress go-ahead in both
        // directions. A first DO Echo (FF FD 01) is thus answered with FF FD 03 FF FB 03, then FF
        // FC 01. The flag belongs to one ReceiveModemCommandWaitForPrompt call, so the next call
        // may send the request again.
        if (first_do) {
          first_do = false;
          const unsigned char sga[] = {kIac, 253, 3, kIac, 251, 3};
          SendBytes(ch, sga, sizeof sga);
          DebugLog(kTag, "Telnet OUT:  DO Supress Go Ahead");
          DebugLog(kTag, "Telnet OUT:  WILL Supress Go Ahead");
        }
        // Suppress go-ahead (3) is the single option agreed to; a DO for another option is refused
        // with WONT.
        const bool will = option == 3;
        const unsigned char answer[] = {kIac, static_cast<unsigned char>(will ? 251 : 252),
                                        static_cast<unsigned char>(option)};
        SendBytes(ch, answer, sizeof answer);
        DebugLog(kTag, "Telnet IN:  DO " + name);
        DebugLog(kTag, std::string("Telnet OUT:  ") + (will ? "WILL " : "WONT ") + name);
      } else if (verb == 254) {  // DONT
        const unsigned char answer[] = {kIac, 252, static_cast<unsigned char>(option)};
        SendBytes(ch, answer, sizeof answer);
        DebugLog(kTag, "Telnet IN:  DONT " + name);
        DebugLog(kTag, "Telnet OUT:  WONT " + name);
      } else {
        // The peer's WILL and WONT are logged but not answered.
        DebugLog(kTag, std::string(verb == 252 ? "Telnet IN:  WONT " : "Telnet IN:  WILL ") + name);
      }
      buffer.erase(0, 3);
    } else if (verb == 250) {  // SB
      const std::string name =
          buffer.size() > 2 ? TelnetOptionName(static_cast<unsigned char>(buffer[2])) : "";
      const size_t end = buffer.find(static_cast<char>(240), 2);
      const size_t cut = end == std::string::npos ? buffer.size() : end + 1;
      DebugHexDump(kTag, buffer.data(), cut);
      DebugLog(kTag, "Telnet IN:  Sub-Negotiation " + name);
      buffer.erase(0, cut);
    } else {
      static const char* const kShort[] = {
          "End-Sup-Negotiation", "NoOp",          "Data-Mark",       "Break",      "Suspend",
          "Abort-Output",        "Are-You-There", "Erase-Character", "Erase-Line", "Go-Ahead"};
      DebugHexDump(kTag, buffer.data(), 2);
      // The verb minus 240 indexes the table, so 241 logs "NoOp". These commands carry no option
      // byte, hence two bytes are removed rather than three.
      if (verb >= 240 && verb <= 249)
        DebugLog(kTag, std::string("Telnet IN:  ") + kShort[verb - 240]);
      buffer.erase(0, 2);
    }
  }
}

// Looks for "OK" anywhere in the input, with no line end required, unlike IsModemOK. It gives up
// after 30 s, scaled.
bool WaitForOk(ModemChannel& ch, std::string& got) {
  return ReceiveModemCommandWaitForPrompt(ch, got, "OK", 30);
}

int OpenIpModem(const std::string& name, ModemChannel& ch) {
  constexpr char kTag[] = "OpenDevice";
  const std::string target = name.substr(kIpModemPrefix.size());
  std::string host;
  uint16_t port = 0;
  ResolveLocalWebAddress(target, host, port, true);
  if (port == 0) {
    DebugLogF(kTag, "Cannot parse port number for IP Modem - %s", target.c_str());
    return -1;
  }
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    DebugLog(kTag, "IP Modem Failure -- General Socket Error");
    return -1;
  }
  if (ConnectToHost(sock.get(), host, port) != 0) {
    DebugLogF(kTag, "Cannot connect to IP Modem at %s:%u", host.c_str(), port);
    return -1;
  }
  ::fcntl(sock.get(), F_SETFL, ::fcntl(sock.get(), F_GETFL) | O_NONBLOCK);
  int zero = 0;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &zero, sizeof zero);
  ch.fd = std::move(sock);
  ch.is_socket = true;

  const std::string section = EncodeConnectionName(name);
  std::string got;
  const std::string user = StoredSecret(section, "Username", false);
  if (!user.empty()) {
    if (!ReceiveModemCommandWaitForPrompt(ch, got, "Username+++User name+++User+++Login", 10)) {
      DebugLog(kTag, "IP Modem connection failed, waiting for login/username prompt");
      return -1;
    }
    SendModemCommand(ch, user + "\r");
  }
  const std::string password = StoredSecret(section, "Password", true);
  if (!password.empty()) {
    if (!ReceiveModemCommandWaitForPrompt(ch, got, "Password+++pass", 10)) {
      DebugLog(kTag, "IP Modem connection failed, waiting for password prompt");
      return -1;
    }
    SendModemCommand(ch, password + "\r");
  }
  for (unsigned n = 1; n <= 999 && !IsStopping(); ++n) {
    const std::string wait_key = "IPModemInitWaitFor" + std::to_string(n);
    std::string wait_for = SMSIniGetProfileString(section, wait_key, "", 501);
    if (wait_for.empty()) break;
    DebugLog(kTag, wait_key + " = " + wait_for);
    UnescapeLineBreaks(wait_for);
    if (!ReceiveModemCommandWaitForPrompt(ch, got, wait_for, 30)) {
      DebugLog(kTag, "IP Modem connection failed, waiting for prompt:  " + wait_for);
      return -1;
    }
    const std::string send_key = "IPModemInitSend" + std::to_string(n);
    std::string send = SMSIniGetProfileString(section, send_key, "", 501);
    if (!send.empty()) {
      // What the script answers a prompt with is often a login or PIN.
      DebugLog(kTag, send_key + " = " + std::string(kPasswordMask));
      UnescapeLineBreaks(send);
      SendModemCommand(ch, send);
      ModemPause(1000);
    }
  }
  ModemPause(3000);
  FlushInput(ch);
  SendModemCommand(ch, "\r");
  ModemPause(1000);
  SendModemCommand(ch, "\r");
  ModemPause(1000);
  SendModemCommand(ch, "ATE1\r");
  ModemPause(100);
  if (WaitForOk(ch, got)) {
    DebugLog(kTag, "IP modem, got OK.  Trying another command");
  } else {
    DebugLog(kTag, "IP Modem connection failed, waiting for prompt:  OK");
    SendModemCommand(ch, "AT+CFUN=1\r");
    if (!WaitForOk(ch, got)) DebugLog(kTag, "IP Modem connection failed, waiting for prompt:  OK");
  }
  SendModemCommand(ch, "AT\r");
  if (!WaitForOk(ch, got)) {
    DebugLog(kTag, "IP Modem connection failed, waiting for prompt:  OK");
    return -1;
  }
  return ch.fd.get();
}

int OpenSerialModem(const std::string& path, ModemChannel& ch) {
  constexpr char kTag[] = "OpenDevice";
  ch.port_path = path;
  while (!IsStopping()) {
    int error = 0;
    ch.fd = platform::OpenSerialPort(path, &error);
    if (!ch.fd) {
      if (platform::IsSerialPortBusy(error)) {
        DebugLogF(kTag,
                  "Unable to open device %s, this device is already open by another application",
                  path.c_str());
      } else {
        DebugLogF(kTag, "Unable to open device %s, error %X", path.c_str(), error);
      }
      return -1;
    }
    ch.is_socket = false;
    for (unsigned rate : {115200u, 57600u, 38400u, 19200u, 9600u, 2400u}) {
      if (IsStopping()) break;
      if (TestModemSpeed(ch, rate)) return ch.fd.get();
    }
    platform::CloseSerialPort(ch.fd);
    DebugLog(kTag, "Could not negotate modem speed");
    if (ch.hammered || IsStopping()) return -1;
    ch.hammered = true;
    if (!HammerNonResponsiveModem(path)) return -1;
  }
  return -1;
}

}  // namespace

// A divisor of 0 is taken as 1, as Scaled divides by the stored value.
void SetModemTimeScaleForTests(unsigned divisor) {
  g_time_divisor = divisor == 0 ? 1 : divisor;
}

int ModemScaledMs(int ms) {
  return Scaled(ms);
}

// Takes seconds, returns milliseconds: 30 gives 30000, or 300 with a test divisor of 100.
int ModemTimeoutMs(int seconds) {
  return Scaled(seconds * 1000);
}

bool ModemPause(int ms) {
  return SleepUnlessStopping(Scaled(ms));
}

bool OpenDevice(const std::string& name, ModemChannel& ch) {
  platform::CloseSerialPort(ch.fd);
  ch.device_name = name;
  ch.hammered = false;
  if (StartsWithNoCase(name, kIpModemPrefix)) {
    if (OpenIpModem(name, ch) >= 0) return true;
    ch.fd.reset();
    return false;
  }
  const std::string path = SerialDeviceOfName(name);
  if (!path.empty()) return OpenSerialModem(path, ch) >= 0;
  // TAPI lines do not exist here; such a modem takes the failure path.
  DebugLog("OpenDevice", "Unable to initialize TAPI");
  return false;
}

// True means that the descriptor accepted every byte, not that the modem answered. The text is
// sent as given, so callers append the "\r" themselves. Writes go out in chunks of the configured
// size; with a chunk of 16, a 40-byte command takes writes of 16, 16 and 8 if each is accepted
// whole.
bool SendModemCommand(ModemChannel& ch, std::string_view text) {
  constexpr char kTag[] = "SendModemCommand";
  const GatewaySettings& settings = Settings();
  if (settings.modem_send_delay != 0) ModemPause(static_cast<int>(settings.modem_send_delay));
  if (!ch.fd) return false;
  size_t chunk = ch.is_socket ? settings.ip_modem_max_bytes : settings.modem_max_bytes_per_send;
  // A chunk size of 0 would write nothing and never advance, so it is replaced: one byte at a time
  // for sockets, 16 for serial ports.
  if (chunk == 0) chunk = ch.is_socket ? 1 : 16;
  size_t written = 0;
  auto progress = Clock::now();
  while (written < text.size()) {
    const size_t n = std::min(chunk, text.size() - written);
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return; without it, SIGPIPE
    // could end the whole process.
    const ssize_t rc = ch.is_socket ? ::send(ch.fd.get(), text.data() + written, n, MSG_NOSIGNAL)
                                    : ::write(ch.fd.get(), text.data() + written, n);
    if (rc > 0) {
      written += static_cast<size_t>(rc);
      progress = Clock::now();
      continue;
    }
    if (rc < 0 && errno != EAGAIN && errno != EINTR) {
      DebugLogF(ch.is_socket ? "SendModemCommandIPModem" : kTag, "WriteFile failed, error %u (%X)",
                errno, errno);
      return false;
    }
    // Reached when the output is full or the call was interrupted. The remaining time counts from
    // the last accepted byte, and the poll below lasts at most one second before it is worked out
    // again.
    const int left =
        kWriteProgressMs -
        static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - progress).count());
    if (left <= 0) break;
    pollfd p{ch.fd.get(), POLLOUT, 0};
    ::poll(&p, 1, std::min(left, 1000));
  }
  if (written == text.size()) return true;
  // Part of the text may already have reached the modem at this point. For sockets the text itself
  // is left out of the log, as the login and password of OpenIpModem pass through here too.
  DebugLogF(kTag, "Wrote %zu bytes, expected %zu bytes", written, text.size());
  // The PIN is never written to the log.
  if (!ch.is_socket) DebugLog(kTag, text.rfind("AT+CPIN=", 0) == 0 ? "AT+CPIN=..." : text);
  return false;
}

// Requires the line end after OK, so a reply is not taken as finished while its last line is still
// arriving.
bool IsModemOK(std::string_view text) {
  return text.find("OK\n") != std::string_view::npos || text.find("OK\r") != std::string_view::npos;
}

// Position of whichever comes first. npos is the largest size_t, so min() still picks the one that
// exists, and gives npos when neither does.
size_t FindUnsolicitedMessage(std::string_view text) {
  const size_t cmt = FindNoCasePlain(text, "+CMT:");
  const size_t cds = FindNoCasePlain(text, "+CDS:");
  return std::min(cmt, cds);
}

// Returns the position just past the message that starts at at, or npos while it cannot be
// delimited yet. The caller must pass a position where +CMT: or +CDS: begins.
size_t FindUnsolicitedMessageEnd(std::string_view text, size_t at) {
  const bool cmt = StartsWithNoCase(text.substr(at), "+CMT:");
  const size_t header_end = LineEnd(text, at);
  if (header_end == std::string_view::npos) return std::string_view::npos;
  const std::string_view header = text.substr(at, header_end - at);
  const size_t next = AfterLineEnd(text, header_end);
  if (cmt) {
    if (CountCommas(header) >= 3) {  // text mode: the text line ends it
      const size_t text_end = LineEnd(text, next);
      return text_end == std::string_view::npos ? text_end : AfterLineEnd(text, text_end);
    }
    const size_t comma = header.find(',');
    if (comma == std::string_view::npos) return next;
    // The header's length counts octets without the service centre address, whose own length is
    // the first octet of the PDU. For +CMT: ,24 and a PDU starting with 07, the message ends 2 + 2
    // * (24 + 7) = 64 hex digits after next. The digits are counted because the line end may
    // arrive later or not at all.
    const uint32_t length = ParseLeadingNumber(header.substr(comma + 1));
    if (length == 0) return next;
    if (next + 2 > text.size() || !IsHexDigit(text[next]) || !IsHexDigit(text[next + 1]))
      return std::string_view::npos;
    const uint32_t sca = static_cast<uint32_t>(ParseHexNumber(text.substr(next, 2)));
    const size_t end = next + 2 + 2 * static_cast<size_t>(length + sca);
    if (end > text.size()) return std::string_view::npos;
    for (size_t i = next; i < end; ++i) {
      if (!IsHexDigit(text[i])) return std::string_view::npos;
    }
    return end;
  }
  // +CDS: a length (PDU mode) ends the header, a comma means text mode.
  size_t p = at + 5;
  while (p < header_end &&
         (header[p - at] == ' ' || (header[p - at] >= '0' && header[p - at] <= '9')))
    ++p;
  // A text-mode status report is contained in its header line, so nothing after it is consumed.
  if (p < header_end && header[p - at] == ',') return next;
  if (next >= text.size()) return std::string_view::npos;
  if (!IsHexDigit(text[next])) return next;
  // A status report PDU is delimited by its line end rather than by the announced length, so it
  // counts as incomplete until that line end arrives.
  const size_t pdu_end = LineEnd(text, next);
  if (pdu_end == std::string_view::npos) return std::string_view::npos;
  return pdu_end;
}

// Takes the messages the modem pushes unasked out of buffer and files them, leaving the replies
// around them in place. False means that a message has begun but not ended; its bytes stay in
// buffer, and the caller reads more and calls again.
bool FilterCMTandCDS(ModemChannel& ch, std::string& buffer, bool* cnma_deferred) {
  constexpr char kTag[] = "FilterCMTandCDS";
  size_t search_from = 0;
  while (true) {
    const size_t rel = FindUnsolicitedMessage(std::string_view(buffer).substr(search_from));
    if (rel == std::string_view::npos) return true;
    const size_t at = search_from + rel;
    DebugLog(kTag, "Processing +CMT: Message");
    DebugLog(kTag, std::string_view(buffer).substr(at));
    const size_t end = FindUnsolicitedMessageEnd(buffer, at);
    if (end == std::string_view::npos) {
      DebugLog(kTag, "Incomplete +CMT: or +CDS: Message");
      return false;
    }
    const bool cmt = StartsWithNoCase(std::string_view(buffer).substr(at), "+CMT:");
    const size_t header_end = LineEnd(buffer, at);
    const std::string header = buffer.substr(at, header_end - at);
    const size_t next = AfterLineEnd(buffer, header_end);
    // AT+CNMA confirms receipt to the modem. With cnma_deferred given, it is just noted there and
    // the caller has to send it, so that no command is slipped into an exchange still in progress.
    // With null it goes out at once.
    auto acknowledge = [&] {
      if (!ch.acknowledge) return;
      if (cnma_deferred) {
        *cnma_deferred = true;
      } else {
        SendModemCommand(ch, "AT+CNMA\r");
        DebugLog("ThreadProcessModem", "OUT: AT+CNMA");
      }
    };
    if (CountCommas(header) < 3) {
      // Not a PDU after all: it stays in the buffer.
      if (next >= buffer.size() || !IsHexDigit(buffer[next])) return true;
      // Bounded by both the line end and the computed end, so reply text that directly follows the
      // counted digits is not decoded as part of the PDU.
      const size_t pdu_end = std::min(LineEnd(buffer, next), end);
      const std::string pdu = buffer.substr(next, pdu_end - next);
      acknowledge();
      DecodeReceivedPdu(ch.device_name, ch.own_number, pdu, &ch.last_receive);
    } else if (cmt) {
      // Text mode: the sender is the first field, the text the next line.
      size_t p = 5;
      while (p < header.size() && header[p] == ' ') ++p;
      // The opening quote is optional. The sender stops at a quote, comma or control character,
      // and after 49 characters at the latest.
      if (p < header.size() && header[p] == '"') ++p;
      std::string sender;
      while (p < header.size() && sender.size() < 49 && header[p] != ',' && header[p] != '"' &&
             static_cast<unsigned char>(header[p]) >= 32)
        sender += header[p++];
      std::string text;
      for (size_t i = next; i < end && text.size() < 499; ++i) {
        // The line end closes the text; at most 499 characters are taken over.
        if (static_cast<unsigned char>(buffer[i]) < 32) break;
        text += buffer[i];
      }
      acknowledge();
      HandTextMessageOn(ch.device_name, sender, ch.own_number, text, &ch.last_receive);
    } else {
      acknowledge();  // a text-mode status report is dropped
    }
    // What followed the message moves up to at, so the search resumes there and finds a second
    // message directly behind the first.
    buffer.erase(at, end - at);
    search_from = at;
  }
}

// Collects input until a reply is complete or the time is up. True also comes back on a timeout or
// a stop, perhaps with out empty or partial; false is kept for a closed channel or a read error.
// Callers therefore have to examine out before taking the command as successful.
bool ReceiveModemCommand(ModemChannel& ch, std::string& out, bool prompt_mode, bool* cnma_deferred,
                         std::string_view pattern, int timeout_s, bool extra_cr) {
  constexpr char kTag[] = "ReceiveModemCommand";
  out.clear();
  int timeout_ms = ModemTimeoutMs(timeout_s);
  auto start = Clock::now();
  bool extended = false;
  if (!ch.fd) return false;
  while (!IsStopping()) {
    auto deadline = start + std::chrono::milliseconds(timeout_ms);
    const int left = RemainingMs(deadline);
    if (left <= 0) break;
    // Short slices let a stop request through quickly. With extra_cr the slice is a full second,
    // scaled, because an empty slice makes the loop send a carriage return.
    const int wait = extra_cr ? std::min(left, Scaled(1000)) : std::min(left, 250);
    const size_t before = out.size();
    const ssize_t n = ReadSome(ch, out, wait);
    if (n < 0) {
      DebugLogF(kTag, "Error - %X", errno);
      return false;
    }
    // The debug line at the end prints out as a C string, which a NUL would cut short.
    BlankNuls(out, before);
    // These notices announce a message in the modem's storage and do not contain it. The flag is
    // only ever set here, and the notice itself stays in out.
    if (!ch.new_message &&
        (out.find("+CMTI:") != std::string::npos || out.find("+CDSI:") != std::string::npos)) {
      ch.new_message = true;
      DebugLog(kTag, "Received New Message Notification");
    }
    const bool complete = FilterCMTandCDS(ch, out, cnma_deferred);
    // Granted once per call, so a message that never completes cannot hold the loop forever. With
    // a 30 s timeout and 4 s left, a new 30 s window starts; a 2 s timeout is replaced by 5 s.
    if (!complete && !extended && RemainingMs(deadline) < ModemTimeoutMs(5)) {
      extended = true;
      start = Clock::now();
      timeout_ms = std::max(timeout_ms, ModemTimeoutMs(5));
      DebugLog(kTag, "Adjusting timeout to wait for +CMT to complete");
    }
    // While a pushed message is incomplete, its text could contain ERROR, OK or ">", so the reply
    // is not judged yet.
    if (complete && !out.empty()) {
      const size_t error = out.find("ERROR");
      // Waits for the end of the error line, so that a code as in "+CMS ERROR: 500" is received
      // whole.
      if (error != std::string::npos && out.find_first_of("\r\n", error) != std::string::npos)
        break;
      if (!prompt_mode) {
        // With a pattern, the OK must come after it. For "+CMGS:", an OK left over from an earlier
        // command does not end the wait.
        const size_t from = pattern.empty() ? 0 : out.find(pattern);
        if (from != std::string::npos && IsModemOK(std::string_view(out).substr(from))) break;
      } else if (out.find('>') != std::string::npos) {
        break;
      }
    }
    if (extra_cr && n == 0) {
      DebugLog(kTag, "Sending extra CR");
      SendModemCommand(ch, "\r");
    }
  }
  if (Settings().debug2) {
    DebugLogF(kTag, "Returning %zu bytes:  %s", out.size(), out.c_str());
  }
  return true;
}

// Returns with the first bytes that arrive, whether or not they form a whole reply, and does not
// filter pushed messages. Silence is waited out up to three times timeout_s and still returns
// true, with out empty.
bool ReceiveModemCommandSimple(ModemChannel& ch, std::string& out, int timeout_s) {
  out.clear();
  if (!ch.fd) return false;
  for (int attempt = 0; attempt < 3 && !IsStopping(); ++attempt) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ModemTimeoutMs(timeout_s));
    ssize_t got = 0;
    while (got == 0 && RemainingMs(deadline) > 0 && !IsStopping()) {
      got = ReadSome(ch, out, std::min(RemainingMs(deadline), 250));
      if (got < 0) {
        DebugLogF("ReceiveModemCommandSimple", "Error - %X", errno);
        return false;
      }
    }
    if (got > 0) {
      BlankNuls(out, 0);
      return true;
    }
    DebugLog("ReceiveModemCommandSimple", "trying again...");
  }
  return true;
}

// With old_modem_handler set, pattern, extra_cr and cnma_deferred have no effect: the simple
// reader neither looks for an OK nor handles pushed messages.
bool ReadModemResponse(ModemChannel& ch, std::string& out, int timeout_s, std::string_view pattern,
                       bool extra_cr, bool* cnma_deferred) {
  if (Settings().old_modem_handler) return ReceiveModemCommandSimple(ch, out, timeout_s);
  return ReceiveModemCommand(ch, out, false, cnma_deferred, pattern, timeout_s, extra_cr);
}

// Ends at the ">" with which the modem asks for message text, instead of at an OK. An error line
// ends it as well, so callers must check which one they got.
bool ReadModemPrompt(ModemChannel& ch, std::string& out, int timeout_s, bool* cnma_deferred) {
  if (Settings().old_modem_handler) return ReceiveModemCommandSimple(ch, out, timeout_s);
  return ReceiveModemCommand(ch, out, true, cnma_deferred, {}, timeout_s, false);
}

// True means sent and read without a channel error; whether the modem accepted the command has to
// be read from answer.
bool ModemCommand(ModemChannel& ch, std::string_view command, std::string& answer, int timeout_s) {
  answer.clear();
  if (!SendModemCommand(ch, command)) return false;
  return ReadModemResponse(ch, answer, timeout_s);
}

// One read of at most 4096 bytes after a wait of up to 100 ms, scaled; a longer backlog is not
// emptied by a single call. Pushed messages among these bytes are dropped undecoded.
size_t FlushInput(ModemChannel& ch) {
  std::string dropped;
  if (!ch.fd) return 0;
  if (ReadSome(ch, dropped, Scaled(100)) < 0) return 0;
  return dropped.size();
}

// Waits until one of the "+++"-separated prompts appears, matched with case. Unlike
// ReceiveModemCommand, it returns false on a timeout, and an ERROR reply does not end it early.
// "Password+++pass" succeeds on either word.
bool ReceiveModemCommandWaitForPrompt(ModemChannel& ch, std::string& out,
                                      std::string_view prompt_list, int timeout_s) {
  constexpr char kTag[] = "ReceiveModemCommandWaitForPrompt";
  out.clear();
  if (!ch.fd) return false;
  std::vector<std::string> prompts;
  for (size_t from = 0;;) {
    const size_t sep = prompt_list.find("+++", from);
    prompts.emplace_back(
        prompt_list.substr(from, sep == std::string_view::npos ? sep : sep - from));
    if (sep == std::string_view::npos) break;
    from = sep + 3;
  }
  bool first_do = true;
  std::string pending;  // bytes not yet past the telnet filter
  const auto deadline = Clock::now() + std::chrono::milliseconds(ModemTimeoutMs(timeout_s));
  while (!IsStopping() && RemainingMs(deadline) > 0) {
    const ssize_t n = ReadSome(ch, pending, std::min(RemainingMs(deadline), 250));
    if (n < 0) {
      DebugLogF(kTag, "Error - %X", errno);
      DebugLog(kTag, out);
      return false;
    }
    // Telnet commands are answered wherever they appear; the rest is data.
    while (!pending.empty()) {
      // Data ahead of a telnet command moves to out, which brings the command to the front of
      // pending, where AnswerTelnet expects it.
      const size_t iac = pending.find(static_cast<char>(kIac));
      if (iac != 0) {
        const size_t take = iac == std::string::npos ? pending.size() : iac;
        out.append(pending, 0, take);
        pending.erase(0, take);
        continue;
      }
      const size_t size_before = pending.size();
      AnswerTelnet(ch, pending, first_do);
      if (pending.size() == size_before) break;  // incomplete command
    }
    // Runs before the prompt search, so the text of a completed pushed message cannot pass for a
    // prompt. The null argument has such messages acknowledged at once.
    FilterCMTandCDS(ch, out, nullptr);
    for (const std::string& prompt : prompts) {
      if (!prompt.empty() && out.find(prompt) != std::string::npos) {
        DebugLog(kTag, out);
        return true;
      }
    }
  }
  DebugLog(kTag, out);
  return false;
}
