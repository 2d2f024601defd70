// Outside programs run with an argument vector, bounded waits and group kills.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <thread>

#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace {
using testing_support::ReadFile;
using testing_support::TempDir;

// Starts real programs and checks what reaches them, how they end and what the caller learns.
// SpawnProcess hands out a pid for WaitForProcess, RunProcess starts and waits within a time
// limit, and SpawnDetachedProcess starts a program that is not the caller's child. Output goes to
// a file through stdout_fd and is read back; for programs that keep running, WaitFor polls until
// that output appears. The last tests cover identifying a running process and finding a program on
// PATH.
TEST(RunProcess, ArgumentsArePassedVerbatimNotThroughAShell) {
  TempDir dir;
  std::string out = dir / "out.txt";
  platform::UniqueFd fd(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions options;
  options.stdout_fd = fd.get();
  int code = -1;
  // printf repeats its format for each argument, so the bars show where one ends. A shell would
  // split "a b", run the second command and replace $(id).
  ASSERT_TRUE(platform::RunProcess({"printf", "%s|", "a b", "; rm -rf /", "$(id)"}, options, 5000,
                                   &code));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(ReadFile(out), "a b|; rm -rf /|$(id)|");
}

TEST(RunProcess, ExitCodesAreEightBit) {
  int code = -1;
  ASSERT_TRUE(platform::RunProcess({"sh", "-c", "exit 3"}, {}, 5000, &code));
  EXPECT_EQ(code, 3);
  ASSERT_TRUE(platform::RunProcess({"sh", "-c", "exit 300"}, {}, 5000, &code));
  EXPECT_EQ(code, 44);  // 300 seen through 8 bits
}

TEST(RunProcess, MissingProgramFails) {
  int code = -1;
  // A program that cannot be started is a false result, not an exit code.
  EXPECT_FALSE(platform::RunProcess({"/nonexistent/program"}, {}, 5000, &code));
}

TEST(RunProcess, TimeOutKillsTheProgramAndItsChildren) {
  TempDir dir;
  std::string pidfile = dir / "child.pid";
  uint64_t start = platform::SteadyMillis();
  int code = -1;
  // The path after the script becomes $0, so it needs no quoting inside the script. The shell
  // waits for its background sleep of 30 seconds, so it is the limit of 300 ms that ends the run.
  EXPECT_FALSE(platform::RunProcess(
      {"sh", "-c", "sleep 30 & echo $! > \"$0\"; wait", pidfile}, {}, 300, &code));
  EXPECT_LT(platform::SteadyMillis() - start, 5000u);
  ASSERT_TRUE(testing_support::WaitFor([&] { return !ReadFile(pidfile).empty(); }));
  pid_t grandchild = std::stoi(ReadFile(pidfile));
  // The background sleep belonged to the killed group.
  EXPECT_TRUE(testing_support::WaitFor([&] { return kill(grandchild, 0) != 0; }));
}

TEST(WaitForProcess, TimesOutThenReaps) {
  pid_t pid = 0;
  ASSERT_TRUE(platform::SpawnProcess({"sleep", "0.3"}, {}, &pid));
  int code = -1;
  // A time-out neither kills nor reaps the child, so the same pid can be waited for again below.
  EXPECT_EQ(platform::WaitForProcess(pid, 10, &code), platform::WaitResult::kTimedOut);
  EXPECT_EQ(platform::WaitForProcess(pid, 5000, &code), platform::WaitResult::kExited);
  EXPECT_EQ(code, 0);
}

}  // namespace

