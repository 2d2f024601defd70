// The relay's listeners: each polls for its port every 5 s, reports the first failure, then
// accepts connections and starts one thread per socket.
#include "relay/relay_listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "net/bind_address.h"
#include "net/socket_close.h"
#include "quendal/ini_access.h"
#include "relay/core/relay_alerts.h"
#include "relay/core/relay_frame.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/product_banner.h"
#include "runtime/shared_blocks.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_registry.h"
#include "text/value_rules.h"

namespace {

// Runs the relay's TCP front door, where each listener thread obtains a listening socket,
// publishes it in a shared slot, accepts clients and closes the slot when its loop ends. Four
// listeners describe their port and failure behaviour in a BindRules and share BindLoop, while the
// dynamic one binds once to a port the system picks. AcceptLoop passes each client to HandOver,
// which runs the registered handler on a detached, counted thread. Handlers and the shared block
// should be set before the listeners start, since the bind results are reported through that
// block.
constexpr int kRetryMs = 5000;
constexpr int kAcceptWaitMs = 30000;
constexpr int kBacklog = 100;

std::atomic<uint8_t*> g_block{nullptr};

// Does nothing while no block is set. The index is not checked, so it must lie inside the block,
// and the block must outlive the listeners because the pointer is used after it is loaded.
void SetByte(int index, uint8_t value) {
  if (uint8_t* block = g_block.load()) {
    reinterpret_cast<std::atomic<uint8_t>*>(block + index)->store(value);
  }
}

// Answers every request of a connection it does not serve yet, then closes it.
void Answer503(int sock, void* /*ssl*/) {
  RunRelayThreadFrame("ThreadProcessConnection", [sock] {
    // Reads what the client sent (up to its header end or 5 s) so the close is not a reset.
    std::string request;
    char buffer[2048];
    // The size is tested before each read, so the buffer can end slightly over the limit: 65535
    // bytes plus a full 2048-byte read gives 67583.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536 &&
           !IsStopping()) {
      pollfd p = {sock, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::recv(sock, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    // Content-Length must match the body: "503 Service Unavailable" is 3 + 1 + 7 + 1 + 11 = 23
    // bytes. The send uses sizeof minus 1 to leave out the terminating NUL, and MSG_NOSIGNAL keeps
    // a vanished client from raising SIGPIPE.
    static constexpr char kAnswer[] =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: 23\r\n"
        "Connection: close\r\n\r\n503 Service Unavailable";
    (void)!::send(sock, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
    DebugLog("ThreadProcessConnection", "Processing Complete");
    CloseSocketGracefully(sock);
  });
}

void CloseConnection(int sock, void* /*ssl*/) {
  CloseSocketGracefully(sock);
}

struct Handlers {
  RelayConnectionHandler web = Answer503;
  RelayConnectionHandler smtp = CloseConnection;
  RelayConnectionHandler pop3 = CloseConnection;
};

// Allocated once and never destroyed, so detached connection threads can still use the handlers
// while the process is exiting.
Handlers& ConnectionHandlers() {
  static auto* handlers = new Handlers();
  return *handlers;
}

uint16_t ReadPort(std::string_view key, std::string_view def) {
  return static_cast<uint16_t>(
      ParseLeadingNumber(TolvexIniGetProfileString("TOLVEX", key, def, 1024)));
}

// A listening TCP socket on port, or -1.
int OpenListeningSocket(uint16_t port) {
  // SOCK_CLOEXEC keeps the socket out of programs the process may exec, which would otherwise hold
  // the port open.
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  int one = 1;
  // A port left in TIME_WAIT by the last run is free to take; one held by a listener is not.
  ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (BindToConfiguredAddress(sock, port) != 0 || ::listen(sock, kBacklog) != 0) {
    CloseSocketGracefully(sock);
    return -1;
  }
  return sock;
}

// The format must take a string and then an unsigned number, in that order. Text beyond 511
// characters is cut off.
std::string Banner(const char* format, unsigned port) {
  char text[512];
  std::snprintf(text, sizeof text, format, kProductBanner, port);
  return text;
}

// Starts the per-socket thread; one that cannot be started closes the socket.
void HandOver(const char* tag, const char* failure_text, int sock,
              const RelayConnectionHandler& handler, void* session = nullptr) {
  // Counted while it runs, so main's shutdown waits for the connection to end.
  ThreadStarted();
  try {
    // The handler is captured by copy, so the thread does not depend on the caller's object, which
    // may be a local of the accept callback.
    std::thread([handler, sock, session] {
      handler(sock, session);
      ThreadEnded();
    }).detach();
  } catch (const std::system_error&) {
    // The thread never ran, so the count taken above is given back here; otherwise shutdown would
    // wait for a connection that does not exist.
    ThreadEnded();
    DebugLog(tag, failure_text);
    CloseSocketGracefully(sock);
  }
}

// Waits for connections until the stop flag; each goes to start_one.
template <typename StartOne>
void AcceptLoop(int sock, StartOne start_one) {
  while (!IsStopping()) {
    // The stop event is polled beside the socket so that a stop wakes the loop at once instead of
    // after the 30 s timeout.
    pollfd fds[2] = {{sock, POLLIN, 0}, {StopEvent().fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, kAcceptWaitMs);
    if (ready == 0) continue;
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (IsStopping()) break;
    if (!(fds[0].revents & POLLIN)) {
      // An error or invalid descriptor would make poll return immediately each time, so the loop
      // ends rather than spin.
      if (fds[0].revents & (POLLERR | POLLNVAL)) break;
      continue;
    }
    int client = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
    // A client can disconnect between poll and accept, so a failed accept drops only that attempt
    // and listening goes on.
    if (client < 0) continue;
    start_one(client);
  }
}

// The bind loop of the four configured listeners. Returns the listening socket, or -1 when the
// stop flag (or a zero SSL port) ended it.
struct BindRules {
  const char* tag;
  std::atomic<int>* slot;
  std::function<uint16_t()> port;  // 0: see zero_ends / zero_waits
  bool zero_ends = false;          // SSL web
  bool zero_waits = false;         // POP3
  std::function<void(uint16_t)> first_failure;
  int busy_byte = -1;
};

// Tries until the slot holds a socket, asking for the port again on each pass. The result is the
// slot's value, so a loop ended by the stop flag or by zero_ends yields -1 and the caller returns
// without accepting.
int BindLoop(const BindRules& rules) {
  bool reported = false;
  while (!IsStopping() && rules.slot->load() < 0) {
    uint16_t port = rules.port();
    if (port == 0 && rules.zero_ends) break;
    if (port == 0 && rules.zero_waits) {
      SleepUnlessStopping(kRetryMs);
      continue;
    }
    int sock = OpenListeningSocket(port);
    if (sock >= 0) {
      rules.slot->store(sock);
      break;
    }
    // The failure callback runs once per BindLoop call, however many retries follow. For the plain
    // web listener this also limits the dynamic listener to one start.
    if (!reported) {
      reported = true;
      if (rules.first_failure) rules.first_failure(port);
    }
    SleepUnlessStopping(kRetryMs);
    // Set after the wait, so a port that stays taken is reported busy about 5 s after the first
    // failed attempt. The listener clears the byte once it has bound.
    if (rules.busy_byte >= 0) SetByte(rules.busy_byte, 1);
  }
  return rules.slot->load();
}

void CloseListening(std::atomic<int>& slot) {
  // The exchange empties the slot and takes the socket in one step, so two calls on the same slot
  // cannot both close it.
  int sock = slot.exchange(-1);
  if (sock >= 0) CloseSocketGracefully(sock);
}

}  // namespace

void SetRelaySharedBlock(uint8_t* block) {
  g_block.store(block);
}

RelayListenSockets& RelayListeners() {
  static auto* sockets = new RelayListenSockets();
  return *sockets;
}

// Asks the system for the bound port instead of trusting the configured one, which is what makes a
// socket opened with port 0 usable: its real number is known only after bind.
uint16_t ListeningPort(int sock) {
  if (sock < 0) return 0;
  sockaddr_in addr = {};
  socklen_t len = sizeof addr;
  if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

uint32_t GetBindAddress() {
  return HostBindAddress(TolvexIniGetProfileString("TOLVEX", "IPAddress", "", 251));
}

int BindToConfiguredAddress(int sock, uint16_t port) {
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  // The address is already in network order and is stored as it is, while the port arrives in host
  // order and needs htons.
  addr.sin_addr.s_addr = GetBindAddress();
  addr.sin_port = htons(port);
  return ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

// An empty handler leaves the current one in place, so one protocol can be replaced alone. The
// members are plain std::function objects without a lock, so call this before the listeners start.
void SetRelayConnectionHandlers(RelayConnectionHandler web, RelayConnectionHandler smtp,
                                RelayConnectionHandler pop3) {
  Handlers& h = ConnectionHandlers();
  if (web) h.web = std::move(web);
  if (smtp) h.smtp = std::move(smtp);
  if (pop3) h.pop3 = std::move(pop3);
}

void ThreadListenForConnections() {
  static constexpr char kTag[] = "ThreadListenForConnections";
  RelayListenSockets& sockets = RelayListeners();
  BindRules rules;
  rules.tag = kTag;
  rules.slot = &sockets.web;
  rules.port = [] {
    uint16_t port = ReadPort("WebPort", "8080");
    // A zero port falls back to 8080 here, because binding to 0 would silently give a random port.
    return port == 0 ? static_cast<uint16_t>(8080) : port;
  };
  rules.first_failure = [](uint16_t port) {
    std::string text = Banner("%s service unable to allocate web port %u.", port);
    RaiseAlert(kAlertError, text);
    DebugLog(kTag, text);
    // Web service stays reachable on a system-chosen port while this thread keeps retrying the
    // configured one. If that later succeeds, both listeners accept connections.
    StartRelayThread("ThreadListenForConnectionsDynamic", ThreadListenForConnectionsDynamic);
  };
  rules.busy_byte = kRelayWebPortBusy;
  int sock = BindLoop(rules);
  if (sock < 0) return;
  SetByte(kRelayWebPortBusy, 0);
  SetByte(kRelayWebStarted, 1);
  DebugLogF(kTag, "Zorvat Tolvex server started on port number %u", ListeningPort(sock));
  AcceptLoop(sock, [](int client) {
    HandOver(kTag, "Error starting thread\n", client, ConnectionHandlers().web);
  });
  CloseListening(sockets.web);
}

void ThreadListenForSSLConnections() {
  static constexpr char kTag[] = "ThreadListenForSSLConnections";
  RelayListenSockets& sockets = RelayListeners();
  BindRules rules;
  rules.tag = kTag;
  rules.slot = &sockets.ssl_web;
  rules.port = [] { return ReadPort("WebPortSSL", ""); };
  rules.zero_ends = true;
  rules.first_failure = [](uint16_t port) {
    RaiseAlert(kAlertError, Banner("%s service unable to allocate web port %u.", port));
  };
  rules.busy_byte = kRelayWebPortBusy;
  // Without an SSL port the plain listener's bytes are left to it.
  int sock = BindLoop(rules);
  if (sock < 0) return;
  SetByte(kRelayWebPortBusy, 0);
  SetByte(kRelayWebStarted, 1);
  DebugLogF(kTag, "Zorvat Tolvex server started on SSL/TLS port number %u", ListeningPort(sock));
  AcceptLoop(sock, [](int client) {
    // The TLS handshake runs on the connection's own thread, so a slow client does not hold up the
    // accept loop. The web handler then gets a non-null session, which is how it can tell these
    // connections from plain ones.
    RelayConnectionHandler ssl_entry = [](int s, void*) {
      char text[2048] = {};
      void* session =
          Fenlis().sslAcceptSession ? Fenlis().sslAcceptSession(s, text, sizeof text) : nullptr;
      if (!session) {
        DebugLog("ThreadProcessSSLConnection", text);
        // The handshake failed: the socket must not stay open.
        CloseSocketGracefully(s);
        return;
      }
      ConnectionHandlers().web(s, session);
    };
    HandOver(kTag, "Error starting thread\n", client, ssl_entry);
  });
  CloseListening(sockets.ssl_web);
}

// Does not use BindLoop: a failed open ends the thread with no retry. The chosen port is written
// to WebPortDynamic so that it can be looked up.
void ThreadListenForConnectionsDynamic() {
  static constexpr char kTag[] = "ThreadListenForConnectionsDynamic";
  RelayListenSockets& sockets = RelayListeners();
  int sock = OpenListeningSocket(0);
  if (sock < 0) return;
  sockets.dynamic_web.store(sock);
  uint16_t port = ListeningPort(sock);
  DebugLogF(kTag, "Zorvat Tolvex server started on dynamic port number %u", port);
  TolvexIniWriteProfileString("TOLVEX", "WebPortDynamic", std::to_string(port));
  AcceptLoop(sock, [](int client) {
    HandOver(kTag, "Error starting thread\n", client, ConnectionHandlers().web);
  });
  CloseListening(sockets.dynamic_web);
}

void ThreadListenSMTPIn() {
  static constexpr char kTag[] = "ThreadListenSMTPIn";
  RelayListenSockets& sockets = RelayListeners();
  BindRules rules;
  rules.tag = kTag;
  rules.slot = &sockets.smtp;
  rules.port = [] {
    // As with the web port, zero is replaced by a fixed default, here 25, so neither zero rule is
    // needed.
    uint16_t port = ReadPort("SMTPPort", "25");
    return port == 0 ? static_cast<uint16_t>(25) : port;
  };
  rules.first_failure = [](uint16_t port) {
    RaiseAlert(kAlertError, Banner("%s service unable to allocate port %u for SMTP server.", port));
  };
  rules.busy_byte = kRelaySmtpPortBusy;
  int sock = BindLoop(rules);
  if (sock < 0) return;
  SetByte(kRelaySmtpPortBusy, 0);
  SetByte(kRelaySmtpStarted, 1);
  DebugLogF(kTag, "Zorvat Tolvex SMTP server started on port number %u", ListeningPort(sock));
  AcceptLoop(sock, [](int client) {
    HandOver(kTag, "Error starting thread", client, ConnectionHandlers().smtp);
  });
  CloseListening(sockets.smtp);
}

void ThreadListenPOP3In() {
  static constexpr char kTag[] = "ThreadListenPOP3In";
  RelayListenSockets& sockets = RelayListeners();
  BindRules rules;
  rules.tag = kTag;
  rules.slot = &sockets.pop3;
  rules.port = [] { return ReadPort("POP3Port", ""); };
  // A zero port keeps the thread alive and asking every 5 s, so a port configured later can be
  // picked up. No failure is reported meanwhile, as no bind is tried.
  rules.zero_waits = true;
  rules.first_failure = [](uint16_t port) {
    RaiseAlert(kAlertError, Banner("%s service unable to allocate port %u for POP3 server.", port));
  };
  int sock = BindLoop(rules);
  if (sock < 0) return;
  uint16_t port = ListeningPort(sock);
  DebugLogF(kTag, "Zorvat Tolvex POP3 server started on port number %u", port);
  RaiseAlert(kAlertInformation, Banner("%s using POP3 port %u.", port));
  AcceptLoop(sock, [](int client) {
    HandOver(kTag, "Error starting thread", client, ConnectionHandlers().pop3);
  });
  CloseListening(sockets.pop3);
}
