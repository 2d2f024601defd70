// The relay program as a process: start-up, single instance, a busy web port, the stop paths,
// its logs and its crash record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/shared_block.h"
#include "relay/relay_listeners.h"
#include "runtime/shared_blocks.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

// Runs the relay as a separate process on a temporary root and judges it from outside, through its
// stderr, the files under the root, HTTP status codes, exit codes and a shared memory block. A
// test writes TOLVEX.INI with fresh ports, builds a run with Relay(), starts it and waits for a
// line on its stderr before going on. The root and the instance name stay the same for the whole
// test, so a later run finds the files of an earlier one, and a run started beside another meets
// it under the same name.
class RelayProgram : public ::testing::Test {
 protected:
  // Written whole, so the running relay never reads half a file.
  void WriteTolvex(const std::string& text) {
    ASSERT_TRUE(platform::WriteWholeFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\n" + text));
  }
  void WriteParlen(const std::string& text) {
    ASSERT_TRUE(platform::WriteWholeFile(home_ / "PARLEN.INI", "[PARLEN]\r\n" + text));
  }
  // Every port set: the web port P, SMTP and POP3 on free ports too.
  // Without POP3Port the POP3 listener waits for one to be set.
  std::string Ports(bool pop3 = true) {
    // Each call draws a new port and overwrites web_, so web_ belongs to the TOLVEX.INI written
    // last; a run started from an earlier file has to be finished with before the next call.
    web_ = FreePort();
    std::string ports =
        "WebPort=" + std::to_string(web_) + "\r\nSMTPPort=" + std::to_string(FreePort()) + "\r\n";
    if (pop3) ports += "POP3Port=" + std::to_string(FreePort()) + "\r\n";
    // Alert mails go out: to a closed loopback port, never by MX to the outside.
    ports += "RelayHost=127.0.0.1:" + std::to_string(FreePort()) + "\r\n";
    return ports;
  }
  // Only builds the run. The caller starts it, and passes Start() a stderr file name of its own
  // when the test has several runs, so that their outputs stay apart.
  std::unique_ptr<ProgramRun> Relay() {
    return std::make_unique<ProgramRun>("Tolvex", home_.path(), instance_);
  }
  bool StartedOn(ProgramRun& run, uint16_t port) {
    return WaitFor(
        [&] {
          // The full stop is part of the match: without it a wait for port 4000 would also accept
          // a line naming port 40001.
          return run.Stderr().find("main:   Using web port " + std::to_string(port) + ".") !=
                 std::string::npos;
        },
        std::chrono::seconds(20));
  }
  std::string Curl(uint16_t port) {
    std::string out = home_ / "curl.out";
    // The body is thrown away and only the status code reaches the file. Without -f curl exits
    // with 0 on a 404 as well, so "404" means the server answered, while a refused connection or a
    // timeout gives the empty string.
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1:" +
                      std::to_string(port) + "/ > " + out;
    if (std::system(cmd.c_str()) != 0) return "";
    return ReadFile(out);
  }
  std::vector<std::string> MailFiles() {
    std::vector<std::string> files;
    for (const auto& e : platform::ListDirectory(home_ / "TOLVEXOUT/", "*.RFC")) {
      if (!e.is_dir) files.push_back(home_ / ("TOLVEXOUT/" + e.name));
    }
    return files;
  }
  // The relay's shared block as another program sees it.
  bool OpenBlock(platform::SharedBlock& block) {
    // The block's name has to be formed under the instance name the relay was started with, so the
    // variable is set before SharedBlockName() is called and held until the block is open.
    ScopedEnv instance("ZORVAT_INSTANCE", instance_);
    return block.Open(platform::SharedBlockName(kRelaySharedBlockName), 512);
  }
  // Ends in time with exit 0 and the last words on stderr. The wait catches a hang, the bound a
  // thread slow to see the stop flag, with room for a loaded machine (3 s seen beside a whole
  // sanitizer suite).
  void ExpectCleanStop(ProgramRun& run, std::chrono::steady_clock::time_point since) {
    // Wait() comes first, so that the clock and stderr are read after the process has ended. An
    // exit after 5 s passes this line and fails the 4 s bound below.
    EXPECT_EQ(run.Wait(10000), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - since, std::chrono::milliseconds(4000));
    EXPECT_NE(run.Stderr().find("Shutdown complete!"), std::string::npos);
  }

  // The runs are locals of the test bodies and are destroyed before the fixture's members, so no
  // run object outlives the directory it works in.
  TempDir home_;
  std::string instance_ = TestInstance("rl");
  uint16_t web_ = 0;
};

TEST_F(RelayProgram, StartsOnAnEmptyRootAnswersAndStaysAlone) {
  // Nothing but the ports, which tests always set: PARLEN.INI is made by the relay.
  WriteTolvex(Ports());
  auto relay = Relay();
  ASSERT_TRUE(relay->Start());
  ASSERT_TRUE(StartedOn(*relay, web_)) << relay->Stderr();
  EXPECT_TRUE(Exists(home_ / "TOLVEX.INI"));
  EXPECT_TRUE(Exists(home_ / "PARLEN.INI"));
  EXPECT_NE(relay->Stderr().find("main: Zorvat SMS/MMS Gateway"), std::string::npos);
  EXPECT_NE(relay->Stderr().find("service started."), std::string::npos);
  // "/" is a fetch of the empty data directory's index page, which it does not hold.
  EXPECT_EQ(Curl(web_), "404");
  // No alert recipient: no mail.
  EXPECT_TRUE(MailFiles().empty());

  // Same root and same instance name as the running relay, so this start has to be refused.
  auto second = std::make_unique<ProgramRun>("Tolvex", home_.path(), instance_);
  ASSERT_TRUE(second->Start("second.stderr"));
  EXPECT_EQ(second->Wait(10000), 255);
  EXPECT_NE(second->Stderr().find("is already active on this workstation."), std::string::npos);
  // The refused start must leave the first relay as it was, still running and still serving its
  // port.
  EXPECT_TRUE(relay->Running());
  EXPECT_EQ(Curl(web_), "404");
  // Taken before the signal, so that the bound covers the whole stop.
  auto since = std::chrono::steady_clock::now();
  relay->Signal(SIGTERM);
  ExpectCleanStop(*relay, since);
}

TEST_F(RelayProgram, StartUpAlertIsOneMailThatParses) {
  WriteTolvex(Ports(/*pop3=*/false));
  WriteParlen("AlertEMailRecip=ops@example.com\r\nAlertEMailSendWarning=No\r\n");
  auto relay = Relay();
  ASSERT_TRUE(relay->Start());
  ASSERT_TRUE(StartedOn(*relay, web_)) << relay->Stderr();
  // Waits for exactly one mail. Should a second one arrive between two polls, the count never
  // returns to 1 and the wait fails.
  ASSERT_TRUE(WaitFor([&] { return MailFiles().size() == 1; }, std::chrono::seconds(5)));
  std::string file = MailFiles().front();
  std::string check =
      "python3 -c \"import email,sys; m=email.message_from_binary_file(open(sys.argv[1],'rb')); "
      "assert m['Subject'].strip()=='DaviziVOV Alert - Information', m['Subject']; "
      "assert m['To']=='ops@example.com'; assert 'service started.' in m.get_payload()\" " +
      file;
  // A failed Python assert ends the interpreter with a non-zero status, which system() passes on.
  EXPECT_EQ(std::system(check.c_str()), 0) << ReadFile(file);
  // Python's check strips the subject, so this one pins the raw bytes: two spaces after the colon
  // and CRLF line ends.
  EXPECT_NE(ReadFile(file).find("\r\nSubject:  DaviziVOV Alert - Information\r\n"),
            std::string::npos);
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(10000), 0);
  // The stop report is a second mail.
  EXPECT_EQ(MailFiles().size(), 2u);
}

