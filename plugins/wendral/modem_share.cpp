// ModemAllocate, ModemRequested, ModemRelease: a modem borrowed from the gateway's modem thread
// through the shared request and grant files; ModemReset and ModemGetCIDForAPN (the GPRS context
// of an access point, through AT+CGDCONT) on a modem this process borrowed or no one holds.
#include <errno.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/modem_sharing.h"
#include "platform/serial_port.h"
#include "plugins/wendral/wendral_api.h"
#include "wendral_internal.h"

namespace {

constexpr unsigned kMaxWaitSeconds = 24 * 3600;  // keeps the wait in milliseconds in range

// Modems this process holds through ModemAllocate (lower case), so ModemReset knows whether
// its caller may touch the port.
std::mutex g_held_mutex;
std::multiset<std::string> g_held;

std::string Key(const std::string& modem) {
  std::string key = modem;
  for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

bool HeldHere(const std::string& modem) {
  std::lock_guard lock(g_held_mutex);
  return g_held.count(Key(modem)) > 0;
}

// Runs use on the open port of a modem on a serial device when this process borrowed it or no
// one holds it; never while another holder (the gateway) has it, so its session is never
// disturbed; otherwise (or when the port does not open) use does not run.
void WithModemPort(const char* tag, const char* modem, const std::function<void(int fd)>& use) {
  // Only a modem on a serial device can be reached from here.
  if (!modem || std::string(modem).rfind("/dev/", 0) != 0) {
    wendral::Debug("%s %s: not a serial device", tag, modem ? modem : "");
    return;
  }
  platform::ModemHold hold;
  const bool borrowed_here = HeldHere(modem);
  if (!borrowed_here && !platform::AcquireModem(modem, 0, {}, &hold)) {
    wendral::Debug("%s %s: held elsewhere", tag, modem);
    return;
  }
  platform::UniqueFd fd = platform::OpenSerialPort(modem);
  if (fd)
    use(fd.get());
  else
    wendral::Debug("%s %s: cannot open it", tag, modem);
  platform::CloseSerialPort(fd);
  if (!borrowed_here) platform::ReleaseModem(&hold);
}

// Sends command and gathers the reply until a final result or seconds pass; true when it
// ended in OK.
bool AskModem(int fd, const std::string& command, int seconds, std::string* reply) {
  reply->clear();
  if (::write(fd, command.data(), command.size()) != static_cast<ssize_t>(command.size()))
    return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (reply->find("\nOK") != std::string::npos || reply->find("\rOK") != std::string::npos)
      return true;
    if (reply->find("ERROR") != std::string::npos || reply->size() > 4096) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200))) <= 0) continue;
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0)
      reply->append(chunk, static_cast<size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR))
      return false;
  }
}

// The contexts of a "+CGDCONT:" listing: number and access point name.
std::vector<std::pair<unsigned, std::string>> ParseContexts(const std::string& reply) {
  std::vector<std::pair<unsigned, std::string>> contexts;
  for (size_t at = reply.find("+CGDCONT:"); at != std::string::npos;
       at = reply.find("+CGDCONT:", at + 1)) {
    const size_t line_end = std::min(reply.find_first_of("\r\n", at), reply.size());
    const std::string line = reply.substr(at + 9, line_end - at - 9);
    // <cid>,"<type>","<apn>",...
    const unsigned long cid = std::strtoul(line.c_str(), nullptr, 10);
    const size_t type_open = line.find('"');
    const size_t type_close =
        type_open == std::string::npos ? type_open : line.find('"', type_open + 1);
    const size_t apn_open =
        type_close == std::string::npos ? type_close : line.find('"', type_close + 1);
    const size_t apn_close =
        apn_open == std::string::npos ? apn_open : line.find('"', apn_open + 1);
    if (cid == 0 || cid > 0xFFFF || apn_close == std::string::npos) continue;
    contexts.emplace_back(static_cast<unsigned>(cid),
                          line.substr(apn_open + 1, apn_close - apn_open - 1));
  }
  return contexts;
}

// An access point name that can stand inside the quotes of an AT command.
bool UsableApn(const char* apn) {
  if (!apn || !*apn || std::strlen(apn) > 100) return false;
  for (const char* p = apn; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

extern "C" {

void* ModemAllocate(const char* modem, unsigned wait_seconds, int (*stop_requested)(void)) {
  if (!modem || !*modem) return nullptr;
  auto* hold = new platform::ModemHold;
  const bool got = platform::AcquireModem(
      modem, static_cast<int>(std::min(wait_seconds, kMaxWaitSeconds)) * 1000,
      [stop_requested] { return stop_requested && stop_requested() != 0; }, hold);
  wendral::Debug("ModemAllocate %s: %s", modem, got ? "granted" : "busy");
  if (got) {
    std::lock_guard lock(g_held_mutex);
    g_held.insert(Key(modem));
    return hold;
  }
  delete hold;
  return nullptr;
}

int ModemRequested(void* handle) {
  return handle && platform::ModemWanted(*static_cast<platform::ModemHold*>(handle)) ? 1 : 0;
}

void ModemRelease(void* handle) {
  auto* hold = static_cast<platform::ModemHold*>(handle);
  if (!hold) return;
  wendral::Debug("ModemRelease %s", hold->modem.c_str());
  {
    std::lock_guard lock(g_held_mutex);
    const auto held = g_held.find(Key(hold->modem));
    if (held != g_held.end()) g_held.erase(held);
  }
  platform::ReleaseModem(hold);
  delete hold;
}

void ModemReset(const char* modem) {
  WithModemPort("ModemReset", modem, [modem](int fd) {
    (void)!::write(fd, "ATZ\r", 4);
    wendral::Debug("ModemReset %s: ATZ sent", modem);
  });
}

int ModemGetCIDForAPN(const char* modem, const char* apn, int mode) {
  if (!UsableApn(apn)) {
    wendral::Debug("ModemGetCIDForAPN %s: no usable access point name", modem ? modem : "");
    return 0;
  }
  unsigned cid = 0;
  WithModemPort("ModemGetCIDForAPN", modem, [&](int fd) {
    std::string reply;
    if (!AskModem(fd, "AT+CGDCONT?\r", 10, &reply)) {
      wendral::Debug("ModemGetCIDForAPN %s: no answer to AT+CGDCONT?", modem);
      return;
    }
    const auto contexts = ParseContexts(reply);
    if (mode == 0) {
      for (const auto& [number, name] : contexts)
        if (strcasecmp(name.c_str(), apn) == 0) {
          cid = number;
          break;
        }
      return;
    }
    // The lowest number no context has yet.
    unsigned next = 1;
    while (std::any_of(contexts.begin(), contexts.end(),
                       [next](const auto& c) { return c.first == next; }))
      ++next;
    const std::string define = "AT+CGDCONT=" + std::to_string(next) + ",\"IP\",\"" + apn + "\"\r";
    if (AskModem(fd, define, 10, &reply)) cid = next;
    wendral::Debug("ModemGetCIDForAPN %s: context %u %s", modem, next, cid ? "defined" : "refused");
  });
  return static_cast<int>(cid);
}

}  // extern "C"
