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

#include <linux/close_range.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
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

// What a child is started with: argument and environment vectors and its three standard
// descriptors (/dev/null for those the options leave open), prepared before any fork.
struct ChildSetup {
  ChildSetup(const std::vector<std::string>& argv, const SpawnOptions& options)
      : env(BuildEnvironment(options)) {
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    in_fd = options.stdin_fd;
    out_fd = options.stdout_fd;
    err_fd = options.stderr_fd;
    if (in_fd < 0) {
      null_in.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      in_fd = null_in.get();
    }
    if (out_fd < 0) {
      null_out.reset(::open("/dev/null", O_WRONLY | O_CLOEXEC));
      out_fd = null_out.get();
    }
    if (err_fd < 0) err_fd = out_fd;
  }
  std::vector<char*> args;
  std::vector<std::string> env;
  std::vector<char*> envp;
  UniqueFd null_in, null_out;
  int in_fd = -1, out_fd = -1, err_fd = -1;
};

// A fork with a close-on-exec pipe the child reports through: -1 (errno in *error, no pipe
// left open), 0 in the child, the child's pid in the caller.
pid_t ForkWithReportPipe(int report[2], int* error) {
  if (::pipe2(report, O_CLOEXEC) != 0) {
    if (error) *error = errno;
    return -1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    if (error) *error = errno;
    ::close(report[0]);
    ::close(report[1]);
  }
  return child;
}

// In a forked child: the stop signals back to their defaults and none blocked (the gateway blocks
// them for its watcher thread; a child must not inherit that). Async-signal-safe.
void ResetSignalsInChild() {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGUSR2}) ::sigaction(sig, &fallback, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

// The start of a child that ends with its starting thread. The child of a fork of a threaded
// process may only make async-signal-safe calls until it runs the program, so everything it
// needs is prepared before the fork.
bool ForkEndingWithStarter(char* const* args, char* const* envp, int in_fd, int out_fd, int err_fd,
                           const SpawnOptions& options, pid_t* pid, int* error) {
  const pid_t starter = ::getpid();
  int report[2];
  const pid_t child = ForkWithReportPipe(report, error);
  if (child < 0) return false;
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The starter may have ended before the signal was asked for.
    if (::getppid() != starter) ::_exit(127);
    if (options.new_process_group) ::setpgid(0, 0);
    ResetSignalsInChild();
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
  ChildSetup setup(argv, options);
  std::vector<char*>& args = setup.args;
  std::vector<char*>& envp = setup.envp;
  const int in_fd = setup.in_fd, out_fd = setup.out_fd, err_fd = setup.err_fd;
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

bool SpawnDetachedProcess(const std::vector<std::string>& argv, const SpawnOptions& options,
                          pid_t* pid, int* error) {
  if (argv.empty() || argv[0].find('/') == std::string::npos) {
    if (error) *error = EINVAL;
    return false;
  }
  // Everything the two children need is prepared here: after a fork of a threaded process only
  // async-signal-safe calls are allowed until the program runs.
  ChildSetup setup(argv, options);
  char* const* args = setup.args.data();
  char* const* envp = setup.envp.data();
  const int in_fd = setup.in_fd, out_fd = setup.out_fd, err_fd = setup.err_fd;
  const char* working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();

  // The middle child reports the program's pid, the program an errno when it could not run; the
  // pipe closes when both are done (the program's end closes with the exec).
  struct Report {
    int kind;  // 1: pid, 2: errno
    int value;
  };
  int report[2];
  const pid_t middle = ForkWithReportPipe(report, error);
  if (middle < 0) return false;
  if (middle == 0) {
    ::setsid();
    ResetSignalsInChild();
    const pid_t program = ::fork();
    if (program < 0) {
      Report r{2, errno};
      (void)!::write(report[1], &r, sizeof r);
      ::_exit(127);
    }
    if (program == 0) {
      if (::dup2(in_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0 ||
          (working_dir && ::chdir(working_dir) != 0)) {
        Report r{2, errno};
        (void)!::write(report[1], &r, sizeof r);
        ::_exit(127);
      }
      // Whatever the caller holds open (sockets, locks) stays with the caller.
      if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
      }
      ::execve(args[0], args, envp);
      Report r{2, errno};
      (void)!::write(report[1], &r, sizeof r);
      ::_exit(127);
    }
    Report r{1, static_cast<int>(program)};
    (void)!::write(report[1], &r, sizeof r);
    ::_exit(0);
  }
  ::close(report[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  pid_t program = 0;
  int failure = 0;
  Report r{};
  for (;;) {
    const ssize_t n = ::read(report[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == 1) program = r.value;
    if (r.kind == 2) failure = r.value;
  }
  ::close(report[0]);
  if (failure != 0 || program <= 0) {
    if (error) *error = failure != 0 ? failure : ECHILD;
    return false;
  }
  *pid = program;
  return true;
}

bool GetProcessIdentity(pid_t pid, ProcessIdentity* identity) {
  if (pid <= 0) return false;
  std::string stat;
  if (!ReadWholeFile("/proc/" + std::to_string(pid) + "/stat", stat, 4096)) return false;
  // "pid (name) state ppid ...": the name may hold blanks and parentheses, the fields after the
  // last ")" do not. The start time is field 22, the 20th after the name.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::vector<std::string> fields;
  size_t at = close + 1;
  while (at < stat.size() && fields.size() < 20) {
    while (at < stat.size() && stat[at] == ' ') ++at;
    const size_t end = stat.find(' ', at);
    fields.push_back(stat.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end;
  }
  if (fields.size() < 20 || fields[0] == "Z" || fields[0] == "X") return false;
  char buf[4096];
  const ssize_t n =
      ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  std::string executable = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  // A program file replaced since the start (a rebuild) is still the same program.
  constexpr std::string_view kDeleted = " (deleted)";
  if (executable.size() > kDeleted.size() &&
      executable.compare(executable.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    executable.resize(executable.size() - kDeleted.size());
  identity->start_time = std::strtoull(fields[19].c_str(), nullptr, 10);
  identity->executable = executable;
  return identity->start_time != 0;
}

std::string FindProgramOnPath(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty or relative entry would mean the current directory: nobody's installation.
    if (dir.empty() || dir[0] != '/') continue;
    const std::string candidate = JoinPath(dir, name);
    const FileInfo info = StatPath(candidate);
    if (info.exists && !info.is_dir && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

}  // namespace platform
