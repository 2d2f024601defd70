// Runs the real gateway program as a child process on a temporary data root.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/data_root.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/free_port.h"
#include "support/test_support.h"

namespace testing_support {

// Directory of the built programs: ctest passes it; otherwise beside the tests directory.
inline std::string ProgramDirectory() {
  return TestBinDir();
}

// A TCP port that was free a moment ago on 127.0.0.1.
inline uint16_t FreePort() {
  return FreeTcpPort();
}

inline bool CanConnect(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(s);
  return ok;
}

// One run of a program with its own data root and instance name; killed when destroyed.
class ProgramRun {
 public:
  ProgramRun(std::string program, std::string home, std::string instance)
      : program_(std::move(program)), home_(std::move(home)), instance_(std::move(instance)) {}
  // Where the program looks for its plug-ins (default: beside it).
  void SetProgramDirectory(std::string dir) { program_dir_ = std::move(dir); }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;
  ~ProgramRun() {
    if (pid_ > 0) platform::KillProcessTree(pid_);
  }

  // Starts the program; its stderr goes to <home>/<name>.stderr.
  bool Start(const std::string& stderr_name = "program.stderr") {
    stderr_path_ = home_ + "/" + stderr_name;
    platform::UniqueFd err(::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    platform::SpawnOptions options;
    options.stderr_fd = err.get();
    options.stdout_fd = err.get();
    options.environment = {"ZORVAT_HOME=" + home_, "ZORVAT_INSTANCE=" + instance_,
                           "ZORVAT_PROGRAM_DIR=" + program_dir_};
    return platform::SpawnProcess({ProgramDirectory() + "/" + program_}, options, &pid_);
  }
  // Waits for the end; returns the exit code, or -1 on time-out.
  int Wait(int timeout_ms = 20000) {
    int code = -1;
    if (pid_ <= 0) return -1;
    if (platform::WaitForProcess(pid_, timeout_ms, &code) != platform::WaitResult::kExited)
      return -1;
    pid_ = 0;
    return code;
  }
  bool Running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  void KillHard() {
    if (pid_ > 0) platform::KillProcessTree(pid_);
    pid_ = 0;
  }
  std::string Stderr() const { return ReadFile(stderr_path_); }
  pid_t pid() const { return pid_; }
  // For a failure message: each thread's name, state and where it sleeps in the kernel.
  std::string ThreadStates() const {
    std::string out;
    if (pid_ <= 0) return out;
    std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::string dir = task.path().string();
      std::string stat = ReadFile(dir + "/stat");
      size_t close = stat.rfind(')');
      std::string state = close != std::string::npos ? stat.substr(close + 2, 1) : "?";
      std::string comm = ReadFile(dir + "/comm");
      if (!comm.empty() && comm.back() == '\n') comm.pop_back();
      out += task.path().filename().string() + " " + comm + " " + state + " " +
             ReadFile(dir + "/wchan") + "\n";
    }
    return out;
  }

 private:
  std::string program_, home_, instance_;
  std::string program_dir_ = ProgramDirectory();
  std::string stderr_path_;
  pid_t pid_ = 0;
};

// A unique instance name per test process, so parallel tests never share a block.
inline std::string TestInstance(const std::string& tag) {
  return "t" + std::to_string(getpid()) + tag;
}

}  // namespace testing_support
