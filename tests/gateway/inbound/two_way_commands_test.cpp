// 2-way commands over real files, a local HTTP server and real programs: choosing the entry,
// URL commands with their replies and retries, programs that take a text as one argument,
// mailto: queue files, and the receipt worker with the message-id store.
#include "gateway/inbound/two_way_commands.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "gateway/inbound/inbound_filing.h"
#include "gateway/inbound/inbound_worker.h"
#include "inbound_test_support.h"
#include "logs/message_logs.h"
#include "quendal/directories.h"
#include "quendal/message_id_store.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "support/web_test_support.h"

namespace {

using inbound_testing::FilesIn;
using inbound_testing::InboundHome;
using inbound_testing::Lines;
using testing_support::ReadFile;
using web_testing::OkResponse;
using web_testing::Reply;
using web_testing::ScriptedHttpServer;

// The value of a "Key=" line of a queue file, empty when absent.
std::string Field(const std::string& content, const std::string& key) {
  for (const std::string& line : Lines(content))
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  return {};
}

// The retry gate passes at once: the last try is made to lie long ago.
void MakeRetryDue(const std::string& path) {
  std::string content = ReadFile(path);
  const size_t at = content.find("LastRetryTime=");
  ASSERT_NE(at, std::string::npos);
  content.replace(at + 14, 14, "20000101000000");
  testing_support::WriteFile(path, content);
}

class TwoWayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Ini("");
    InitStatsCounters();
  }
  void TearDown() override {
    SetTwoWayProgramTimeoutForTests(0);
    SMSCMessageIdCloseStore();
    CloseStatsCounters();
  }
  void Ini(const std::string& commands) {
    home_.WriteIni("[PARLEN]\nReceiveSMS=Yes\nAccountingExtended=No\n" + commands);
  }
  std::vector<std::string> Inbound(const std::string& suffix) {
    return FilesIn(GetSmsInDirectory(), suffix);
  }
  std::vector<std::string> Replies() { return FilesIn(home_.dir() + "Q", ".req"); }
  void ClearInbound() {
    for (const std::string& f : Inbound("")) std::filesystem::remove(f);
  }

  InboundHome home_;
};

SMSMessageRecord Message(const std::string& text, const std::string& recipient = "900") {
  SMSMessageRecord record;
  record.sender = "+4477";
  record.recipient = recipient;
  record.data = text;
  return record;
}

// The command chosen for the message, "-" when none.
std::string Chosen(const SMSMessageRecord& record) {
  std::string text = record.data;
  TwoWayCommand command;
  if (!GetProgramToExecute(record, text, TwoWayInput{}, &command)) return "-";
  return command.command;
}

TEST_F(TwoWayTest, EntryWithTheBestKeywordScoreIsChosen) {
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::string text;
    std::string recipient;
    std::string expected;
  };
  const Case cases[] = {
      {"exact keyword beats a shorter wildcard", {"HE*\tB", "HELP\tA"}, "help me", "900", "A"},
      {"and wherever it stands", {"HELP\tA", "HE*\tB"}, "Help", "900", "A"},
      {"a tie goes to the earlier entry", {"HELP*\tB", "HELP\tA"}, "help", "900", "B"},
      {"keyword over the default", {"*\tDEF", "INFO\tI"}, "iNfO please", "900", "I"},
      {"default for other words", {"*\tDEF", "INFO\tI"}, "other words", "900", "DEF"},
      {"no entry matches", {"INFO\tI"}, "stop", "900", "-"},
      {"recipient entry beats a longer keyword",
       {"LONGKEYWORD*\tA", "L*\tB\tNo\t800,90?", "LONGKEYWORD\tC"},
       "longkeyword",
       "901",
       "B"},
      {"recipient entry not for this number",
       {"LONGKEYWORD*\tA", "L*\tB\tNo\t800"},
       "longkeyword",
       "901",
       "A"},
      {"blank-separated entry", {"KEY http://h/x"}, "key", "900", "http://h/x"},
      {"an entry without any separator is ignored", {"KEY", "*\tD"}, "key", "900", "D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string ini;
    for (size_t i = 0; i < c.entries.size(); ++i)
      ini += "ReceiveSMSCommand" + std::to_string(i + 1) + "=" + c.entries[i] + "\n";
    Ini(ini);
    EXPECT_EQ(Chosen(Message(c.text, c.recipient)), c.expected);
  }

  Ini("ReceiveSMSCommand1=KEY http://h/x Yes\n");
  std::string text = "key";
  TwoWayCommand command;
  ASSERT_TRUE(GetProgramToExecute(Message(text), text, TwoWayInput{}, &command));
  EXPECT_EQ(command.command, "http://h/x");
  EXPECT_TRUE(command.returns_response);

  // A binary message needs a command that takes @@Binary@@.
  SMSMessageRecord binary = Message("0102");
  binary.binary = true;
  Ini("ReceiveSMSCommand1=*\thttp://h/?d=@@TEXT@@\n");
  EXPECT_EQ(Chosen(binary), "-");
  Ini("ReceiveSMSCommand1=*\thttp://h/?b=@@binary@@&d=@@TEXT@@\n");
  EXPECT_EQ(Chosen(binary), "http://h/?b=1&d=0102");
}

