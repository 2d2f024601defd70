// The relay mail tests' data root: settings, gateway users, inbox files, and a python POP3
// client run as a child process.
#pragma once

#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "quendal/user_store.h"
#include "queue/queue_file.h"
#include "relay/core/relay_core_test_support.h"
#include "runtime/data_directories.h"
#include "support/test_support.h"
#include "text/charset.h"

namespace mail_testing {

class MailHome : public relay_testing::RelayHome {
 public:
  MailHome() { SetQueueSyncMode(QueueSyncMode::kNone); }
  ~MailHome() { SetQueueSyncMode(QueueSyncMode::kJournal); }

  // A gateway user; smtp sets the SMTP permission flag.
  void AddUser(const std::string& name, const std::string& password, bool smtp,
               const std::string& addresses = "") {
    UserStoreHandle* store = nullptr;
    ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
    SMSUserRecord record{};
    SetRecordText(record.user_name, sizeof record.user_name, name);
    SetRecordText(record.password, sizeof record.password, password);
    SetRecordText(record.allowed_addresses, sizeof record.allowed_addresses, addresses);
    record.smtp_login_enabled = smtp ? 1 : 0;
    ASSERT_TRUE(SMSAddUser(store, record));
    SMSCloseUserFile(store);
  }
  std::string Inbox(const std::string& user) const { return GetUserQueueDirectory(user); }
  std::string Mailbox(const std::string& user) const { return GetUsersDirectory(user) + "MMSQ/"; }
  // Writes a file whole, making its folder.
  static void Put(const std::string& path, const std::string& text) {
    platform::MakeDirectories(platform::DirectoryOf(path));
    ASSERT_TRUE(platform::WriteWholeFile(path, text));
  }
  // The names of the plain files of a folder, in name order.
  static std::vector<std::string> Files(const std::string& dir, const std::string& pattern = "*") {
    std::vector<std::string> names;
    for (const platform::DirEntry& e : platform::ListDirectory(dir, pattern)) {
      if (!e.is_dir) names.push_back(e.name);
    }
    return names;
  }
};

// A received GSM 7-bit text segment as the gateway files it for a local user.
inline std::string TextSegment(const std::string& sender, const std::string& udh,
                               const std::string& text) {
  const Septets septets = Utf8ToGsm(text);
  const size_t udh_octets = udh.size() / 2;
  return "[SMS]\r\nSender=" + sender + "\r\nPhoneNumber=+4477001\r\nUDH=" + udh +
         "\r\nData=" + PackSeptetsToHex(septets, udh_octets) + "\r\ndcs=0\r\nBinary=1\r\n";
}

// Runs pop3_client.py with the scenario; its output, or "" when it failed to run.
inline std::string Pop3Client(uint16_t port, const std::vector<std::string>& args,
                              const std::string& out_path) {
  std::vector<std::string> argv = {"python3", std::string(MAIL_TEST_DIR) + "/pop3_client.py",
                                   std::to_string(port)};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions options;
  options.stdout_fd = out.get();
  options.stderr_fd = out.get();
  int code = -1;
  if (!platform::RunProcess(argv, options, 30000, &code)) return "";
  out.reset();
  return testing_support::ReadFile(out_path);
}

// Every plain file below dir (recursively) whose name ends with suffix, appended to out.
inline void FilesBelow(const std::string& dir, const std::string& suffix,
                       std::vector<std::string>& out) {
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*")) {
    if (e.name == "." || e.name == "..") continue;
    if (e.is_dir) {
      FilesBelow(dir + e.name + "/", suffix, out);
    } else if (e.name.size() >= suffix.size() &&
               e.name.compare(e.name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(dir + e.name);
    }
  }
}

// Runs swaks with args, its output (both streams) into out_path; false when it could not be run
// to its end. *dialogue gets what it printed.
inline bool RunSwaks(const std::string& out_path, std::vector<std::string> args, int* code,
                     std::string* dialogue) {
  platform::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions options;
  options.stdout_fd = out.get();
  options.stderr_fd = out.get();
  args.insert(args.begin(), "swaks");
  const bool ran = platform::RunProcess(args, options, 30000, code);
  out.reset();
  *dialogue = testing_support::ReadFile(out_path);
  return ran;
}

// A plain connection to a server on 127.0.0.1, driven line by line: bytes go out as given,
// CR LF lines come back one at a time ("<timeout>" after 30 s of silence, "<closed>" at the end).
class LineConnection {
 public:
  explicit LineConnection(uint16_t port) {
    sock_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(sock_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~LineConnection() { ::close(sock_); }
  LineConnection(const LineConnection&) = delete;
  LineConnection& operator=(const LineConnection&) = delete;
  bool connected() const { return connected_; }
  void Send(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::send(sock_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }
  std::string Line() {
    for (;;) {
      size_t end = buffer_.find("\r\n");
      if (end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 2);
        return line;
      }
      pollfd fd{sock_, POLLIN, 0};
      if (::poll(&fd, 1, 30000) <= 0) return "<timeout>";
      char chunk[4096];
      ssize_t n = ::recv(sock_, chunk, sizeof chunk, 0);
      if (n <= 0) return "<closed>";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int sock_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

}  // namespace mail_testing
