// ModemAllocate, ModemRequested, ModemRelease and ModemReset: a modem borrowed from the
// gateway's modem thread through the shared request and grant files.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "platform/modem_sharing.h"
#include "platform/serial_port.h"
#include "plugins/wendral/wendral_api.h"
#include "wendral_internal.h"

namespace {
constexpr unsigned kMaxWaitSeconds = 24 * 3600;  // keeps the wait in milliseconds in range
}

extern "C" {

void* ModemAllocate(const char* modem, unsigned wait_seconds, int (*stop_requested)(void)) {
  if (!modem || !*modem) return nullptr;
  auto* hold = new platform::ModemHold;
  const bool got = platform::AcquireModem(
      modem, static_cast<int>(std::min(wait_seconds, kMaxWaitSeconds)) * 1000,
      [stop_requested] { return stop_requested && stop_requested() != 0; }, hold);
  wendral::Debug("ModemAllocate %s: %s", modem, got ? "granted" : "busy");
  if (got) return hold;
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
  platform::ReleaseModem(hold);
  delete hold;
}

void ModemReset(const char* modem) {
  // Only a modem on a serial device can be reached from here; the caller holds it.
  if (!modem || std::string(modem).rfind("/dev/", 0) != 0) {
    wendral::Debug("ModemReset %s: not a serial device", modem ? modem : "");
    return;
  }
  platform::UniqueFd fd = platform::OpenSerialPort(modem);
  if (!fd) {
    wendral::Debug("ModemReset %s: cannot open it", modem);
    return;
  }
  (void)!::write(fd.get(), "ATZ\r", 4);
  wendral::Debug("ModemReset %s: ATZ sent", modem);
}

}  // extern "C"
