// Entry points of the SSL/TLS plug-in libFenlis.so, shared by the library and the binder.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Options of sslInitSession.
enum FenlisSessionOption {
  // Accept any peer certificate (no chain or host-name check); the session's information text
  // says so, for the caller's debug log.
  FENLIS_VERIFY_OFF = 1
};

// Every text buffer below is NUL-terminated within its size; a size of 0 leaves it untouched.
// Sessions are opaque handles; one session is used by one thread at a time.

// Starts the library. Non-zero when TLS can be used. Any thread; may be called again after
// sslTermLib.
typedef int (*FenlisInitLibFn)(void);
// Releases what sslInitLib made; live sessions stay usable until freed.
typedef void (*FenlisTermLibFn)(void);

// Non-zero when the server key and certificate in the data root exist, load and match.
typedef int (*FenlisServerCertExistsFn)(void);
// Non-zero when a certificate signed by a certificate authority (SSL.CA) matches the key.
typedef int (*FenlisSignedCertExistsFn)(void);
// Makes a new key, a self-signed server certificate and its sign request for these subject
// fields, replacing earlier ones. Non-zero on success. The password goes into the sign request
// as its challenge password and nowhere else.
typedef int (*FenlisGenerateCertificateFn)(const char* country, const char* state, const char* city,
                                           const char* company, const char* department,
                                           const char* host, const char* email,
                                           const char* password);

// Negotiates TLS as a client on a connected socket the caller owns. host is the name (or
// address) the peer's certificate must carry; options are FenlisSessionOption bits. Returns a
// session, or null with the reason in text; on success text holds an information text (empty
// or not). Blocks up to the handshake time limit. The socket stays the caller's.
typedef void* (*FenlisInitSessionFn)(int socket, const char* host, unsigned options, char* text,
                                     size_t text_size);
// Negotiates TLS as the server on an accepted socket with the server certificate. Returns a
// session, or null with the reason in text. The socket stays open in both cases: the caller
// closes it.
typedef void* (*FenlisAcceptSessionFn)(int socket, char* text, size_t text_size);
// Sends close_notify and frees the session; null is ignored. The caller closes the socket.
typedef void (*FenlisFreeSessionFn)(void* session);

// Sends count bytes; the number sent (count), or less than 1 on failure. Blocks.
typedef int (*FenlisSendFn)(void* session, const char* data, int count);
// Reads up to count bytes: the number read, 0 when the peer closed, -1 on error. Blocks.
typedef int (*FenlisRecvFn)(void* session, char* buffer, int count);
// Decrypted bytes waiting inside the session: 0 none, -1 on error (no session).
typedef int (*FenlisDataPendingFn)(void* session);

int sslInitLib(void);
void sslTermLib(void);
int sslServerCertExists(void);
int sslSignedCertExists(void);
int sslGenerateCertificate(const char* country, const char* state, const char* city,
                           const char* company, const char* department, const char* host,
                           const char* email, const char* password);
void* sslInitSession(int socket, const char* host, unsigned options, char* text, size_t text_size);
void* sslAcceptSession(int socket, char* text, size_t text_size);
void sslFreeSession(void* session);
int sslSend(void* session, const char* data, int count);
int sslRecv(void* session, char* buffer, int count);
int sslDataPending(void* session);

#ifdef __cplusplus
}
#endif