TEST_F(TwoWayTest, VariablesAreFilledOnceAndUrlEncoded) {
  Ini("ReceiveSMSCommand1=*\thttp://h/?s=@@SMS@@&f=@@sender@@&r=@@RECEIPTMESSAGEID@@"
      "&p=@@SMSPREFIX@@&id=@@MESSAGEID@@&d=@@MSGDATE@@@@MSGTIME@@\n");
  SMSMessageRecord record = Message("hi @@SMS@@ & @@SENDER@@");
  record.receipt_message_id = "ABC";
  TwoWayInput input{"0000002A.in", "20261227", "031500"};
  std::string text = record.data;
  TwoWayCommand command;
  ASSERT_TRUE(GetProgramToExecute(record, text, input, &command));
  EXPECT_EQ(command.command,
            "http://h/?s=@@SMS@@%20%26%20@@SENDER@@&f=%2B4477&r=ABC.req&p=hi"
            "&id=0000002A.in&d=20261227031500");
  record.receipt_message_id = "ABC.REQ";
  ASSERT_TRUE(GetProgramToExecute(record, text, input, &command));
  EXPECT_NE(command.command.find("&r=ABC.REQ&"), std::string::npos) << command.command;

  // Sent in the receive character set; the rest starts after the converted first word.
  Ini("ReceiveSMSCharset=iso-8859-1\nReceiveSMSCommand1=*\thttp://h/?w=@@SMSPREFIX@@&s=@@SMS@@\n");
  EXPECT_EQ(Chosen(Message("caf\xC3\xA9\xC3\xA9 au lait")), "http://h/?w=caf%E9%E9&s=au%20lait");
}

TEST_F(TwoWayTest, UrlCommandAnswerIsQueuedAsTheReply) {
  ScriptedHttpServer server([](const std::string&, int) {
    return Reply{OkResponse("  thanks\r\n"), true, false};
  });
  Settings().debug = true;
  ResetDebugLogForTests();
  Ini("ReceiveSMSCommand1=INFO\thttp://user:secret@127.0.0.1:" + std::to_string(server.port()) +
      "/c?f=@@SENDER@@&t=@@FULLSMS@@&password=hidden\tYes\n");
  ProcessInboundSMS("", "+4477", "900", "", "INFO please", 0, 0, 0, false, "");
  EXPECT_EQ(ScanInboundQueueOnce(0), 1);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(
      server.requests()[0].rfind("GET /c?f=%2B4477&t=INFO%20please&password=hidden HTTP/1.", 0), 0u)
      << server.requests()[0];
  EXPECT_TRUE(Inbound("").empty());

  const std::vector<std::string> replies = Replies();
  ASSERT_EQ(replies.size(), 1u);
  const std::string reply = ReadFile(replies[0]);
  EXPECT_EQ(Field(reply, "SubmittedBy"), "Auto-response to +4477");
  EXPECT_EQ(Field(reply, "SubmitUser"), "localsystem-2way");
  EXPECT_EQ(Field(reply, "PhoneNumber"), "+4477");
  EXPECT_EQ(Field(reply, "Sender"), "900");
  EXPECT_EQ(Field(reply, "Data"), "thanks");

  const std::string log = ReadFile(GetDebugLogDirectory() + "SMSDEBUG.LOG");
  EXPECT_EQ(log.find("secret"), std::string::npos);
  EXPECT_EQ(log.find("hidden"), std::string::npos);
  EXPECT_NE(log.find("GetProgramToExecute"), std::string::npos);
  ResetDebugLogForTests();
}

