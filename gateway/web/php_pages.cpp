// PHP pages: the interpreter search, the FastCGI worker pool and its client, and the CGI run.
#include "gateway/web/php_pages.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gateway/web/web_request_internal.h"
#include "http/http_client.h"
#include "http/http_message.h"
#include "http/request_parameters.h"
#include "net/socket_send.h"
#include "platform/clock.h"
#include "platform/data_root.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/product_banner.h"
#include "runtime/program_lookup.h"
#include "runtime/thread_frame.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

extern char** environ;

namespace {

// The log name shared by the request path: PhpResponse, RunFastCgi, ExchangeFastCgi, ReadExactly
// and RunCgi log under it, while the worker functions use names of their own.
constexpr char kTag[] = "ProcessPHPRequest";
// Size of the slot array and so the upper bound for PHPMaxThreads; CurrentLimit clamps the setting
// to it before it is used as an index limit.
constexpr size_t kSlotCount = 50;
// RunCgi keeps at most this many bytes of a script's output; the rest is cut off.
constexpr size_t kMaxCgiOutput = 262144;
// Body bytes per stdin record: a 4000-byte post goes out as records of 1500, 1500 and 1000 bytes.
constexpr size_t kStdinRecord = 1500;
constexpr size_t kMaxRecordContent = 61440;

enum FcgiType : uint8_t {
  kBeginRequest = 1,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
};

// One worker process and the connection to it. The plain fields belong to whoever holds the busy
// flag, so take it with TryTake before touching them. A negative sock means that no worker is
// connected and the next request has to start one.
struct WorkerSlot {
  std::atomic<bool> busy{false};  // released by whichever thread finishes with the slot
  int sock = -1;
  pid_t pid = -1;
  uint16_t request_id = 0;
  uint32_t max_requests = 50000;
  // Counts requests taken since the last InitWorker and is compared with max_requests to replace
  // the worker before it reaches its own limit.
  uint32_t served = 0;
  std::atomic<time_t> last_use{0};  // read by the idle reaper without the busy flag
};

// Shared by request threads, the reaper and shutdown. The lock covers the search and the shutdown
// sweep, not the slots, which are guarded one by one through their busy flags.
struct PhpState {
  std::mutex lock;  // the search and shutdown of the pool
  bool initialised = false;
  std::atomic<bool> fastcgi{false};  // cleared by a failed worker start on any thread
  bool debug = false;
  std::string path;
  std::array<WorkerSlot, kSlotCount> slots;
};

PhpState& State() {
  // Allocated once and never freed, so detached threads that still hold a slot pointer can go on
  // using it while the process exits.
  static auto* state = new PhpState();
  return *state;
}

std::string Setting(const char* key, const char* fallback) {
  return SMSIniGetProfileString("PARLEN", key, fallback, 100);
}

// A file that disappears when closed, for a child's input or output.
platform::UniqueFd TemporaryFile() {
  const std::string dir = GetPrivateDataDirectory();
  // With O_TMPFILE the file never has a name, so nothing is left behind after a crash. File
  // systems without support for it fail here and take the named route below.
  platform::UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, platform::kFileMode));
  if (fd) return fd;
  char name[64];
  std::snprintf(name, sizeof name, ".php-%d-%ld.tmp", static_cast<int>(::getpid()),
                static_cast<long>(::random()));
  std::string path = dir + name;
  // O_EXCL refuses a name that already exists, so another process's file is never reused. The name
  // is removed right after opening and the descriptor keeps the data alive. If this fails too, the
  // returned descriptor is empty and callers have to test it.
  fd.reset(::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, platform::kFileMode));
  if (fd) ::unlink(path.c_str());
  return fd;
}

