// The gateway program as a process: start-up, single instance, the stop paths, restart trigger.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include "gateway/gateway_main.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/shared_block.h"
#include "gateway/web/web_server_test_support.h"
#include "runtime/shared_blocks.h"
#include "support/gateway_process.h"
#include "support/test_support.h"
#include "support/peer_required.h"

namespace {
using namespace testing_support;

class GatewayProgram : public ::testing::Test {
 protected:
  // Written whole (temp file and rename), so the running gateway never reads half a file.
  void WriteIni(const std::string& text) {
    ASSERT_TRUE(platform::WriteWholeFile(home_ / "PARLEN.INI", text));
  }
  // A configuration with Debug on and the web server on a free port.
  uint16_t UsePort() {
    port_ = FreePort();
    WriteIni("[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port_) + "\r\n");
    return port_;
  }
  // The tag becomes part of the instance name. Gateways with the same tag compete for one
  // instance, and different tags give independent ones, while the data directory, with its INI and
  // logs, is shared by all of them.
  std::unique_ptr<ProgramRun> Gateway(const std::string& tag = "") {
    return std::make_unique<ProgramRun>("Parlens", home_.path(), instance_ + tag);
  }
  // The tag is left out here, so this name fits only a gateway started without one.
  std::string SharedName() const {
    return "/" + std::string(kGatewaySharedBlockName) + "_" + instance_;
  }
  // The log is read anew on each call, which lets WaitFor poll for a line that is still to come.
  bool DebugLogHas(const std::string& text) {
    return ReadFile(home_ / "SMSDEBUG.LOG").find(text) != std::string::npos;
  }

  TempDir home_;
  std::string instance_ = TestInstance("gw");
  uint16_t port_ = 0;
};

TEST_F(GatewayProgram, EmptyDataRootCreatesIniFilesAndListensOn8800) {
  // An empty data root names no port, so the gateway falls back to 8800. The test cannot choose
  // another port and is skipped when something already listens there.
  if (CanConnect(8800)) GTEST_SKIP() << "port 8800 is in use on this machine";
  auto gw = Gateway();
  ASSERT_TRUE(gw->Start());
  ASSERT_TRUE(WaitFor([] { return CanConnect(8800); })) << gw->Stderr();
  EXPECT_TRUE(Exists(home_ / "PARLEN.INI"));
  EXPECT_TRUE(Exists(home_ / "TOLVEX.INI"));
  // Waiting for the port first makes sure the signal reaches a gateway that has finished starting.
  gw->Signal(SIGINT);
  EXPECT_EQ(gw->Wait(), 0);
}

TEST_F(GatewayProgram, SecondStartIsRefusedAndABlockOfAKilledGatewayIsReclaimed) {
  uint16_t port = UsePort();
  auto first = Gateway();
  ASSERT_TRUE(first->Start("first.stderr"));
  ASSERT_TRUE(WaitFor([&] { return CanConnect(port); })) << first->Stderr();

  auto second = Gateway();
  // Start only reports that the process was launched. The refusal shows in the exit code, 255,
  // which is what a return value of -1 becomes once it is cut to eight bits.
  ASSERT_TRUE(second->Start("second.stderr"));
  EXPECT_EQ(second->Wait(), 255);
  EXPECT_NE(second->Stderr().find("Zorvat SMS/MMS Gateway v"), std::string::npos);
  EXPECT_NE(second->Stderr().find(" is already active on this workstation.\n"), std::string::npos);
  // The running gateway is untouched: still serving, its block not zeroed.
  platform::SharedBlock block;
  ASSERT_TRUE(block.Open(SharedName(), 512));
  // The started marker is still 1, so the refused start did not clear the block it found.
  EXPECT_EQ(block.data()[kSharedWebStarted], 1);
  EXPECT_TRUE(first->Running());
  EXPECT_TRUE(CanConnect(port));
  // The test gives up its own view of the block before the kill, so it is not holding it when the
  // third gateway reclaims it.
  block.Close();

  // A process killed hard cannot clean up, so its shared block stays behind. The third gateway has
  // the same instance name and port and must still start.
  first->KillHard();
  auto third = Gateway();
  ASSERT_TRUE(third->Start("third.stderr"));
  ASSERT_TRUE(WaitFor([&] { return CanConnect(port); })) << third->Stderr();
  third->Signal(SIGTERM);
  EXPECT_EQ(third->Wait(), 0);
}

TEST_F(GatewayProgram, StopSignalsShutDownCleanly) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    uint16_t port = UsePort();
    // The signal number serves as the tag, so each of the three runs has its own instance name.
    auto gw = Gateway(std::to_string(sig));
    ASSERT_TRUE(gw->Start());
    ASSERT_TRUE(WaitFor([&] { return CanConnect(port); })) << gw->Stderr();
    gw->Signal(sig);
    EXPECT_EQ(gw->Wait(), 0) << "signal " << sig;
    std::string err = gw->Stderr();
    // The subtraction below is unsigned and would wrap round for a shorter text, so the length is
    // checked first.
    ASSERT_GE(err.size(), 18u);
    // The message has 18 characters and must be the very last output, without even a line end
    // after it.
    EXPECT_EQ(err.substr(err.size() - 18), "Shutdown complete!") << err;
    EXPECT_TRUE(DebugLogHas("main:  Shutdown:  Closing log files"));
    // Logged before the stop, so it lands before the log is closed.
    EXPECT_TRUE(DebugLogHas("HandlerRoutine:  Initiating shutdown...")) << err;
  }
  std::string events = ReadFile(home_ / "EVENTLOG.LOG");
  EXPECT_NE(events.find("service started.  Using web port"), std::string::npos);
  EXPECT_NE(events.find("service stopped."), std::string::npos);
}