TEST_F(TwoWayTest, OneConnectionServesTheWorkerUnlessKeepAliveIsOff) {
  for (bool keep_alive : {true, false}) {
    SCOPED_TRACE(keep_alive ? "kept" : "not kept");
    Settings().two_way_keep_alive = keep_alive;
    ScriptedHttpServer server([](const std::string&, int) {
      return Reply{OkResponse("ok"), false, false};
    });
    Ini("ReceiveSMSCommand1=*\t" + server.base() + "/k?t=@@TEXT@@\n");
    ProcessInboundSMS("", "+4477", "900", "", "one", 0, 0, 0, false, "");
    ProcessInboundSMS("", "+4477", "900", "", "two", 0, 0, 0, false, "");
    EXPECT_EQ(ScanInboundQueueOnce(0), 2);
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connections(), keep_alive ? 1 : 2);
  }
}

TEST_F(TwoWayTest, WrongContentTypeAndBlankBodyAnswers) {
  struct Case {
    std::string response;
    std::string reply;  // empty: no reply
  };
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2\r\n\r\nhi",
       "Command not completed.  Request returned invalid content type:  text/html"},
      {OkResponse(" \r\n "), ""},
  };
  for (const Case& c : cases) {
    ScriptedHttpServer server([&](const std::string&, int) {
      return Reply{c.response, true, false};
    });
    Ini("ReceiveSMSCommand1=*\t" + server.base() + "/x\tYes\n");
    ProcessInboundSMS("", "+4477", "900", "", "anything", 0, 0, 0, false, "");
    EXPECT_EQ(ScanInboundQueueOnce(0), 1);
    const std::vector<std::string> replies = Replies();
    if (c.reply.empty()) {
      EXPECT_TRUE(replies.empty());
    } else {
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(Field(ReadFile(replies[0]), "Data"), c.reply);
    }
    for (const std::string& f : replies) std::filesystem::remove(f);
  }
}

TEST_F(TwoWayTest, ErrorStatusIsRetriedThenSetAsideAndAClosedPortForever) {
  ScriptedHttpServer server([](const std::string&, int) {
    return Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", true, false};
  });
  Ini("RetryMaxAttempts=2\nRetryDelayAfterAttempts=1\nReceiveSMSCommand1=*\t" + server.base() +
      "/x\tYes\n");
  ProcessInboundSMS("", "+4477", "900", "", "anything", 0, 0, 0, false, "");
  for (uint32_t attempt = 1; attempt <= 2; ++attempt) {
    EXPECT_EQ(ScanInboundQueueOnce(0), 0);
    const std::vector<std::string> kept = Inbound(".in");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(Field(ReadFile(kept[0]), "RetryCount"), std::to_string(attempt));
    // Not yet due: a scan right away leaves it alone.
    EXPECT_EQ(ScanInboundQueueOnce(0), 0);
    EXPECT_EQ(server.requests().size(), attempt);
    MakeRetryDue(kept[0]);
  }
  EXPECT_EQ(ScanInboundQueueOnce(0), 1);
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_TRUE(Inbound(".in").empty());
  EXPECT_EQ(Inbound(".BAD").size(), 1u);
  EXPECT_TRUE(Replies().empty());
  ClearInbound();

  // A port nobody listens on: the message is kept however often it fails.
  uint16_t port = 0;
  { platform::UniqueFd closed = web_testing::ListenLoopback(port); }
  Ini("RetryMaxAttempts=2\nReceiveSMSCommand1=*\thttp://127.0.0.1:" + std::to_string(port) +
      "/x\tYes\n");
  ProcessInboundSMS("", "+4477", "900", "", "anything", 0, 0, 0, false, "");
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_EQ(ScanInboundQueueOnce(0), 0);
    const std::vector<std::string> kept = Inbound(".in");
    ASSERT_EQ(kept.size(), 1u);
    MakeRetryDue(kept[0]);
  }
  EXPECT_TRUE(Inbound(".BAD").empty());
  EXPECT_EQ(Field(ReadFile(Inbound(".in")[0]), "RetryCount"), "2");
}

