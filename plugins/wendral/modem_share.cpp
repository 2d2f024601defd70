// ModemAllocate, ModemRequested, ModemRelease and ModemReset: a modem borrowed from the
// gateway's modem thread through the shared request and grant files.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>
#include <set>
#include <string>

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

void SendReset(const std::string& modem) {
  platform::UniqueFd fd = platform::OpenSerialPort(modem);
  if (!fd) {
    wendral::Debug("ModemReset %s: cannot open it", modem.c_str());
    return;
  }
  (void)!::write(fd.get(), "ATZ\r", 4);
  wendral::Debug("ModemReset %s: ATZ sent", modem.c_str());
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
  // Only a modem on a serial device can be reached from here.
  if (!modem || std::string(modem).rfind("/dev/", 0) != 0) {
    wendral::Debug("ModemReset %s: not a serial device", modem ? modem : "");
    return;
  }
  bool held;
  {
    std::lock_guard lock(g_held_mutex);
    held = g_held.count(Key(modem)) > 0;
  }
  if (held) {
    SendReset(modem);
    return;
  }
  // Not borrowed here: only a modem no one holds is reset, so the gateway's session on it is
  // never disturbed.
  platform::ModemHold hold;
  if (!platform::AcquireModem(modem, 0, {}, &hold)) {
    wendral::Debug("ModemReset %s: held elsewhere, not reset", modem);
    return;
  }
  SendReset(modem);
  platform::ReleaseModem(&hold);
}

}  // extern "C"
