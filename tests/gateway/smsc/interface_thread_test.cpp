// Interface threads on a real queue against local servers: link failures with their alerts and
// recovery, a renamed interface, the DUDOduv virtual SMSC, local users, files that are no queue
// files, and many transmitters on one large queue.
#include "gateway/smsc/interface_thread.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "queue/interface_error_file.h"
#include "queue/interface_list.h"
#include "gateway/inbound/local_user_routing.h"
#include "gateway/inbound/replies_receipts.h"
#include "interface_test_support.h"
#include "logs/message_logs.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "runtime/data_directories.h"
#include "runtime/settings_record.h"
#include "smsc_test_support.h"

namespace {

using smsc_testing::CountOccurrences;
using smsc_testing::GatewayHome;
using smsc_testing::HttpAnswer;
using smsc_testing::InterfaceThreads;
using smsc_testing::LocalHttpServer;
using smsc_testing::QueueMessage;
using smsc_testing::ReadOutLogs;
using smsc_testing::SmsFile;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WaitFor;

std::string HttpName(uint16_t port) {
  return "HTTP - 127.0.0.1:" + std::to_string(port);
}

// The PhoneNumber parameter of a request head.
std::string PhoneNumberOf(const std::string& head) {
  size_t at = head.find("PhoneNumber=");
  if (at == std::string::npos) return "";
  // Steps over the 12 characters of "PhoneNumber=".
  at += 12;
  // The value ends at "&", or at the space before "HTTP/1.1" when it is the last parameter. "GET
  // /?PhoneNumber=4412&Sender=" gives 4412.
  return head.substr(at, head.find_first_of("& ", at) - at);
}

// Servers are locals of the test bodies here, so they close before TearDown stops the threads. A
// test that needs its threads finished while the server still stands calls StopAll itself.
class InterfaceThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CloseOutLog();
    CloseInLog();
    SetQueueSyncMode(QueueSyncMode::kNone);
    // Cleared before and after each test, so that routing read from one data root is not applied
    // in the next.
    ResetInboundRoutingCacheForTests();
  }
  void TearDown() override {
    threads_.StopAll();
    CloseOutLog();
    CloseInLog();
    SetQueueSyncMode(QueueSyncMode::kJournal);
    ResetInboundRoutingCacheForTests();
  }
  std::string Queue(const std::string& lines, const std::string& name = "") {
    return QueueMessage(home_.QueueDir(), SmsFile(lines), name);
  }
  std::string OutLog() const { return ReadOutLogs(home_.dir()); }
  std::string EventLog() const { return ReadFile(home_.dir() + "EVENTLOG.LOG"); }

  GatewayHome home_;
  InterfaceThreads threads_;
};

