// Starting outside programs with an argument vector (never through a shell) and waiting on them.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include <string>
#include <vector>

namespace platform {

struct SpawnOptions {
  int stdin_fd = -1;    // -1: /dev/null
  int stdout_fd = -1;   // -1: /dev/null
  int stderr_fd = -1;   // -1: same as stdout_fd
  std::string working_dir;         // empty: the caller's
  bool new_process_group = true;   // so a time-out can kill the program with its children
  // "NAME=value" entries set for the child on top of (or, with replace_environment, instead of)
  // the caller's environment.
  std::vector<std::string> environment;
  bool replace_environment = false;
  // The child is killed (SIGKILL) when the thread that started it ends, and so with a crash of
  // the process; argv[0] must then be a path. For helpers that must never outlive the program:
  // start them from a thread that lives as long as the process.
  bool end_with_starting_thread = false;
};

// Starts argv[0] (searched on PATH when it has no "/") with the given arguments. True with the
// child's pid; false with errno in *error when it could not be started.
bool SpawnProcess(const std::vector<std::string>& argv, const SpawnOptions& options, pid_t* pid,
                  int* error = nullptr);

enum class WaitResult { kExited, kTimedOut, kError };

// Waits up to timeout_ms (-1: no limit) for the child to end and reaps it. exit_code is the
// 8-bit exit status, or 128 + signal number when it was killed by a signal.
WaitResult WaitForProcess(pid_t pid, int timeout_ms, int* exit_code);

// Kills (SIGKILL, with its process group) every other process whose environment holds entry
// ("NAME=value") exactly, among those this user may read. Returns how many it killed.
int KillProcessesWithEnvironment(const std::string& entry);

// Kills the child's process group (or the child alone) and reaps the child.
void KillProcessTree(pid_t pid);

// Runs a program to completion within timeout_ms, killing it on time-out. True when it ran
// and ended; exit_code as WaitForProcess.
bool RunProcess(const std::vector<std::string>& argv, const SpawnOptions& options, int timeout_ms,
                int* exit_code);

// argv as one line for the log: arguments between blanks, those holding a blank in quotes.
std::string ArgumentLine(const std::vector<std::string>& argv);

// Starts argv[0] (a path) detached: in a session of its own, as a grandchild the system adopts,
// so it outlives the caller, is never the caller's child to reap and gets no hang-up from the
// caller's terminal. Descriptors other than the three standard ones are not passed on. Uses
// stdin_fd, stdout_fd, stderr_fd, working_dir and environment of options. True with the program's
// pid once it runs; false with errno in *error when it could not be started.
bool SpawnDetachedProcess(const std::vector<std::string>& argv, const SpawnOptions& options,
                          pid_t* pid, int* error = nullptr);

// What tells one process apart from a later one that reuses its pid.
struct ProcessIdentity {
  uint64_t start_time = 0;  // clock ticks after boot
  std::string executable;   // the program file it runs
};
// The identity of a live process; false when none runs under pid (one that has ended and waits
// to be reaped counts as ended) or it cannot be read.
bool GetProcessIdentity(pid_t pid, ProcessIdentity* identity);

// The first executable file called name in the absolute directories of $PATH; empty when none.
std::string FindProgramOnPath(const std::string& name);

}  // namespace platform
