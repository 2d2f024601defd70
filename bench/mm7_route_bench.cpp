// MM7, EAIF and MM1 route throughput: one-recipient entries drained by a route of ThreadCount 4
// into an in-process peer that answers each request at once (a SubmitRsp, an EAIF 204 with its
// id header, an m-send-conf); messages per second and CPU per message (the peer's threads
// included), keep-alive on and off, plain and TLS.
//   build/bin/mm7_route_bench [entries [case]]
//   (case: plain-on, plain-off, tls-on, tls-off, eaif-on, eaif-off, mm1)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "platform/process.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "queue/vasp_queue_entry.h"
#include "relay/routes/eaif_route.h"
#include "relay/routes/mm1_route.h"
#include "relay/routes/mm7_route.h"
#include "relay/routes/route_services.h"
#include "relay/routes/route_thread.h"
#include "runtime/plugin_binding.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_registry.h"

namespace {

// The temporary stream is destroyed at the end of the statement, so the file is flushed and closed
// when this returns. Binary mode keeps the \r\n of the INI texts and the zero bytes of the PDUs as
// given.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The VASP: accepts on 127.0.0.1, one thread per connection, answers every request with a
// SubmitRsp at once; TLS through the plug-in's server side with SSL.KEY/SSL.CRT of the data root.
// What the peer answers: MM7 SOAP, EAIF's bare 204, an MM1 m-send-conf.
enum class Form { kMm7, kEaif, kMm1 };

// One acceptor thread hands each connection to a detached thread that runs Serve on this object's
// members. The object must therefore outlive those threads, which active_ counts and the
// destructor waits for.
class InstantVasp {
 public:
  // The socket is listening before the acceptor thread starts and before the constructor returns,
  // so a client that connects at once waits in the backlog instead of being refused.
  InstantVasp(bool tls, Form form) : tls_(tls), form_(form) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 512);
    // The address was bound with port 0, so the kernel picked a free port; getsockname reads it
    // back for the URL that RunCase writes.
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
  // Joins the acceptor first, so active_ can no longer grow, then waits for it to fall to zero. A
  // connection thread ends when its client closes, when a send fails or after a request with
  // Connection: close, so the route must have let go of its connections by then.
  ~InstantVasp() {
    // Set before the shutdown that wakes the blocked accept4: the acceptor retries after a failed
    // accept and leaves its loop only when it sees this flag.
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
    while (active_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  uint16_t port() const { return port_; }
  uint64_t connections() const { return connections_; }

 private:
  void Accept() {
    while (!stop_) {
      int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      // Counted here and not in the new thread: otherwise the destructor could read zero while a
      // thread just created had yet to start.
      ++active_;
      std::thread([this, c] {
        Serve(c);
        // The last use of the object by this thread; after it the destructor may finish.
        --active_;
      }).detach();
    }
  }
  // A null session means a plain connection. Serve takes a result of zero or less as the end of
  // the connection, whether closed or failed.
  int Recv(int c, void* s, char* buf, int n) {
    return s ? Fenlis().sslRecv(s, buf, n) : static_cast<int>(::recv(c, buf, n, 0));
  }
  // MSG_NOSIGNAL makes a write to a connection the client has closed return an error; without it
  // SIGPIPE would end the whole bench.
  bool Send(int c, void* s, const std::string& text) {
    if (s) return Fenlis().sslSend(s, text.data(), static_cast<int>(text.size())) > 0;
    return ::send(c, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  // Serves one connection until it ends. Bytes read past the current request stay in the buffer
  // and begin the next one, so requests may arrive split or joined.
  void Serve(int c) {
    void* s = nullptr;
    if (tls_) {
      char text[256] = "";
      s = Fenlis().sslAcceptSession(c, text, sizeof text);
      if (!s) {
        ::close(c);
        return;
      }
    }
    std::string in;
    char buf[16384];
    for (;;) {
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        int n = Recv(c, s, buf, sizeof buf);
        if (n <= 0) goto done;
        in.append(buf, static_cast<size_t>(n));
      }
      size_t cl = in.find("Content-Length: ");
      // Without the header, or with the text found only in the body, the position is not below
      // head_end and the length is 0. The 16 skips "Content-Length: " itself.
      size_t length = cl < head_end ? std::strtoul(in.c_str() + cl + 16, nullptr, 10) : 0;
      // The 4 is the blank line's \r\n\r\n: with head_end 200 and a length of 500 the request is
      // complete at 704 bytes.
      while (in.size() < head_end + 4 + length) {
        int n = Recv(c, s, buf, sizeof buf);
        if (n <= 0) goto done;
        in.append(buf, static_cast<size_t>(n));
      }
      // Must come before the erase, since head_end is an offset into the buffer that still holds
      // this request. The comparison also keeps a match in the body from counting.
      bool close = in.find("Connection: close") < head_end;
      in.erase(0, head_end + 4 + length);
      // The counter is shared by the connections, so the ids r1, r2 and so on do not repeat within
      // a case.
      const std::string id = "r" + std::to_string(++answered_);
      const std::string closing = close ? "Connection: close\r\n" : "";
      std::string answer;
      if (form_ == Form::kEaif) {
        answer = "HTTP/1.1 204 No Content\r\nX-Nokia-MMSC-Message-Id: " + id +
                 "\r\nX-Nokia-MMSC-Version: 2.0\r\n" + closing + "\r\n";
      } else {
        // The MM1 bytes contain a zero, so their length of 11 is passed; without it the string
        // would stop after "T1". The id follows as zero-terminated text.
        std::string body =
            form_ == Form::kMm1
                ? std::string("\x8C\x81\x98T1\0\x8D\x90\x92\x80\x8B", 11) + id + '\0'
                : "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/"
                  "soap/envelope/\"><env:Body><SubmitRsp><Status><StatusCode>1000</StatusCode>"
                  "</Status><MessageID>" +
                      id + "</MessageID></SubmitRsp></env:Body></env:Envelope>";
        const char* type =
            form_ == Form::kMm1 ? "application/vnd.wap.mms-message" : "text/xml";
        answer = "HTTP/1.1 200 OK\r\nContent-Type: " + std::string(type) +
                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + closing +
                 "\r\n" + body;
      }
      if (!Send(c, s, answer) || close) break;
    }
  done:
    if (s) Fenlis().sslFreeSession(s);
    ::close(c);
  }

  bool tls_;
  Form form_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> connections_{0};
  std::atomic<uint64_t> answered_{0};
  // Connection threads started and not yet finished.
  std::atomic<int> active_{0};
  std::thread acceptor_;
};

// The zero bytes are appended on their own because a C string literal would be cut off at the
// first one.
std::string Pdu(const std::string& to) {
  std::string pdu = "\x8C\x80\x98T1";
  pdu += '\0';
  pdu += "\x8D\x90\x89\x01\x81\x97" + to + std::string(1, '\0');
  pdu += "\x84\x83";
  pdu += "Hello from the route bench";
  return pdu;
}

// Raised by the log_activity hook on the route's threads and polled by RunCase, hence atomic.
std::atomic<uint64_t> g_delivered{0};

// Runs one case from an empty queue. The peer has to exist before VASP.INI is written, because its
// port goes into the Server line, and the queue is filled before the clock starts.
void RunCase(const std::string& home, int entries, bool tls, bool keep_alive,
             Form form = Form::kMm7) {
  const std::string queue = GetRelayVaspQueueDirectory();
  std::filesystem::remove_all(queue);
  std::filesystem::create_directories(queue);
  for (int i = 0; i < entries; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "%08X", i);
    // Gives each entry its own number of equal length: entry 42 becomes +49171000042.
    const std::string to = "+4917" + std::to_string(1000000 + i);
    Write(queue + name + ".INI", BuildVaspQueueIni(name, "+4911", {to + "/TYPE=VASP:vasp1"}));
    Write(queue + name + ".MMS", Pdu(to + "/TYPE=PLMN"));
  }
  InstantVasp vasp(tls, form);
  const char* protocol = form == Form::kEaif ? "EAIF" : form == Form::kMm1 ? "MM1" : "MM7";
  std::filesystem::create_directories(home + "VASPOUT/vasp1");
  Write(home + "VASPOUT/vasp1/VASP.INI",
        "[VASP]\r\nProtocol=" + std::string(protocol) + "\r\nServer=" + std::string(tls ? "https" : "http") +
            "://127.0.0.1:" + std::to_string(vasp.port()) + "/mm7\r\nThreadCount=4\r\n" +
            "UseKeepAlive=" + (keep_alive ? "Yes" : "No") +
            "\r\nUserName=bench\r\nPassword=pw\r\n");
  // Each case rewrites the same VASP.INI with a new port, so settings cached from the case before
  // must not be used.
  quendal::IniFlushCache();
  g_delivered = 0;
  // The case before ended by setting the stop flag; left set, it would stop the new route threads.
  ResetStopFlagForTests();
  const double cpu0 = bench_support::CpuSeconds(RUSAGE_SELF);
  const auto t0 = std::chrono::steady_clock::now();
  routes::StartRouteQueue();
  // The ten-minute limit keeps a case that loses messages from hanging the bench; the printed
  // count then shows the shortfall.
  while (g_delivered < static_cast<uint64_t>(entries) &&
         std::chrono::steady_clock::now() - t0 < std::chrono::minutes(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = bench_support::CpuSeconds(RUSAGE_SELF) - cpu0;
  // Both clocks are read by now, so stopping is not measured. The threads must be gone before the
  // peer is destroyed and before the next case deletes the queue folder.
  SetStopFlag();
  while (GetRunningThreadCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::printf(
      "%-4s %-5s keep-alive %-3s: %llu of %d delivered in %.2f s, %.0f messages/s, %.1f us CPU "
      "per message, %llu connections\n",
      protocol, tls ? "TLS" : "plain", keep_alive ? "on" : "off",
      static_cast<unsigned long long>(g_delivered.load()), entries, wall,
      static_cast<double>(g_delivered) / wall, 1e6 * cpu / static_cast<double>(entries),
      static_cast<unsigned long long>(vasp.connections()));
}

}  // namespace

int main(int argc, char** argv) {
  // Line buffering shows each result as its case ends, even when the output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int entries = argc > 1 ? std::atoi(argv[1]) : 20000;
  const std::string only = argc > 2 ? argv[2] : "";
  auto wanted = [&](const char* name) { return only.empty() || only == name; };
  char tmpl[] = "/tmp/mm7-route-bench-XXXXXX";
  // mkdtemp fills in the X's in place, so it needs the writable array. The slash is added because
  // file names are appended directly to home.
  const std::string home = std::string(::mkdtemp(tmpl)) + "/";
  ::setenv("ZORVAT_HOME", home.c_str(), 1);
  Write(home + "TOLVEX.INI", "[TOLVEX]\r\n");
  Write(home + "PARLEN.INI", "[PARLEN]\r\n");
  SMSIniSetFilename(home + "PARLEN.INI");
  TolvexIniSetFilename(home + "TOLVEX.INI");
  SetQueueSyncMode(QueueSyncMode::kNone);

  // The VASP's certificate, trusted by the route through SSL_CERT_FILE.
  platform::SpawnOptions quiet;
  int code = -1;
  const bool certificate =
      platform::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            home + "SSL.KEY", "-out", home + "SSL.CRT", "-days", "2", "-subj",
                            "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                           quiet, 60000, &code) &&
      code == 0;
  ::setenv("SSL_CERT_FILE", (home + "SSL.CRT").c_str(), 1);

  // Short pauses, so that the figures reflect the route's work more than its sleeping.
  routes::Timings().supervisor_ms = 50;
  routes::Timings().pause_after_work_ms = 0;
  routes::Timings().pause_idle_ms = 20;
  // Only the status "OK" counts, so a failed attempt does not bring RunCase nearer to its end.
  routes::Services().log_activity = [](std::string_view, std::string_view, std::string_view,
                                       std::string_view, std::string_view status, std::string_view,
                                       uint64_t) {
    if (status == "OK") ++g_delivered;
  };
  routes::Services().check_vasp_out_quota = [](std::string_view, uint32_t) {};
  routes::RegisterRouteSection(routes::RouteProtocol::kMM7, routes::MakeMm7RouteSection());
  routes::RegisterRouteSection(routes::RouteProtocol::kEAIF, routes::MakeEaifRouteSection());
  routes::RegisterRouteSection(routes::RouteProtocol::kMM1, routes::MakeMm1RouteSection());

  std::printf("%d one-recipient entries, ThreadCount 4, the peer answering at once\n", entries);
  if (wanted("plain-on")) RunCase(home, entries, false, true);
  if (wanted("plain-off")) RunCase(home, entries, false, false);
  // Without a certificate or the plug-in only the TLS cases drop out; the others still run.
  if (certificate && SslAvailable()) {
    if (wanted("tls-on")) RunCase(home, entries, true, true);
    if (wanted("tls-off")) RunCase(home, entries, true, false);
  } else {
    std::printf("TLS skipped: %s\n", certificate ? "no libFenlis.so beside the bench"
                                                 : "openssl could not make a certificate");
  }
  if (wanted("eaif-on")) RunCase(home, entries, false, true, Form::kEaif);
  if (wanted("eaif-off")) RunCase(home, entries, false, false, Form::kEaif);
  if (wanted("mm1")) RunCase(home, entries, false, false, Form::kMm1);  // one request a connection
  std::filesystem::remove_all(home);
  return 0;
}
