// A stand-in libFenlis.so for binder tests; STUB_OMIT_<name> leaves one entry point out.
#include "plugins/fenlis/fenlis_api.h"

// Distinct answers show that a call reached this stub.
int sslInitLib(void) {
  return 7;
}
void sslTermLib(void) {}
int sslServerCertExists(void) {
  return 0;
}
int sslSignedCertExists(void) {
  return 0;
}
#ifndef STUB_OMIT_sslGenerateCertificate
int sslGenerateCertificate(const char*, const char*, const char*, const char*, const char*,
                           const char*, const char*, const char*) {
  return 0;
}
#endif
void* sslInitSession(int, const char*, unsigned, char*, size_t) {
  return nullptr;
}
void* sslAcceptSession(int, char*, size_t) {
  return nullptr;
}
void sslFreeSession(void*) {}
int sslSend(void*, const char*, int) {
  return -1;
}
int sslRecv(void*, char*, int) {
  return -1;
}
int sslDataPending(void*) {
  return -1;
}
