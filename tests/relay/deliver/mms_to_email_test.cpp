// MMS to e-mail on a stored MMS: envelope lines and lists, the header from the PDU, the parts
// rebuilt as MIME in transparency form, the SMIL kept and rewritten, name clashes and reports.
#include "relay/deliver/mms_to_email.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mms_fixture.h"
#include "platform/dir_walk.h"
#include "queue/queue_file.h"
#include "relay/core/mail_queue_files.h"
#include "relay/core/relay_core_test_support.h"
#include "support/test_support.h"
#include "text/text_encodings.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Each test runs in its own temporary relay home. SetUp writes the base settings, Call builds a
// standard request that a test may alter, and Convert runs it and hands back the text of the
// queued mail, so most checks are plain searches in that text.
class MmsToEmailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sync mode is set through a free function and so outlives the fixture; TearDown puts
    // kJournal in place so the tests that follow do not run with kNone.
    SetQueueSyncMode(QueueSyncMode::kNone);
    pdu_ = mms_fixture::Pdu();
    Tolvex("");
  }
  void TearDown() override { SetQueueSyncMode(QueueSyncMode::kJournal); }
  // The extra lines land directly below HostName, still inside [TOLVEX], so plain Key=Value lines
  // are enough. A test that needs other settings calls this again before Convert.
  void Tolvex(const std::string& lines) {
    home_.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.example\r\nHostName=mms.example\r\n" +
                         lines);
  }
  // The recipients mix the cases the conversion must tell apart: three mail addresses as TO, BCC
  // and CC, a phone number that can only be shown, and a D-TO address that is shown but gets no
  // mail.
  MmsToEmailCall Call() {
    MmsToEmailCall call;
    call.sender = "+447700900001/TYPE=PLMN";
    call.peer_address = "127.0.0.1";
    call.message_number = 0x1A2B;
    call.store_id = "20270615/12/00001A2B.MMS";
    call.pdu = pdu_;
    call.recipients = {"TO: u@example.com", "TO: +447700900002/TYPE=PLMN",
                       "BCC: b@example.com", "CC: c@example.com", "D-TO: shown@example.com"};
    return call;
  }
  // An empty name means that no mail was queued, and the result is then empty text rather than an
  // attempt to read the folder itself.
  std::string Convert(const MmsToEmailCall& call) {
    std::string name;
    EXPECT_TRUE(ConvertMmsToEmail(call, &name));
    return name.empty() ? std::string() : ReadFile(MailQueueDirectory(MailQueue::kOut) + name);
  }

  relay_testing::RelayHome home_;
  std::vector<uint8_t> pdu_;
};

TEST_F(MmsToEmailTest, TheMailOfAMultipartMessage) {
  std::string name;
  ASSERT_TRUE(ConvertMmsToEmail(Call(), &name));
  // The file is named after the message number as eight hex digits: 0x1A2B gives 00001A2B.
  EXPECT_EQ(name, "00001A2B.RFC");
  const std::string mail = ReadFile(MailQueueDirectory(MailQueue::kOut) + name);
  // The +2 keeps the line end of the last header, so a check that ends in \r\n can match that line
  // too. The body then starts at header.size() + 2, past the blank line.
  const std::string header = mail.substr(0, mail.find("\r\n\r\n") + 2);
  // rfind with position 0 matches only at the start, so this pins the order of the headers as
  // well. The phone and the D-TO address have no RCPT-TO line but do appear in To, while the BCC
  // address has a RCPT-TO line and is in neither To nor Cc. The text stops at "Date: " because the
  // date itself is not compared.
  EXPECT_EQ(header.rfind("From: +447700900001@relay.example\r\n"
                         "X-TOLVEXSMTP-RCPT-TO: u@example.com\r\n"
                         "X-TOLVEXSMTP-RCPT-TO: b@example.com\r\n"
                         "X-TOLVEXSMTP-RCPT-TO: c@example.com\r\n"
                         "To: u@example.com,\r\n +447700900002@relay.example,\r\n"
                         " shown@example.com\r\n"
                         "Cc: c@example.com\r\n"
                         "X-Mms-Message-Type: m-retrieve-conf\r\n"
                         "MIME-Version: 1.0\r\n"
                         "X-Mms-Mms-Version: 1.0\r\n"
                         "Message-ID: <20270615/12/00001A2B.MMS@mms.example>\r\n"
                         "Date: ",
                         0),
            0u)
      << header;
  EXPECT_TRUE(Has(header, "\r\nSubject: =?iso-8859-1?Q?abc?=\r\n")) << header;
  EXPECT_TRUE(Has(header, "\r\nX-Mms-Priority: High\r\nX-Mms-Delivery-Report: Yes\r\n"));
  EXPECT_TRUE(Has(header, "Disposition-Notification-To: +447700900001@relay.example\r\n"));
  // The delivery report request shows up only as X-Mms-Delivery-Report; it must not also become a
  // receipt request to mail servers.
  EXPECT_FALSE(Has(header, "Return-Receipt-To"));
  EXPECT_TRUE(Has(header, "Content-Type: multipart/mixed; boundary=\"--mime-boundary-mms-message-"
                          "00001A2B\"\r\n"))
      << header;
  // SMIL left out: the text is part 1, the image an attachment; delimiters with four dashes.
  const std::string body = mail.substr(header.size() + 2);
  EXPECT_FALSE(Has(body, "smil"));
  // The boundary value itself begins with two dashes and MIME puts two more in front of it, hence
  // four here against two in the Content-Type header.
  EXPECT_TRUE(Has(body, "----mime-boundary-mms-message-00001A2B\r\n"
                        "Content-Type: text/plain; charset=\"utf-8\"\r\n"
                        "Content-location: text.txt\r\n\r\nHello\r\nbye\r\n"))
      << body;
  EXPECT_TRUE(Has(body, "Content-Type: image/jpeg; name=\"photo.jpg\"\r\n"
                        "Content-disposition: attachment; filename=\"photo.jpg\"\r\n"
                        "Content-location: photo.jpg\r\nContent-ID: <img1>\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n"));
  EXPECT_TRUE(Has(body, "----mime-boundary-mms-message-00001A2B--\r\n"));
  // Searching from image/jpeg onwards finds the encoding line of the image and not that of another
  // part. The 10 is the length of "base64" plus two line ends, and the data runs to the next blank
  // line.
  const size_t b64 = body.find("base64\r\n\r\n", body.find("image/jpeg")) + 10;
  const std::string encoded = body.substr(b64, body.find("\r\n\r\n", b64) - b64);
  std::string flat;
  for (char c : encoded)
    if (c != '\r' && c != '\n') flat += c;
  // The line breaks were dropped above, so the decoded text must equal the fixture's image byte
  // for byte.
  EXPECT_EQ(Base64Decode(flat), mms_fixture::Jpeg());
}