TEST_F(InterfaceThreadTest, LinkDownAlertsOnceAndRecovers) {
  // Bound but not listening: connections are refused and no other program can take the port.
  platform::UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port is left at 0, so the system picks a free one, and getsockname then tells which.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(holder.get(), reinterpret_cast<sockaddr*>(&addr), &size), 0);
  const uint16_t port = ntohs(addr.sin_port);
  const std::string name = HttpName(port);
  home_.WriteIni("[PARLEN]\nModem1=" + name + "\nInitRetryDelay=0\n[" + name + "]\nRoute1=*\n");
  threads_.Start(1 | 1 << 16);

  const std::string failure =
      "HTTP Failure -- Unable to connect to HTTP server at 127.0.0.1:" + std::to_string(port);
  // Link failures are logged as lines with "System" in place of a submitter and with an empty
  // number.
  const std::string system_line = ",System,," + name + "," + failure;
  ASSERT_TRUE(WaitFor([&] { return OutLog().find(system_line) != std::string::npos; }));
  // The interface error file is written just after the line.
  EXPECT_TRUE(WaitFor([&] { return ReadConnectionError(name) == failure; }))
      << ReadConnectionError(name);
  const std::string down =
      "Error initializing SMSC Interface '" + name + "'.  Interface is not available.";
  // One thread writes these lines in turn, so a fourth one proves that the third failure has been
  // dealt with and its alert, if due, is in the event log.
  ASSERT_TRUE(WaitFor([&] { return CountOccurrences(OutLog(), system_line) >= 4; }));
  EXPECT_EQ(CountOccurrences(EventLog(), down), 1);  // from the third failure on, once

  // The port has to be given up before the server can bind it. Until the server listens,
  // connections are still refused.
  holder.reset();
  LocalHttpServer server(nullptr, port);
  ASSERT_EQ(server.port(), port);
  // Compared byte for byte with the event log, spelling included.
  const std::string up =
      "SMSC Interface '" + name + "' successfully initiaized.  Error condition resolved.";
  ASSERT_TRUE(WaitFor([&] { return EventLog().find(up) != std::string::npos; }));
  // Checked without a wait, so the error file has to be gone by the time the recovery is logged.
  EXPECT_FALSE(Exists(InterfaceErrorFilePath(name)));
  // The session test alone brought the link up; this message shows that it also carries traffic.
  const std::string path = Queue("PhoneNumber=4412\nData=after the outage\n");
  ASSERT_TRUE(WaitFor([&] { return !Exists(path); }));
  EXPECT_EQ(CountOccurrences(EventLog(), up), 1);
  EXPECT_EQ(CountOccurrences(EventLog(), down), 1);
}

// Renaming Modem1 in the INI file must make its running thread drop the old host and connect to
// the new one, without a restart and without touching the thread of Modem2.
TEST_F(InterfaceThreadTest, NewHostReconnectsThatInterfaceOnly) {
  LocalHttpServer first;
  LocalHttpServer second;
  LocalHttpServer moved;
  const std::string one = HttpName(first.port());
  const std::string two = HttpName(second.port());
  const std::string three = HttpName(moved.port());
  home_.WriteIni("[PARLEN]\nModem1=" + one + "\nModem2=" + two + "\n[" + one + "]\nRoute1=*\n[" +
                 two + "]\nRoute1=*\n");
  threads_.Start(1 | 1 << 16);
  threads_.Start(2 | 1 << 16);
  ASSERT_TRUE(WaitFor([&] { return first.connections() >= 1 && second.connections() >= 1; }));
  const int second_connections = second.connections();

  ASSERT_TRUE(SMSIniWriteProfileString("PARLEN", "Modem1", three));
  ASSERT_TRUE(WaitFor([&] { return moved.connections() >= 1; }));  // the session test
  // The new name has no section and so no Route1 of its own. SMSCRoute directs the message to it
  // and keeps the second interface from taking it.
  const std::string path = Queue("PhoneNumber=4412\nData=moved\nSMSCRoute=" + three + "\n");
  ASSERT_TRUE(WaitFor([&] { return !Exists(path); }));
  EXPECT_EQ(moved.requests(), 1);
  // A session test opens a connection but sends no request, so the first server has seen none.
  EXPECT_EQ(first.requests(), 0);
  EXPECT_EQ(second.connections(), second_connections);  // the other link was left alone
  EXPECT_NE(OutLog().find(",OK -- " + three), std::string::npos);
}

TEST_F(InterfaceThreadTest, EmptiedEntryEndsTheThread) {
  LocalHttpServer server;
  const std::string name = HttpName(server.port());
  home_.WriteIni("[PARLEN]\nModem1=" + name + "\n[" + name + "]\nRoute1=*\n");
  std::atomic<bool> ended{false};
  // Run on a plain thread because InterfaceThreads sets the stop flag before it joins, which would
  // hide whether the thread ended by itself.
  std::thread thread([&] {
    ThreadProcessModem(1 | 1 << 16);
    ended = true;
  });
  ASSERT_TRUE(WaitFor([&] { return server.connections() >= 1; }));
  // Passing no value takes the Modem1 entry away while its thread is running.
  ASSERT_TRUE(SMSIniWriteProfileString("PARLEN", "Modem1", std::nullopt));
  EXPECT_TRUE(WaitFor([&] { return ended.load(); }));
  // Without this a thread that failed to end would block the join for ever. The flag is shared by
  // the process and is reset below for the tests that follow.
  if (!ended) SetStopFlag();
  thread.join();
  ResetStopFlagForTests();
}

