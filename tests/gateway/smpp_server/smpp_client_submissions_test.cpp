// Submissions from SMPP clients over real sockets: queue files and their ids, segmenting, the
// client's own concatenated segments, pacing and the queue limit against the account's credit.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>

#include "gateway/common/quotas_credits.h"
#include "gateway/smpp_server/smpp_server_test_support.h"
#include "gateway/smsc/user_queue_limits.h"
#include "platform/file_io.h"

namespace {

using namespace smpp_server_testing;

class SmppClientSubmissions : public SmppServerTest {
 protected:
  // The [SMS] file of a queued message, loaded.
  SMSMessageRecord Load(const std::string& relative) {
    SMSMessageRecord r;
    LoadSMSMessageFromText(ReadFile(QueueDir() + relative), r);
    return r;
  }
  static std::string Stem(const std::string& relative) {
    std::string name = relative.substr(relative.rfind('/') + 1);
    return name.substr(0, name.rfind('.'));
  }
};

TEST_F(SmppClientSubmissions, LongTextsSplitAndClientSegmentsKeepTheirHeader) {
  AddAccount("nina");
  Esme esme(port_);
  ASSERT_EQ(esme.Bind(mordax::kBindTransceiver, "nina", "secret"), 0);

  // 161 characters of GSM text: 153 + 8 in two segments of one reference.
  const std::string text(161, 'a');
  std::optional<mordax::Pdu> r = esme.Submit("447700900010", text);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->command_status, 0u);
  std::vector<std::string> queued = QueuedFiles();
  ASSERT_EQ(queued.size(), 2u) << DebugLogText();
  SMSMessageRecord first = Load(queued[0]);
  SMSMessageRecord second = Load(queued[1]);
  if (first.udh.substr(8) == "02") std::swap(first, second), std::swap(queued[0], queued[1]);
  ASSERT_EQ(first.udh.size(), 12u);
  EXPECT_EQ(first.udh.substr(0, 6), "050003");
  EXPECT_EQ(first.udh.substr(8), "0201");
  EXPECT_EQ(second.udh.substr(0, 8), first.udh.substr(0, 8)) << "one reference for both";
  EXPECT_EQ(second.udh.substr(8), "0202");
  EXPECT_TRUE(first.binary);
  // 153 septets after a 6-octet header fill 134 octets; 8 after it need 8.
  EXPECT_EQ(first.data.size(), 2u * 134);
  EXPECT_EQ(second.data.size(), 2u * 8);
  EXPECT_EQ(first.submit_user, "nina");
  EXPECT_EQ(first.submitted_by, "127.0.0.1");
  EXPECT_EQ(r->message_id, Stem(queued[0])) << "the id is the first segment's file name";

  // A segment the client made itself is queued as it is, header and all.
  for (const std::string& file : queued) std::filesystem::remove(QueueDir() + file);
  struct Case {
    const char* udh_hex;
    std::string udh;
  };
  const Case cases[] = {{"050003AB0201", std::string("\x05\x00\x03\xAB\x02\x01", 6)},
                        {"06080400120202", std::string("\x06\x08\x04\x00\x12\x02\x02", 7)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.udh_hex);
    mordax::Pdu p =
        Esme::SubmitPdu("12345", "447700900011", c.udh + std::string(150, 'b'), 0x40, 0x04);
    std::optional<mordax::Pdu> answer = esme.Request(p);
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->command_status, 0u);
    queued = QueuedFiles();
    ASSERT_EQ(queued.size(), 1u);
    const SMSMessageRecord seg = Load(queued[0]);
    EXPECT_EQ(seg.udh, c.udh_hex);
    std::string hex;
    for (int i = 0; i < 150; ++i) hex += "62";
    EXPECT_EQ(seg.data, hex);
    EXPECT_EQ(answer->message_id, Stem(queued[0]));
    std::filesystem::remove(QueueDir() + queued[0]);
  }
  esme.Unbind();
}

