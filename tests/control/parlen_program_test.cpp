// The real Parlen program as a process: without a display the sheet says so and exits 1; on
// Qt's offscreen platform a later restart trigger written by another process relaunches it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;

std::string ParlenPath() {
  return testing_support::TestBinDir() + "/Parlen";
}

// The environment of a run: the data root and instance only, plus what the sanitizers and the
// program search need, and extra entries.
std::vector<std::string> RunEnvironment(const TempDir& home, const std::string& instance,
                                        const std::vector<std::string>& extra) {
  std::vector<std::string> env = {"ZORVAT_HOME=" + home.path(), "ZORVAT_INSTANCE=" + instance,
                                  "XDG_RUNTIME_DIR=" + home.path()};
  for (const char* name : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

std::string ProcFile(pid_t pid, const std::string& name) {
  return ReadFile("/proc/" + std::to_string(pid) + "/" + name);
}

// True when one of the process's threads carries that name.
bool HasThread(pid_t pid, const std::string& name) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (ReadFile(tasks + "/" + e->d_name + "/comm") == name + "\n") found = true;
  }
  ::closedir(dir);
  return found;
}

// The Parlen processes other than not_this whose environment holds entry exactly.
std::vector<pid_t> ParlenProcessesWith(const std::string& entry, pid_t not_this) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0 || pid == not_this) continue;
    if (ProcFile(pid, "comm") != "Parlen\n") continue;
    const std::string env = ProcFile(pid, "environ");
    size_t start = 0;
    while (start < env.size()) {
      size_t end = env.find('\0', start);
      if (end == std::string::npos) end = env.size();
      if (env.compare(start, end - start, entry) == 0) found.push_back(pid);
      start = end + 1;
    }
  }
  ::closedir(proc);
  return found;
}

