// What idle SMPP links cost: Parlens with N interfaces bound to an SMSC on 127.0.0.1 that has
// nothing to send them, its CPU over a span read from /proc/<pid>/stat; then how soon a message
// queued while they are idle reaches the SMSC, one at a time and spaced out, from the moment its
// file appeared in the queue folder (the commit's last step; also from the HTTP answer, which
// follows the commit, and from the request) to the moment the SMSC read its submit_sm, printed
// as distributions.
//
//   idle_links_bench [--links N] [--seconds S] [--messages M] [--gap-ms G] [--window W]
//                    [--keep]
//
// The data root is a fresh directory under $TMPDIR (default /tmp); --keep leaves it.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/data_root.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

namespace {

using bench_support::Connect;
using bench_support::ProcessCpuSeconds;
using bench_support::WaitUntil;

// The defaults hold for flags that are not given. main refuses links or seconds below 1 and
// negative values elsewhere; zero messages is allowed and leaves only the CPU measurement.
struct Options {
  int links = 20;
  int seconds = 30;
  int messages = 200;
  int gap_ms = 50;
  int window = 10;
  bool keep = false;
};

// Wall-clock time, because stamps taken on the sink thread, the watch thread and the main thread
// are subtracted from each other. Spans measured within one thread use steady_clock instead.
double EpochNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An SMSC with one listening port per link that serves every session at once from one thread:
// answers binds, enquire_link, unbind and submit_sm, and notes when each submit_sm was read.
class MultiSink {
 public:
  // Port 0 lets the kernel choose, and getsockname reads the choice back. All ports are listening
  // when the constructor returns, so the INI file can name them before Parlens starts.
  explicit MultiSink(int ports) {
    for (int i = 0; i < ports; ++i) {
      platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t size = sizeof addr;
      if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(fd.get(), 4) != 0 ||
          ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        std::perror("sink");
        std::exit(1);
      }
      ports_.push_back(ntohs(addr.sin_port));
      listeners_.push_back(std::move(fd));
    }
    // Started last, because Run reads listeners_ without a lock and the vector must not change
    // from here on.
    thread_ = std::thread([this] { Run(); });
  }
  // Run looks at stop_ at least once per 50 ms poll timeout, so the join is short.
  ~MultiSink() {
    stop_ = true;
    thread_.join();
  }
  const std::vector<int>& ports() const { return ports_; }
  int binds() const { return binds_; }
  int enquires() const { return enquires_; }
  // Epoch seconds at which each submit_sm so far was read.
  std::vector<double> submits() {
    // The caller gets a copy made under the lock and can index it while the sink thread goes on
    // appending.
    std::lock_guard<std::mutex> held(lock_);
    return submit_epochs_;
  }

 private:
  // The reader belongs to the connection, so the pieces of a PDU split over several reads are not
  // mixed with another session's bytes.
  struct Conn {
    platform::UniqueFd fd;
    mordax::PduReader reader;
  };

