// Hard kills of the relay while a client hands it 200 mails, each to a gateway user's mailbox
// and a phone: once the queue has drained, every accepted mail has its mailbox copy and its
// stored MMS, and only the mails in flight at a kill have them twice.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mail_test_support.h"
#include "platform/dir_walk.h"
#include "relay/core/mail_queue_files.h"
#include "smtp_client_support.h"
#include "support/gateway_process.h"
#include "text/text_format.h"

namespace {
using mail_testing::FilesBelow;

using mail_testing::MailHome;
using testing_support::ReadFile;
using testing_support::WaitFor;

constexpr int kMails = 200;

std::string Marker(int n) {
  return Printf("crash-mark-%03d-end", n);
}


// The mail number of the marker in text, or -1.
int MarkerIn(const std::string& text) {
  const size_t at = text.find("crash-mark-");
  if (at == std::string::npos || at + 14 > text.size()) return -1;
  return std::atoi(text.c_str() + at + 11);
}

// The bytes of a gateway queue file's Data= line (hex): a WAP push notification names the
// message's subject there.
std::string PushData(const std::string& file) {
  const size_t at = file.find("\r\nData=");
  if (at == std::string::npos) return "";
  const size_t end = file.find("\r\n", at + 7);
  const std::string hex = file.substr(at + 7, end - at - 7);
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::strtol(hex.substr(i, 2).c_str(), nullptr, 16));
  return bytes;
}

// How many files of the list hold each marker, in their text or (push files) in their data.
std::map<int, int> CountMarkers(const std::vector<std::string>& files, bool push = false) {
  std::map<int, int> counts;
  for (const std::string& path : files) {
    const std::string text = ReadFile(path);
    const int n = MarkerIn(push ? PushData(text) : text);
    if (n >= 0) ++counts[n];
  }
  return counts;
}

// What the client saw: the mails that got "250 Message Accepted", and those whose data went
// out whole but whose answer the kill swallowed (the client sends them again).
struct ClientLog {
  std::mutex lock;
  std::set<int> accepted;
  std::vector<int> resent;
  std::atomic<int> accepted_count{0};
  std::atomic<bool> failed{false};
  std::string failure;
};

// Sends mails 0..kMails-1 one after another over one connection, as a mail server would:
// after a broken connection it connects again and repeats the mail that was not answered.
void SendMails(uint16_t port, bool to_phone, ClientLog& log) {
  mail_testing::SmtpClient client(20000);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (int n = 0; n < kMails; ++n) {
    for (;;) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::lock_guard<std::mutex> hold(log.lock);
        log.failure = Printf("mail %d not accepted before the deadline", n);
        log.failed = true;
        return;
      }
      if (!client.connected()) {
        if (!client.Connect(port) || client.Command("EHLO crash.test") != 250) {
          client.Close();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
      }
      const std::string mark = Marker(n);
      std::string reply;
      bool sent = false;
      int code = client.Command("MAIL FROM:<sender@outside.test>");
      if (code == 250) code = client.Command("RCPT TO:<carol@mms.test>", &reply);
      if (code == 250 && to_phone) code = client.Command("RCPT TO:<+4477001@mms.test>", &reply);
      if (code == 250) {
        code = client.Data(
            "From: sender@outside.test\r\nTo: carol@mms.test\r\n"
            "Subject: " +
                mark + "\r\n\r\nbody of " + mark + "\r\n",
            &sent, &reply);
      }
      if (code == 250 && reply.find("250 Message Accepted") != std::string::npos) {
        std::lock_guard<std::mutex> hold(log.lock);
        log.accepted.insert(n);
        ++log.accepted_count;
        break;
      }
      if (code > 0) {
        // A refusal is a fault here: every address is one the relay serves.
        std::lock_guard<std::mutex> hold(log.lock);
        log.failure = Printf("mail %d refused: %d %s", n, code, reply.c_str());
        log.failed = true;
        return;
      }
      if (sent) {
        std::lock_guard<std::mutex> hold(log.lock);
        log.resent.push_back(n);
      }
      client.Close();
    }
  }
  client.Command("QUIT");
}