TEST_F(MmsToEmailTest, KeptSmilRefersToFileNames) {
  // RemovePlusFromEMail acts on addresses made from phone numbers, and the two checks below cover
  // both places: the sender in From and the phone in To.
  Tolvex("EMailKeepSmil=Yes\r\nRemovePlusFromEMail=Yes\r\n");
  const std::string mail = Convert(Call());
  EXPECT_TRUE(Has(mail, "From: 447700900001@relay.example\r\n"));
  EXPECT_TRUE(Has(mail, " 447700900002@relay.example,\r\n"));
  // The SMIL is not text/plain, so an empty text part comes first.
  EXPECT_TRUE(Has(mail, "----mime-boundary-mms-message-00001A2B\r\nContent-Type: text/plain\r\n"
                        "\r\n\r\n----mime-boundary-mms-message-00001A2B\r\n"
                        "Content-Type: application/smil; name=\"smil.smil\"\r\n"))
      << mail;
  // The SMIL named the image by its Content-ID, img1. In the mail it must name the file,
  // photo.jpg, which is the name the attachment carries.
  EXPECT_TRUE(Has(mail, "\"photo.jpg\"/>")) << mail;
  EXPECT_FALSE(Has(mail, "cid:img1"));
  // With the SMIL kept, the text is no longer the opening part, so it travels as an attachment
  // under its own file name.
  EXPECT_TRUE(Has(mail, "Content-disposition: attachment; filename=\"text.txt\""));
}

TEST_F(MmsToEmailTest, AQueuedMailIsNeverReplaced) {
  const std::string out = MailQueueDirectory(MailQueue::kOut);
  // This takes the very name that Call's message number leads to, so the conversion has to pick
  // another one and leave the old mail as it was.
  ASSERT_TRUE(WriteNamedMailQueueFile(out, "00001A2B.RFC", "From: a@b\r\n\r\nold\r\n", "test"));
  std::string name;
  ASSERT_TRUE(ConvertMmsToEmail(Call(), &name));
  EXPECT_NE(name, "00001A2B.RFC");
  EXPECT_EQ(ReadFile(out + "00001A2B.RFC"), "From: a@b\r\n\r\nold\r\n");
  EXPECT_TRUE(Has(ReadFile(out + name), "X-TOLVEXSMTP-RCPT-TO: u@example.com"));
}

TEST_F(MmsToEmailTest, NothingForReportsOrPhonesOnly) {
  // 0x86 is the message type of a delivery report, in place of the message that Pdu builds by
  // default.
  std::vector<uint8_t> report = mms_fixture::Pdu(0x86);
  MmsToEmailCall call = Call();
  call.pdu = report;
  // Starting from "x" shows that the conversion clears the name itself; an untouched string would
  // fail the check.
  std::string name = "x";
  EXPECT_TRUE(ConvertMmsToEmail(call, &name));
  EXPECT_EQ(name, "");
  call = Call();
  // Neither entry gives an envelope recipient: the first is a phone and D-TO is for display only.
  // That counts as success with nothing to send, not as an error.
  call.recipients = {"TO: +447700900002/TYPE=PLMN", "D-TO: shown@example.com"};
  EXPECT_TRUE(ConvertMmsToEmail(call, &name));
  EXPECT_EQ(name, "");
  EXPECT_TRUE(platform::ListDirectoryNames(MailQueueDirectory(MailQueue::kOut), "*.RFC").empty());
}

TEST_F(MmsToEmailTest, ASinglePartBodyGoesUnchangedButTransparent) {
  std::vector<uint8_t> pdu;
  mms_fixture::Add(pdu, {0x8C, 0x80, 0x98});
  mms_fixture::AddText(pdu, "T2");
  // Content-Type is the last header of an MMS, so the bytes added next are already the body.
  mms_fixture::Add(pdu, {0x8D, 0x90, 0x84, 0x83});  // text/plain, no subject
  const std::string text = "one\r\n.two\r\n";
  pdu.insert(pdu.end(), text.begin(), text.end());
  MmsToEmailCall call = Call();
  call.pdu = pdu;
  const std::string mail = Convert(call);
  EXPECT_TRUE(Has(mail, "Subject: Multimedia Message\r\n"));
  // SMTP transparency doubles a dot at the start of a line, so ".two" becomes "..two" while "one"
  // stays as it is.
  EXPECT_TRUE(Has(mail, "Content-Type: text/plain\r\n\r\none\r\n..two\r\n")) << mail;
}

}  // namespace
