// submit_sm per second that the gateway's SMPP server accepts into the queue from windowed SMPP
// clients on 127.0.0.1, and the server's CPU per message. The server runs in this process on a
// fresh data root under $TMPDIR (default /tmp) with libMordax.so beside this program; every
// accepted message is a durable queue file.
//   build/bin/smpp_server_bench [--count N] [--clients C] [--window W] [--nosync]
#include <sys/resource.h>
#include <sys/socket.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "gateway/common/connection_activity.h"
#include "gateway/common/protocol_plugins.h"
#include "gateway/smpp_server/smpp_client_submissions.h"
#include "gateway/smpp_server/smpp_server_connections.h"
#include "platform/unique_fd.h"
#include "plugins/mordax/smpp_pdu.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "queue/queue_file.h"
#include "queue/queue_pool.h"
#include "queue/queue_walk.h"
#include "runtime/plugin_binding.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_frame.h"
#include "runtime/thread_registry.h"

namespace {

using bench_support::CpuSeconds;

// send may take only part of the data, so the loop goes on from what was accepted. MSG_NOSIGNAL
// turns a closed connection into a false return; a SIGPIPE would by default end the process, and
// the server under test runs in it.
bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Gives the descriptor an owner, so each return from RunClient closes it.
platform::UniqueFd Connect(uint16_t port) {
  return platform::UniqueFd(bench_support::Connect(port));
}

// One windowed client: binds, keeps up to window submit_sm outstanding until count are
// answered. Returns the accepted ones; *cpu gets this thread's CPU seconds.
size_t RunClient(uint16_t port, size_t count, size_t window, double* cpu) {
  size_t accepted = 0;
  platform::UniqueFd fd = Connect(port);
  if (!fd) return 0;
  mordax::PduReader reader;
  std::string chunk(65536, '\0');
  uint32_t sequence = 1;
  // Tries the bytes already fed to the reader before it polls, because one recv can bring several
  // answers; polling first could wait for data that has already arrived. Returns false after 30 s
  // without data, on a closed connection or on an error.
  auto next_pdu = [&](mordax::Pdu& pdu) {
    while (true) {
      if (reader.Next(pdu).status == mordax::DecodeStatus::kPdu) return true;
      pollfd p{fd.get(), POLLIN, 0};
      if (::poll(&p, 1, 30000) != 1) return false;
      const ssize_t n = ::recv(fd.get(), chunk.data(), chunk.size(), 0);
      if (n <= 0) return false;
      reader.Feed(std::string_view(chunk.data(), size_t(n)));
    }
  };
  // The name and password must match the user that main adds to the store before the server
  // starts.
  mordax::Pdu bind;
  bind.command_id = mordax::kBindTransmitter;
  bind.system_id = "bench";
  bind.password = "benchpw";
  bind.interface_version = 0x34;
  bind.sequence_number = sequence++;
  std::string bytes;
  mordax::EncodePdu(bind, bytes);
  mordax::Pdu answer;
  if (!WriteAll(fd.get(), bytes) || !next_pdu(answer) || answer.command_status != 0) {
    std::fprintf(stderr, "bind refused\n");
    return 0;
  }
  size_t sent = 0, answered = 0;
  // The first round fills the window in one write; after that each answer makes room for one more.
  // With a window of 10, sent is 10 and answered 0, then the first answer allows the eleventh
  // submit. The loop ends early when a write fails or no PDU comes.
  while (answered < count) {
    std::string out;
    while (sent < count && sent - answered < window) {
      mordax::Pdu p;
      p.command_id = mordax::kSubmitSm;
      p.source_addr = "12345";
      // A fixed-width number: submit 0 goes to 447710000000, submit 1 to 447710000001. Clients
      // count separately, so the same numbers recur from one client to the next.
      p.destination_addr = "4477" + std::to_string(10000000 + sent);
      p.short_message = "benchmark message " + std::to_string(sent);
      p.sequence_number = sequence++;
      bytes.clear();
      mordax::EncodePdu(p, bytes);
      out += bytes;
      ++sent;
    }
    // out is empty once count submits are sent and only answers are awaited, or after a PDU that
    // was not a submit answer and so freed no place in the window.
    if (!out.empty() && !WriteAll(fd.get(), out)) break;
    mordax::Pdu pdu;
    if (!next_pdu(pdu)) break;
    // Answers are counted, not matched to their submits by sequence number. A refused submit still
    // frees its place in the window, but does not count as accepted.
    if (pdu.command_id == mordax::kSubmitSmResp) {
      ++answered;
      if (pdu.command_status == 0) ++accepted;
    } else if (pdu.command_id == mordax::kEnquireLink) {
      // SMPP pairs a response with its request by sequence number, so the server's own number is
      // sent back instead of one from this client's sequence.
      mordax::Pdu r;
      r.command_id = mordax::kEnquireLinkResp;
      r.sequence_number = pdu.sequence_number;
      bytes.clear();
      mordax::EncodePdu(r, bytes);
      WriteAll(fd.get(), bytes);
    }
  }
  mordax::Pdu unbind;
  unbind.command_id = mordax::kUnbind;
  unbind.sequence_number = sequence++;
  bytes.clear();
  mordax::EncodePdu(unbind, bytes);
  WriteAll(fd.get(), bytes);
  mordax::Pdu resp;
  // Waits for one more PDU, so that the server has a chance to answer the unbind before the
  // descriptor closes. The result does not matter here.
  next_pdu(resp);
  *cpu = CpuSeconds(RUSAGE_THREAD);
  // The CPU time is stored on this path only; after a failed connect or bind the caller's initial
  // 0.0 stands.
  return accepted;
}

}  // namespace

