// TLS sessions of libFenlis.so on sockets the caller owns: library start, client and server
// handshakes with a time limit, reads, writes and the close.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstring>
#include <mutex>

#include "plugins/fenlis/fenlis_api.h"
#include "plugins/fenlis/fenlis_internal.h"

namespace fenlis {
namespace {

// A peer that stalls a handshake must not hold a connection thread for ever.
constexpr int kHandshakeLimitMs = 30000;
// Waits of a read or write that the socket could not take at once (non-blocking sockets).
constexpr int kIoWaitLimitMs = 120000;
// The close_notify of a closing session is not worth waiting on.
constexpr int kCloseLimitMs = 2000;

// The steady clock does not jump when the system time is set, so deadlines keep their length. The
// values are only good for comparing with each other.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The socket side of a session. Writes use MSG_NOSIGNAL, so a peer that went away gives an
// error instead of SIGPIPE to the whole program.
struct SocketBio {
  // Borrowed from the caller: freeing the session leaves the descriptor open.
  int fd = -1;
  int64_t deadline_ms = 0;  // 0: no limit (the caller's socket decides)
  // Set by WaitReady and reset when a handshake starts; it lets HandshakeFailure tell a timeout
  // from other socket errors.
  bool timed_out = false;
};

// The object behind the handle that the exported functions pass around. The BIO keeps the address
// of the socket member, so a Session must stay at one place in memory until its SSL object is
// gone.
struct Session {
  SSL* ssl = nullptr;
  SocketBio socket;
};

// Waits until the socket is ready for events or the deadline passes.
bool WaitReady(SocketBio* s, short events) {
  // Without a deadline the call goes straight to send or recv, which then block or not as the
  // caller's socket is set.
  if (s->deadline_ms == 0) return true;
  for (;;) {
    // Recomputed on each pass, so signals do not stretch the limit: with 30000 ms allowed and an
    // interruption after 12000, the next poll waits 18000.
    int64_t left = s->deadline_ms - NowMs();
    if (left <= 0) {
      s->timed_out = true;
      errno = ETIMEDOUT;
      return false;
    }
    pollfd p{s->fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left));
    // Also reached when poll reports an error or hang-up; the send or recv that follows then
    // returns the actual result.
    if (rc > 0) return true;
    if (rc < 0 && errno != EINTR) return false;
  }
}

// May send fewer bytes than asked and returns that count. The retry flag is what SSL_get_error
// turns into SSL_ERROR_WANT_WRITE, so it is set only when the socket was full.
int BioWrite(BIO* bio, const char* data, int length) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    // On a timeout no retry flag is set, so the handshake sees a hard error and stops instead of
    // trying again.
    if (!WaitReady(s, POLLOUT)) return -1;
    ssize_t n = ::send(s->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
    return -1;
  }
}

// Mirrors BioWrite for input. A result of 0 from recv means the peer closed its side and is passed
// on as it is.
int BioRead(BIO* bio, char* buffer, int length) {
  auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    if (!WaitReady(s, POLLIN)) return -1;
    ssize_t n = ::recv(s->fd, buffer, static_cast<size_t>(length), 0);
    if (n >= 0) return static_cast<int>(n);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
    return -1;
  }
}

int BioPuts(BIO* bio, const char* text) {
  return BioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long BioCtrl(BIO* bio, int command, long, void*) {
  switch (command) {
    // Nothing is buffered in this BIO, so a flush has no work. It must still report success,
    // because the handshake flushes its messages and does not go on when that fails.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD: {
      auto* s = static_cast<SocketBio*>(BIO_get_data(bio));
      // The data pointer is null until NewSession attaches the SocketBio.
      return s ? s->fd : -1;
    }
    default:
      return 0;
  }
}

int BioCreate(BIO* bio) {
  // OpenSSL refuses reads and writes on a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return 1;
}

// The session owns the SocketBio; the BIO only points at it.
int BioDestroy(BIO* bio) {
  return bio ? 1 : 0;
}

// Built once, on first use, and kept for the life of the process, since each session's BIO refers
// to it. A failed allocation is kept too, so later calls also return null.
BIO_METHOD* SocketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "fenlis socket");
    if (m) {
      BIO_meth_set_write(m, BioWrite);
      BIO_meth_set_read(m, BioRead);
      BIO_meth_set_puts(m, BioPuts);
      BIO_meth_set_ctrl(m, BioCtrl);
      BIO_meth_set_create(m, BioCreate);
      BIO_meth_set_destroy(m, BioDestroy);
    }
    return m;
  }();
  return method;
}

