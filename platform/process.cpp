// posix_spawn with an argument vector, bounded waits and process-group kills.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

UniqueFd OpenPidFd(pid_t pid) {
#ifdef SYS_pidfd_open
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#else
  (void)pid;
  return UniqueFd();
#endif
}

// The child's environment: the caller's (unless replaced) with the given entries on top.
std::vector<std::string> BuildEnvironment(const SpawnOptions& options) {
  std::vector<std::string> env;
  if (!options.replace_environment)
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const std::string& entry : options.environment) {
    std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (std::string& existing : env) {
      if (existing.compare(0, name.size(), name) == 0) {
        existing = entry;
        replaced = true;
        break;
      }
    }
    if (!replaced) env.push_back(entry);
  }
  return env;
}

// The start of a child that ends with its starting thread. The child of a fork of a threaded
// process may only make async-signal-safe calls until it runs the program, so everything it
// needs is prepared before the fork.
bool ForkEndingWithStarter(char* const* args, char* const* envp, int in_fd, int out_fd,
                           int err_fd, const SpawnOptions& options, pid_t* pid, int* error) {
  const pid_t starter = ::getpid();
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    if (error) *error = errno;
    return false;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    if (error) *error = errno;
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The starter may have ended before the signal was asked for.
    if (::getppid() != starter) ::_exit(127);
    if (options.new_process_group) ::setpgid(0, 0);
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR2}) ::sigaction(sig, &fallback, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
        (!options.working_dir.empty() && ::chdir(options.working_dir.c_str()) != 0)) {
      const int e = errno;
      (void)!::write(report[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(args[0], args, envp);
    const int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_error)) {
    int status = 0;
    ::waitpid(child, &status, 0);
    if (error) *error = child_error;
    return false;
  }
  *pid = child;
  return true;
}

}  // namespace

bool SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options, pid_t* pid,
                  int* error) {
  if (argv.empty()) {
    if (error) *error = EINVAL;
    return false;
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  UniqueFd null_in, null_out;
  int in_fd = options.stdin_fd, out_fd = options.stdout_fd, err_fd = options.stderr_fd;
  if (in_fd < 0) {
    null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    in_fd = null_in.get();
  }
  if (out_fd < 0) {
    null_out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    out_fd = null_out.get();
  }
  if (err_fd < 0) err_fd = out_fd;

  std::vector<std::string> env = BuildEnvironment(options);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (options.end_with_starting_thread) {
    if (argv[0].find('/') == std::string::npos) {
      if (error) *error = EINVAL;
      return false;
    }
    return ForkEndingWithStarter(args.data(), envp.data(), in_fd, out_fd, err_fd, options, pid,
                                 error);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  if (!options.working_dir.empty())
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  // The gateway blocks its stop signals for the watcher thread; children must not inherit that.
  sigset_t none, defaults;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR2}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);

  pid_t child = 0;
  int rc = posix_spawnp(&child, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    if (error) *error = rc;
    return false;
  }
  *pid = child;
  return true;
}

int KillProcessesWithEnvironment(const std::string& entry) {
  const std::string wanted = std::string(1, '\0') + entry + std::string(1, '\0');
  int killed = 0;
  for (const DirEntry& e : ListDirectory("/proc/", "*")) {
    if (!e.is_dir || e.name.empty() || e.name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const pid_t pid = static_cast<pid_t>(std::stol(e.name));
    if (pid == ::getpid()) continue;
    std::string environment;
    // Another user's process, or one that has ended meanwhile, cannot be read: it is not ours.
    if (!ReadWholeFile("/proc/" + e.name + "/environ", environment, size_t{1} << 20)) continue;
    if ((std::string(1, '\0') + environment).find(wanted) == std::string::npos) continue;
    ::kill(::getpgid(pid) == pid ? -pid : pid, SIGKILL);
    ++killed;
  }
  return killed;
}

WaitResult WaitForProcess(pid_t pid, int timeout_ms, int* exit_code) {
  int status = 0;
  if (timeout_ms >= 0) {
    UniqueFd pidfd = OpenPidFd(pid);
    uint64_t start = SteadyMillis();
    for (;;) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) break;
      if (r < 0 && errno != EINTR) return WaitResult::kError;
      uint64_t elapsed = SteadyMillis() - start;
      if (elapsed >= static_cast<uint64_t>(timeout_ms)) return WaitResult::kTimedOut;
      int left = timeout_ms - static_cast<int>(elapsed);
      if (pidfd) {
        struct pollfd p = {pidfd.get(), POLLIN, 0};
        ::poll(&p, 1, left);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(left < 10 ? left : 10));
      }
    }
  } else {
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return WaitResult::kError;
    }
  }
  if (exit_code) *exit_code = ExitCodeOf(status);
  return WaitResult::kExited;
}

void KillProcessTree(pid_t pid) {
  if (pid <= 0) return;
  if (::getpgid(pid) == pid) ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

bool RunProcess(const std::vector<std::string>& argv, const SpawnOptions& options, int timeout_ms,
                int* exit_code) {
  pid_t pid = 0;
  if (!SpawnProcess(argv, options, &pid)) return false;
  WaitResult r = WaitForProcess(pid, timeout_ms, exit_code);
  if (r == WaitResult::kTimedOut) {
    KillProcessTree(pid);
    return false;
  }
  return r == WaitResult::kExited;
}

std::string ArgumentLine(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& a : argv) {
    if (!line.empty()) line += ' ';
    line += a.find(' ') == std::string::npos ? a : "\"" + a + "\"";
  }
  return line;
}

}  // namespace platform