// Mails to the mailbox and the phone, or (to_phone false) to the mailbox alone, which the
// processor takes in batches.
void HardKillsKeepEveryAcceptedMailsOutputs(bool to_phone) {
  MailHome home;
  home.AddUser("carol", "pw", true);
  const uint16_t smtp = testing_support::FreePort();
  home.WriteTolvexIni(
      "[TOLVEX]\r\nDomainName=mms.test\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
      "\r\nSMTPPort=" + std::to_string(smtp) + "\r\nPOP3Port=" +
      std::to_string(testing_support::FreePort()) + "\r\nSMTPIPAddressList=127.0.0.1\r\n");
  const std::string instance = testing_support::TestInstance("ic");
  const std::string in = MailQueueDirectory(MailQueue::kIn);
  int runs = 0;
  auto start = [&](std::unique_ptr<testing_support::ProgramRun>& relay) {
    relay = std::make_unique<testing_support::ProgramRun>("Tolvex", home.dir(), instance);
    ASSERT_TRUE(relay->Start(Printf("relay-%d.stderr", ++runs)));
    ASSERT_TRUE(
        WaitFor([&] { return testing_support::CanConnect(smtp); }, std::chrono::seconds(20)))
        << relay->Stderr();
  };
  auto kill = [&](std::unique_ptr<testing_support::ProgramRun>& relay) {
    relay->Signal(SIGKILL);
    relay->Wait(10000);
    relay.reset();
  };

  std::unique_ptr<testing_support::ProgramRun> relay;
  start(relay);
  ClientLog log;
  std::thread client(SendMails, smtp, to_phone, std::ref(log));
  // Kills while mails come in, and one after the last while the queue still drains.
  int kills = 0;
  size_t queued_at_kills = 0;  // mails the processor had still to finish
  for (int threshold : {40, 90, 140, kMails}) {
    const bool reached = WaitFor([&] { return log.failed || log.accepted_count >= threshold; },
                                 std::chrono::seconds(60));
    if (!reached || log.failed) break;
    kill(relay);
    queued_at_kills += MailHome::Files(in, "*.RFC").size();
    ++kills;
    start(relay);
    if (::testing::Test::HasFatalFailure()) break;
  }
  client.join();
  ASSERT_FALSE(log.failed) << log.failure;
  ASSERT_EQ(kills, 4);
  auto left = [&] {
    return MailHome::Files(in, "*.RFC").size() + MailHome::Files(in, "*.PRG").size() +
           MailHome::Files(in + "DECODE/").size();
  };
  // A loaded machine drains slowly: the wait goes on while mails keep leaving, and fails once
  // none has left for 40 s.
  for (size_t before = left(); before != 0;) {
    ASSERT_TRUE(WaitFor([&] { return left() < before; }, std::chrono::seconds(40)))
        << before << " mails stay\n"
        << relay->Stderr();
    before = left();
  }
  relay->Signal(SIGTERM);
  EXPECT_EQ(relay->Wait(20000), 0);
  EXPECT_TRUE(MailHome::Files(in + "FAILED/").empty());

  std::vector<std::string> copies, stored, pushes;
  for (const std::string& name : MailHome::Files(home.Mailbox("carol")))
    copies.push_back(home.Mailbox("carol") + name);
  FilesBelow(home.dir(), ".MMS", stored);
  FilesBelow(home.dir(), ".req", pushes);
  FilesBelow(home.dir(), ".REQ", pushes);
  const std::map<int, int> copy_count = CountMarkers(copies);
  const std::map<int, int> mms_count = CountMarkers(stored);
  const std::map<int, int> push_count = CountMarkers(pushes, true);

  auto count_of = [](const std::map<int, int>& counts, int n) {
    auto it = counts.find(n);
    return it == counts.end() ? 0 : it->second;
  };
  std::set<int> doubled;
  for (int n : log.accepted) {
    const int outputs[] = {count_of(copy_count, n), count_of(mms_count, n),
                           count_of(push_count, n)};
    EXPECT_GE(outputs[0], 1) << "no mailbox copy of mail " << n;
    EXPECT_EQ(outputs[1] >= 1, to_phone) << "stored MMS of mail " << n;
    EXPECT_EQ(outputs[2] >= 1, to_phone) << "notification of mail " << n;
    for (int count : outputs) {
      EXPECT_LE(count, 2) << n;
      if (count > 1) doubled.insert(n);
    }
  }
  // Only accepted mails have outputs (all of them were accepted in the end).
  EXPECT_EQ(log.accepted.size(), static_cast<size_t>(kMails));
  for (const auto* counts : {&copy_count, &mms_count, &push_count}) {
    for (const auto& [n, count] : *counts) EXPECT_TRUE(log.accepted.count(n)) << n;
  }

  // A mail is doubled only when a kill caught it: its answer lost (the client sent it again),
  // or the processor between making an output and recording it (one file at a time).
  std::set<int> resent(log.resent.begin(), log.resent.end());
  size_t doubled_by_processor = 0;
  for (int n : doubled)
    if (!resent.count(n)) ++doubled_by_processor;
  EXPECT_LE(resent.size(), static_cast<size_t>(kills));
  EXPECT_LE(doubled_by_processor, static_cast<size_t>(kills));
  // A batch's record names its copies before they are made: a kill doubles none of them.
  if (!to_phone) {
    EXPECT_EQ(doubled_by_processor, 0u);
  }
  std::printf(
      "[ crash    ] %d kills (%zu mails queued at them), %zu mails sent twice by the client "
      "(answer lost), %zu "
      "mails with doubled outputs (%zu of them by the processor), %zu copies, %zu "
      "stored MMS, %zu notification segments\n",
      kills, queued_at_kills, resent.size(), doubled.size(), doubled_by_processor, copies.size(),
      stored.size(), pushes.size());
}

TEST(InboundCrash, HardKillsKeepEveryAcceptedMailsOutputs) {
  HardKillsKeepEveryAcceptedMailsOutputs(true);
}

TEST(InboundCrash, HardKillsKeepEveryBatchedCopySingle) {
  HardKillsKeepEveryAcceptedMailsOutputs(false);
}

}  // namespace