// Process-wide state. The mutex guards all the other members; handshakes and I/O run outside it,
// on contexts handed out by AcquireContext.
struct Library {
  std::mutex mutex;
  bool started = false;
  SslCtxPtr client;
  SslCtxPtr server;
  std::string server_stamp;  // CredentialStamp() the server context was built from
  std::string server_error;  // why there is no server context
};

Library& Lib() {
  static Library* lib = new Library;  // outlives sessions freed during exit
  return *lib;
}

void ApplyCommonOptions(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Peers that drop the connection without close_notify end the stream like a plain close;
  // the protocols above carry their own lengths.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
  // Lets SSL_read carry on after a record without application data, such as a TLS 1.3 session
  // ticket, instead of returning to the caller with nothing.
  SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
}

// A trust store that does not load is not fatal: sessions with verification off can still use the
// context, while verifying ones fail in their handshake. The verify mode is set per session, in
// sslInitSession.
SslCtxPtr MakeClientContext() {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return ctx;
  ApplyCommonOptions(ctx.get());
  // The system store (or $SSL_CERT_FILE / $SSL_CERT_DIR).
  if (!SSL_CTX_set_default_verify_paths(ctx.get())) ERR_clear_error();
  return ctx;
}

SslCtxPtr MakeServerContext(std::string* reason) {
  ServerCredentials credentials;
  if (!LoadServerCredentials(credentials, reason)) return nullptr;
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) {
    *reason = "cannot create the server context: " + TakeOpenSslErrors();
    return nullptr;
  }
  ApplyCommonOptions(ctx.get());
  // The context takes its own references to certificate, key and chain, so credentials may be
  // destroyed when this function returns.
  bool ok = SSL_CTX_use_certificate(ctx.get(), credentials.chain.front().get()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx.get(), credentials.key.get()) == 1;
  // Starts at 1 because element 0 is the leaf, already set above.
  for (size_t i = 1; ok && i < credentials.chain.size(); ++i)
    ok = SSL_CTX_add1_chain_cert(ctx.get(), credentials.chain[i].get()) == 1;
  if (!ok || SSL_CTX_check_private_key(ctx.get()) != 1) {
    *reason = "cannot use the server certificate: " + TakeOpenSslErrors();
    return nullptr;
  }
  return ctx;
}

// A reference to the current client or server context (the caller frees it), or null.
SSL_CTX* AcquireContext(bool server, std::string* reason) {
  Library& lib = Lib();
  std::lock_guard lock(lib.mutex);
  if (!lib.started) {
    *reason = "SSL library not started";
    return nullptr;
  }
  SSL_CTX* ctx = nullptr;
  if (server) {
    // A certificate made or installed while the program runs is picked up at the next accept.
    std::string stamp = CredentialStamp();
    // The stamp is read before the files are loaded, so a file replaced during loading makes the
    // next stamp differ and causes another build. A failed build is remembered as well: its error
    // text is returned again until one of the files changes.
    if (stamp != lib.server_stamp) {
      lib.server_error.clear();
      lib.server = MakeServerContext(&lib.server_error);
      lib.server_stamp = stamp;
    }
    ctx = lib.server.get();
    if (!ctx) *reason = lib.server_error;
  } else {
    ctx = lib.client.get();
    if (!ctx) *reason = "no client context";
  }
  // The extra reference must be taken under the lock; otherwise another thread could replace the
  // server context and free this one before the caller uses it.
  if (ctx) SSL_CTX_up_ref(ctx);
  return ctx;
}

// Does not take over the caller's reference to ctx. If the BIO method, the SSL object or the BIO
// is missing, bio ends up null and one branch cleans up.
Session* NewSession(SSL_CTX* ctx, int fd, std::string* reason) {
  auto session = std::make_unique<Session>();
  session->socket.fd = fd;
  BIO_METHOD* method = SocketMethod();
  session->ssl = method ? SSL_new(ctx) : nullptr;
  BIO* bio = session->ssl ? BIO_new(method) : nullptr;
  if (!bio) {
    *reason = "cannot create a session: " + TakeOpenSslErrors();
    if (session->ssl) SSL_free(session->ssl);
    return nullptr;
  }
  BIO_set_data(bio, &session->socket);
  // The same BIO serves both directions. The SSL object owns it from here on, so SSL_free releases
  // it too.
  SSL_set_bio(session->ssl, bio, bio);
  return session.release();
}

void DeleteSession(Session* session) {
  if (!session) return;
  // The SSL object goes first because its BIO points into the session.
  SSL_free(session->ssl);
  delete session;
}