TEST_F(TwoWayTest, ProgramGetsTheTextAsOneArgumentWithoutAShell) {
  const std::string marker = home_.dir() + "touched";
  Ini("ReceiveSMSCommand1=RUN\tprintf \"<%s>\" @@SMS@@\tYes\n");
  const std::string texts[] = {"x; touch " + marker, "$(touch " + marker + ")", "$(id)",
                               "| tee " + marker + " > " + marker};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    ProcessInboundSMS("", "+4477", "900", "", "RUN " + text, 0, 0, 0, false, "");
    EXPECT_EQ(ScanInboundQueueOnce(0), 1);
    EXPECT_FALSE(testing_support::Exists(marker));
    const std::vector<std::string> replies = Replies();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(Field(ReadFile(replies[0]), "Data"), "<" + text + ">");
    std::filesystem::remove(replies[0]);
  }
  EXPECT_TRUE(FilesIn(GetPrivateDataDirectory(), ".tmp").empty());

  // A program that cannot be started is answered with an error text.
  Ini("ReceiveSMSCommand1=RUN\t" + home_.dir() + "no-such-program @@SMS@@\tYes\n");
  ProcessInboundSMS("", "+4477", "900", "", "RUN now", 0, 0, 0, false, "");
  EXPECT_EQ(ScanInboundQueueOnce(0), 1);
  ASSERT_EQ(Replies().size(), 1u);
  EXPECT_EQ(Field(ReadFile(Replies()[0]), "Data"),
            "Command not completed.  System error executing associated command.");
}

TEST_F(TwoWayTest, ProgramAtTheTimeLimitIsKilledWithItsChildren) {
  const std::string pid_file = home_.dir() + "pid";
  SetTwoWayProgramTimeoutForTests(500);
  Ini("ReceiveSMSCommand1=SLOW\tsh -c \"echo $$ > " + pid_file + "; sleep 30 & sleep 30\"\tNo\n");
  ProcessInboundSMS("", "+4477", "900", "", "SLOW", 0, 0, 0, false, "");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ScanInboundQueueOnce(0), 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const pid_t group = static_cast<pid_t>(std::stol(ReadFile(pid_file)));
  EXPECT_TRUE(testing_support::WaitFor([&] { return ::kill(-group, 0) != 0; },
                                       std::chrono::milliseconds(5000)));
}