TEST_F(GatewayProgram, StopByteFromAnotherProcess) {
  uint16_t port = UsePort();
  auto gw = Gateway();
  ASSERT_TRUE(gw->Start());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(port); })) << gw->Stderr();
  platform::SharedBlock block;
  ASSERT_TRUE(block.Open(SharedName(), 512));
  // One byte in the shared block is the whole request; no signal is sent, so the gateway has to
  // notice the byte itself.
  block.data()[kSharedStopRequest] = 1;
  EXPECT_EQ(gw->Wait(2000), 0) << "the gateway must stop within 2 seconds";
}

TEST_F(GatewayProgram, RestartTriggerStopsOnlyForALaterValue) {
  port_ = FreePort();
  std::string head = "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port_) + "\r\n";
  // This value is present at the start and must not cause a restart; it becomes the mark that
  // later values are measured against.
  WriteIni(head + "ConfigurationUpdateTriggerRestart=20261221120000\r\n");
  auto gw = Gateway();
  ASSERT_TRUE(gw->Start());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(port_); })) << gw->Stderr();
  WriteIni(head + "ConfigurationUpdateTriggerRestart=20261221110000\r\n");
  // Wait gives -1 while the process still runs. The 2.5 seconds also leave the gateway time to
  // read the lower value, ending in 110000 instead of 120000, before its absence of reaction is
  // judged.
  EXPECT_EQ(gw->Wait(2500), -1) << "a smaller value must not restart\n"
                                << gw->Stderr() << ReadFile(home_ / "SMSDEBUG.LOG");
  EXPECT_FALSE(DebugLogHas("Restarting for configuration update"));
  // The value ending in 130000 is above the one seen at the start, so the gateway now has to stop
  // by itself, with exit code 0.
  WriteIni(head + "ConfigurationUpdateTriggerRestart=20261221130000\r\n");
  EXPECT_EQ(gw->Wait(5000), 0);
  EXPECT_TRUE(DebugLogHas("main:  Restarting for configuration update"));
}