// A sender or header past its queue-file field is refused rather than cut; at the limit it is
// queued whole. data_sm carries senders of up to 64 characters, submit_sm headers of 254 octets.
TEST_F(SmppClientSubmissions, SenderAndHeaderPastTheirFieldsAreRefused) {
  AddAccount("rosa");
  Esme esme(port_);
  ASSERT_EQ(esme.Bind(mordax::kBindTransceiver, "rosa", "secret"), 0);
  auto data_sm = [](const std::string& sender) {
    mordax::Pdu p = Esme::SubmitPdu(sender, "447700900030", "");
    p.command_id = mordax::kDataSm;
    p.SetTlv(mordax::kTagMessagePayload, "hello");
    return p;
  };
  // A header of 249 octets is 498 hex digits, of 250 octets 500; its concatenation element
  // makes it a client's own segment, queued as it is.
  auto with_header = [](size_t octets) {
    std::string udh(octets, '\0');
    udh.replace(0, 6, std::string("\0\0\x03\xAB\x01\x01", 6));
    udh[0] = char(octets - 1);
    return Esme::SubmitPdu("12345", "447700900031", udh + "data", 0x40, 0x04);
  };
  struct Case {
    const char* name;
    mordax::Pdu pdu;
    uint32_t status;
    std::string sender;  // queued, with status 0
    size_t udh_digits;   // queued, with status 0
  };
  const Case cases[] = {
      {"sender of 50", data_sm(std::string(50, '5')), 0, std::string(50, '5'), 0},
      {"sender of 51", data_sm(std::string(51, '5')), 0x0A, "", 0},
      {"header of 249 octets", with_header(249), 0, "12345", 498},
      {"header of 250 octets", with_header(250), 0x01, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<mordax::Pdu> r = esme.Request(c.pdu);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command_status, c.status);
    std::vector<std::string> queued = QueuedFiles();
    if (c.status != 0) {
      EXPECT_TRUE(queued.empty());
      EXPECT_TRUE(r->message_id.empty());
      continue;
    }
    ASSERT_EQ(queued.size(), 1u) << DebugLogText();
    const SMSMessageRecord m = Load(queued[0]);
    EXPECT_EQ(m.sender, c.sender);
    EXPECT_EQ(m.udh.size(), c.udh_digits);
    std::filesystem::remove(QueueDir() + queued[0]);
  }
  EXPECT_TRUE(DebugLogHas("Sender too long (at most 50 characters)"));
  EXPECT_TRUE(DebugLogHas("UDH too long (at most 499 characters)"));
  esme.Unbind();
}

// A text that needs more than 255 segments (one septet each here) is refused with
// ESME_RINVMSGLEN and nothing is queued; 255 segments are queued.
TEST_F(SmppClientSubmissions, TextsOverTheSegmentLimitAreRefused) {
  Settings().max_sms_segment_length_text = 8;
  AddAccount("nina");
  Esme esme(port_);
  ASSERT_EQ(esme.Bind(mordax::kBindTransceiver, "nina", "secret"), 0);
  const struct Case {
    size_t length;
    uint32_t status;
    size_t files;
  } cases[] = {{256, 0x01, 0}, {255, 0, 255}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    mordax::Pdu p = Esme::SubmitPdu("12345", "447700900012", "", 0, 0);
    p.SetTlv(mordax::kTagMessagePayload, std::string(c.length, 'a'));
    std::optional<mordax::Pdu> answer = esme.Request(p);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->command_status, c.status);
    EXPECT_EQ(QueuedFiles().size(), c.files);
  }
  esme.Unbind();
}

TEST_F(SmppClientSubmissions, ThrottleSpeedHoldsTheRateOfAcceptedSubmissions) {
  // 20 messages a second: 50 ms apart, whatever the client sends at once.
  AddAccount("olga", "secret", true, "20/1");
  Esme esme(port_);
  ASSERT_EQ(esme.Bind(mordax::kBindTransmitter, "olga", "secret"), 0);
  constexpr int kCount = 11;
  const auto sent = std::chrono::steady_clock::now();
  for (int i = 0; i < kCount; ++i)
    ASSERT_NE(esme.Send(Esme::SubmitPdu("12345", "4477009001" + std::to_string(10 + i), "x")), 0u);
  std::vector<std::chrono::steady_clock::time_point> answered;
  while (answered.size() < size_t(kCount)) {
    std::optional<mordax::Pdu> p = esme.Next(10000);
    ASSERT_TRUE(p);
    if (p->command_id != mordax::kSubmitSmResp) continue;
    EXPECT_EQ(p->command_status, 0u);
    answered.push_back(std::chrono::steady_clock::now());
  }
  // Pacing holds the file creations 50 ms apart. Measured on the files themselves: an answer
  // follows its commit, and the first commit of a fresh queue may take longer than the last.
  const std::vector<std::string> files = QueuedFiles();
  ASSERT_EQ(files.size(), size_t(kCount));
  int64_t first = INT64_MAX, last = 0;
  for (const std::string& f : files) {
    const int64_t written = platform::StatPath(QueueDir() + f).write_time_ns;
    first = std::min(first, written);
    last = std::max(last, written);
  }
  // A file's time is its write, a little after its paced creation, from a clock of a few
  // milliseconds' grain: room for the first one's write coming up to 100 ms late.
  EXPECT_GE(last - first, int64_t{50 * (kCount - 1) - 100} * 1000000);
  // The answers keep the pace too: the last comes no sooner than its paced file. (Measured from
  // the sending, not between answers: a slow commit on a loaded machine holds early answers
  // back and then releases several together.)
  EXPECT_GE(answered.back() - sent, std::chrono::milliseconds(50 * (kCount - 1) - 50));
}