  void Run() {
    std::vector<std::unique_ptr<Conn>> conns;
    std::string chunk(65536, '\0'), out, bytes;
    while (!stop_) {
      // The poll set is rebuilt on each round, listeners first and connections after them. With 20
      // listeners, conns[3] is therefore entry 23.
      std::vector<pollfd> p;
      for (const auto& l : listeners_) p.push_back({l.get(), POLLIN, 0});
      for (const auto& c : conns) p.push_back({c->fd.get(), POLLIN, 0});
      if (::poll(p.data(), p.size(), 50) <= 0) continue;
      for (size_t i = 0; i < listeners_.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        auto c = std::make_unique<Conn>();
        c->fd.reset(::accept4(listeners_[i].get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!c->fd) continue;
        int one = 1;
        ::setsockopt(c->fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        conns.push_back(std::move(c));
      }
      std::vector<std::unique_ptr<Conn>> kept;
      for (size_t i = 0; i < conns.size(); ++i) {
        const size_t at = listeners_.size() + i;
        // Connections accepted in this round have no entry in p yet: with 20 listeners and 5 older
        // connections p has 25 entries, and the new one would be number 25. It is kept unserved
        // until the next round. Any event, a hang-up included, goes to Serve, where recv finds out
        // whether the session is over.
        if (at < p.size() && p[at].revents != 0 && !Serve(*conns[i], chunk, out, bytes)) continue;
        kept.push_back(std::move(conns[i]));
      }
      // After the swap kept holds the sessions that ended, and they are closed when it goes out of
      // scope at the end of the round.
      conns.swap(kept);
    }
  }

  // False when the session ended.
  bool Serve(Conn& c, std::string& chunk, std::string& out, std::string& bytes) {
    // Must not block, since this one thread serves all the other sessions too. Having no data yet,
    // or being interrupted, leaves the session open.
    const ssize_t n = ::recv(c.fd.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n < 0) return true;
    // Stamped right after recv, before any decoding, so the parsing time is not added to the
    // latency. All submit_sm completed by this read share the stamp.
    const double now = EpochNow();
    c.reader.Feed(std::string_view(chunk.data(), size_t(n)));
    out.clear();
    for (;;) {
      mordax::Pdu pdu;
      if (c.reader.Next(pdu).status != mordax::DecodeStatus::kPdu) break;
      if (!mordax::NeedsResponse(pdu.command_id)) continue;
      mordax::Pdu r;
      // The sender matches an answer to its request by the sequence number, so it is copied
      // unchanged.
      r.command_id = pdu.command_id | mordax::kResponseBit;
      r.sequence_number = pdu.sequence_number;
      if (pdu.command_id == mordax::kSubmitSm) {
        r.message_id = std::to_string(++ids_);
        // Held only for the append; encoding and sending happen outside the lock.
        std::lock_guard<std::mutex> held(lock_);
        submit_epochs_.push_back(now);
      } else if (pdu.command_id == mordax::kEnquireLink) {
        ++enquires_;
      } else if (pdu.command_id != mordax::kUnbind) {
        r.system_id = "SINK";
        ++binds_;
      }
      mordax::EncodePdu(r, bytes);
      out += bytes;
    }
    // All answers to one read go out in a single send. Having nothing to answer keeps the session;
    // a failed send ends it, and MSG_NOSIGNAL makes that an error return instead of a SIGPIPE.
    return out.empty() || ::send(c.fd.get(), out.data(), out.size(), MSG_NOSIGNAL) >= 0;
  }

  // Entry i here and entry i of ports_ belong to the same link.
  std::vector<platform::UniqueFd> listeners_;
  std::vector<int> ports_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> binds_{0};
  std::atomic<int> enquires_{0};
  // Touched only by the sink thread, so it needs no lock. It counts over all connections, so no
  // two messages get the same id.
  uint64_t ids_ = 0;
  std::mutex lock_;
  // Guarded by lock_. Entries are only appended, so a size read earlier is the index of the next
  // arrival.
  std::vector<double> submit_epochs_;
};

// When each queue file became visible in the queue folder (the commit's last step), seen by an
// inotify watch of the bench's own on a thread that stamps each event as it reads it.
class CommitWatch {
 public:
  // The folder must already exist, and only files appearing after this call are reported. Both
  // event kinds are watched, so a name counts whether it is created in place or renamed into the
  // folder.
  explicit CommitWatch(const std::string& queue) {
    fd_.reset(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!fd_ || ::inotify_add_watch(fd_.get(), queue.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
      std::perror("inotify");
      std::exit(1);
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~CommitWatch() {
    stop_ = true;
    thread_.join();
  }
  std::vector<double> commits() {
    std::lock_guard<std::mutex> held(lock_);
    return epochs_;
  }

 private:
  void Run() {
    // Events are read in place through a cast pointer, which needs the buffer aligned for
    // inotify_event.
    alignas(inotify_event) char buffer[4096];
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const double now = EpochNow();
      const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
      for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
        // Records vary in length: a 16-byte header and then len bytes of name with its padding.
        // The 12-character name "abcdefgh.req" is padded to 16, so the step is 32. Stepping before
        // the filter lets continue move on to the next record.
        at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        const std::string name = e->len ? e->name : "";
        // The length test comes first because size() - 4 would wrap around for shorter names.
        // "A1.REQ" passes, while ".a1.req" is skipped for its leading dot.
        if (name.size() < 4 || name[0] == '.' ||
            strcasecmp(name.c_str() + name.size() - 4, ".req") != 0)
          continue;
        std::lock_guard<std::mutex> held(lock_);
        epochs_.push_back(now);
      }
    }
  }

  platform::UniqueFd fd_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::vector<double> epochs_;
};

// Sorts its own copy and takes the nearest rank. With 200 samples p50 is index 100, p90 index 179
// and p99 index 197. An empty vector gives 0.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t at = std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5));
  return v[at];
}

void PrintDistribution(const char* what, const std::vector<double>& ms) {
  std::printf("  %s (%zu): p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms\n", what, ms.size(),
              Percentile(ms, 0.5), Percentile(ms, 0.9), Percentile(ms, 0.99),
              ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
}

// The sink comes first, since its ports go into the INI file, and it outlives Parlens because
// stop() runs before each return that follows a successful start.
int Run(const Options& o, const std::string& root) {
  MultiSink sink(o.links);
  const int web_port = bench_support::FreePort();
  std::ofstream ini(root + "/PARLEN.INI");
  ini << "[PARLEN]\r\nWebPort=" << web_port << "\r\nDebug=No\r\nInitRetryDelay=0\r\n";
  for (int i = 0; i < o.links; ++i)
    ini << "Modem" << i + 1 << "=SMPP - 127.0.0.1:" << sink.ports()[i] << "\r\n";
  // Each section name has to repeat the value of its Modem line exactly. These sections come in a
  // second loop so that the Modem lines all stay under [PARLEN].
  for (int i = 0; i < o.links; ++i)
    ini << "[SMPP - 127.0.0.1:" << sink.ports()[i]
        << "]\r\nRoute1=*\r\nUserName=gw\r\nPassword=pw\r\nSenderAddress=4400\r\nWindowSize="
        << o.window << "\r\n";
  // Flushes the settings to disk before the gateway is started.
  ini.close();

  const std::string program = platform::ExecutableDirectory() + "Parlens";
  platform::UniqueFd out(
      ::open((root + "/parlens.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
  platform::SpawnOptions spawn;
  // Only the number is passed on; out keeps the descriptor open across the spawn.
  spawn.stdout_fd = out.get();
  spawn.environment = {"ZORVAT_HOME=" + root, "ZORVAT_INSTANCE=idle" + std::to_string(getpid()),
                       "ZORVAT_PROGRAM_DIR=" + platform::ExecutableDirectory()};
  pid_t pid = 0;
  if (!platform::SpawnProcess({program}, spawn, &pid)) {
    std::fprintf(stderr, "cannot start %s\n", program.c_str());
    return 1;
  }
  // Asks with SIGTERM first and kills the whole process tree if Parlens has not exited within 30
  // seconds.
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    int code = 0;
    if (platform::WaitForProcess(pid, 30000, &code) != platform::WaitResult::kExited)
      platform::KillProcessTree(pid);
  };
  // An open web port alone is not enough: all links must be bound as well, or the idle figures
  // would include binding.
  const bool up = WaitUntil(
      [&] {
        const int s = Connect(web_port);
        if (s >= 0) ::close(s);
        return s >= 0 && sink.binds() >= o.links;
      },
      30000);
  if (!up) {
    std::fprintf(stderr, "Parlens did not answer on port %d or bound %d of %d links\n", web_port,
                 sink.binds(), o.links);
    stop();
    return 1;
  }
  // The start-up's own work settles first.
  std::this_thread::sleep_for(std::chrono::seconds(2));

  const int enquires_before = sink.enquires();
  // The kernel reports this in clock ticks. At 100 ticks per second one tick is 10 ms, about 0.03%
  // of a 30-second span, so longer spans give finer figures.
  const double cpu_before = ProcessCpuSeconds(pid);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  const double span = bench_support::Seconds(start);
  const double cpu = ProcessCpuSeconds(pid) - cpu_before;
  std::printf("Parlens, %d idle SMPP links (window %d), %.1f s:\n", o.links, o.window, span);
  std::printf("  CPU:       %.3f s, %.2f%% of one core\n", cpu, 100.0 * cpu / span);
  std::printf("  enquire_link seen by the SMSC meanwhile: %d\n", sink.enquires() - enquires_before);

  // One message at a time, each after a quiet gap, so every one finds the links idle.
  // The queue folder is made here so the bench can watch it from the first message on.
  std::filesystem::create_directories(root + "/Q");
  CommitWatch commits(root + "/Q/");
  std::vector<double> from_commit, from_answer, from_request;
  int lost = 0;
  int sock = Connect(web_port);
  std::string buffer;
  for (int n = 0; n < o.messages && sock >= 0; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(o.gap_ms));
    // Both counts are taken before sending and later serve as indexes: if five submit_sm have
    // arrived so far, this message's is entry 5. That works because the next message is not sent
    // until this one has arrived or been given up.
    const size_t before = sink.submits().size();
    const size_t committed = commits.commits().size();
    const std::string request = "GET /?PhoneNumber=44770" + std::to_string(100000 + n) +
                                "&Text=Idle+bench+" + std::to_string(n) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const double sent = EpochNow();
    std::string head, body;
    // The conditions run in order, so the answer is read only after a complete send, and body is
    // looked at only after a complete answer.
    if (::send(sock, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size()) ||
        !bench_support::ReadAnswer(sock, buffer, head, body, 30000) ||
        body.find("MessageID=") == std::string::npos) {
      std::fprintf(stderr, "submission %d not accepted: %s\n", n, head.c_str());
      ++lost;
      continue;
    }
    const double answered = EpochNow();
    if (!WaitUntil([&] { return sink.submits().size() > before; }, 10000)) {
      ++lost;
      continue;
    }
    const double at = sink.submits()[before];
    // The watch thread may record the file later than the sink records the submit_sm, hence the
    // extra wait. Without an event within a second, only this distribution lacks the sample.
    if (WaitUntil([&] { return commits.commits().size() > committed; }, 1000))
      from_commit.push_back((at - commits.commits()[committed]) * 1000);
    // The SMSC can read the message before the bench has read the HTTP answer. If it was 3 ms
    // earlier, the difference is -3 ms and counts as 0.
    from_answer.push_back(std::max(0.0, at - answered) * 1000);
    from_request.push_back((at - sent) * 1000);
  }
  if (sock >= 0) ::close(sock);
  std::printf("  %d messages queued while idle, %d ms apart, %d not delivered:\n", o.messages,
              o.gap_ms, lost);
  PrintDistribution("file in the queue to submit_sm read", from_commit);
  PrintDistribution("commit answered to submit_sm read  ", from_answer);
  PrintDistribution("request sent to submit_sm read     ", from_request);
  stop();
  return lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Tested before the check for a following value, since --keep takes none and may stand last.
    if (a == "--keep") o.keep = true;
    if (i + 1 >= argc) continue;
    // The string a is a copy, so moving i on to the value does not disturb the comparisons below.
    if (a == "--links") o.links = std::atoi(argv[++i]);
    if (a == "--seconds") o.seconds = std::atoi(argv[++i]);
    if (a == "--messages") o.messages = std::atoi(argv[++i]);
    if (a == "--gap-ms") o.gap_ms = std::atoi(argv[++i]);
    if (a == "--window") o.window = std::atoi(argv[++i]);
  }
  if (o.links <= 0 || o.seconds <= 0 || o.messages < 0 || o.gap_ms < 0 || o.window < 0) {
    std::fprintf(stderr,
                 "usage: %s [--links N] [--seconds S] [--messages M] [--gap-ms G] [--window W]"
                 " [--keep]\n",
                 argv[0]);
    return 2;
  }
  // A TMPDIR that is set but empty is treated as unset.
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/idle-links-bench-XXXXXX";
  // Fills in the X's inside the string, so tmpl is the real path from here on.
  if (!mkdtemp(tmpl.data())) return 1;
  // When Run returns, its sink and watch threads have been joined, so the directory can then be
  // removed.
  const int rc = Run(o, tmpl);
  std::error_code ec;
  if (o.keep)
    std::printf("kept %s\n", tmpl.c_str());
  else
    std::filesystem::remove_all(tmpl, ec);
  return rc;
}