// Picks the most specific cause: the verification result, with queued OpenSSL errors in brackets,
// then those errors alone, then the timeout, then errno or a closed connection, and last the bare
// error number.
std::string HandshakeFailure(Session* session, int ssl_error, int saved_errno) {
  std::string reason;
  long verify = SSL_get_verify_result(session->ssl);
  if (verify != X509_V_OK) {
    reason = "certificate verify failed: ";
    reason += X509_verify_cert_error_string(verify);
  }
  std::string queue = TakeOpenSslErrors();
  if (!queue.empty()) {
    if (!reason.empty()) reason += " (";
    reason += queue;
    if (verify != X509_V_OK) reason += ")";
  }
  if (reason.empty()) {
    if (session->socket.timed_out) {
      reason = "no TLS handshake within " + std::to_string(kHandshakeLimitMs / 1000) + " s";
    } else if (ssl_error == SSL_ERROR_SYSCALL && saved_errno != 0) {
      reason = std::strerror(saved_errno);
    } else if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN) {
      reason = "connection closed by the peer during the TLS handshake";
    } else {
      reason = "TLS handshake failed (error " + std::to_string(ssl_error) + ")";
    }
  }
  return reason;
}

bool Handshake(Session* session, std::string* reason) {
  // One deadline covers the whole handshake, so a peer that sends a byte now and then cannot
  // extend it.
  session->socket.deadline_ms = NowMs() + kHandshakeLimitMs;
  session->socket.timed_out = false;
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so leftovers from earlier calls would
    // distort its answer. Clearing errno likewise ensures that a non-zero value came from this
    // attempt.
    ERR_clear_error();
    errno = 0;
    int rc = SSL_do_handshake(session->ssl);
    if (rc == 1) break;
    // Saved at once, before further library calls can overwrite it.
    int saved_errno = errno;
    int error = SSL_get_error(session->ssl, rc);
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) &&
        !session->socket.timed_out) {
      continue;  // the BIO waits for the socket within the deadline
    }
    *reason = HandshakeFailure(session, error, saved_errno);
    session->socket.deadline_ms = 0;
    return false;
  }
  // Back to no limit: from here the caller's socket settings and RetryIo govern the waiting.
  session->socket.deadline_ms = 0;
  return true;
}

// Gives protocol and cipher, for example "TLSv1.3, TLS_AES_256_GCM_SHA384".
std::string SessionSummary(Session* session) {
  std::string text = SSL_get_version(session->ssl);
  text += ", ";
  text += SSL_get_cipher_name(session->ssl);
  return text;
}

// Retries an SSL call that the socket could not serve at once, waiting within a limit.
template <typename Call>
int RetryIo(Session* session, Call call, bool* closed) {
  // Zero means that no wait was needed yet. The limit starts at the first wait and covers this one
  // call.
  int64_t deadline = 0;
  for (;;) {
    ERR_clear_error();
    int rc = call();
    if (rc > 0) return rc;
    int error = SSL_get_error(session->ssl, rc);
    if (error == SSL_ERROR_ZERO_RETURN) {
      *closed = true;
      return 0;
    }
    if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      ERR_clear_error();
      return -1;
    }
    if (deadline == 0) deadline = NowMs() + kIoWaitLimitMs;
    int64_t left = deadline - NowMs();
    if (left <= 0) return -1;
    // The direction follows the error, not the operation, since TLS may have to read in order to
    // write and the other way round.
    pollfd p{session->socket.fd,
             static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    // A timeout or a signal simply leads to another try; the check of left above ends the loop.
    if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return -1;
  }
}

}  // namespace
}  // namespace fenlis

using namespace fenlis;

// A repeated call returns 1 and keeps the existing contexts. Until a first call succeeds,
// AcquireContext refuses sessions.
extern "C" int sslInitLib(void) {
  if (OPENSSL_init_ssl(0, nullptr) != 1) return 0;
  Library& lib = Lib();
  std::lock_guard lock(lib.mutex);
  if (lib.started) return 1;
  lib.client = MakeClientContext();
  if (!lib.client || !SocketMethod()) {
    ERR_clear_error();
    lib.client.reset();
    return 0;
  }
  lib.server.reset();
  // An empty stamp never equals a real one, so the first accept builds the server context.
  lib.server_stamp.clear();
  lib.started = true;
  return 1;
}

// Open sessions keep working, because each SSL object holds a reference to its context. New ones
// are refused until sslInitLib runs again.
extern "C" void sslTermLib(void) {
  Library& lib = Lib();
  std::lock_guard lock(lib.mutex);
  lib.started = false;
  lib.client.reset();
  lib.server.reset();
  lib.server_stamp.clear();
}