// The number 4477 is registered in [DUDOduv] with the client's address, so that message must go
// there directly, while 4488 is left in the queue for the ordinary interface.
TEST_F(InterfaceThreadTest, VirtualSmscTakesRegisteredNumbersOnly) {
  LocalHttpServer client;  // the application that registered 4477
  LocalHttpServer smsc;
  const std::string name = HttpName(smsc.port());
  home_.WriteIni("[PARLEN]\nModem1=" + name + "\nDUDOduvEnabled=Yes\n[" + name +
                 "]\nRoute1=*\n[DUDOduv]\n4477=127.0.0.1:" + std::to_string(client.port()) + "\n");
  Settings().dudoduv_enabled = true;
  const std::string registered = Queue("PhoneNumber=4477\nData=for the client\n");
  const std::string other = Queue("PhoneNumber=4488\nData=for the smsc\n");
  // One at a time: a file the other thread holds for its routing test is passed, and an idle
  // virtual SMSC waits 30 s before its next pass.
  threads_.Start(0);
  ASSERT_TRUE(WaitFor([&] { return !Exists(registered); }));
  EXPECT_TRUE(Exists(other));
  threads_.Start(1 | 1 << 16);
  ASSERT_TRUE(WaitFor([&] { return !Exists(other); }));
  // Exactly one request at each server shows that neither message went to both.
  ASSERT_EQ(client.heads().size(), 1u);
  EXPECT_EQ(PhoneNumberOf(client.heads()[0]), "4477");
  ASSERT_EQ(smsc.heads().size(), 1u);
  EXPECT_EQ(PhoneNumberOf(smsc.heads()[0]), "4488");
  EXPECT_NE(OutLog().find(",4477,OK -- DUDODUV - VirtualSMSC"), std::string::npos);
}

TEST_F(InterfaceThreadTest, LocalRoutingThreadDeliversToLocalUsersOnly) {
  home_.WriteIni("[PARLEN]\nEnableLocalRoutingThread=Yes\n[Inbound SMS Routing]\nann=5555\n");
  Settings().enable_local_routing_thread = true;
  // Both flags are set outright, since the fixture does not touch this record and the test above
  // turns dudoduv_enabled on. Argument 0 is used in both tests; the flags differ.
  Settings().dudoduv_enabled = false;
  const std::string local = Queue("PhoneNumber=5555\nSender=123\nData=to ann\n");
  const std::string other = Queue("PhoneNumber=6666\nData=for nobody here\n");
  threads_.Start(0);
  ASSERT_TRUE(WaitFor([&] { return !Exists(local); }));
  int delivered = 0;
  // Searched with all subdirectories, so the test does not depend on the layout below the user's
  // directory.
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(GetUserQueueDirectory("ann"))) {
    if (e.is_regular_file()) {
      ++delivered;
      EXPECT_NE(ReadFile(e.path().string()).find("PhoneNumber=5555\r\nData=to ann\r\n"),
                std::string::npos);
    }
  }
  EXPECT_EQ(delivered, 1);
  // The thread is joined first, so nothing can change the remaining file while it is checked.
  threads_.StopAll();
  EXPECT_TRUE(Exists(other));  // passed, not failed
  // An [ErrorDetail] block would mean that the message had been counted as a failed attempt.
  EXPECT_EQ(ReadFile(other).find("[ErrorDetail]"), std::string::npos);
}

