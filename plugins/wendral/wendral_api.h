// Entry points of the WAP gateway and modem-sharing plug-in libWendral.so, as its callers use
// them. The programs work without the library; its features are then not available.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

enum WendralSizes {
  WENDRAL_SESSION_SIZE = 100  // the WSP session record the caller owns
};

// Dial-up: 0 connected; 1 connected but the WAP gateway cannot be reached; any other value an
// error code (600 to 799: dial-up errors).
typedef int (*WendralRasDialFn)(const char* profile, const char* apn, const char* apn_login,
                                const char* apn_password, const char* wap_gateway);
typedef void (*WendralRasHangUpFn)(const char* profile);
// Writes the description of a dial-up error into text (room bytes, NUL included).
typedef void (*WendralRasGetErrorStringFn)(unsigned error, char* text, size_t room);

// WSP session over the caller's socket; session is WENDRAL_SESSION_SIZE bytes. Non-zero: open.
typedef int (*WendralConnectFn)(int socket, const char* wap_gateway, const char* extra_headers,
                                unsigned char* session, const char* profile);
// Sends a request (HTTP request line, headers, blank line, body). Non-zero with the answer (an
// HTTP-style status line, headers, blank line, body; NUL-terminated) in *response, allocated
// with malloc: the caller frees it with free(). Zero when no answer came.
typedef int (*WendralRequestFn)(int socket, const char* wap_gateway, unsigned char* session,
                                const char* request, unsigned request_length, char** response,
                                unsigned* response_length, const char* profile);
typedef void (*WendralDisconnectFn)(int socket, const char* wap_gateway, unsigned char* session,
                                    const char* profile);

// Modem sharing. Allocate waits up to wait_seconds, ending early once stop_requested() returns
// non-zero; a non-null handle reserves the modem for the caller.
typedef void* (*WendralModemAllocateFn)(const char* modem, unsigned wait_seconds,
                                        int (*stop_requested)(void));
typedef int (*WendralModemRequestedFn)(void* handle);
typedef void (*WendralModemReleaseFn)(void* handle);
typedef void (*WendralModemResetFn)(const char* modem);
// The GPRS context of an access point on a modem: mode 0 the number of the context bound to apn
// (0: none), mode 1 the number of a context newly defined for it (0: the modem did not answer).
// Only the low 16 bits count.
typedef int (*WendralModemGetCIDForAPNFn)(const char* modem, const char* apn, int mode);
typedef int (*WendralModemDriverUpdateInitStringsFn)(const char* modem, const char* init);

// What RasLoadListOrComboBox's control points to: add_entry is called once per dial-up entry,
// in name order, with the caller's context and selected non-zero for the entry named like
// the selected argument (without case). The caller fills its own list from it.
typedef struct WendralEntryList {
  void* context;
  void (*add_entry)(void* context, const char* entry, int selected);
} WendralEntryList;

// Configuration program helpers: list the dial-up profiles (control: a WendralEntryList;
// returns how many were listed), and read a profile's login and its modem (non-zero: found).
typedef int (*WendralRasLoadListOrComboBoxFn)(void* control, const char* selected);
typedef int (*WendralRasGetUserAndPasswordFn)(const char* profile, char* user, size_t user_size,
                                              char* password, size_t password_size);
typedef int (*WendralRasGetModemNameFn)(const char* profile, char* modem, size_t modem_size);

int WSPRasDial(const char* profile, const char* apn, const char* apn_login,
               const char* apn_password, const char* wap_gateway);
void WSPRasHangUp(const char* profile);
void WSPRasGetErrorString(unsigned error, char* text, size_t room);
int WSPConnect(int socket, const char* wap_gateway, const char* extra_headers,
               unsigned char* session, const char* profile);
int WSPRequest(int socket, const char* wap_gateway, unsigned char* session, const char* request,
               unsigned request_length, char** response, unsigned* response_length,
               const char* profile);
void WSPDisconnect(int socket, const char* wap_gateway, unsigned char* session,
                   const char* profile);
void* ModemAllocate(const char* modem, unsigned wait_seconds, int (*stop_requested)(void));
int ModemRequested(void* handle);
void ModemRelease(void* handle);
void ModemReset(const char* modem);
int ModemGetCIDForAPN(const char* modem, const char* apn, int mode);
int ModemDriverUpdateInitStrings(const char* modem, const char* init);
int RasLoadListOrComboBox(void* control, const char* selected);
int RasGetUserAndPassword(const char* profile, char* user, size_t user_size, char* password,
                          size_t password_size);
int RasGetModemName(const char* profile, char* modem, size_t modem_size);

#ifdef __cplusplus
}
#endif