namespace {
TEST(SpawnProcess, EnvironmentEntriesReachTheChild) {
  testing_support::TempDir dir;
  std::string out = dir / "env.txt";
  platform::UniqueFd fd(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions options;
  options.stdout_fd = fd.get();
  options.environment = {"ZORVAT_TEST_A=one two", "PATH=/usr/bin:/bin"};
  int code = -1;
  ASSERT_TRUE(platform::RunProcess({"sh", "-c", "printf '%s' \"$ZORVAT_TEST_A\""}, options, 5000,
                                   &code));
  EXPECT_EQ(testing_support::ReadFile(out), "one two");
  // Now env must print the one entry and nothing inherited. It is named by its full path, so it
  // can be found without a PATH.
  options.replace_environment = true;
  options.environment = {"ONLY=1"};
  // Opening with O_TRUNC clears the first run's text, and the new descriptor starts at offset 0.
  platform::UniqueFd fd2(open(out.c_str(), O_WRONLY | O_TRUNC));
  options.stdout_fd = fd2.get();
  ASSERT_TRUE(platform::RunProcess({"/usr/bin/env"}, options, 5000, &code));
  EXPECT_EQ(testing_support::ReadFile(out), "ONLY=1\n");
}
}  // namespace

namespace {
// A child that must end with its starter is killed when the starting thread ends, not before;
// its output, environment and working directory are set up as for any spawn, and a program
// that cannot run is a failed start.
TEST(SpawnProcess, AChildEndingWithItsStarterDiesWithTheStartingThread) {
  testing_support::TempDir dir;
  std::string out = dir / "out.txt";
  platform::UniqueFd fd(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions options;
  options.stdout_fd = fd.get();
  options.working_dir = dir.path();
  options.environment = {"ZORVAT_TEST_A=starter"};
  options.end_with_starting_thread = true;
  pid_t pid = 0;
  int error = 0;
  // The start is made in a thread of its own, which can end while the test process goes on.
  std::thread starter([&] {
    // exec turns the shell into sleep under the same pid, so one process is left to be killed and
    // waited for.
    ASSERT_TRUE(platform::SpawnProcess(
        {"/bin/sh", "-c", "printf '%s %s' \"$ZORVAT_TEST_A\" \"$(pwd)\"; exec sleep 60"}, options,
        &pid, &error));
    // The thread ends once the child has shown it runs.
    EXPECT_TRUE(testing_support::WaitFor([&] { return !testing_support::ReadFile(out).empty(); }));
  });
  starter.join();
  // A failed ASSERT in the thread leaves just the lambda, so the pid, still 0 after a failed
  // start, is checked again here.
  ASSERT_GT(pid, 0);
  int code = -1;
  EXPECT_EQ(platform::WaitForProcess(pid, 10000, &code), platform::WaitResult::kExited);
  // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(code, 128 + SIGKILL);
  EXPECT_EQ(testing_support::ReadFile(out), "starter " + dir.path());

  // While the starting thread lives, so does the child.
  ASSERT_TRUE(platform::SpawnProcess({"/bin/sleep", "60"}, options, &pid, &error));
  // This time the test's own thread is the starter, and it is still running, so the child must
  // outlast the 200 ms.
  EXPECT_EQ(platform::WaitForProcess(pid, 200, &code), platform::WaitResult::kTimedOut);
  // The starting thread lives on, so nothing else would end the sleep before its 60 seconds are
  // over.
  platform::KillProcessTree(pid);

  EXPECT_FALSE(platform::SpawnProcess({dir / "missing"}, options, &pid, &error));
  EXPECT_EQ(error, ENOENT);
  // With end_with_starting_thread set, a bare name is refused with EINVAL even though sleep
  // exists; the program has to be given as a path.
  EXPECT_FALSE(platform::SpawnProcess({"sleep", "1"}, options, &pid, &error));
  EXPECT_EQ(error, EINVAL);
}

TEST(SpawnDetachedProcess, TheProgramRunsInASessionOfItsOwnWithoutTheCallersDescriptors) {
  testing_support::TempDir dir;
  const std::string out = dir / "out.txt";
  platform::UniqueFd fd(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  // A descriptor the caller holds without close-on-exec: the program must not get it.
  platform::UniqueFd held(open(out.c_str(), O_RDONLY));
  platform::SpawnOptions options;
  options.stdout_fd = fd.get();
  options.working_dir = dir.path();
  options.environment = {"ZORVAT_TEST_A=detached"};
  // An inherited descriptor keeps its number, so the script can look for it under this name in its
  // own process.
  const std::string fd_path = "/proc/self/fd/" + std::to_string(held.get());
  pid_t pid = 0;
  int error = 0;
  ASSERT_TRUE(platform::SpawnDetachedProcess(
      {"/bin/sh", "-c",
       "if [ -e " + fd_path + " ]; then l=leaked; else l=clean; fi; "
       "printf '%s %s %s' \"$ZORVAT_TEST_A\" \"$(pwd)\" $l; exec sleep 60"},
      options, &pid, &error));
  ASSERT_GT(pid, 0);
  // Waiting for either word lets a leak show up at once in the comparison below instead of as a
  // time-out.
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return testing_support::ReadFile(out).find("clean") != std::string::npos ||
                   testing_support::ReadFile(out).find("leaked") != std::string::npos; }));
  EXPECT_EQ(testing_support::ReadFile(out), "detached " + dir.path() + " clean");
  // Not this process's child, and in a session of its own (whose leader, the middle child, is
  // gone, so the program can never get a controlling terminal).
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_NE(getsid(pid), getsid(0));
  EXPECT_NE(getsid(pid), pid);