TEST_F(TwoWayTest, MailtoWritesAMailQueueFileWithoutAddedHeaders) {
  struct Case {
    const char* name;
    std::string command;
    std::string text;
    std::vector<std::string> headers;  // expected, in order
    std::string body;
  };
  const Case cases[] = {
      {"plain address",
       "mailto:a@b",
       "MAIL hello\r\nBcc: evil@x\r\n",
       {"From: +4477@unknown", "To: a@b", "Subject: SMS",
        "Content-Type: text/plain; charset=\"utf-8\""},
       "MAIL hello\r\nBcc: evil@x\r\n"},
      {"subject from the text",
       "mailto:a@b,c@d?cc=e@f&subject=@@SMS@@",
       "MAIL hi\nBcc: evil@x",
       {"From: +4477@unknown", "To: a@b,", " c@d", "Cc: e@f", "Subject: hiBcc: evil@x",
        "Content-Type: text/plain; charset=\"utf-8\""},
       "MAIL hi\r\nBcc: evil@x"},
      {"address from the first word",
       "mailto:@@SMSPREFIX@@",
       "x@y.org?bcc=z@w see you at 8",
       {"From: +4477@unknown", "To: x@y.org", "Subject: SMS",
        "Content-Type: text/plain; charset=\"utf-8\""},
       "see you at 8"},
  };
  const std::string outbox = GetProgramDataDirectory() + "TOLVEXOUT";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ini("ReceiveSMSCommand1=*\t" + c.command + "\n");
    ProcessInboundSMS("", "+4477", "900", "", c.text, 0, 0, 0, false, "");
    EXPECT_EQ(ScanInboundQueueOnce(0), 1);
    const std::vector<std::string> mails = FilesIn(outbox, ".RFC");
    ASSERT_EQ(mails.size(), 1u);
    const std::string mail = ReadFile(mails[0]);
    const size_t split = mail.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(Lines(mail.substr(0, split + 2)), c.headers);
    EXPECT_EQ(mail.substr(split + 4), c.body + "\r\n");
    std::filesystem::remove(mails[0]);
  }
  EXPECT_TRUE(Replies().empty());

  // Without "@" the sender is told.
  Ini("ReceiveSMSCommand1=*\tmailto:@@SMSPREFIX@@\n");
  ProcessInboundSMS("", "+4477", "900", "", "nobody here", 0, 0, 0, false, "");
  EXPECT_EQ(ScanInboundQueueOnce(0), 1);
  EXPECT_TRUE(FilesIn(outbox, ".RFC").empty());
  ASSERT_EQ(Replies().size(), 1u);
  EXPECT_EQ(Field(ReadFile(Replies()[0]), "Data"),
            "Invalid e-mail recipient: nobody.  Please specify a valid e-mail address to start "
            "the text of your message.");
}

// A receipt as an SMPP interface files it: its SMSC id still to be resolved.
void FileReceipt(const std::string& smsc_id) {
  std::string extras = "ResolveReceiptID=Yes";
  ProcessInboundSMS("SMPP - A", "222", "+111", "",
                    "id:" + smsc_id + " sub:001 dlvrd:001 stat:DELIVRD err:000", 0, 0,
                    kFlagIsReceipt | kFlagReceiptDelivered, false, smsc_id, &extras);
}

TEST_F(TwoWayTest, ReceiptIsResolvedAndReachesItsSubmitter) {
  home_.AddAccount("client1", true);
  ASSERT_NE(SMSCMessageIdAdd("SMPP - A", "smsc42", "GW000001", "client1", "+111", "222"), 0);
  FileReceipt("smsc42");
  ASSERT_EQ(Inbound(".rct").size(), 1u);
  EXPECT_EQ(ScanInboundQueueOnce(2), 0);  // not for the .rec worker
  EXPECT_EQ(ScanReceiptQueueOnce(), 1);
  EXPECT_TRUE(Inbound("").empty());
  EXPECT_EQ(GetStatsCounterValue(kCounterSmsRcptQSize), 0u);

  const std::vector<std::string> delivered = FilesIn(GetUsersDirectory("client1"), ".req");
  ASSERT_EQ(delivered.size(), 1u);
  const std::string content = ReadFile(delivered[0]);
  EXPECT_EQ(Field(content, "Data"), "id:GW000001 sub:001 dlvrd:001 stat:DELIVRD err:000");
  EXPECT_EQ(Field(content, "ReceiptMessageId"), "GW000001");
  EXPECT_EQ(Field(content, "PhoneNumber"), "222");
  EXPECT_EQ(Field(content, "Sender"), "+111");
  CloseInLog();
  const std::vector<std::string> logs = FilesIn(GetLogDirectory(), ".LOG");
  std::string in_log;
  for (const std::string& f : logs)
    if (f.find("SMSIN-") != std::string::npos) in_log += ReadFile(f);
  EXPECT_NE(in_log.find("GW000001"), std::string::npos) << in_log;
  EXPECT_NE(in_log.find("smsc42"), std::string::npos) << in_log;
}

