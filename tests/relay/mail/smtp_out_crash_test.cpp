// A hard kill of the relay while 500 mails go out to the sink: after the restart every
// recipient has its mail, complete, at least once; the duplicates of the kill are counted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <string>

#include "mail_peer_support.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "queue/queue_file.h"
#include "relay/core/mail_queue_files.h"
#include "relay/core/relay_core_test_support.h"
#include "support/gateway_process.h"
#include "support/peer_required.h"

namespace {

using testing_support::Exists;
using testing_support::FreePort;
using testing_support::ProgramRun;

// Must stay well above 150: the kill waits for out/msg-150.eml, and if the whole queue had drained
// by then, left_at_kill would be 0 and the test would fail.
constexpr int kMails = 500;

TEST(SmtpOutCrash, AHardKillLosesNoMail) {
  if (!mail_testing::HavePython("aiosmtpd")) SKIP_OR_FAIL_WITHOUT_PEER() << "python3-aiosmtpd is not installed";
  relay_testing::RelayHome home;
  mail_testing::SmtpSink sink;
  ASSERT_TRUE(sink.Start()) << sink.Log();
  ASSERT_TRUE(platform::WriteWholeFile(
      home.path("TOLVEX.INI"),
      "[TOLVEX]\r\nWebPort=" + std::to_string(FreePort()) + "\r\nSMTPPort=" +
          std::to_string(FreePort()) + "\r\nPOP3Port=" + std::to_string(FreePort()) +
          "\r\nRelayHost=127.0.0.1:" + std::to_string(sink.port()) + "\r\n"));
  // The unsynced mode covers just the 500 writes of this process; the journal mode is back before
  // the relay starts.
  SetQueueSyncMode(QueueSyncMode::kNone);
  const std::string out = MailQueueDirectory(MailQueue::kOut);
  std::string filler;
  for (int line = 0; line < 20; ++line) filler += std::string(98, 'f') + "\r\n";
  // Drops the last CR LF, so filler is 20 * 100 - 2 = 1998 bytes; the message text below adds its
  // own CR LF before the "end" line.
  filler.resize(filler.size() - 2);
  for (int i = 0; i < kMails; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_TRUE(WriteMailQueueFile(out,
                                   "From: a@relay.example\r\nTo: r" + n +
                                       "@example.com\r\nSubject: m" + n + "\r\n\r\n" + filler +
                                       "\r\nend " + n + "\r\n",
                                   "test"));
  }
  SetQueueSyncMode(QueueSyncMode::kJournal);
  const std::string instance = testing_support::TestInstance("crash");
  {
    ProgramRun relay("Tolvex", home.dir(), instance);
    ASSERT_TRUE(relay.Start("first.stderr"));
    ASSERT_TRUE(web_testing::WaitFor([&] { return Exists(sink.dir() / "out/msg-150.eml"); },
                                     std::chrono::seconds(120)))
        << relay.Stderr();
    // SIGKILL cannot be caught, so the relay gets no chance to finish a delivery or tidy its
    // queue.
    relay.Signal(SIGKILL);
    relay.Wait(10000);
  }
  auto rfc_left = [&] {
    size_t n = 0;
    for (const auto& e : platform::ListDirectoryNames(out, "*.RFC"))
      if (e.name != ".") ++n;
    return n;
  };
  // Taken after the process is gone, so the count no longer moves. Zero would mean the kill came
  // too late and the restart had nothing to recover.
  const size_t left_at_kill = rfc_left();
  EXPECT_GT(left_at_kill, 0u);
  {
    ProgramRun relay("Tolvex", home.dir(), instance);
    ASSERT_TRUE(relay.Start("second.stderr"));
    ASSERT_TRUE(web_testing::WaitFor([&] { return rfc_left() == 0; }, std::chrono::seconds(180)))
        << relay.Stderr();
    relay.Signal(SIGTERM);
    EXPECT_EQ(relay.Wait(20000), 0);
  }
  std::map<std::string, int> seen;
  for (const auto& m : sink.Messages()) {
    ASSERT_EQ(m.rcpt.size(), 1u);
    const std::string n = m.rcpt[0].substr(1, m.rcpt[0].find('@') - 1);
    // The numbered end line directly after the filler shows that the body arrived whole and
    // belongs to this recipient.
    EXPECT_NE(m.data.find(filler + "\r\nend " + n + "\r\n"), std::string::npos) << m.data;
    ++seen[n];
  }
  int duplicates = 0;
  for (int i = 0; i < kMails; ++i) {
    auto it = seen.find(std::to_string(i));
    EXPECT_NE(it, seen.end()) << "r" << i << " got nothing";
    // A mail seen twice adds 1, one seen three times adds 2; a missing one was reported above and
    // adds nothing.
    if (it != seen.end() && it->second > 1) duplicates += it->second - 1;
  }
  std::printf("[ crash    ] %d mails left at the kill, %d duplicate deliveries after it\n",
              static_cast<int>(left_at_kill), duplicates);
  EXPECT_LE(duplicates, 1);  // at most the one in flight
  // The retry state must go together with its mail, so no .INI may outlive the drained queue.
  EXPECT_TRUE(platform::ListDirectoryNames(out, "*.INI").empty());
}

}  // namespace