// Returns a connected session or null. text receives the protocol summary on success and the
// reason on failure. With verification on, a host name or address is required.
extern "C" void* sslInitSession(int socket, const char* host, unsigned options, char* text,
                                size_t text_size) {
  CopyText(text, text_size, "");
  std::string reason;
  bool verify = (options & FENLIS_VERIFY_OFF) == 0;
  std::string name = host ? host : "";
  if (socket < 0) {
    CopyText(text, text_size, "no socket");
    return nullptr;
  }
  if (verify && name.empty()) {
    CopyText(text, text_size, "no host name to check the server certificate against");
    return nullptr;
  }
  SSL_CTX* ctx = AcquireContext(false, &reason);
  if (!ctx) {
    CopyText(text, text_size, reason);
    return nullptr;
  }
  Session* session = NewSession(ctx, socket, &reason);
  SSL_CTX_free(ctx);  // the session holds its own reference
  if (!session) {
    CopyText(text, text_size, reason);
    return nullptr;
  }
  SSL* ssl = session->ssl;
  SSL_set_connect_state(ssl);
  // TLS allows no IP address in the server name extension, so an address is not sent there and is
  // checked against the certificate's IP entries instead.
  bool ip = !name.empty() && IsIpAddress(name);
  bool ok = true;
  if (!name.empty() && !ip) ok = SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
  if (verify) {
    SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
    if (ip) {
      ok = ok && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str()) == 1;
    } else {
      // A pattern such as "f*.example.com" is refused, while "*.example.com" still matches.
      SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      ok = ok && SSL_set1_host(ssl, name.c_str()) == 1;
    }
  } else {
    SSL_set_verify(ssl, SSL_VERIFY_NONE, nullptr);
  }
  if (!ok) {
    CopyText(text, text_size, "cannot use host name " + name + ": " + TakeOpenSslErrors());
    DeleteSession(session);
    return nullptr;
  }
  if (!Handshake(session, &reason)) {
    CopyText(text, text_size, reason);
    DeleteSession(session);
    return nullptr;
  }
  std::string info = SessionSummary(session);
  if (!verify) {
    info += "; server certificate not verified: verification is turned off for this link";
  }
  CopyText(text, text_size, info);
  return session;
}

extern "C" void* sslAcceptSession(int socket, char* text, size_t text_size) {
  CopyText(text, text_size, "");
  std::string reason;
  if (socket < 0) {
    CopyText(text, text_size, "no socket");
    return nullptr;
  }
  SSL_CTX* ctx = AcquireContext(true, &reason);
  if (!ctx) {
    CopyText(text, text_size, reason);
    return nullptr;
  }
  Session* session = NewSession(ctx, socket, &reason);
  SSL_CTX_free(ctx);
  if (!session) {
    CopyText(text, text_size, reason);
    return nullptr;
  }
  // SSL_do_handshake fails unless the side was chosen beforehand.
  SSL_set_accept_state(session->ssl);
  if (!Handshake(session, &reason)) {
    CopyText(text, text_size, reason);
    DeleteSession(session);
    return nullptr;
  }
  CopyText(text, text_size, SessionSummary(session));
  return session;
}

extern "C" void sslFreeSession(void* handle) {
  auto* session = static_cast<Session*>(handle);
  if (!session) return;
  // A close_notify is sent only after a completed handshake and only once. SSL_shutdown is called
  // a single time, so the peer's answer is not awaited; the deadline bounds the sending.
  if (SSL_is_init_finished(session->ssl) && !(SSL_get_shutdown(session->ssl) & SSL_SENT_SHUTDOWN)) {
    session->socket.deadline_ms = NowMs() + kCloseLimitMs;
    ERR_clear_error();
    SSL_shutdown(session->ssl);
  }
  ERR_clear_error();
  DeleteSession(session);
}

// Returns count or -1, never a partial count. After -1 some of the data may already have reached
// the peer.
extern "C" int sslSend(void* handle, const char* data, int count) {
  auto* session = static_cast<Session*>(handle);
  if (!session || !data || count < 0) return -1;
  int sent = 0;
  while (sent < count) {
    bool closed = false;
    int n = RetryIo(
        session, [&] { return SSL_write(session->ssl, data + sent, count - sent); }, &closed);
    if (n <= 0) return -1;
    sent += n;
  }
  return sent;
}

// Returns the bytes read, possibly fewer than count, 0 when the peer closed the session, or -1 on
// error.
extern "C" int sslRecv(void* handle, char* buffer, int count) {
  auto* session = static_cast<Session*>(handle);
  if (!session || !buffer || count < 0) return -1;
  if (count == 0) return 0;
  bool closed = false;
  int n = RetryIo(
      session, [&] { return SSL_read(session->ssl, buffer, count); }, &closed);
  if (closed) return 0;
  return n;
}

// Counts decrypted bytes still held in the SSL object. Polling the socket does not show them, so a
// caller that waits with poll should check here first.
extern "C" int sslDataPending(void* handle) {
  auto* session = static_cast<Session*>(handle);
  if (!session) return -1;
  return SSL_pending(session->ssl);
}