// A Python HTTP server holds the configured port while the relay starts. The relay has to serve on
// a dynamic port, publish that port in TOLVEX.INI and its state in the shared block, and take the
// configured port once the other server is gone.
TEST_F(RelayProgram, BusyWebPortFallsBackToADynamicPortUntilItFrees) {
  WriteTolvex(Ports());
  WriteParlen("AlertEMailRecip=ops@example.com\r\n");
  pid_t python = 0;
  platform::SpawnOptions options;
  // The options hold only the bare descriptor numbers; sink owns the descriptor and must stay open
  // through the spawn.
  platform::UniqueFd sink(::open("/dev/null", O_WRONLY));
  options.stdout_fd = sink.get();
  options.stderr_fd = sink.get();
  ASSERT_TRUE(platform::SpawnProcess(
      {"/usr/bin/python3", "-m", "http.server", std::to_string(web_), "--bind", "127.0.0.1"},
      options, &python));
  // The relay may start only once the port is really taken; otherwise it could win the port itself
  // and never fall back.
  ASSERT_TRUE(WaitFor([&] { return CanConnect(web_); }, std::chrono::seconds(10)));

  auto relay = Relay();
  ASSERT_TRUE(relay->Start());
  std::string dynamic_line = "Zorvat Tolvex server started on dynamic port number ";
  ASSERT_TRUE(WaitFor([&] { return relay->Stderr().find(dynamic_line) != std::string::npos; },
                      std::chrono::seconds(20)))
      << relay->Stderr();
  std::string err = relay->Stderr();
  // stoi() stops at the first character that is not a digit, so "41234." read from behind the
  // fixed text gives 41234.
  uint16_t dynamic =
      static_cast<uint16_t>(std::stoi(err.substr(err.find(dynamic_line) + dynamic_line.size())));
  // Polled, because the file may be written a little after the stderr line.
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadFile(home_ / "TOLVEX.INI").find("WebPortDynamic=" + std::to_string(dynamic)) !=
               std::string::npos;
      },
      std::chrono::seconds(5)));
  EXPECT_EQ(Curl(dynamic), "404");

  platform::SharedBlock block;
  ASSERT_TRUE(OpenBlock(block));
  // The block is shared memory, so each poll reads the relay's present bytes. Busy 1 with started
  // 0 is the fallback state; the two swap once the configured port is served.
  ASSERT_TRUE(
      WaitFor([&] { return block.data()[kRelayWebPortBusy] == 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(block.data()[kRelayWebStarted], 0);

  ::kill(python, SIGTERM);
  int code = 0;
  // Collects the child, so that it does not stay a zombie, and gives it time to let go of the port
  // before the relay is watched.
  platform::WaitForProcess(python, 10000, &code);
  ASSERT_TRUE(
      WaitFor([&] { return block.data()[kRelayWebStarted] == 1; }, std::chrono::seconds(15)));
  EXPECT_EQ(block.data()[kRelayWebPortBusy], 0);
  EXPECT_EQ(Curl(web_), "404");

  // One alert for the port, however often the listener tried.
  std::string wanted = "service unable to allocate web port " + std::to_string(web_) + ".";
  int alerts = 0;
  // The comparison adds 0 or 1 per mail, so this counts mails holding the text, and mails about
  // other events add nothing.
  for (const std::string& f : MailFiles()) alerts += ReadFile(f).find(wanted) != std::string::npos;
  EXPECT_EQ(alerts, 1);

  block.Close();
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(10000), 0);
  // The key tells of a port that no longer answers, so it must be gone by the end of the run.
  EXPECT_EQ(ReadFile(home_ / "TOLVEX.INI").find("WebPortDynamic"), std::string::npos);
}

TEST_F(RelayProgram, EveryStopPathEndsCleanlyAndASmallerTriggerDoesNothing) {
  enum Path { kSignal, kSharedByte, kTrigger };
  for (Path path : {kSignal, kSharedByte, kTrigger}) {
    SCOPED_TRACE(path);
    WriteTolvex(Ports());
    // Written anew in each turn, before the start, so that the relay begins from 20260101 even
    // after an earlier turn changed the file.
    WriteParlen("ConfigurationUpdateTriggerRestart=20260101\r\n");
    auto relay = Relay();
    ASSERT_TRUE(relay->Start("stop" + std::to_string(path) + ".stderr"));
    ASSERT_TRUE(StartedOn(*relay, web_)) << relay->Stderr();
    platform::SharedBlock block;
    // For the signal and the shared byte the request follows at once; the trigger path sets this
    // again.
    auto since = std::chrono::steady_clock::now();
    switch (path) {
      case kSignal:
        relay->Signal(SIGTERM);
        break;
      case kSharedByte:
        // The block is declared outside the switch, so the mapping stays open while the relay
        // stops and is closed only after the checks.
        ASSERT_TRUE(OpenBlock(block));
        block.data()[kRelayStopRequest] = 1;
        break;
      case kTrigger:
        WriteParlen("ConfigurationUpdateTriggerRestart=20251231\r\n");
        // 20251231 is below the starting value 20260101, so the relay must still be running after
        // the full 3 s.
        EXPECT_FALSE(WaitFor([&] { return !relay->Running(); }, std::chrono::seconds(3)));
        // The 3 s spent above would use up most of the 4 s bound, so the clock starts again just
        // before the value that counts, 20260102.
        since = std::chrono::steady_clock::now();
        WriteParlen("ConfigurationUpdateTriggerRestart=20260102\r\n");
        break;
    }
    ExpectCleanStop(*relay, since);
    if (path == kTrigger) {
      // The trigger path ends with exit 0 like the others; this line on stderr is what tells it
      // apart.
      EXPECT_NE(relay->Stderr().find("main: Restarting for configuration update"),
                std::string::npos);
    }
    block.Close();
  }
}

TEST_F(RelayProgram, DebugLogFollowsTheSwitchAndKeepsTheLastRun) {
  WriteTolvex(Ports() + "Debug=No\r\n");
  auto relay = Relay();
  ASSERT_TRUE(relay->Start());
  ASSERT_TRUE(StartedOn(*relay, web_));
  relay->Signal(SIGTERM);
  ASSERT_EQ(relay->Wait(10000), 0);
  EXPECT_FALSE(Exists(home_ / "TOLVEXDEBUG.LOG"));
  // Debug=No leaves out only the file: the thread messages still go to stderr.
  EXPECT_NE(relay->Stderr().find("ThreadListenSMTPIn: Thread started"), std::string::npos);

  // Both runs share the root. The first one creates the debug log and the second finds it there,
  // which is what the backup check needs.
  for (int run = 1; run <= 2; ++run) {
    WriteTolvex(Ports() + "Debug=Yes\r\n");
    auto again = Relay();
    ASSERT_TRUE(again->Start("run" + std::to_string(run) + ".stderr"));
    ASSERT_TRUE(StartedOn(*again, web_));
    again->Signal(SIGTERM);
    ASSERT_EQ(again->Wait(10000), 0);
    // Read after the exit, since the closing line is written during the shutdown.
    std::string log = ReadFile(home_ / "TOLVEXDEBUG.LOG");
    EXPECT_NE(log.find("main:  Shutdown:  Closing log files\r\n"), std::string::npos);
    // The port of the present run ties this log to it.
    EXPECT_NE(log.find("Using web port " + std::to_string(web_)), std::string::npos);
    if (run == 2) {
      // The second run of the day finds the first one's log moved aside.
      std::string backup = ReadFile(home_ / "TOLVEXDEBUG.BAK");
      EXPECT_NE(backup.find("main:  Shutdown:  Closing log files"), std::string::npos);
    }
  }
}

TEST_F(RelayProgram, FatalSignalIsOneDebugLineAndExit177ThenAHardKillStillRestarts) {
  WriteTolvex(Ports() + "Debug=Yes\r\n");
  auto relay = Relay();
  ASSERT_TRUE(relay->Start());
  ASSERT_TRUE(StartedOn(*relay, web_));
  relay->Signal(SIGSEGV);
  // Generous: the end waits for any thread caught in a disk wait on a loaded machine.
  std::string states;
  int code = relay->Wait(30000);
  if (code == -1) states = relay->ThreadStates();
  ASSERT_EQ(code, 177) << states;
  EXPECT_NE(relay->Stderr().find("UnhandledExceptionFilter: Exception occurred in thread #"),
            std::string::npos);
  EXPECT_NE(ReadFile(home_ / "TOLVEXDEBUG.LOG")
                .find("UnhandledExceptionFilter:  Exception occurred in thread #"),
            std::string::npos);
  EXPECT_FALSE(Exists(home_ / "EXCEPT.LOG"));

  WriteTolvex(Ports() + "Debug=Yes\r\n");
  auto next = Relay();
  ASSERT_TRUE(next->Start("next.stderr"));
  ASSERT_TRUE(StartedOn(*next, web_)) << next->Stderr();
  next->KillHard();
  WriteTolvex(Ports() + "Debug=Yes\r\n");
  auto after = Relay();
  ASSERT_TRUE(after->Start("after.stderr"));
  ASSERT_TRUE(StartedOn(*after, web_)) << after->Stderr();
  after->Signal(SIGTERM);
  EXPECT_EQ(after->Wait(10000), 0);
}

}  // namespace
