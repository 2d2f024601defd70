// The POP3 server and the segment joiner on large folders: login (with the joining run it
// makes), STAT and LIST over a user's inbox of many files, and one background joiner pass over
// many users (the first pass, which finds every folder changed, and an unchanged one).
// build/bin/pop3_bench [inbox files [users]].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "quendal/user_store.h"
#include "queue/queue_file.h"
#include "relay/core/relay_settings.h"
#include "relay/mail/pop3_server.h"
#include "relay/mail/sar_recombine.h"
#include "runtime/data_directories.h"
#include "support/test_support.h"

namespace {

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void AddUser(UserStoreHandle* store, const std::string& name) {
  SMSUserRecord record{};
  SetRecordText(record.user_name, sizeof record.user_name, name);
  SetRecordText(record.password, sizeof record.password, "pw");
  record.smtp_login_enabled = 1;
  SMSAddUser(store, record);
}

// Reads until the buffer ends with end; false when the peer closed first.
bool ReadUntil(int sock, std::string& buffer, const std::string& end) {
  char chunk[65536];
  while (buffer.size() < end.size() ||
         buffer.compare(buffer.size() - end.size(), end.size(), end) != 0) {
    ssize_t n = ::recv(sock, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer.append(chunk, n);
  }
  return true;
}

bool Command(int sock, const std::string& line, const std::string& end, std::string* reply) {
  std::string out = line + "\r\n";
  if (::send(sock, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
    return false;
  reply->clear();
  return ReadUntil(sock, *reply, end);
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int users = argc > 2 ? std::atoi(argv[2]) : 10000;
  testing_support::TempDir home;
  setenv("ZORVAT_HOME", home.path().c_str(), 1);
  TolvexIniSetFilename(home / "TOLVEX.INI");
  SMSIniSetFilename(home / "PARLEN.INI");
  testing_support::WriteFile(home / "TOLVEX.INI", "[TOLVEX]\r\nDomainName=bench.test\r\n");
  testing_support::WriteFile(home / "PARLEN.INI", "[PARLEN]\r\n");
  quendal::IniFlushCache();
  ReadRelaySettings(RelaySettingsRecord(), false);
  SetQueueSyncMode(QueueSyncMode::kNone);

  UserStoreHandle* store = nullptr;
  if (!SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite)) return 1;
  AddUser(store, "reader");
  for (int u = 0; u < users; ++u) AddUser(store, "user" + std::to_string(u));
  SMSCloseUserFile(store);

  // A reader's inbox of text messages, a tenth of them in a sub-folder.
  const std::string inbox = GetUserQueueDirectory("reader");
  platform::MakeDirectories(inbox + "old/");
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%s%08X.req", i % 10 == 0 ? "old/" : "", i);
    testing_support::WriteFile(inbox + name,
                               "[SMS]\r\nSender=+4477002\r\nPhoneNumber=+4477001\r\nData=message " +
                                   std::to_string(i) + "\r\n");
  }

  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 8);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);

  for (int round = 0; round < 3; ++round) {
    std::thread server([listener] {
      int client = ::accept(listener, nullptr, nullptr);
      if (client >= 0) ThreadProcessConnectionPOP3(client, nullptr);
    });
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::string reply;
    ReadUntil(sock, reply, "\r\n");
    const auto start = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds();
    Command(sock, "USER reader", "\r\n", &reply);
    Command(sock, "PASS pw", "\r\n", &reply);
    const double login = Seconds(start);
    Command(sock, "STAT", "\r\n", &reply);
    const std::string stat = reply.substr(0, reply.size() - 2);
    Command(sock, "LIST", "\r\n.\r\n", &reply);
    const size_t lines = std::count(reply.begin(), reply.end(), '\n') - 2;
    const double total = Seconds(start);
    const double used = CpuSeconds() - cpu;
    Command(sock, "QUIT", "\r\n", &reply);
    ::close(sock);
    server.join();
    std::printf("POP3 round %d: login %.3f s, login+STAT+LIST %.3f s, CPU %.3f s (%s, %zu lines)\n",
                round + 1, login, total, used, stat.c_str(), lines);
  }

  // Every user's inbox holds one message; the first pass finds every folder changed.
  for (int u = 0; u < users; ++u) {
    const std::string dir = GetUserQueueDirectory("user" + std::to_string(u));
    platform::MakeDirectories(dir);
    testing_support::WriteFile(dir + "00000001.req", "[SMS]\r\nSender=+1\r\nData=x\r\n");
  }
  // Pass 3 walks the user store alone, pass 4 adds the inbox folder names, for what the folders
  // themselves cost.
  for (int pass = 0; pass < 4; ++pass) {
    // The scan marker is dated 2 s before its run: wait that long, so the second pass sees
    // every folder unchanged.
    if (pass == 1) std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto start = std::chrono::steady_clock::now();
    const double cpu = CpuSeconds();
    UserStoreHandle* walk = nullptr;
    SMSOpenUserFile(&walk, kUserStoreRead);
    SMSUserRecord record{};
    int seen = 0;
    for (int i = 0; SMSGetUserRecord(walk, i, &record); ++i) {
      if (!record.smtp_login_enabled) continue;
      if (pass == 3) {
        GetUserQueueDirectory(GetRecordText(record.user_name, sizeof record.user_name));
      } else if (pass < 2) {
        RecombineSARMessagesInTree(
            GetUserQueueDirectory(GetRecordText(record.user_name, sizeof record.user_name)), false);
      }
      ++seen;
    }
    SMSCloseUserFile(walk);
    static const char* const kWhat[] = {"every folder changed", "nothing changed",
                                        "user store walk alone", "store walk and folder names"};
    std::printf("joiner pass %d (%s): %d users in %.3f s, CPU %.3f s\n", pass + 1, kWhat[pass],
                seen, Seconds(start), CpuSeconds() - cpu);
  }
  ::close(listener);
  return 0;
}
