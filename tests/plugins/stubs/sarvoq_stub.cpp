// A stand-in libSarvoq.so for binder tests; STUB_OMIT_<name> leaves one entry point out.
#include "plugins/sarvoq/sarvoq_api.h"

// Like the other Add and Get entries below, this stores nothing and returns 0, so a later Get
// cannot find what an Add was given.
int sqlSMSCMessageIdAdd(const char*, const char*, const char*, const char*, const char*,
                        const char*, const char*) {
  return 0;
}
// The output buffers stay unwritten, so a caller that reads them after the 0 sees what it had put
// there itself.
int sqlSMSCMessageIdGet2(const char*, const char*, const char*, char*, size_t, char*, size_t, char*,
                         size_t, char*, size_t, char*, size_t) {
  return 0;
}
void sqlSMSCMessageIdAddBegin(void) {}
void sqlSMSCMessageIdAddEnd(void) {}
void sqlSMSCMessageIdYield(void) {}
// Counts its calls so a test can see that the host reached it.
static int close_all_calls = 0;
// The count starts at 0 when the library is loaded and nothing here resets it, so
// sqlTestDatabaseOK reports a running total.
void sqlSMSCMessageIdCloseAll(void) {
  ++close_all_calls;
}
int sqlMMSLocalIDAdd(const char*, const char*, const char*) {
  return 0;
}
int sqlMMSLocalIDGet(const char*, char*, size_t, char*, size_t) {
  return 0;
}
#ifndef STUB_OMIT_sqlMMSRemoteIDAdd
int sqlMMSRemoteIDAdd(const char*, const char*) {
  return 0;
}
#endif
int sqlMMSRemoteIDGet(const char*, char*, size_t) {
  return 0;
}
#ifndef STUB_OMIT_sqlShortURLAdd
int sqlShortURLAdd(const char*, const char*) {
  return 0;
}
#endif
int sqlShortURLGet(const char*, char*, size_t) {
  return 0;
}
void sqlShortURLCleanUp(void) {}
int sqlSARIDGet(const char*, const char*, unsigned, unsigned, unsigned, unsigned*) {
  return 0;
}
int sqlSARIDAdd(const char*, const char*, unsigned, unsigned, unsigned, unsigned) {
  return 0;
}
// The close-all count, so the test can read it through the same entry.
int sqlTestDatabaseOK(const char*) {
  // The offset keeps this answer apart from the plain 0 of the other entries: 100 before the first
  // close-all, 101 after one.
  return 100 + close_all_calls;
}
int sqlTolvexMigrateUserDB(const void*, unsigned) {
  return 0;
}
int sqlTolvexFindUserRecord(const char*, void*) {
  return 0;
}
int sqlTolvexFindAlias(const char*, char*, size_t) {
  return 0;
}
int sqlTolvexGetUserCount(void) {
  return 0;
}
// The null handle matches sqlTolvexGetUserRecord, which returns 0 for whatever handle it is given.
void* sqlTolvexOpenUserDB(void) {
  return nullptr;
}
int sqlTolvexGetUserRecord(void*, unsigned, void*) {
  return 0;
}
void sqlTolvexCloseUserDB(void*) {}
int sqlTolvexDeleteUser(const char*) {
  return 0;
}
int sqlTolvexAddUser(const void*) {
  return 0;
}
int sqlTolvexAddOrModifyUser(const void*) {
  return 0;
}
int sqlTolvexFindUserRecordNumber(const char*, unsigned*) {
  return 0;
}
