// Fixtures of the plug-in tests: the build's installation directory, loopback sockets and
// outside programs run under a deadline.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/free_port.h"
#include "support/test_support.h"

namespace plugin_testing {

// build/bin, where the plug-ins are built.
inline std::string BinDir() {
  return testing_support::TestBinDir();
}

// A listening socket on 127.0.0.1 with a port the system chose.
struct Listener {
  platform::UniqueFd fd;
  uint16_t port = 0;
};

inline Listener Listen() {
  Listener l;
  l.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(l.fd.get(), 8) != 0 ||
      ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
    l.fd.reset();
    return l;
  }
  l.port = ntohs(addr.sin_port);
  return l;
}

// Accepts one connection within timeout_ms; none on time-out.
inline platform::UniqueFd AcceptWithin(int listen_fd, int timeout_ms) {
  pollfd p{listen_fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return platform::UniqueFd();
  return platform::UniqueFd(::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
}

// A connected socket to 127.0.0.1:port, or none when nothing listens there.
inline platform::UniqueFd Connect(uint16_t port) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fd.reset();
  return fd;
}

// A port that was free a moment ago, for peers that cannot take port 0.
inline uint16_t FreePort() {
  return testing_support::FreeTcpPort();
}

// An outside program with its output in files; killed at destruction if still running.
class ChildProgram {
 public:
  ChildProgram() = default;
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  ~ChildProgram() { Stop(); }

  bool Start(const std::vector<std::string>& argv, const std::string& output_path) {
    platform::UniqueFd out(
        ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
    platform::SpawnOptions options;
    options.stdout_fd = out.get();
    options.stderr_fd = out.get();
    running_ = platform::SpawnProcess(argv, options, &pid_);
    return running_;
  }
  // True with the exit code when it ended within timeout_ms (0: just look).
  bool Wait(int timeout_ms, int* exit_code) {
    if (!running_) return false;
    int code = 0;
    if (platform::WaitForProcess(pid_, timeout_ms, &code) != platform::WaitResult::kExited)
      return false;
    running_ = false;
    if (exit_code) *exit_code = code;
    return true;
  }
  void Stop() {
    if (running_) platform::KillProcessTree(pid_);
    running_ = false;
  }

 private:
  pid_t pid_ = -1;
  bool running_ = false;
};

// Runs a program to its end within 60 s; true when it exited with 0.
inline bool RunQuietly(const std::vector<std::string>& argv, const std::string& output_path) {
  ChildProgram child;
  int exit_code = -1;
  return child.Start(argv, output_path) && child.Wait(60000, &exit_code) && exit_code == 0;
}

// peers/wap_proxy.py (under peer_dir) as a child answering GETs with get_body; its request
// log is <dir>/proxy.log. The proxy's port, or 0 when it did not start.
inline uint16_t StartWapProxy(ChildProgram& proxy, const std::string& peer_dir,
                              const std::string& dir, const std::string& get_body) {
  testing_support::WriteFile(dir + "/proxy.body", get_body);
  const std::string port_file = dir + "/proxy.port";
  if (!proxy.Start({"python3", peer_dir + "/wap_proxy.py", dir + "/proxy.log", dir + "/proxy.body"},
                   port_file))
    return 0;
  std::string port;
  testing_support::WaitFor([&] {
    port = testing_support::ReadFile(port_file);
    return port.find('\n') != std::string::npos;
  });
  return static_cast<uint16_t>(std::atoi(port.c_str()));
}

}  // namespace plugin_testing
