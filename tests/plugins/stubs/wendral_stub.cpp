// A stand-in libWendral.so with only the required entry points, for binder tests. Built with
// STUB_DIRECT_MODEM its connection list also holds a modem dialled directly, and it answers
// ModemGetCIDForAPN as the test sets through StubContextSet, keeping each call for
// StubContextCalls (the MMS settings test's GPRS context step).
#include "plugins/wendral/wendral_api.h"

#ifdef STUB_DIRECT_MODEM
#include <mutex>
#include <string>

namespace {
std::mutex g_mutex;
int g_bound = 0;
int g_defined = 0;
std::string g_calls;
}  // namespace

extern "C" {
void StubContextSet(int bound, int defined) {
  std::lock_guard lock(g_mutex);
  g_bound = bound;
  g_defined = defined;
  g_calls.clear();
}
// One line per call: modem, access point and mode.
const char* StubContextCalls() {
  std::lock_guard lock(g_mutex);
  return g_calls.c_str();
}
}

int ModemGetCIDForAPN(const char* modem, const char* apn, int mode) {
  std::lock_guard lock(g_mutex);
  g_calls += std::string(modem) + " " + apn + " " + std::to_string(mode) + "\n";
  return mode == 0 ? g_bound : g_defined;
}
#endif

int WSPRasDial(const char*, const char*, const char*, const char*, const char*) {
  return 1;
}
void WSPRasHangUp(const char*) {}
int WSPConnect(int, const char*, const char*, unsigned char*, const char*) {
  return 0;
}
int WSPRequest(int, const char*, unsigned char*, const char*, unsigned, char**, unsigned*,
               const char*) {
  return 0;
}
void WSPDisconnect(int, const char*, unsigned char*, const char*) {}
void* ModemAllocate(const char*, unsigned, int (*)(void)) {
  return nullptr;
}
int ModemRequested(void*) {
  return 0;
}
void ModemRelease(void*) {}
int RasLoadListOrComboBox([[maybe_unused]] void* control, const char*) {
#ifdef STUB_DIRECT_MODEM
  auto* list = static_cast<WendralEntryList*>(control);
  for (const char* entry : {"Modem: /dev/ttyUSB3", "provider"})
    list->add_entry(list->context, entry, 0);
  return 2;
#else
  return 0;
#endif
}
int RasGetUserAndPassword(const char*, char*, size_t, char*, size_t) {
  return 0;
}
int RasGetModemName(const char*, char*, size_t) {
  return 0;
}