TEST(ParlenProgram, SheetWithoutADisplaySaysSoAndExitsOne) {
  TempDir home;
  platform::SpawnOptions options;
  options.replace_environment = true;
  options.environment = RunEnvironment(home, "parlen-headless-" + std::to_string(::getpid()), {});
  platform::UniqueFd err(::open((home / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  options.stderr_fd = err.get();
  int code = -1;
  ASSERT_TRUE(platform::RunProcess({ParlenPath()}, options, 60000, &code));
  EXPECT_EQ(code, 1);
  EXPECT_NE(ReadFile(home / "stderr").find("no display"), std::string::npos)
      << ReadFile(home / "stderr");
  // The settings files were made before the display was looked for.
  EXPECT_TRUE(testing_support::Exists(home / "PARLEN.INI"));
  EXPECT_TRUE(testing_support::Exists(home / "TOLVEX.INI"));
}

TEST(ParlenProgram, LaterTriggerFromAnotherProcessRelaunchesTheIdleSheet) {
  TempDir home;
  WriteFile(home / "PARLEN.INI",
            "[PARLEN]\r\nConfigurationUpdateTriggerRestart=20260101120000\r\n");
  const std::string instance = "parlen-relaunch-" + std::to_string(::getpid());
  platform::SpawnOptions options;
  options.replace_environment = true;
  options.environment = RunEnvironment(home, instance, {"QT_QPA_PLATFORM=offscreen"});
  pid_t first = 0;
  ASSERT_TRUE(platform::SpawnProcess({ParlenPath()}, options, &first));
  std::vector<pid_t> relaunched;
  struct Cleanup {
    pid_t* first;
    std::vector<pid_t>* later;
    ~Cleanup() {
      for (pid_t pid : *later) ::kill(pid, SIGKILL);
      if (*first > 0) platform::KillProcessTree(*first);
    }
  } cleanup{&first, &relaunched};

  // The watch names its thread once it knows the current value.
  ASSERT_TRUE(WaitFor([&] { return HasThread(first, "WatchRestart"); }, std::chrono::seconds(60)));
  // What the sheet creates (account directories, credit files) the services' group may write,
  // whatever umask it was started with.
  EXPECT_NE(ProcFile(first, "status").find("\nUmask:\t0007\n"), std::string::npos)
      << ProcFile(first, "status");

  // Written by this process, not the program: a whole new file, as an editor saves it.
  const auto written = std::chrono::steady_clock::now();
  WriteFile(home / "PARLEN.INI.new",
            "[PARLEN]\r\nConfigurationUpdateTriggerRestart=20260101120001\r\n");
  ASSERT_EQ(::rename((home / "PARLEN.INI.new").c_str(), (home / "PARLEN.INI").c_str()), 0);
  int code = -1;
  ASSERT_EQ(platform::WaitForProcess(first, 10000, &code), platform::WaitResult::kExited);
  const auto ended = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - written);
  first = 0;
  EXPECT_EQ(code, 0);
  EXPECT_LT(ended.count(), 1500) << "the sheet took " << ended.count() << " ms to relaunch";

  ASSERT_TRUE(WaitFor(
      [&] {
        relaunched = ParlenProcessesWith("ZORVAT_INSTANCE=" + instance, 0);
        return !relaunched.empty();
      },
      std::chrono::seconds(10)));
  ASSERT_EQ(relaunched.size(), 1u);
  // A whole new instance: its own watch, which knows the new value and stays.
  EXPECT_TRUE(
      WaitFor([&] { return HasThread(relaunched[0], "WatchRestart"); }, std::chrono::seconds(60)));
}

// Runs Parlen with args to its end; its exit code, with what it printed in *out.
int RunParlen(const TempDir& home, const std::string& instance,
              const std::vector<std::string>& args, std::string* out) {
  std::vector<std::string> argv = {ParlenPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::SpawnOptions options;
  options.replace_environment = true;
  options.environment = RunEnvironment(home, instance, {"ZORVAT_SERVICE_CONTROLLER=local"});
  platform::UniqueFd fd(::open((home / "parlen.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  options.stdout_fd = fd.get();
  options.stderr_fd = fd.get();
  int code = -1;
  // A stop or a start may wait up to 120 s.
  EXPECT_TRUE(platform::RunProcess(argv, options, 200000, &code));
  if (out) *out = ReadFile(home / "parlen.out");
  return code;
}

// The HTTP status curl gets from 127.0.0.1:port, "000" when nothing answers.
std::string CurlStatus(const TempDir& home, uint16_t port) {
  platform::UniqueFd fd(::open((home / "curl.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  platform::SpawnOptions options;
  options.stdout_fd = fd.get();
  int code = -1;
  platform::RunProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "10",
                        "http://127.0.0.1:" + std::to_string(port) + "/"},
                       options, 20000, &code);
  return ReadFile(home / "curl.out");
}

// The operator's road from the command line: start both services, restart them through the
// trigger, stop them, remove them; every switch ends the program with 0 and no window.
TEST(ParlenProgram, SwitchesStartRestartStopAndRemoveTheRealServices) {
  TempDir home;
  const std::string instance = testing_support::TestInstance("parlen-switches");
  const uint16_t web_port = testing_support::FreePort();
  const uint16_t relay_port = testing_support::FreePort();
  WriteFile(home / "PARLEN.INI", "[PARLEN]\r\nWebPort=" + std::to_string(web_port) + "\r\n");
  // Alert mails go to a closed loopback port, never by MX to the outside.
  WriteFile(home / "TOLVEX.INI",
            "[TOLVEX]\r\nWebPort=" + std::to_string(relay_port) +
                "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
                "\r\nPOP3Port=" + std::to_string(testing_support::FreePort()) +
                "\r\nRelayHost=127.0.0.1:" + std::to_string(testing_support::FreePort()) + "\r\n");
  struct Stop {
    const TempDir* home;
    std::string instance;
    ~Stop() {
      RunParlen(*home, instance, {"-STOPSMSSERVICE"}, nullptr);
      RunParlen(*home, instance, {"-STOPMMSSERVICE"}, nullptr);
    }
  } stop{&home, instance};

  std::string out;
  ASSERT_EQ(RunParlen(home, instance, {"-STARTSMSSERVICE"}, &out), 0) << out;
  EXPECT_NE(CurlStatus(home, web_port), "000") << "the gateway's web port answers at once";
  ASSERT_EQ(RunParlen(home, instance, {"-STARTMMSSERVICE"}, &out), 0) << out;
  ASSERT_TRUE(
      WaitFor([&] { return CurlStatus(home, relay_port) != "000"; }, std::chrono::seconds(60)))
      << "the relay's web port";

  // An argument holding a switch's letters is no switch: without a display it is sheet mode.
  EXPECT_EQ(RunParlen(home, instance, {"logs/run1"}, &out), 1) << out;
  EXPECT_NE(CurlStatus(home, web_port), "000") << "a file name removed the service";

  ASSERT_EQ(RunParlen(home, instance, {"-RESTARTSMSSERVICE"}, &out), 0) << out;
  const std::string ini = ReadFile(home / "PARLEN.INI");
  EXPECT_NE(ini.find("ConfigurationUpdateTriggerRestart="), std::string::npos) << ini;
  EXPECT_TRUE(
      WaitFor([&] { return CurlStatus(home, web_port) != "000"; }, std::chrono::seconds(60)))
      << "the gateway came back";
  EXPECT_TRUE(
      WaitFor([&] { return CurlStatus(home, relay_port) != "000"; }, std::chrono::seconds(60)))
      << "the relay came back";

  ASSERT_EQ(RunParlen(home, instance, {"-STOPSMSSERVICE"}, &out), 0) << out;
  ASSERT_EQ(RunParlen(home, instance, {"/stopmmsservice"}, &out), 0) << out;
  EXPECT_EQ(CurlStatus(home, web_port), "000");
  EXPECT_EQ(CurlStatus(home, relay_port), "000");
  const std::string unit = "DaviziVOV_" + instance;
  EXPECT_NE(ReadFile(home / (unit + ".OUT")).find("Shutdown complete!"), std::string::npos);

  // Quiet removal prints no result box and asks nothing.
  ASSERT_EQ(RunParlen(home, instance, {"/i"}, &out), 0) << out;
  EXPECT_NE(out.find("Service successfully installed!"), std::string::npos) << out;
  ASSERT_EQ(RunParlen(home, instance, {"-quiet", "-removeservice"}, &out), 0) << out;
  EXPECT_EQ(out.find("Service successfully removed!"), std::string::npos) << out;
  EXPECT_EQ(out.find("Delete Configuration files"), std::string::npos) << out;
  EXPECT_TRUE(testing_support::Exists(home / "PARLEN.INI")) << "quiet removal deleted the data";
}

}  // namespace