TEST_F(InterfaceThreadTest, FilesWithoutRecipientAreMovedAsideNotDeleted) {
  LocalHttpServer server;
  const std::string name = HttpName(server.port());
  home_.WriteIni("[PARLEN]\nModem1=" + name + "\n[" + name + "]\nRoute1=*\n");
  // Two ways to lack a recipient: this file has no [SMS] section at all, the next one has the
  // section but no PhoneNumber.
  const std::string garbage =
      QueueMessage(home_.QueueDir(), "not a queue file\r\n", "0000BAD1.req");
  const std::string no_recipient = Queue("Data=nobody\n", "0000BAD2.req");
  const std::string good = Queue("PhoneNumber=4412\nData=fine\n", "0000G00D.req");
  threads_.Start(1 | 1 << 16);
  ASSERT_TRUE(WaitFor([&] { return !Exists(good); }));
  ASSERT_TRUE(WaitFor([&] { return !Exists(garbage) && !Exists(no_recipient); }));
  const std::string bad = BadQueueFileDirectory();
  // Both files must arrive unchanged, byte for byte, so that their content is not lost.
  EXPECT_EQ(ReadFile(bad + "0000BAD1.req"), "not a queue file\r\n");
  EXPECT_EQ(ReadFile(bad + "0000BAD2.req"), SmsFile("Data=nobody\n"));
  // Named below the data root, as every other name in the logs.
  for (const std::string file : {"0000BAD1.req", "0000BAD2.req"}) {
    // The submitter and number fields stay empty, hence the three commas.
    EXPECT_NE(OutLog().find(file + ",,,Error:  No recipient, queue file moved to BADQ/" + file +
                            " -- " + name),
              std::string::npos)
        << OutLog();
  }
  EXPECT_EQ(OutLog().find(bad), std::string::npos) << OutLog();
  EXPECT_EQ(server.requests(), 1);
}

// Eight threads compete for the files of one queue. Each file must be claimed by a single thread,
// or a message would be sent twice.
TEST_F(InterfaceThreadTest, EightTransmittersSendEveryMessageExactlyOnce) {
  constexpr int kMessages = 10000;
  std::vector<std::atomic<int>> seen(kMessages);
  LocalHttpServer server([&](const std::string& head) {
    // Message i has the number 100000 + i, so 100042 is counted at index 42. A head without a
    // number gives 0 - 100000, which the range check drops.
    const int n = std::atoi(PhoneNumberOf(head).c_str()) - 100000;
    if (n >= 0 && n < kMessages) ++seen[static_cast<size_t>(n)];
    return HttpAnswer{};
  });
  // Only the counts matter here, so 10000 request heads are not kept in memory.
  server.SetRecording(false);
  const std::string name = HttpName(server.port());
  home_.WriteIni("[PARLEN]\nModem1=" + name + "\n[" + name + "]\nRoute1=*\nTransmitterCount=8\n");
  const std::string q = home_.QueueDir();
  // The queue is filled before a thread starts, so all of them find the same files waiting.
  for (int i = 0; i < kMessages; ++i) {
    QueueMessage(q, SmsFile("PhoneNumber=" + std::to_string(100000 + i) + "\nData=m\n"));
  }
  const std::vector<uint32_t> arguments = InterfaceThreadArguments();
  // TransmitterCount=8 yields one argument for each transmitter of the single interface.
  ASSERT_EQ(arguments.size(), 8u);
  for (uint32_t a : arguments) threads_.Start(a);
  ASSERT_TRUE(WaitFor([&] { return server.requests() >= kMessages; }, std::chrono::seconds(120)));
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_empty(q); }));
  // The count is taken after all threads have ended, so a late second sending would still be seen.
  threads_.StopAll();
  EXPECT_EQ(server.requests(), kMessages);
  // Counted apart from the total: one message sent twice and another one missing would still add
  // up to 10000.
  int twice = 0;
  int missing = 0;
  for (const std::atomic<int>& n : seen) {
    if (n == 0) ++missing;
    if (n > 1) ++twice;
  }
  EXPECT_EQ(missing, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(CountOccurrences(OutLog(), ",OK -- " + name), kMessages);
}

}  // namespace
