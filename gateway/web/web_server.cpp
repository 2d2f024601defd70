// Listener and connection threads of the web server, and the pool of idle plain-HTTP workers.
#include "gateway/web/web_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>

#include "gateway/web/web_request.h"
#include "net/socket_close.h"
#include "platform/event.h"
#include "platform/heap_release.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_frame.h"

// One parked worker: its event (null once it stopped waiting) and the socket handed to it.
struct IdleWorkerNode {
  std::unique_ptr<platform::Event> event;
  int sock = -1;
  IdleWorkerNode* next = nullptr;
};

namespace {

constexpr uint32_t kMaxIdleCount = 400;  // nodes counted before a new one is refused
constexpr int kListenWaitMs = 30000;

struct ConnectionPool {
  std::mutex lock;
  IdleWorkerNode* head = nullptr;
  IdleWorkerNode* tail = nullptr;
  uint32_t count = 0;
};

ConnectionPool g_pool;
std::atomic<int> g_idle_ms{30000};

// Connection threads alive, and the most of them since the heap was last given back.
std::atomic<int> g_live_connections{0};
std::atomic<int> g_burst_peak{0};
// A burst this large leaves megabytes of freed request buffers in the heap's arenas.
constexpr int kBurstConnections = 64;

// Counts a connection thread for its lifetime. The last one of a burst gives the freed heap
// back to the system, which otherwise keeps it for the next burst that may never come.
class ConnectionThreadCount {
 public:
  ConnectionThreadCount() {
    const int live = ++g_live_connections;
    int peak = g_burst_peak.load();
    while (live > peak && !g_burst_peak.compare_exchange_weak(peak, live)) {
    }
  }
  ~ConnectionThreadCount() {
    if (--g_live_connections == 0 && g_burst_peak.exchange(0) >= kBurstConnections) {
      ReleaseFreeHeap();
    }
  }
  ConnectionThreadCount(const ConnectionThreadCount&) = delete;
  ConnectionThreadCount& operator=(const ConnectionThreadCount&) = delete;
};

// Takes the head node off the list; the caller holds the lock.
IdleWorkerNode* PopHead() {
  IdleWorkerNode* node = g_pool.head;
  if (!node) return nullptr;
  g_pool.head = node->next;
  if (!g_pool.head) g_pool.tail = nullptr;
  if (g_pool.count > 0) --g_pool.count;
  node->next = nullptr;
  return node;
}

// Hands an accepted socket to a connection thread; the socket is closed when none starts.
void StartConnectionThread(int sock, bool ssl) {
  bool started =
      ssl ? StartFramedThread("ThreadProcessSSLConnection",
                              [sock] { ThreadProcessSSLConnection(sock); })
          : StartFramedThread("ThreadProcessConnection", [sock] { ThreadProcessConnection(sock); });
  if (!started) {
    DebugLog(ssl ? "ThreadListenForSSLConnections" : "ThreadListenForConnections",
             "Error starting thread");
    CloseSocketGracefully(sock);
  }
}

void ListenLoop(int listening_socket, bool ssl) {
  constexpr char kTag[] = "ThreadListenForConnections";
  while (!IsStopping()) {
    pollfd fds[2] = {{listening_socket, POLLIN, 0}, {StopEvent().fd(), POLLIN, 0}};
    int rc = ::poll(fds, 2, kListenWaitMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      DebugLogF(ssl ? "ThreadListenForSSLConnections" : kTag, "Error %d waiting for connections",
                errno);
      return;
    }
    if (fds[1].revents != 0) return;
    if (rc == 0) continue;
    if (fds[0].revents & POLLNVAL) return;
    if (!ssl) DebugLog(kTag, "Before accept");
    int sock = ::accept4(listening_socket, nullptr, nullptr, SOCK_CLOEXEC);
    if (!ssl) DebugLog(kTag, "After accept");
    if (sock < 0) {
      // A shut-down listening socket ends the listener; running out of descriptors must not
      // turn the loop into a busy one.
      if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) return;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        SleepUnlessStopping(100);
      }
      continue;
    }
    if (!ssl && ConnectionPoolHandOff(sock)) continue;
    StartConnectionThread(sock, ssl);
  }
}

}  // namespace

void ThreadListenForConnections(int listening_socket) {
  ListenLoop(listening_socket, false);
}

void ThreadListenForSSLConnections(int listening_socket) {
  ListenLoop(listening_socket, true);
}

void ThreadProcessConnection(int sock) {
  ConnectionThreadCount counted;
  while (true) {
    ProcessWebRequest(sock, nullptr);
    if (IsStopping() || !Settings().enable_thread_pool) return;
    IdleWorkerNode* node = new IdleWorkerNode;
    node->event = std::make_unique<platform::Event>(false);
    if (!ConnectionPoolAddIdle(node)) {
      delete node;
      return;
    }
    platform::WaitForAnyEvent({node->event.get(), &StopEvent()}, g_idle_ms.load());
    int handed = -1;
    {
      std::lock_guard<std::mutex> lock(g_pool.lock);
      node->event.reset();
      handed = node->sock;
    }
    if (handed < 0) {
      // The node stays listed until it reaches the head and is dropped there.
      ConnectionPoolRemoveIdle();
      return;
    }
    delete node;  // the listener took it off the list before handing the socket over
    sock = handed;
  }
}

void ThreadProcessSSLConnection(int sock) {
  ConnectionThreadCount counted;
  void* session = nullptr;
  char text[2048] = "";
  if (Fenlis().sslAcceptSession) session = Fenlis().sslAcceptSession(sock, text, sizeof text);
  if (session) {
    ProcessWebRequest(sock, session);
    return;
  }
  DebugLog("ThreadProcessSSLConnection", text[0] ? text : "SSL is not available");
  CloseSocketGracefully(sock);
}

bool ConnectionPoolAddIdle(IdleWorkerNode* node) {
  if (!Settings().enable_thread_pool) return false;
  std::lock_guard<std::mutex> lock(g_pool.lock);
  if (g_pool.count > kMaxIdleCount) return false;
  node->next = nullptr;
  if (g_pool.tail) {
    g_pool.tail->next = node;
  } else {
    g_pool.head = node;
  }
  g_pool.tail = node;
  ++g_pool.count;
  return true;
}

bool ConnectionPoolHandOff(int sock) {
  if (!Settings().enable_thread_pool) return false;
  while (true) {
    IdleWorkerNode* abandoned = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_pool.lock);
      IdleWorkerNode* node = PopHead();
      if (!node) return false;
      if (node->event) {
        node->sock = sock;
        node->event->Set();
        return true;
      }
      abandoned = node;
    }
    delete abandoned;
  }
}

void ConnectionPoolRemoveIdle() {
  if (!Settings().enable_thread_pool) return;
  while (true) {
    IdleWorkerNode* abandoned = nullptr;
    {
      std::lock_guard<std::mutex> lock(g_pool.lock);
      if (!g_pool.head || g_pool.head->event) return;
      abandoned = PopHead();
    }
    delete abandoned;
  }
}

uint32_t ConnectionPoolCountForTests() {
  std::lock_guard<std::mutex> lock(g_pool.lock);
  return g_pool.count;
}

void SetConnectionPoolIdleForTests(int milliseconds) {
  g_idle_ms = milliseconds;
}
