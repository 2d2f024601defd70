// A stand-in libWendral.so with only the required entry points, for binder tests.
#include "plugins/wendral/wendral_api.h"

// The 1 differs from the 0 that the other int entries return, so a test can tell that a dial
// reached this library.
int WSPRasDial(const char*, const char*, const char*, const char*, const char*) {
  return 1;
}
void WSPRasHangUp(const char*) {}
int WSPConnect(int, const char*, const char*, unsigned char*, const char*) {
  return 0;
}
// Returns 0 without touching the response pointer or length, so there is no block for the caller
// to free.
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
int RasLoadListOrComboBox(void*, const char*) {
  return 0;
}
int RasGetUserAndPassword(const char*, char*, size_t, char*, size_t) {
  return 0;
}
int RasGetModemName(const char*, char*, size_t) {
  return 0;
}