int main(int argc, char** argv) {
  size_t count = 20000, clients = 4, window = 10;
  bool nosync = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--count" && i + 1 < argc)
      count = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--clients" && i + 1 < argc)
      clients = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--window" && i + 1 < argc)
      window = std::strtoul(argv[++i], nullptr, 10);
    else if (a == "--nosync")
      nosync = true;
  }
  // Zero clients would divide by zero below, and a window of 0 would never let a submit out.
  if (clients == 0 || window == 0) return 2;

  // $TMPDIR picks the file system the queue lives on.
  const char* tmp = ::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. mkdtemp writes the final name over the X characters in place,
  // so home_template must be a writable string and holds the real path afterwards.
  std::string home_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/smpp-server-bench-XXXXXX";
  if (!::mkdtemp(home_template.data())) return 1;
  const std::string home = home_template + "/";
  const std::string program_dir =
      std::filesystem::canonical("/proc/self/exe").parent_path().string() + "/";
  ::setenv("ZORVAT_HOME", home.c_str(), 1);
  ::setenv("ZORVAT_PROGRAM_DIR", program_dir.c_str(), 1);
  {
    // The inner block closes the stream, so the file is complete before anything reads it. The
    // clients all bind as the same user, hence a limit that follows their number: 5 for 4 clients.
    std::ofstream ini(home + "PARLEN.INI");
    ini << "[PARLEN]\r\nSMPPServerMaxConnectionsPerUser=" << clients + 1 << "\r\n";
  }
  SMSIniSetFilename(home + "PARLEN.INI");
  if (nosync) SetQueueSyncMode(QueueSyncMode::kNone);
  LoadSqlLibrary();
  if (!BindMordax()) {
    std::fprintf(stderr, "libMordax.so not bound (is it beside this program?)\n");
    return 1;
  }
  UserStoreHandle* h = nullptr;
  if (!SMSOpenUserFile(&h, kUserStoreRead | kUserStoreWrite)) return 1;
  // The record starts zeroed, so only the name, the password and the SMPP login flag are set.
  SMSUserRecord r{};
  SetRecordText(r.user_name, sizeof r.user_name, "bench");
  SetRecordText(r.password, sizeof r.password, "benchpw");
  r.smpp_login_enabled = 1;
  SMSAddUser(h, r);
  SMSCloseUserFile(h);

  // Both callbacks are set before the listener thread starts, so no connection is served without
  // them.
  Mordax().SMPPServerSetReceiveMessageCallback(SMPPServerReceiveMessageCallback);
  Mordax().SMPPServerSetActivityCallback(SmppServerActivityCallback);
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  // The port in the zeroed address is 0, so the kernel picks a free one, and getsockname reads
  // back which.
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 128) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0)
    return 1;
  const uint16_t port = ntohs(addr.sin_port);
  const int sock = listener.get();
  // Taken before the listener starts, so the wait at the end can tell the server's threads from
  // those already counted.
  const uint32_t baseline = GetRunningThreadCount();
  StartFramedThread("ThreadListenForSMPPConnections",
                    [sock] { ThreadListenForSMPPConnections(sock); });

  // The division drops a remainder: 20000 for 3 clients gives 6666 each, 19998 in all. The report
  // and the exit status therefore use per_client * clients, not count.
  const size_t per_client = count / clients;
  // Sized before the threads start and not resized after, so each thread writes its own element
  // without a lock.
  std::vector<double> client_cpu(clients, 0.0);
  std::atomic<size_t> accepted{0};
  // The statistics are running totals, so the report uses the differences between these readings
  // and those after the clients have finished.
  const QueueCommitStats commits_before = GetQueueCommitStats();
  const queue_pool::Stats pool_before = queue_pool::GetStats();
  const double cpu_before = CpuSeconds(RUSAGE_SELF);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t c = 0; c < clients; ++c)
    threads.emplace_back(
        [&, c] { accepted += RunClient(port, per_client, window, &client_cpu[c]); });
  for (std::thread& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  double clients_cpu = 0;
  for (double v : client_cpu) clients_cpu += v;
  // Server and clients share the process, so the clients' thread times are taken off: 10 s in all
  // with 3 s in the clients leaves 7 s, or 350 us for each of 20,000 messages.
  const double server_cpu = CpuSeconds(RUSAGE_SELF) - cpu_before - clients_cpu;
  const QueueCommitStats commits = GetQueueCommitStats();
  const queue_pool::Stats pool = queue_pool::GetStats();

  SetStopFlag();
  // The server's threads use the data root, so it is removed only once they have ended.
  while (GetRunningThreadCount() > baseline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const size_t n = accepted.load();
  std::printf("%zu clients, window %zu, %s: %zu of %zu submit_sm accepted in %.2f s\n", clients,
              window, nosync ? "no sync" : "durable queue files", n, per_client * clients, seconds);
  std::printf("  %.0f submit_sm per second; server CPU %.1f us per message (%.2f s in all)\n",
              double(n) / seconds, n ? server_cpu * 1e6 / double(n) : 0.0, server_cpu);
  // Without a flush in the measured time the averages would divide by zero, so the line is left
  // out. The nanosecond totals are divided by 1e3 for microseconds and then by the number of
  // flushes.
  const uint64_t batches = commits.batches - commits_before.batches;
  if (batches)
    std::printf("  %.1f files per flush; %.0f us in sync, %.0f us placing per flush\n",
                double(commits.files - commits_before.files) / double(batches),
                double(commits.sync_ns - commits_before.sync_ns) / 1e3 / double(batches),
                double(commits.place_ns - commits_before.place_ns) / 1e3 / double(batches));
  if (n)
    std::printf("  %.1f%% of the files were spares made ahead\n",
                100.0 * double(pool.taken - pool_before.taken) / double(n));
  // With an error_code a failed removal does not throw, and the exit status still tells only
  // whether the submits were accepted.
  std::error_code ec;
  std::filesystem::remove_all(home_template, ec);
  return n == per_client * clients ? 0 : 1;
}