// A client with a window gets every submission of the window answered in the order it sent
// them, each answer only once that message's queue file is in place.
TEST_F(SmppClientSubmissions, AWindowOfSubmissionsIsAnsweredInOrderOnceEachIsQueued) {
  AddAccount("wendy");
  Esme esme(port_);
  ASSERT_EQ(esme.Bind(mordax::kBindTransmitter, "wendy", "secret"), 0);
  constexpr int kCount = 30;
  std::vector<uint32_t> sent;
  for (int i = 0; i < kCount; ++i) {
    sent.push_back(esme.Send(Esme::SubmitPdu("12345", "4477009002" + std::to_string(10 + i), "w")));
    ASSERT_NE(sent.back(), 0u);
  }
  std::vector<uint32_t> answered;
  while (answered.size() < size_t(kCount)) {
    std::optional<mordax::Pdu> p = esme.Next(10000);
    ASSERT_TRUE(p);
    if (p->command_id != mordax::kSubmitSmResp) continue;
    EXPECT_EQ(p->command_status, 0u);
    answered.push_back(p->sequence_number);
    bool queued = false;
    for (const std::string& f : QueuedFiles())
      queued = queued || f.find("/" + p->message_id + ".") != std::string::npos;
    EXPECT_TRUE(queued) << p->message_id << " answered before its file is queued";
  }
  EXPECT_EQ(answered, sent);
  EXPECT_EQ(QueuedFiles().size(), size_t(kCount));
}

// A window's submissions are counted against the day's quota together once durable; a group
// that would cross the limit still fills the day up to it, so the next submission is refused.
TEST_F(SmppClientSubmissions, AWindowPastTheDailyLimitFillsTheDayAndTheNextIsRefused) {
  Settings().default_msg_limit_per_day = 5;
  Settings().default_msg_limit_per_month = 1000;
  AddAccount("quinn");
  Esme esme(port_);
  ASSERT_EQ(esme.Bind(mordax::kBindTransmitter, "quinn", "secret"), 0);
  constexpr int kCount = 8;
  for (int i = 0; i < kCount; ++i)
    ASSERT_NE(esme.Send(Esme::SubmitPdu("12345", "4477009003" + std::to_string(10 + i), "q")), 0u);
  int accepted = 0;
  for (int answered = 0; answered < kCount;) {
    std::optional<mordax::Pdu> p = esme.Next(10000);
    ASSERT_TRUE(p);
    if (p->command_id != mordax::kSubmitSmResp) continue;
    ++answered;
    if (p->command_status == 0) ++accepted;
  }
  // Those let through before the first count are all queued; the day holds at most the limit.
  EXPECT_GE(accepted, 5);
  EXPECT_EQ(QueuedFiles().size(), size_t(accepted));
  std::string error;
  EXPECT_TRUE(WaitFor([&] { return !CheckUserQuota("quinn", &error, 1, true); }))
      << "the day's count stayed below the limit";
  EXPECT_TRUE(CheckUserQuota("quinn", &error, 0, true)) << "counted past the limit";
  std::optional<mordax::Pdu> r = esme.Submit("447700900399", "over");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_status, 0x58u);
  EXPECT_EQ(QueuedFiles().size(), size_t(accepted));
}

TEST_F(SmppClientSubmissions, QueueLimitRefusalsAreNeitherQueuedNorCharged) {
  SetIni("UserOutboundQueueLimit=1\r\n");
  AddAccount("pete");
  ASSERT_TRUE(EnableUserCredit("pete"));
  ASSERT_GE(ApplyUserCreditUnits("pete", nullptr, -5, kCreditDebit), 0);
  ASSERT_EQ(ApplyUserCreditUnits("pete", nullptr, 0, kCreditCheckOnly), 5);
  Esme esme(port_);
  ASSERT_EQ(esme.Bind(mordax::kBindTransmitter, "pete", "secret"), 0);
  for (int i = 0; i < 2; ++i) {
    std::optional<mordax::Pdu> r = esme.Submit("447700900020", "charged");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->command_status, 0u);
  }
  EXPECT_EQ(ApplyUserCreditUnits("pete", nullptr, 0, kCreditCheckOnly), 3);
  CountUserQueuedMessages();
  std::optional<mordax::Pdu> r = esme.Submit("447700900020", "refused");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_status, 0x58u);
  EXPECT_TRUE(r->message_id.empty());
  EXPECT_EQ(QueuedFiles().size(), 2u);
  EXPECT_EQ(ApplyUserCreditUnits("pete", nullptr, 0, kCreditCheckOnly), 3) << "refusal charged";
  EXPECT_TRUE(DebugLogHas("User outbound queue size too large"));

  // Out of credit: refused before anything is written.
  ASSERT_GE(ApplyUserCreditUnits("pete", nullptr, 3, kCreditDebit), 0);
  SetIni("");
  CountUserQueuedMessages();
  r = esme.Submit("447700900021", "no credit");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_status, 0x58u);
  EXPECT_EQ(QueuedFiles().size(), 2u);
  EXPECT_TRUE(DebugLogHas("User over quota"));
}

}  // namespace