  platform::ProcessIdentity identity;
  ASSERT_TRUE(platform::GetProcessIdentity(pid, &identity));
  // Just the last part of the path is compared, because the folder of sleep differs between
  // systems.
  EXPECT_EQ(identity.executable.substr(identity.executable.rfind('/') + 1), "sleep");
  EXPECT_GT(identity.start_time, 0u);
  // The program is not a child of this process and cannot be reaped here, so it is killed by pid
  // and its end is seen through its identity.
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  // Ended, even while it waits for whoever adopted it to reap it.
  EXPECT_TRUE(testing_support::WaitFor([&] {
    platform::ProcessIdentity gone;
    return !platform::GetProcessIdentity(pid, &gone);
  }));

  // The failure happens in a process the caller is not the parent of, yet its errno still has to
  // come back.
  EXPECT_FALSE(platform::SpawnDetachedProcess({dir / "missing"}, options, &pid, &error));
  EXPECT_EQ(error, ENOENT);
  // A bare name is refused here as well, whether or not PATH would find it.
  EXPECT_FALSE(platform::SpawnDetachedProcess({"sleep", "1"}, options, &pid, &error));
  EXPECT_EQ(error, EINVAL);
}

TEST(GetProcessIdentity, TellsThisProcessFromNone) {
  platform::ProcessIdentity self;
  ASSERT_TRUE(platform::GetProcessIdentity(getpid(), &self));
  EXPECT_EQ(self.executable, std::filesystem::read_symlink("/proc/self/exe").string());
  platform::ProcessIdentity none;
  // 0 and -1 are not pids of single processes; in calls such as kill they stand for groups of
  // processes.
  EXPECT_FALSE(platform::GetProcessIdentity(0, &none));
  EXPECT_FALSE(platform::GetProcessIdentity(-1, &none));
}

TEST(FindProgramOnPath, AbsoluteEntriesOnlyAndNeverAPath) {
  testing_support::TempDir dir;
  const std::string tool = dir / "zorvat-tool";
  testing_support::WriteFile(tool, "#!/bin/sh\n");
  ASSERT_EQ(chmod(tool.c_str(), 0755), 0);
  mkdir((dir / "zorvat-dir").c_str(), 0755);
  {
    // The relative entry comes first and has to be passed over, not end the search. The block puts
    // the old PATH back at its end.
    testing_support::ScopedEnv path("PATH", "relative:" + dir.path() + ":/bin");
    EXPECT_EQ(platform::FindProgramOnPath("zorvat-tool"), tool);
    // The folder has execute permission too, so that bit alone does not make a program.
    EXPECT_EQ(platform::FindProgramOnPath("zorvat-dir"), "");
    EXPECT_EQ(platform::FindProgramOnPath("no-such-program-here"), "");
    // /bin is on the PATH, but a name with a slash in it is not searched for.
    EXPECT_EQ(platform::FindProgramOnPath("bin/sh"), "");
  }
  // Without an execute bit the file no longer counts as a program, although its name still
  // matches.
  ASSERT_EQ(chmod(tool.c_str(), 0644), 0);
  testing_support::ScopedEnv path("PATH", dir.path());
  EXPECT_EQ(platform::FindProgramOnPath("zorvat-tool"), "");
}
}  // namespace