TEST_F(GatewayProgram, BusyWebPortMarksTheBlockAlertsAndFails) {
  // Hold the port the gateway is configured for.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // The port in addr is 0, so the system picks a free one, and getsockname below tells which.
  // Binding to all addresses makes sure the gateway's own bind on that port collides.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t port = ntohs(addr.sin_port);
  WriteIni("[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port) + "\r\n");

  auto gw = Gateway();
  ASSERT_TRUE(gw->Start());
  // The marker file is the first visible sign of the failure, so the test waits for it before
  // looking at the block and the logs.
  ASSERT_TRUE(WaitFor([&] { return Exists(home_ / "SOCKET.ERR"); })) << gw->Stderr();
  platform::SharedBlock block;
  ASSERT_TRUE(WaitFor([&] { return block.Open(SharedName(), 512); }));
  EXPECT_EQ(block.data()[kSharedWebPortBusy], 1);
  // The marker comes first, then the alert mail, then the event-log entry.
  std::string alert = "not started, unable to allocate web port " + std::to_string(port);
  EXPECT_TRUE(
      WaitFor([&] { return ReadFile(home_ / "EVENTLOG.LOG").find(alert) != std::string::npos; }));
  EXPECT_TRUE(DebugLogHas("Error 98 from socket bind"));  // EADDRINUSE
  block.Close();
  // The gateway pauses before it exits; a stop request cuts the pause short.
  gw->Signal(SIGTERM);
  // The exit code stays 255 although SIGTERM ended the pause: the failed start decides it, unlike
  // a stop of a running gateway, which gives 0.
  EXPECT_EQ(gw->Wait(), 255);
  // The port stays occupied until the gateway has ended, so a later attempt to bind it could not
  // succeed either.
  close(holder);
}

}  // namespace

namespace {
using namespace testing_support;

// A self-signed server certificate where the SSL plug-in looks for it.
void MakeCertificate(const TempDir& home) {
  int code = -1;
  // The -nodes option leaves the key without a passphrase, since nobody could type one in.
  // RunProcess only tells whether the tool ran; whether it succeeded is in the exit code checked
  // afterwards.
  ASSERT_TRUE(platform::RunProcess(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", home / "SSL.KEY",
       "-out", home / "SSL.CRT", "-days", "2", "-subj", "/CN=localhost"},
      {}, 60000, &code));
  ASSERT_EQ(code, 0);
}

TEST_F(GatewayProgram, SslPortOnlyWithThePluginAndACertificate) {
  // The three runs share one INI with both ports and differ in one condition each: no certificate,
  // certificate and plug-in, certificate without plug-in. The certificate must therefore not exist
  // before the first run has ended.
  uint16_t web = FreePort(), ssl = FreePort();
  WriteIni("[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(web) +
           "\r\nWebPortSSL=" + std::to_string(ssl) + "\r\n");
  {
    // No certificate yet: the SSL port is not read.
    auto gw = Gateway("a");
    ASSERT_TRUE(gw->Start("a.stderr"));
    ASSERT_TRUE(WaitFor([&] { return CanConnect(web); })) << gw->Stderr();
    // The web port already answers at this point, so a closed SSL port is not just a gateway that
    // is still starting.
    EXPECT_FALSE(CanConnect(ssl));
    gw->Signal(SIGTERM);
    EXPECT_EQ(gw->Wait(), 0);
  }
  MakeCertificate(home_);
  {
    auto gw = Gateway("b");
    ASSERT_TRUE(gw->Start("b.stderr"));
    ASSERT_TRUE(WaitFor([&] { return CanConnect(ssl); })) << gw->Stderr();
    // The port accepts connections a moment before the line is written.
    EXPECT_TRUE(WaitFor([&] {
      return DebugLogHas("SSL Web server started on port number " + std::to_string(ssl));
    }));
    gw->Signal(SIGTERM);
    EXPECT_EQ(gw->Wait(), 0);
  }
  {
    // Without the plug-in the SSL port counts as 0 whatever the INI says.
    TempDir empty;
    auto gw = Gateway("c");
    // The empty directory has to be set before the start, as it decides where the new process
    // looks for the plug-in.
    gw->SetProgramDirectory(empty.path());
    ASSERT_TRUE(gw->Start("c.stderr"));
    ASSERT_TRUE(WaitFor([&] { return CanConnect(web); })) << gw->Stderr();
    EXPECT_FALSE(CanConnect(ssl));
    gw->Signal(SIGTERM);
    EXPECT_EQ(gw->Wait(), 0);
  }
}
}  // namespace

