#include "control/model/modem_io.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "control/model/prompter.h"
#include "platform/serial_port.h"
#include "runtime/serial_device_name.h"
#include "runtime/stop_flag.h"
#include "text/text_compare.h"

namespace control {
namespace {

using Clock = std::chrono::steady_clock;

// Waits are cut into slices so Cancel and the program's stop end them promptly.
constexpr int kSliceMs = 50;
// A serial read completes once the line has been quiet this long after data came.
constexpr int kReadIntervalMs = 200;

int ScaledWait(const ModemConnection& modem, int ms) {
  return modem.wait_divisor > 1 ? ms / static_cast<int>(modem.wait_divisor) : ms;
}

// Never negative, so the result can go straight to poll, where a negative time-out would wait
// forever. Less than a whole millisecond counts as 0.
int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Polls fd for events until deadline or cancellation; the revents, 0 on time-out, -1 on error.
int WaitFor(const ModemConnection& modem, short events, Clock::time_point deadline) {
  for (;;) {
    // Cancellation looks like a time-out to the caller, so loops that must tell them apart ask
    // ModemWaitCancelled themselves.
    if (ModemWaitCancelled(modem)) return 0;
    const int left = MillisLeft(deadline);
    pollfd p{modem.fd.get(), events, 0};
    const int n = ::poll(&p, 1, std::min(left, kSliceMs));
    if (n < 0 && errno != EINTR) return -1;
    if (n > 0) return p.revents;
    // Tested after the poll, so even an expired deadline gets one look and data already waiting is
    // still reported.
    if (left == 0) return 0;
  }
}

// One read: waits up to wait_ms for the first bytes, then takes what follows until the line is
// quiet or room runs out. Appends to *buffer up to limit bytes in all; the bytes added, or -1
// when the read failed.
long ReadOnce(ModemConnection& modem, std::string* buffer, size_t limit, int wait_ms) {
  if (buffer->size() >= limit) return 0;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  long added = 0;
  while (buffer->size() < limit) {
    const int ready = WaitFor(modem, POLLIN, deadline);
    // Bytes that came before a failure are handed over first; a failure that persists shows up as
    // -1 on the next call.
    if (ready < 0) return added > 0 ? added : -1;
    if (ready == 0) break;
    char chunk[512];
    const size_t want = std::min(sizeof chunk, limit - buffer->size());
    const ssize_t n = ::read(modem.fd.get(), chunk, want);
    if (n > 0) {
      buffer->append(chunk, static_cast<size_t>(n));
      added += n;
      // Each chunk replaces the deadline, so wait_ms limits only the wait for the first bytes and
      // a steady stream may run past it.
      deadline = Clock::now() + std::chrono::milliseconds(kReadIntervalMs);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // End of stream or a failed device.
    return added > 0 ? added : -1;
  }
  return added;
}

bool WriteAll(ModemConnection& modem, std::string_view text, int wait_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n =
        modem.socket ? ::send(modem.fd.get(), text.data() + done, text.size() - done, MSG_NOSIGNAL)
                     : ::write(modem.fd.get(), text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
    if (WaitFor(modem, POLLOUT, deadline) <= 0) return false;
  }
  return true;
}

// Ends a wait on failure as well as success; "+CMS ERROR: 500" matches too. OK must follow a line
// break, so the letters inside other text do not count.
bool ContainsOkOrError(const std::string& text) {
  return text.find("\nOK") != std::string::npos || text.find("\rOK") != std::string::npos ||
         text.find("ERROR") != std::string::npos;
}

size_t SkipBlanks(std::string_view text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  return at;
}

// Sends command and reads its reply (500 bytes, seconds); false when the write failed or nothing
// came.
bool Ask(ModemConnection& modem, std::string_view command, int seconds, std::string* reply) {
  reply->clear();
  if (!WriteModemCommand(modem, command)) return false;
  return ReadModemReply(modem, reply, kModemReplySize, seconds) > 0;
}

bool AskOk(ModemConnection& modem, std::string_view command, int seconds) {
  std::string reply;
  return Ask(modem, command, seconds, &reply) && IsModemReplyOk(reply);
}

// "+CFUN: (0-1),(0-1)": a parenthesised range followed by a comma, so a reset parameter exists.
bool OffersSecondCfunParameter(std::string_view reply) {
  const size_t tag = reply.find("+CFUN:");
  if (tag == std::string_view::npos) return false;
  size_t at = SkipBlanks(reply, tag + 6);
  if (at >= reply.size() || reply[at] != '(') return false;
  const size_t close = reply.find(')', at);
  if (close == std::string_view::npos) return false;
  at = SkipBlanks(reply, close + 1);
  return at < reply.size() && reply[at] == ',';
}

bool OpenPort(ModemConnection& modem, const std::string& name) {
  const std::string device = ModemPortDevice(name);
  // Stands when the name maps to no device, so that case is reported as a missing file.
  int error = ENOENT;
  if (!device.empty()) modem.fd = platform::OpenSerialPort(device, &error);
  if (modem.fd) return true;
  ShowModemAccessFailure(modem, name, error);
  return false;
}

// One speed hunt: 115200, then each lower speed after a hang-up at the speed before.
bool HuntSpeed(ModemConnection& modem) {
  static constexpr unsigned kSpeeds[] = {115200, 57600, 38400, 19200, 9600};
  if (ProbeModemBaud(modem, kSpeeds[0])) return true;
  // Every speed gets two tries, one before and one after the hang-up sent at that speed: 115200,
  // hang-up, 115200, 57600, hang-up, 57600, 38400 and so on down to 9600. A modem still in a call
  // takes AT commands only after the "+++" escape.
  for (size_t i = 0; i < std::size(kSpeeds); ++i) {
    if (ModemWaitCancelled(modem)) return false;
    std::string scratch;
    WriteModemCommand(modem, "+++ATH0\r");
    ReadModemReply(modem, &scratch, kModemReplySize, 1);
    if (ProbeModemBaud(modem, kSpeeds[i])) return true;
    if (i + 1 < std::size(kSpeeds) && ProbeModemBaud(modem, kSpeeds[i + 1])) return true;
  }
  return false;
}

}  // namespace

Prompter& ModemPrompter(const ModemConnection& modem) {
  return modem.prompter ? *modem.prompter : ProgramPrompter();
}

ModemConnection ModemConnectionLike(const ModemConnection& settings) {
  ModemConnection modem;
  modem.old_reply_reader = settings.old_reply_reader;
  modem.cancel = settings.cancel;
  modem.pause_hook = settings.pause_hook;
  modem.wait_divisor = settings.wait_divisor;
  modem.prompter = settings.prompter;
  return modem;
}

bool ModemWaitCancelled(const ModemConnection& modem) {
  return IsStopping() || (modem.cancel && modem.cancel->load());
}

// Returns false when cancelled. A hook replaces the sleep altogether and receives the full time in
// one call.
bool PauseModem(const ModemConnection& modem, uint32_t ms) {
  if (modem.pause_hook) {
    modem.pause_hook(ms);
    return !ModemWaitCancelled(modem);
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(ms);
  while (!ModemWaitCancelled(modem)) {
    const int left = MillisLeft(deadline);
    if (left == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, kSliceMs)));
  }
  return false;
}

// Discards at most 1024 bytes, waiting up to 100 ms for the first. The result is the number
// discarded, 0 also when the read failed.
size_t FlushModemInput(ModemConnection& modem) {
  std::string scratch;
  const long n = ReadOnce(modem, &scratch, 1024, 100);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

// Sends one byte per write, and the 60 seconds apply to each byte, not to the whole text.
bool WriteModemBytes(ModemConnection& modem, std::string_view text) {
  for (char c : text)
    if (!WriteAll(modem, std::string_view(&c, 1), 60'000)) return false;
  return true;
}

bool WriteModemCommand(ModemConnection& modem, std::string_view text) {
  if (!modem.fd) return false;
  if (modem.socket) return WriteModemBytes(modem, text);
  return WriteAll(modem, text, 30'000);
}

size_t ReadModemSimple(ModemConnection& modem, std::string* reply, size_t size, int seconds) {
  const size_t limit = size > 0 ? size - 1 : 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    reply->clear();
    const long n = ReadOnce(modem, reply, limit, ScaledWait(modem, seconds * 1000));
    if (n < 0) {
      reply->clear();
      return 0;
    }
    if (n > 0 || ModemWaitCancelled(modem)) break;
  }
  return reply->size();
}

size_t ReadModemUntilOk(ModemConnection& modem, std::string* reply, size_t size, int seconds) {
  const size_t limit = size > 0 ? size - 1 : 0;
  reply->clear();
  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(ScaledWait(modem, seconds * 1000));
  while (!ModemWaitCancelled(modem)) {
    const int left = MillisLeft(end);
    if (left == 0) break;
    if (ReadOnce(modem, reply, limit, left) < 0) return 0;
    if (!reply->empty() && ContainsOkOrError(*reply)) break;
    if (reply->size() >= limit) break;
  }
  return reply->size();
}

size_t ReadModemReply(ModemConnection& modem, std::string* reply, size_t size, int seconds) {
  return modem.old_reply_reader ? ReadModemSimple(modem, reply, size, seconds)
                                : ReadModemUntilOk(modem, reply, size, seconds);
}

bool IsModemReplyOk(std::string_view reply) {
  return reply.find("\nOK") != std::string_view::npos ||
         reply.find("\rOK") != std::string_view::npos;
}

size_t ReadUntilPrompt(ModemConnection& modem, std::string* received, size_t size,
                       std::string_view prompts, int seconds) {
  constexpr unsigned char kIac = 255, kDo = 253, kDont = 254, kWill = 251, kWont = 252, kSb = 250,
                          kSe = 240, kSuppressGoAhead = 3;
  prompts = prompts.substr(0, 1023);
  const size_t limit = size > 0 ? size - 1 : 0;
  received->clear();
  bool answered_do = false;
  const Clock::time_point end =
      Clock::now() + std::chrono::milliseconds(ScaledWait(modem, seconds * 1000));
  while (!ModemWaitCancelled(modem)) {
    const int left = MillisLeft(end);
    if (left == 0) break;
    if (ReadOnce(modem, received, limit, left) < 0) return 0;
    std::string& b = *received;
    auto byte = [&b](size_t i) { return static_cast<unsigned char>(b[i]); };
    auto answer = [&modem](unsigned char verb, unsigned char option) {
      const char three[3] = {static_cast<char>(kIac), static_cast<char>(verb),
                             static_cast<char>(option)};
      WriteModemCommand(modem, std::string_view(three, 3));
    };
    while (b.size() >= 2 && byte(0) == kIac && byte(1) >= kSe && byte(1) != kIac) {
      const unsigned char verb = byte(1);
      if (verb == kSb) {
        size_t end_at = std::string::npos;
        for (size_t i = 2; i + 1 < b.size(); ++i)
          if (byte(i) == kIac && byte(i + 1) == kSe) {
            end_at = i + 2;
            break;
          }
        b.erase(0, end_at == std::string::npos ? b.size() : end_at);
        continue;
      }
      if (verb >= kWill) {
        if (b.size() < 3) break;  // the option is still on its way
        const unsigned char option = byte(2);
        b.erase(0, 3);
        if (verb == kDo) {
          if (!answered_do) {
            answered_do = true;
            answer(kDo, kSuppressGoAhead);
            answer(kWill, kSuppressGoAhead);
          }
          answer(option == kSuppressGoAhead ? kWill : kWont, option);
        } else if (verb == kDont) {
          answer(kWont, option);
        }
        continue;
      }
      b.erase(0, 2);
    }
    if (!b.empty()) {
      size_t from = 0;
      while (from <= prompts.size()) {
        size_t to = prompts.find("+++", from);
        if (to == std::string_view::npos) to = prompts.size();
        const std::string_view alternative = prompts.substr(from, to - from);
        if (!alternative.empty() && b.find(alternative) != std::string::npos) return b.size();
        from = to + 3;
      }
    }
    if (b.size() >= limit) break;
  }
  // What came stays for the caller to judge (a login asked for where none was expected).
  return 0;
}

bool ProbeModemBaud(ModemConnection& modem, unsigned bits_per_second) {
  if (!platform::SetSerialSpeed(modem.fd.get(), bits_per_second)) return false;
  std::string reply;
  WriteModemCommand(modem, "\r");
  ReadModemReply(modem, &reply, kModemReplySize, 1);
  WriteModemCommand(modem, "ATE0V1\r");
  if (ReadModemReply(modem, &reply, kModemReplySize, 5) == 0) return false;
  if (!IsModemReplyOk(reply)) return false;
  ModemPrompter(modem).Ask("Initialised modem at " + std::to_string(bits_per_second) + " bps",
                           PromptButtons::kOk, PromptIcon::kInformation);
  return true;
}

// Tries the reset commands in turn until one is accepted. True means that the modem said OK, not
// that it is back up, so the caller has to wait before using it again.
bool ResetModem(ModemConnection& modem) {
  std::string reply;
  if (Ask(modem, "AT+CFUN=?\r", 10, &reply) && IsModemReplyOk(reply) &&
      OffersSecondCfunParameter(reply) && AskOk(modem, "AT+CFUN=1,1\r", 10))
    return true;
  if (AskOk(modem, "AT*E2RESET=?\r", 10) && AskOk(modem, "AT*E2RESET\r", 10)) return true;
  if (AskOk(modem, "AT!RESET\r", 10)) return true;
  // Last resort: asks for full function without the reset parameter.
  return AskOk(modem, "AT+CFUN=1\r", 10);
}

// True only when this call switched the radio on. "+CFUN: 1" gives false because nothing had to be
// done, and so does a missing or unreadable reply.
bool EnableModemRadio(ModemConnection& modem) {
  std::string reply;
  if (!Ask(modem, "AT+CFUN?\r", 10, &reply)) return false;
  const size_t tag = reply.find("+CFUN:");
  if (tag == std::string::npos) return false;
  const size_t at = SkipBlanks(reply, tag + 6);
  if (at < reply.size() && reply[at] == '1') return false;
  return AskOk(modem, "AT+CFUN=1\r", 10);
}

// Waits for an operator and then for the message store. The 18 passes with 5-second pauses allow
// about 90 seconds plus reply times; a command without any reply ends the wait at once.
bool WaitForModemNetwork(ModemConnection& modem) {
  EnableModemRadio(modem);
  for (int pass = 0; pass < 18; ++pass) {
    std::string reply;
    if (!Ask(modem, "AT+COPS?\r", 10, &reply)) return false;
    const size_t tag = reply.find("+COPS:");
    if (tag == std::string::npos) continue;
    size_t at = SkipBlanks(reply, tag + 6);
    while (at < reply.size() && reply[at] >= '0' && reply[at] <= '9') ++at;
    at = SkipBlanks(reply, at);
    // An operator follows the mode after a comma: "+COPS: 0" means not registered yet, while
    // "+COPS: 0,0" and more means registered.
    if (at < reply.size() && reply[at] == ',') {
      for (int attempt = 0; attempt < 10; ++attempt) {
        if (!Ask(modem, "AT+CPMS?\r", 10, &reply)) return false;
        // The store may still be starting after registration, so errors are retried up to ten
        // times, 2 seconds apart.
        if (reply.find("+CMS ERROR") == std::string::npos) return true;
        if (!PauseModem(modem, 2000)) return false;
      }
      return false;
    }
    if (!PauseModem(modem, 5000)) return false;
  }
  return false;
}

std::string ModemPortDevice(std::string_view port_name) {
  // A port named without its colon (as a TAPI line reports it) is the same port.
  const std::string with_colon = std::string(port_name) + ":";
  if (IsComPortName(with_colon)) return SerialDeviceOfName(with_colon);
  return SerialDeviceOfName(port_name);
}

void ShowModemAccessFailure(const ModemConnection& modem, std::string_view name, int error) {
  char head[160];
  std::snprintf(head, sizeof head, "Unable to access modem at %.99s -- Error %X -- ",
                std::string(name).c_str(), static_cast<unsigned>(error));
  std::string text = head;
  text += std::strerror(error);
  if (platform::IsSerialPortBusy(error))
    text += "\r\nAnother application is already using this device.";
  ModemPrompter(modem).Ask(text.substr(0, kModemReplySize - 1), PromptButtons::kOk,
                           PromptIcon::kError);
}

bool OpenComPortAutoBaud(const ModemConnection& settings, std::string_view port_name) {
  std::string name(port_name.substr(0, 99));
  // "COM3" is the port "COM3:".
  if (StartsWithNoCase(name, "COM") && name.back() != ':') name += ':';
  bool answered = false;
  for (int pass = 0; pass < 2; ++pass) {
    ModemConnection modem = ModemConnectionLike(settings);
    if (!OpenPort(modem, name)) return answered;
    const bool hunted = HuntSpeed(modem);
    answered = answered || hunted;
    // Only a modem that took a reset is worth a second hunt after it has come back.
    const bool reset = hunted && pass == 0 && ResetModem(modem);
    // Closed with its exclusive mode given back, so the caller's own open that follows works
    // for any user.
    platform::CloseSerialPort(modem.fd);
    if (!reset || !PauseModem(modem, 15'000)) break;
  }
  return answered;
}

std::vector<std::string> ListTapiModems() {
  return {};
}

}  // namespace control