TEST_F(TwoWayTest, ReceiptWithoutCommandOrWithAFailingUrlGoesBackToSmsIn) {
  ASSERT_NE(SMSCMessageIdAdd("SMPP - A", "smsc7", "GW000007", "", "+111", "222"), 0);
  FileReceipt("smsc7");
  EXPECT_EQ(ScanReceiptQueueOnce(), 1);
  const std::vector<std::string> unhandled = Inbound(".SMS");
  ASSERT_EQ(unhandled.size(), 1u);
  const std::string content = ReadFile(unhandled[0]);
  EXPECT_EQ(Field(content, "ReceiptMessageId"), "GW000007");
  EXPECT_EQ(content.find("RouteToLocalUser"), std::string::npos);
  ClearInbound();

  uint16_t port = 0;
  { platform::UniqueFd closed = web_testing::ListenLoopback(port); }
  Ini("ReceiveSMSCommand1=*\thttp://127.0.0.1:" + std::to_string(port) +
      "/r?id=@@RECEIPTMESSAGEID@@\n");
  FileReceipt("smsc7");
  EXPECT_EQ(ScanReceiptQueueOnce(), 1);
  EXPECT_TRUE(Inbound(".rct").empty());
  ASSERT_EQ(Inbound(".in").size(), 1u);
  ClearInbound();

  // A URL with an error status sets the receipt aside as .BAD at once.
  ScriptedHttpServer server([](const std::string&, int) {
    return Reply{"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", true, false};
  });
  Ini("ReceiveSMSCommand1=*\t" + server.base() + "/r?id=@@RECEIPTMESSAGEID@@\n");
  FileReceipt("smsc7");
  EXPECT_EQ(ScanReceiptQueueOnce(), 1);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_NE(server.requests()[0].find("/r?id=GW000007.req "), std::string::npos);
  EXPECT_EQ(Inbound(".BAD").size(), 1u);
}

TEST_F(TwoWayTest, UnknownReceiptIdIsTriedFiveTimesThenProcessedUnresolved) {
  FileReceipt("nobody");
  for (uint32_t attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_EQ(ScanReceiptQueueOnce(), 0);
    const std::vector<std::string> kept = Inbound(".rct");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(Field(ReadFile(kept[0]), "RetryCount"), std::to_string(attempt));
    EXPECT_EQ(ScanReceiptQueueOnce(), 0);  // waits its minutes
    MakeRetryDue(kept[0]);
  }
  // Known by now, but the fifth try finds it: resolved after all.
  ASSERT_NE(SMSCMessageIdAdd("SMPP - A", "nobody", "GW000009", "", "", ""), 0);
  EXPECT_EQ(ScanReceiptQueueOnce(), 1);
  ASSERT_EQ(Inbound(".SMS").size(), 1u);
  EXPECT_EQ(Field(ReadFile(Inbound(".SMS")[0]), "ReceiptMessageId"), "GW000009");
  ClearInbound();

  FileReceipt("never");
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_EQ(ScanReceiptQueueOnce(), 0);
    MakeRetryDue(Inbound(".rct")[0]);
  }
  EXPECT_EQ(ScanReceiptQueueOnce(), 1);
  ASSERT_EQ(Inbound(".SMS").size(), 1u);
  const std::string content = ReadFile(Inbound(".SMS")[0]);
  EXPECT_EQ(Field(content, "ReceiptMessageId"), "never");
  EXPECT_EQ(Field(content, "Data"), "id:never sub:001 dlvrd:001 stat:DELIVRD err:000");
}

}  // namespace