namespace {
using namespace testing_support;

TEST_F(GatewayProgram, WapPushDatagramOnPort2948BecomesAnInboundFile) {
  port_ = FreePort();
  WriteIni("[PARLEN]\r\nDebug=Yes\r\nListenMMSNotificationIP=Yes\r\nWebPort=" +
           std::to_string(port_) + "\r\n");
  auto gw = Gateway();
  ASSERT_TRUE(gw->Start());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(port_); })) << gw->Stderr();
  // The port number is fixed, so another program may hold it. If the line does not appear within
  // three seconds, the test is skipped instead of failing.
  if (!WaitFor([&] { return DebugLogHas("Listen for MMS Notifications over IP active"); },
               std::chrono::seconds(3)))
    GTEST_SKIP() << "UDP port 2948 is in use on this machine";
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(2948);
  // The bytes come back as two upper-case hex digits each, leading zeros included: 01, 02, 0A
  // become "Data=01020A".
  const unsigned char datagram[] = {0x01, 0x02, 0x0A};
  ASSERT_EQ(sendto(s, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            3);
  close(s);
  std::string found;
  // The file may be listed before it has content, so the search repeats until the text read is not
  // empty.
  ASSERT_TRUE(WaitFor([&] {
    for (const auto& e : platform::ListDirectory(home_ / "SMS-IN", "*.IN"))
      found = ReadFile(home_ / ("SMS-IN/" + e.name));
    return !found.empty();
  })) << gw->Stderr();
  EXPECT_NE(found.find("[SMS-IN]\r\n"), std::string::npos);
  EXPECT_NE(found.find("Sender=IPNotify\r\n"), std::string::npos);
  EXPECT_NE(found.find("UDH=0605040B8423F0\r\n"), std::string::npos);
  EXPECT_NE(found.find("DCS=4\r\n"), std::string::npos);
  EXPECT_NE(found.find("Data=01020A\r\n"), std::string::npos);
  gw->Signal(SIGTERM);
  EXPECT_EQ(gw->Wait(), 0);
}
}  // namespace