// Returns up to limit bytes, or fewer if the file ends or a read fails. It uses pread because the
// child wrote through the same open file and left the shared offset at the end, where a plain read
// would find nothing.
std::string ReadFromStart(int fd, size_t limit) {
  std::string out(limit, '\0');
  size_t done = 0;
  while (done < limit) {
    ssize_t n = ::pread(fd, out.data() + done, limit - done, static_cast<off_t>(done));
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return out;
}

// Lock held.
void InitPhpLocked(PhpState& s) {
  if (s.initialised) return;
  s.path.clear();
  s.fastcgi = false;
  s.path = FindPhpCgi();
  if (s.path.empty()) {
    DebugLog("InitPHP", "PHP support not loaded, php-cgi was not found");
  } else {
    DebugLog("InitPHP", "PHP support is loaded");
    DebugLog("InitPHP", s.path);
    // FastCGI needs both the setting and a php-cgi whose "-v" output names fcgi in its first 2048
    // bytes. If either is missing, or the probe fails, the flag stays false and requests run
    // through RunCgi.
    if (IsYes(Setting("PHPFastCGIEnable", "Yes"))) {
      platform::UniqueFd out = TemporaryFile();
      platform::SpawnOptions options;
      options.stdout_fd = out.get();
      int code = 0;
      if (out && platform::RunProcess({s.path, "-v"}, options, 60000, &code) &&
          ReadFromStart(out.get(), 2048).find("fcgi") != std::string::npos) {
        s.fastcgi = true;
      }
    }
    if (s.fastcgi) {
      DebugLog("InitPHP", "PHP module supports FastCGI");
      s.debug = IsYes(Setting("PHPFastCGIDebug", "No"));
    }
  }
  // Set even when nothing was found, so the search and the probe run once and not on each request;
  // ResetPHPForTests clears it.
  s.initialised = true;
}

// Every worker carries this entry in its environment, so a later start of the same gateway (data
// root and instance) can tell the workers a killed run left behind.
std::string WorkerMark() {
  return "ZORVAT_PHP_WORKER_OF=" + platform::DataRoot() + "#" + platform::InstanceName();
}

// Workers are started from one thread that lives as long as the process: a worker ends when the
// thread that started it ends, so with the gateway however it ends, but never with the
// connection or restart thread that asked for it.
class WorkerStarter {
 public:
  // Queues the job and blocks until the starter thread has handled it. The job lives on this stack
  // and points at the caller's arguments, which is valid because the function does not return
  // before done is set.
  bool Start(const std::vector<std::string>& argv, const platform::SpawnOptions& options,
             pid_t* pid, int* error) {
    Job job{&argv, &options, pid, error};
    std::unique_lock<std::mutex> held(lock_);
    if (!started_) {
      started_ = true;
      // Not counted as a running thread: it waits for work until the process ends.
      std::thread([this] {
        RunInThreadFrame("ThreadStartPHPWorkers", [this] { Run(); });
      }).detach();
    }
    jobs_.push_back(&job);
    // Callers and the starter thread wait on the same condition variable, so notify_all is needed:
    // notify_one could wake another waiting caller instead of the starter.
    wake_.notify_all();
    wake_.wait(held, [&] { return job.done; });
    return job.ok;
  }

 private:
  struct Job {
    const std::vector<std::string>* argv;
    const platform::SpawnOptions* options;
    pid_t* pid;
    int* error;
    bool done = false;
    bool ok = false;
  };

  void Run() {
    std::unique_lock<std::mutex> held(lock_);
    for (;;) {
      wake_.wait(held, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      // The lock is dropped while spawning so that other callers can queue their jobs. It is taken
      // again before done is set, otherwise a caller could check the flag, miss the notification
      // and sleep on.
      held.unlock();
      platform::SpawnOptions options = *job->options;
      // Set here on a copy, because the starting thread this option refers to has to be this one
      // and the caller's options are const.
      options.end_with_starting_thread = true;
      const bool ok = platform::SpawnProcess(*job->argv, options, job->pid, job->error);
      held.lock();
      job->ok = ok;
      job->done = true;
      wake_.notify_all();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<Job*> jobs_;
  bool started_ = false;
};

WorkerStarter& Starter() {
  static auto* starter = new WorkerStarter();
  return *starter;
}

// Closes the connection and kills the process tree, then resets both fields, so a second call does
// nothing. The caller must hold the slot's busy flag.
void StopWorker(WorkerSlot& slot) {
  if (slot.sock >= 0) ::close(slot.sock);
  slot.sock = -1;
  if (slot.pid > 0) platform::KillProcessTree(slot.pid);
  slot.pid = -1;
}

int ConnectLoopback(uint16_t port) {
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return sock;
  ::close(sock);
  return -1;
}

// A free loopback port: bound and released again for the worker to take.
uint16_t ChooseWorkerPort() {
  platform::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe) {
    DebugLog("InitPHPWorker", "Cannot open dynamic port");
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (::bind(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    DebugLog("InitPHPWorker", "Cannot bind to dynamic port");
    return 0;
  }
  if (::listen(probe.get(), 100) != 0) {
    DebugLog("InitPHPWorker", "Cannot listen to dynamic port");
    return 0;
  }
  return ntohs(addr.sin_port);
}

// Replaces the slot's worker with a new one, with the busy flag held by the caller. Success shows
// in slot.sock: each failure path leaves it at -1, and RunFastCgi tests that instead of a return
// value.
void InitWorker(WorkerSlot& slot) {
  PhpState& s = State();
  if (s.path.empty() || !s.fastcgi) return;
  StopWorker(slot);
  // Ids restart with the new connection, so the first request on it gets id 1.
  slot.request_id = 0;
  slot.last_use = std::time(nullptr);
  uint16_t port = ChooseWorkerPort();
  if (port == 0) return;
  DebugLogF("InitPHPWorker", "PHP FastCGI Support will attempt to use 127.0.0.1:%u",
            static_cast<unsigned>(port));
  long max = std::atol(Setting("PHPMaxRequests", "50000").c_str());
  // A zero, negative or non-numeric setting falls back to 50000, and smaller positive values are
  // raised to 500: "abc" gives 50000, "100" gives 500. The same number goes to PHP through the
  // environment, so both sides count towards one limit.
  if (max <= 0) max = 50000;
  slot.max_requests = static_cast<uint32_t>(std::max(max, 500L));
  slot.served = 0;
  platform::SpawnOptions options;
  options.environment = {"PHP_FCGI_MAX_REQUESTS=" + std::to_string(slot.max_requests),
                         WorkerMark()};
  pid_t pid = -1;
  int error = 0;
  if (!Starter().Start({s.path, "-b", "127.0.0.1:" + std::to_string(port)}, options, &pid,
                       &error)) {
    // A failed spawn turns FastCGI off for the whole pool and later requests use RunCgi. A worker
    // that starts but cannot be reached, further down, affects this slot alone.
    s.fastcgi = false;
    DebugLogF("InitPHPWorker", "Error starting PHP FastCGI Server: %s", std::strerror(error));
    return;
  }
  int sock = -1;
  // The new process needs time to open its port, so the connection is tried about every 10 ms for
  // up to 5 seconds.
  const uint64_t deadline = platform::SteadyMillis() + 5000;
  do {
    ::usleep(10000);
    sock = ConnectLoopback(port);
  } while (sock < 0 && platform::SteadyMillis() < deadline);
  if (sock < 0) {
    platform::KillProcessTree(pid);
    DebugLog("InitPHPWorker", "Error connecting to PHP FastCGI Server");
    return;
  }
  // Stored once the connection stands, so a slot never holds the pid of a worker that could not be
  // reached.
  slot.sock = sock;
  slot.pid = pid;
  DebugLogF("InitPHPWorker", "PHP FastCGI Support initialised on 127.0.0.1:%u",
            static_cast<unsigned>(port));
}

void ReleaseSlot(WorkerSlot& slot) {
  // The release store pairs with the acquire in TryTake: the next holder, perhaps on another
  // thread, sees the sock, pid and counters written before this.
  slot.busy.store(false, std::memory_order_release);
}

bool TryTake(WorkerSlot& slot) {
  bool expected = false;
  return slot.busy.compare_exchange_strong(expected, true, std::memory_order_acquire);
}

// The configured pool size clamped to 0..50, so "80" gives 50 and "-3" gives 0.
size_t CurrentLimit() {
  long limit = std::atol(Setting("PHPMaxThreads", "10").c_str());
  return static_cast<size_t>(std::clamp(limit, 0L, static_cast<long>(kSlotCount)));
}

// A slot with its busy flag taken, or null after 5 seconds.
WorkerSlot* AcquireWorker() {
  PhpState& s = State();
  const size_t limit = CurrentLimit();
  const uint64_t deadline = platform::SteadyMillis() + 5000;
  while (platform::SteadyMillis() < deadline) {
    for (size_t i = 0; i < limit; ++i) {
      WorkerSlot& slot = s.slots[i];
      if (!TryTake(slot)) continue;
      ++slot.served;
      slot.last_use = std::time(nullptr);
      return &slot;
    }
    ::usleep(1000);
  }
  return nullptr;
}

// Writes the 8-byte record header, with id and length in big-endian order, and then the content. A
// length of 1500 becomes the bytes 5 and 220. The length field has 16 bits, so callers must split
// content above 65535 bytes. Empty content marks the end of a params or stdin stream.
void AppendRecord(std::string& out, uint8_t type, uint16_t id, std::string_view content) {
  const uint8_t header[8] = {1,
                             type,
                             static_cast<uint8_t>(id >> 8),
                             static_cast<uint8_t>(id),
                             static_cast<uint8_t>(content.size() >> 8),
                             static_cast<uint8_t>(content.size()),
                             0,
                             0};
  out.append(reinterpret_cast<const char*>(header), 8);
  out.append(content);
}

// Lengths below 128 take one byte. Longer ones take four, big-endian, with the top bit set as the
// sign of the long form: 300 becomes 0x80 0x00 0x01 0x2C.
void AppendLength(std::string& out, size_t n) {
  if (n < 128) {
    out += static_cast<char>(n);
    return;
  }
  out += static_cast<char>(0x80 | ((n >> 24) & 0x7F));
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
}

// Fills the whole buffer or fails; recv may deliver less than asked for, hence the loop. The
// timeout applies to each wait for data, not to the whole read. A size of 0 succeeds at once, as
// needed for records without content.
bool ReadExactly(int sock, char* data, size_t size, int timeout_ms) {
  size_t done = 0;
  while (done < size) {
    pollfd p{sock, POLLIN, 0};
    int ready = ::poll(&p, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      DebugLog(kTag, "FASTCGI Debug:  timeout receiving data");
      return false;
    }
    ssize_t n = ::recv(sock, data + done, size - done, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Error 0 in the log means that the worker closed the connection.
      DebugLogF(kTag, "FASTCGI Debug:  recv failed, error %d", n < 0 ? errno : 0);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

// One request on the worker's connection; the script's output in *output.
bool ExchangeFastCgi(WorkerSlot& slot, const std::vector<std::string>& env, std::string_view body,
                     std::string* output) {
  const uint16_t id = ++slot.request_id;
  std::string out;
  // The explicit length is needed because the literal begins with a zero byte and would otherwise
  // give an empty view.
  AppendRecord(out, kBeginRequest, id, std::string_view("\0\1\1\0\0\0\0\0", 8));
  std::string params;
  for (const std::string& entry : env) {
    // Each entry must contain '='. PhpResponse builds its own that way and leaves out inherited
    // entries without one.
    size_t eq = entry.find('=');
    std::string_view name(entry.data(), eq);
    std::string_view value = std::string_view(entry).substr(eq + 1);
    AppendLength(params, name.size());
    AppendLength(params, value.size());
    params.append(name);
    params.append(value);
  }
  // The records hold at most 65535 bytes each.
  for (size_t pos = 0; pos < params.size(); pos += 65535) {
    AppendRecord(out, kParams, id, std::string_view(params).substr(pos, 65535));
  }
  AppendRecord(out, kParams, id, {});
  for (size_t pos = 0; pos < body.size(); pos += kStdinRecord) {
    AppendRecord(out, kStdin, id, body.substr(pos, kStdinRecord));
  }
  AppendRecord(out, kStdin, id, {});
  // The records carry cookies, posted forms and the service's environment: the debug log gets
  // their sizes, never their contents.
  if (State().debug) {
    DebugLogF(kTag, "FASTCGI Debug:  request %u: %zu parameter bytes, %zu input bytes",
              static_cast<unsigned>(id), params.size(), body.size());
  }
  if (!SendAllBytes(slot.sock, out)) {
    DebugLogF(kTag, "FASTCGI Debug:  send failed, error %d", errno);
    return false;
  }
  output->clear();
  // The first record may take 15 seconds, since the script can work for a while before it prints.
  // After that, a gap of 5 seconds counts as failure.
  int timeout = 15000;
  while (true) {
    char header[8];
    if (!ReadExactly(slot.sock, header, 8, timeout)) return false;
    timeout = 5000;
    // The casts to uint8_t matter where char is signed: a byte such as 0xDC would otherwise turn
    // negative and spoil the length.
    const size_t length = (static_cast<uint8_t>(header[4]) << 8) | static_cast<uint8_t>(header[5]);
    const size_t padding = static_cast<uint8_t>(header[6]);
    // Checked before the buffer is allocated. Failing here makes RunFastCgi drop the connection,
    // as the unread content would be taken for the next header.
    if (length + padding > kMaxRecordContent) {
      DebugLog(kTag, "FASTCGI Debug:  recv failed, packet size exceeds max length");
      return false;
    }
    std::string content(length + padding, '\0');
    // Content and padding are read even for records that are then ignored, so that the next read
    // begins at a header. Types other than stdout and end-request are dropped.
    if (!ReadExactly(slot.sock, content.data(), content.size(), 5000)) return false;
    const uint16_t got_id = static_cast<uint16_t>((static_cast<uint8_t>(header[2]) << 8) |
                                                  static_cast<uint8_t>(header[3]));
    if (got_id != id) continue;  // a record of an earlier, abandoned request
    if (header[1] == kStdout) {
      output->append(content, 0, length);
    } else if (header[1] == kEndRequest) {
      DebugLog(kTag, "Got FCGI_END_REQUEST");
      return true;
    }
  }
}

// Runs a request on a pooled worker and starts or replaces the worker first if its connection is
// missing or dead. A false result sends PhpResponse on to RunCgi, which overwrites any partial
// output.
bool RunFastCgi(const std::vector<std::string>& env, std::string_view body, std::string* output) {
  WorkerSlot* slot = AcquireWorker();
  if (!slot) return false;
  if (slot->sock < 0) {
    InitWorker(*slot);
  } else if (!IsSocketAlive(slot->sock)) {
    DebugLog(kTag, "FastCGI Connection Reset");
    InitWorker(*slot);
  }
  if (slot->sock < 0) {
    DebugLog(kTag, "FastCGI Connection Failed");
    ReleaseSlot(*slot);
    return false;
  }
  bool ok = ExchangeFastCgi(*slot, env, body, output);
  if (!ok) {
    DebugLog(kTag, "FastCGI Request Failed");
    // The connection is in an unknown state: the next request starts afresh.
    StopWorker(*slot);
  }
  // The worker is replaced a few requests before its own limit, so it does not exit under a
  // request. With a limit of 500, served at 494 still releases the slot (499 < 500), while 495
  // starts the replacement.
  if (slot->served + 5 < slot->max_requests) {
    ReleaseSlot(*slot);
  } else {
    // Restarting can take seconds, so it runs on its own thread and the finished response need not
    // wait. The slot stays busy until the new worker is ready. If no thread can be started, the
    // restart happens here, so the slot is released either way.
    if (!StartFramedThread("ThreadInitPHPWorker", [slot] {
          InitWorker(*slot);
          ReleaseSlot(*slot);
        })) {
      InitWorker(*slot);
      ReleaseSlot(*slot);
    }
  }
  return ok;
}

// Starts php-cgi for this one request, with temporary files as its input and output, and waits up
// to 60 seconds. The exit code is not looked at: a run that completes counts as success whatever
// it returned.
bool RunCgi(const std::vector<std::string>& env, std::string_view body, bool post,
            const std::string& document_root, std::string* output) {
  PhpState& s = State();
  platform::UniqueFd input;
  if (post && !body.empty()) {
    // Writing left the file offset at the end, and the child shares that offset, so without the
    // seek back to 0 it would read an empty body.
    input = TemporaryFile();
    if (!input || !platform::WriteWithRetry(input.get(), body.data(), body.size()).ok ||
        ::lseek(input.get(), 0, SEEK_SET) != 0) {
      return false;
    }
  }
  platform::UniqueFd out = TemporaryFile();
  if (!out) return false;
  platform::SpawnOptions options;
  options.stdin_fd = input ? input.get() : -1;
  options.stdout_fd = out.get();
  // Errors go to the same file as the output, so they appear in the response.
  options.stderr_fd = out.get();
  options.working_dir = document_root;
  // env already contains the gateway's inherited variables, merged in PhpResponse, so it replaces
  // the child's environment instead of adding to it.
  options.environment = env;
  options.replace_environment = true;
  DebugLog(kTag, "Before CreateProcess");
  int code = 0;
  if (!platform::RunProcess({s.path}, options, 60000, &code)) return false;
  *output = ReadFromStart(out.get(), kMaxCgiOutput);
  return true;
}

// Builds a complete response with its length. The text goes into the page as HTML, so callers must
// escape whatever comes from the request, as the file-not-found case does.
std::string PhpError(const WebRequest& r, const char* status, const char* title,
                     const std::string& text) {
  std::string body = "<HTML><HEAD><TITLE>\r\n" + std::string(title) +
                     "\r\n</TITLE></HEAD><BODY>\r\n" + text + "</BODY></HTML>\r\n";
  return std::string(HttpVersionText(r)) + " " + status + "\r\n" + std::string(ConnectionLine(r)) +
         "Content-Type: text/html\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

std::string Header(std::string_view request, std::string_view name, size_t size) {
  return GetHeaderValue(request, name, size);
}

// Removes every ".." segment, so the path stays inside the PHP directory.
std::string CleanScriptPath(std::string path) {
  // Backslashes become slashes first, so that "..\" is recognised as a segment too. Segments are
  // dropped, not resolved: "/a/../b//c.php" gives "a/b/c.php". The result has no leading slash and
  // is empty for "/" or "..".
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string out;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string_view segment = std::string_view(path).substr(pos, end - pos);
    if (!segment.empty() && segment != ".." && segment != ".") {
      if (!out.empty()) out += '/';
      out.append(segment);
    }
    pos = end + 1;
  }
  return out;
}

// True if the text opens with a header name directly followed by a colon, as in "Content-type:
// text/html". Output starting with "<html>" fails the test and is sent entirely as body.
bool IsHeaderNameStart(std::string_view text) {
  size_t i = 0;
  while (i < text.size() &&
         (std::isalnum(static_cast<unsigned char>(text[i])) || text[i] == '-' || text[i] == '_')) {
    ++i;
  }
  return i > 0 && i < text.size() && text[i] == ':';
}

// The response of the script's output: its Status header as the status line, its header block
// and the body with its length.
std::string BuildResponse(const WebRequest& r, std::string output) {
  std::string status = "200 OK";
  std::string header;
  std::string body = output;
  if (IsHeaderNameStart(output)) {
    size_t start = FindBodyStart(output);
    header = output.substr(0, start);
    body = output.substr(start);
    // The Status line may stand anywhere in the block.
    size_t pos = 0;
    while (pos < header.size()) {
      size_t end = header.find('\n', pos);
      end = end == std::string::npos ? header.size() : end + 1;
      std::string_view line = std::string_view(header).substr(pos, end - pos);
      if (StartsWithNoCase(line, "Status:")) {
        // Skips the 7 characters of "Status:" and trims, so "Status: 404 Not Found\r\n" becomes
        // "404 Not Found". If several such lines occur, the last one wins.
        std::string_view value = line.substr(7);
        while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
          value.remove_suffix(1);
        }
        status = SanitizeHeaderValue(value.substr(0, 250));
        // Erasing moves the next line to pos, so the loop goes on without advancing; advancing
        // would skip that line.
        header.erase(pos, end - pos);
        continue;
      }
      pos = end;
    }
  } else if (StartsWithNoCase(output, "Status:")) {
    size_t end = output.find('\n');
    body = end == std::string::npos ? std::string() : output.substr(end + 1);
  }
  std::string out = std::string(HttpVersionText(r)) + " " + status + "\r\n" +
                    std::string(ConnectionLine(r)) +
                    "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // A script's header block brings its own closing blank line, because nothing is added after it
  // here. Without a block, the blank line has to be supplied.
  out += header.empty() ? "\r\n" : header;
  out += body;
  return out;
}

// The response to a /PHP/ request. A request made in-process for a URL some user supplied
// counts as a remote client's.
std::string PhpResponse(const WebRequest& r, bool in_process) {
  PhpState& s = State();
  const std::string address = in_process ? std::string("127.0.0.1") : r.client_address;
  DebugLog(kTag, r.path);
  if ((in_process || !IsLocalHostAddress(address)) && !IsYes(Setting("PHPAllowRemote", "No"))) {
    return PhpError(r, "403 Forbidden", "Connection not allowed",
                    "ERROR:  PHP not enabled for remote requests\r\n");
  }
  std::string_view request = r.request;
  std::string host = Header(request, "Host:", 501);
  std::string server_port = "80";
  // "example.org:8080" gives the host "example.org" and the port "8080"; without a colon the port
  // stays "80".
  if (size_t colon = host.find(':'); colon != std::string::npos) {
    server_port = host.substr(colon + 1);
    host.resize(colon);
  }
  // The method is cut at 49 characters, which also covers a request without a space, where find
  // returns npos. Unknown methods are handled as GET.
  std::string method(request.substr(0, std::min(request.find(' '), size_t{49})));
  if (method != "GET" && method != "HEAD" && method != "POST") method = "GET";
  const bool post = method == "POST";
  // Drops the 5 characters of "/PHP/": "/PHP/a.php?x=1" leaves the target "a.php" and the query
  // "x=1". The min keeps a shorter path from throwing.
  std::string target = r.path.substr(std::min<size_t>(5, r.path.size()));
  std::string query;
  if (size_t q = target.find('?'); q != std::string::npos) {
    query = target.substr(q + 1);
    target.resize(q);
  }
  const std::string php_dir = GetPHPDirectory();
  const std::string script_path = CleanScriptPath(target);
  const std::string script = php_dir + script_path;
  std::string document_root = php_dir;
  if (!document_root.empty() && document_root.back() == '/') document_root.pop_back();
  platform::FileInfo info = platform::StatPath(script);
  if (script_path.empty() || !info.exists || info.is_dir) {
    return PhpError(r, "404 Not Found", "File Not Found",
                    "ERROR:  File not found\r\n" + HtmlEscape(script) + "\r\n");
  }
  {
    // Requests arriving during the first search wait here until it ends. Later they pass at once,
    // because InitPhpLocked returns when initialised is set.
    std::lock_guard<std::mutex> guard(s.lock);
    InitPhpLocked(s);
  }
  if (s.path.empty()) {
    return PhpError(r, "404 Not Found", "PHP Not Found",
                    "ERROR:  php-cgi could not be located in PATH.  Please install PHP with "
                    "generic CGI support.\r\n");
  }
  // Limits the offset to the request's size, since substr throws if it starts beyond the end.
  const size_t body_offset = std::min(BodyStartOf(request), request.size());
  std::string_view body = request.substr(body_offset);

  std::vector<std::string> env = {"GATEWAY_INTERFACE=CGI/1.1", "REDIRECT_STATUS=200",
                                  "REQUEST_METHOD=" + method};
  if (post) {
    env.push_back("CONTENT_TYPE=" + Header(request, "Content-Type:", 251));
    // Taken from the bytes actually present, not from the client's header, so the script is told
    // the length it really receives.
    env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
  }
  env.push_back("SERVER_PROTOCOL=HTTP/1.1");
  env.push_back(std::string("SERVER_SOFTWARE=") + kProductBanner);
  env.push_back("REMOTE_ADDR=" + address);
  env.push_back("SCRIPT_FILENAME=" + script);
  env.push_back("SCRIPT_NAME=/" + script_path);
  env.push_back("PATH_TRANSLATED=" + script);
  env.push_back("REQUEST_FILENAME=" + script);
  if (!query.empty()) env.push_back("QUERY_STRING=" + query);
  env.push_back("SERVER_NAME=" + host);
  env.push_back("SERVER_PORT=" + server_port);
  const std::pair<const char*, const char*> headers[] = {
      {"HTTP_ACCEPT", "Accept:"},
      {"HTTP_ACCEPT_CHARSET", "Accept-Charset:"},
      {"HTTP_ACCEPT_LANGUAGE", "Accept-Language:"},
      {"HTTP_COOKIE", "Cookie:"},
      {"HTTP_USER_AGENT", "User-Agent:"}};
  for (const auto& [name, header] : headers) {
    std::string value = Header(request, header, EqualsNoCase(header, "Cookie:") ? 1025 : 251);
    if (!value.empty()) env.push_back(std::string(name) + "=" + value);
  }
  env.push_back("DOCUMENT_ROOT=" + document_root);
  // Marks the end of the gateway's own entries. The loop compares inherited names with these
  // alone, so an inherited REQUEST_METHOD or SCRIPT_FILENAME cannot override the request's value.
  const size_t own = env.size();
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool ours = std::any_of(env.begin(), env.begin() + static_cast<std::ptrdiff_t>(own),
                            [&](const std::string& v) {
                              return v.compare(0, name.size() + 1, std::string(name) + "=") == 0;
                            });
    if (!ours && name.size() < entry.size()) env.emplace_back(entry);
  }

  std::string output;
  // If FastCGI is off or the exchange fails, the request falls back to a CGI run; the 500 page
  // appears when that fails too.
  bool done = s.fastcgi && RunFastCgi(env, body, &output);
  if (!done && !RunCgi(env, body, post, document_root, &output)) {
    return PhpError(r, "500 Internal Error", "Internal Error", "ERROR spawning PHP process\r\n");
  }
  std::string response = BuildResponse(r, std::move(output));
  DebugLog(kTag, response.substr(0, 4096));
  return response;
}

}  // namespace

void ProcessPHPRequest(WebRequest& r) {
  SendData(r.sock, r.session, PhpResponse(r, false));
  r.answered = true;
}

// Takes the path from between the first two spaces: "GET /PHP/x.php HTTP/1.1" gives "/PHP/x.php".
// With fewer than two spaces it returns false and leaves result unchanged. An error page from
// PhpResponse still counts as a response and returns true.
bool ProcessLocalPHPRequest(const std::string& request, HttpFetchResult& result) {
  WebRequest r;
  r.request = request;
  size_t start = request.find(' ');
  size_t end = start == std::string::npos ? start : request.find(' ', start + 1);
  if (end == std::string::npos) return false;
  r.path = request.substr(start + 1, end - start - 1);
  r.http11 = true;
  result.response = PhpResponse(r, true);
  return !result.response.empty();
}

// Stops workers idle for longer than PHPProcessIdleTimeout seconds: with 120, a slot last taken
// 121 seconds ago qualifies and one at 120 does not. A setting of zero or less turns reaping off.
void ReapIdlePHPWorkers() {
  PhpState& s = State();
  const long timeout = std::atol(Setting("PHPProcessIdleTimeout", "120").c_str());
  if (timeout <= 0) return;
  const size_t limit = CurrentLimit();
  for (size_t i = 0; i < limit; ++i) {
    WorkerSlot& slot = s.slots[i];
    // A first look without the flag, so that slots in recent use are not taken from requests just
    // to be checked.
    if (slot.last_use == 0 || std::time(nullptr) - slot.last_use <= timeout) continue;
    if (!TryTake(slot)) continue;
    // Checked again with the flag held, because a request may have used and released the slot
    // between the first look and TryTake.
    if (slot.last_use != 0 && std::time(nullptr) - slot.last_use > timeout && slot.pid > 0) {
      DebugLogF("ReapIdlePHPWorkers", "Stopping idle PHP worker %zu", i);
      StopWorker(slot);
    }
    ReleaseSlot(slot);
  }
}

// Workers of the current run carry the same mark, so this has to run before the first worker is
// started or it would kill those too.
void ReapStrayPHPWorkers() {
  const int strays = platform::KillProcessesWithEnvironment(WorkerMark());
  if (strays > 0) DebugLogF("InitPHP", "Stopped %d PHP workers left by an earlier run", strays);
}

// Stops the workers of all free slots, holding the lock so that no search runs meanwhile. Since
// initialised stays set, later requests do not turn FastCGI on again and use RunCgi.
void ShutdownPHPWorkers() {
  PhpState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  for (WorkerSlot& slot : s.slots) {
    // A slot in use is left to its request; a stopped gateway ends it with the connection.
    if (!TryTake(slot)) continue;
    StopWorker(slot);
    ReleaseSlot(slot);
  }
  s.fastcgi = false;
}

void ResetPHPForTests() {
  // Called before the lock is taken, because it locks the same non-recursive mutex itself.
  ShutdownPHPWorkers();
  PhpState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.initialised = false;
  for (WorkerSlot& slot : s.slots) {
    slot.last_use = 0;
    slot.served = 0;
  }
}

// Counts the slots with a recorded pid. A worker that ended by itself still counts until its slot
// is stopped or restarted.
int RunningPHPWorkersForTests() {
  int n = 0;
  for (const WorkerSlot& slot : State().slots) n += slot.pid > 0 ? 1 : 0;
  return n;
}