namespace {
using namespace testing_support;

TEST_F(GatewayProgram, BusySmppPortDoesNotStopTheGateway) {
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // As in the web port test, port 0 lets the system choose a free port, which the test then keeps
  // occupied.
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  uint16_t busy = ntohs(addr.sin_port);
  port_ = FreePort();
  WriteIni("[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port_) +
           "\r\nSMPPPort=" + std::to_string(busy) + "\r\n");
  auto gw = Gateway();
  ASSERT_TRUE(gw->Start());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(port_); })) << gw->Stderr();
  platform::SharedBlock block;
  ASSERT_TRUE(WaitFor([&] { return block.Open(SharedName(), 512); }));
  // The web server comes up before the state of the SMPP port is known for certain, so the byte is
  // polled. Unlike a busy web port, this failure leaves the gateway running.
  ASSERT_TRUE(WaitFor([&] { return block.data()[kSharedSmppPortBusy] == 1; }));
  EXPECT_EQ(block.data()[kSharedSmppStarted], 0);
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(home_ / "EVENTLOG.LOG")
               .find("SMPP server not started, unable to allocate port " + std::to_string(busy)) !=
           std::string::npos;
  }));
  EXPECT_TRUE(gw->Running());
  block.Close();
  close(holder);

  // A free SMPP port is served.
  uint16_t smpp = FreePort();
  gw->Signal(SIGTERM);
  // The first gateway must be gone before the INI changes and the second starts, because both use
  // the same web port.
  ASSERT_EQ(gw->Wait(), 0);
  WriteIni("[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port_) +
           "\r\nSMPPPort=" + std::to_string(smpp) + "\r\n");
  auto second = Gateway("2");
  ASSERT_TRUE(second->Start("second.stderr"));
  ASSERT_TRUE(WaitFor([&] { return CanConnect(smpp); })) << second->Stderr();
  EXPECT_TRUE(WaitFor(
      [&] { return DebugLogHas("SMPP server started on port number " + std::to_string(smpp)); }));
  second->Signal(SIGTERM);
  EXPECT_EQ(second->Wait(), 0);
}
// The PHP workers the web server starts end with the gateway.
TEST_F(GatewayProgram, PhpWorkersStopWithTheGateway) {
  // The PHP support needs the real php-cgi program, so without it there is nothing to run here.
  if (!Exists("/usr/bin/php-cgi")) SKIP_OR_FAIL_WITHOUT_PEER() << "php-cgi is not installed";
  port_ = FreePort();
  WriteIni("[PARLEN]\r\nDebug=Yes\r\nPHPEnable=Yes\r\nWebPort=" + std::to_string(port_) + "\r\n");
  ASSERT_TRUE(platform::MakeDirectories(home_ / "PHP"));
  // The script prints the number of the process that runs it, which is how the test learns the
  // worker's process id.
  ASSERT_TRUE(platform::WriteWholeFile(home_ / "PHP/pid.php", "<?php echo getmypid();"));
  auto gw = Gateway();
  ASSERT_TRUE(gw->Start());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(port_); })) << gw->Stderr();

  std::string out = home_ / "curl.out";
  platform::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions options;
  options.stdout_fd = out_fd.get();
  int code = -1;
  ASSERT_TRUE(platform::RunProcess(
      {"curl", "-s", "http://127.0.0.1:" + std::to_string(port_) + "/PHP/pid.php"}, options, 30000,
      &code));
  // atoi gives 0 for text that does not begin with a number, so an error page in place of the
  // script's output is caught by the next check.
  const pid_t worker = static_cast<pid_t>(std::atoi(ReadFile(out).c_str()));
  ASSERT_GT(worker, 0) << ReadFile(out);
  EXPECT_TRUE(DebugLogHas("PHP FastCGI Support initialised on 127.0.0.1:"));
  // Signal 0 is not delivered; the call only tells whether the process exists. This proves the
  // worker was alive before the stop, so its later absence means something.
  EXPECT_EQ(::kill(worker, 0), 0);

  gw->Signal(SIGTERM);
  EXPECT_EQ(gw->Wait(), 0);
  // The worker may vanish a moment after the gateway, so the check is repeated until the process
  // id is no longer known.
  EXPECT_TRUE(WaitFor([&] { return ::kill(worker, 0) != 0; })) << "worker " << worker;
}

// A process that still runs: not ended, and not a zombie waiting for a parent to reap it.
bool IsRunning(pid_t pid) {
  // A zombie still has its process id and passes this call, so the state is read from /proc as
  // well.
  if (::kill(pid, 0) != 0) return false;
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself contain one, so the last one is searched
  // for. In "12 (php-cgi) S 1" the state is the letter two places after it. An empty text, as when
  // the process has just gone, counts as not running.
  const size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

// The FastCGI workers of a gateway killed hard end with it, and a start kills any a killed run
// of this gateway left behind (here one made by hand, as an older run would leave it), but
// not a worker of another gateway; a POST whose body arrives in pieces is answered as soon
// as the last piece is in.
TEST_F(GatewayProgram, PhpWorkersEndWithAKilledGatewayAndStraysAreReapedAtStart) {
  if (!Exists("/usr/bin/php-cgi")) GTEST_SKIP() << "php-cgi is not installed";
  port_ = FreePort();
  WriteIni("[PARLEN]\r\nDebug=Yes\r\nPHPEnable=Yes\r\nWebPort=" + std::to_string(port_) + "\r\n");
  ASSERT_TRUE(platform::MakeDirectories(home_ / "PHP"));
  ASSERT_TRUE(platform::WriteWholeFile(home_ / "PHP/pid.php", "<?php echo getmypid();"));
  ASSERT_TRUE(platform::WriteWholeFile(
      home_ / "PHP/post.php", "<?php echo 'got ' . strlen(file_get_contents('php://input'));"));

  // The environment entry ties a worker to a data directory and an instance name, and it is what
  // tells the gateway's own strays from those of others. These workers are children of the test,
  // not of a gateway.
  auto StartStray = [&](const std::string& instance, pid_t* pid) {
    platform::SpawnOptions options;
    options.environment = {"ZORVAT_PHP_WORKER_OF=" + home_.dir() + "#" + instance};
    ASSERT_TRUE(platform::SpawnProcess(
        {"/usr/bin/php-cgi", "-b", "127.0.0.1:" + std::to_string(FreePort())}, options, pid));
  };
  pid_t stray = 0, other = 0;
  StartStray(instance_, &stray);
  // The other instance name is the same text plus an "x", so a comparison of the beginning alone
  // would wrongly take this worker for the gateway's own.
  StartStray(instance_ + "x", &other);

  auto gw = Gateway();
  ASSERT_TRUE(gw->Start());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(port_); })) << gw->Stderr();
  int code = -1;
  // The stray is a child of the test, so it is waited for here, which also reaps it; otherwise it
  // would linger as a zombie after being stopped.
  EXPECT_EQ(platform::WaitForProcess(stray, 10000, &code), platform::WaitResult::kExited);
  EXPECT_TRUE(DebugLogHas("Stopped 1 PHP workers left by an earlier run"));
  EXPECT_TRUE(IsRunning(other));
  // The gateway rightly left this worker alone, so the test has to end it.
  platform::KillProcessTree(other);

  std::vector<pid_t> workers;
  // Two rounds show that the workers answer again after a first request. The ids of both rounds
  // are collected, so the same worker may be in the list twice, which does no harm to the final
  // check.
  for (int n = 0; n < 2; ++n) {
    // Two requests at once take two workers.
    std::vector<std::unique_ptr<web_server_testing::Client>> clients;
    // Both requests are sent before either answer is read; one after the other, they could be
    // served by a single worker.
    for (int c = 0; c < 2; ++c) {
      clients.push_back(std::make_unique<web_server_testing::Client>(port_));
      ASSERT_TRUE(clients.back()->Send("GET /PHP/pid.php HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    for (auto& client : clients) {
      web_server_testing::HttpReply reply = client->Read();
      workers.push_back(static_cast<pid_t>(std::atoi(reply.body.c_str())));
      EXPECT_GT(workers.back(), 0) << reply.body;
    }
    // The POST is sent once only, in the second round, when workers are already running.
    if (n == 0) continue;

    web_server_testing::Client post(port_);
    // The header announces 6000 bytes but only 2000 follow at first; the other 4000 are sent
    // separately. The script reports the length it received, so "got 6000" proves the pieces were
    // joined.
    ASSERT_TRUE(post.Send("POST /PHP/post.php HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                          "application/octet-stream\r\nContent-Length: 6000\r\n\r\n" +
                          std::string(2000, 'a')));
    ASSERT_TRUE(post.Send(std::string(4000, 'b')));
    // The clock starts after the last piece, so only the time to answer a complete body is
    // measured.
    const auto sent = std::chrono::steady_clock::now();
    web_server_testing::HttpReply reply = post.Read();
    EXPECT_EQ(reply.body, "got 6000");
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(1500));
  }

  gw->Signal(SIGKILL);
  // The wait reports a death by signal as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(gw->Wait(), 128 + SIGKILL);
  for (pid_t worker : workers) {
    // The gateway is no longer there to reap its workers, so a dead one may stay a zombie for a
    // while. IsRunning counts that as ended, where a plain kill with signal 0 would not.
    EXPECT_TRUE(WaitFor([&] { return !IsRunning(worker); })) << "worker " << worker;
  }
}

}  // namespace
