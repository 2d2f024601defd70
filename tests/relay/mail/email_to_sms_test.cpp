// Mail to SMS: the template, GSM and UCS-2 coding, the segment table, the escape rule and
// segment names that never replace a queued file.
#include "relay/mail/email_to_sms.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "mail_test_support.h"
#include "queue/queue_file.h"
#include "relay/core/relay_directories.h"
#include "text/text_format.h"

namespace {
using mail_testing::MailHome;
using testing_support::ReadFile;

class EmailToSms : public ::testing::Test {
 protected:
  void SetUp() override { home_.WriteTolvexIni("[TOLVEX]\r\nSMSPerEMail=2\r\n"); }
  // A mail from a@b.c with one text part.
  EmailToSmsRequest Mail(const std::string& subject, const std::string& text,
                         const std::string& from = "a@b.c") {
    MailHome::Put(home_.path("DECODE/part1.txt"), text);
    MailHome::Put(home_.path("mail.hdr"),
                  "From: " + from + "\r\nSubject: " + subject +
                      "\r\nX-ZorvatMMS-Content-Location: part1.txt; text/plain; "
                      "charset=\"utf-8\"\r\n");
    EmailToSmsRequest r;
    r.header_file = home_.path("mail.hdr");
    r.decode_dir = home_.path("DECODE/");
    r.recipients = {"+4477001"};
    r.sender = "a@b.c";
    r.peer = "127.0.0.1";
    return r;
  }
  // Rewrites the settings file so that Data holds the body text alone, without sender or subject;
  // the segment lengths in the tests below then count exactly the characters passed to Mail().
  void TextOnly(uint32_t per_mail) {
    home_.WriteTolvexIni(
        "[TOLVEX]\r\nEMailSMSTextOnly=Yes\r\nSMSPerEMail=" + std::to_string(per_mail) + "\r\n");
  }
  std::string Queue() { return GetGatewayQueueDirectory("", 0); }
  std::vector<std::string> Files() { return MailHome::Files(Queue(), "*.req"); }
  static std::string Value(const std::string& file, const std::string& key) {
    // The key is looked for after a line break, so it cannot match inside a longer key, and a key
    // on the first line is not found. The skip is the key plus three characters, CR, LF and the
    // equals sign: six for UDH. A missing key gives a marker text, which differs from a present
    // but empty value.
    size_t at = file.find("\r\n" + key + "=");
    if (at == std::string::npos) return "<none>";
    at += key.size() + 3;
    return file.substr(at, file.find("\r\n", at) - at);
  }
  MailHome home_;
};

TEST_F(EmailToSms, ShortMailIsOneGsmTextFile) {
  EXPECT_EQ(ConvertEmailToSms(Mail("Hello", "Body\r\n   text  here")), 1);
  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].find("SAR-"), std::string::npos);
  EXPECT_EQ(ReadFile(Queue() + files[0]),
            "[SMS]\r\nSubmittedBy=SMTP sender a@b.c to +4477001\r\n"
            "SubmitUser=localsystem-tolvex\r\nPhoneNumber=+4477001\r\n"
            "Data=a@b.c /Hello /Body text  here\r\npid=0\r\ndcs=0\r\nBinary=0\r\n");
}

TEST_F(EmailToSms, TemplateFieldsAndGreekLookalikes) {
  home_.WriteTolvexIni(
      "[TOLVEX]\r\nSMSEMailTemplate=@@fromname@@ <@@FROMADDRESS@@>\\n@@Subject@@\r\n");
  ConvertEmailToSms(Mail("=?utf-8?Q?caf=C3=A9?=", "", "Ann Lee <ann@b.c>"));
  // The Greek capital alpha (CE 91) comes out as a Latin A, and a sender without a display name
  // gets the part before the @ as its name.
  ConvertEmailToSms(Mail("\xCE\x91lpha", "", "<solo@b.c>"));
  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 2u);
  std::set<std::string> data;
  for (const std::string& f : files) data.insert(Value(ReadFile(Queue() + f), "Data"));
  EXPECT_EQ(data,
            (std::set<std::string>{"Ann Lee <ann@b.c>\\ncaf\xC3\xA9", "solo <solo@b.c>\\nAlpha"}));
}

// The lengths follow from the 160 septets or 140 octets of one SMS. A six-octet header takes 7
// septets and leaves 153, a seven-octet one takes 8 and leaves 152; in UCS-2 six octets leave 134,
// or 67 characters. With one SMS per mail there is no header and the text is cut at 160 or 70.
TEST_F(EmailToSms, SegmentTable) {
  struct Case {
    std::string text;
    uint32_t per_mail;
    bool wide;
    std::string udh_start;
    std::vector<size_t> lengths;  // septets (GSM) or characters (UCS-2) per file
    bool ucs2;
  };
  std::string cyrillic;
  for (int i = 0; i < 100; ++i) cyrillic += "\xD0\x96";
  // The euro sign takes two septets, so the text has 152 + 2 + 47 = 201. A plain cut at 153 would
  // part the escape from its code; the expected split is 152 and 49.
  const std::string escape_at_153 = std::string(152, 'a') + "\xE2\x82\xAC" + std::string(47, 'b');
  const Case cases[] = {
      {std::string(200, 'x'), 2, false, "050003", {153, 47}, false},
      {std::string(200, 'x'), 2, true, "060804", {152, 48}, false},
      {std::string(200, 'x'), 1, false, "", {160}, false},
      {cyrillic, 2, false, "050003", {67, 33}, true},
      {cyrillic, 1, false, "", {70}, true},
      // The escape pair at septets 153 and 154 moves whole to the second segment.
      {escape_at_153, 2, false, "050003", {152, 49}, false},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(Queue());
    TextOnly(c.per_mail);
    RelaySettingsRecord().concat_ref_16bit = c.wide;
    EXPECT_EQ(ConvertEmailToSms(Mail("", c.text)), static_cast<int>(c.lengths.size()));
    std::vector<std::string> files = Files();
    ASSERT_EQ(files.size(), c.lengths.size()) << c.text;
    for (size_t n = 0; n < files.size(); ++n) {
      const std::string file = ReadFile(Queue() + files[n]);
      const std::string udh = Value(file, "UDH");
      const std::string data = Value(file, "Data");
      EXPECT_EQ(Value(file, "dcs"), c.ucs2 ? "08" : "0");
      if (c.lengths.size() == 1) {
        EXPECT_EQ(udh, "<none>");
        EXPECT_EQ(c.ucs2 ? data.size() / 4 : data.size(), c.lengths[0]);
        EXPECT_EQ(Value(file, "Binary"), c.ucs2 ? "1" : "0");
        continue;
      }
      // After the six digits of udh_start comes the reference, two hex digits or four when wide,
      // then the count and the number of the segment: 050003 42 02 01 is segment 1 of 2 under
      // reference 42.
      const std::string ref = c.wide ? udh.substr(6, 4) : udh.substr(6, 2);
      EXPECT_EQ(udh.substr(0, 6), c.udh_start);
      EXPECT_EQ(udh.substr(udh.size() - 4), Printf("%02zX%02zX", files.size(), n + 1));
      const unsigned ref_value = std::stoul(ref, nullptr, 16);
      EXPECT_EQ(files[n], Printf("SAR-+4477001-%x-%zu-%zu.req", ref_value, files.size(), n + 1));
      EXPECT_EQ(Value(file, "Binary"), "1");
      if (c.ucs2) {
        EXPECT_EQ(data.size() / 4, c.lengths[n]);
      } else {
        EXPECT_EQ(UnpackHexSeptets(data, 0, c.wide ? 7 : 6).size(), c.lengths[n]) << n;
      }
    }
  }
  RelaySettingsRecord().concat_ref_16bit = false;
}

TEST_F(EmailToSms, LongTextAsIsIsCutToTheSegmentsAllowed) {
  TextOnly(3);
  RelaySettingsRecord().send_long_messages_as_is = true;
  ConvertEmailToSms(Mail("", std::string(500, 'y')));
  RelaySettingsRecord().send_long_messages_as_is = false;
  std::vector<std::string> files = Files();
  ASSERT_EQ(files.size(), 1u);
  const std::string file = ReadFile(Queue() + files[0]);
  // Three segments of 153 septets are allowed, so 500 characters are cut to 459, in one text file.
  EXPECT_EQ(Value(file, "Data"), std::string(459, 'y'));
  EXPECT_EQ(Value(file, "Binary"), "0");
}

TEST_F(EmailToSms, SegmentsNeverReplaceQueuedOnesOfAnEarlierMail) {
  TextOnly(2);
  // Every reference but one is held by a queued segment of an earlier long mail.
  for (int ref = 0; ref < 256; ++ref) {
    if (ref == 0x42) continue;
    MailHome::Put(Queue() + Printf("SAR-+4477001-%x-2-1.req", ref), "queued");
  }
  EXPECT_EQ(ConvertEmailToSms(Mail("", std::string(200, 'z'))), 2);
  // The neighbouring reference still holds its old content, and the new pair went to 42, the one
  // reference free; a held name for segment 1 is enough to rule a reference out.
  EXPECT_EQ(ReadFile(Queue() + "SAR-+4477001-41-2-1.req"), "queued");
  EXPECT_NE(ReadFile(Queue() + "SAR-+4477001-42-2-1.req").find("UDH=050003420201"),
            std::string::npos);
  EXPECT_NE(ReadFile(Queue() + "SAR-+4477001-42-2-2.req").find("UDH=050003420202"),
            std::string::npos);
  // Two long mails while nothing is sent: all four segment files stay.
  std::filesystem::remove_all(Queue());
  ConvertEmailToSms(Mail("", std::string(200, 'p')));
  ConvertEmailToSms(Mail("", std::string(200, 'q')));
  EXPECT_EQ(Files().size(), 4u);
}

TEST_F(EmailToSms, AGatewayUsersMailIsLoggedPerFileUnderTheUser) {
  TextOnly(2);
  EmailToSmsRequest mail = Mail("", std::string(200, 'u'));
  mail.submit_user = "ann";
  EXPECT_EQ(ConvertEmailToSms(mail), 2);
  for (const std::string& name : Files())
    EXPECT_EQ(Value(ReadFile(Queue() + name), "SubmitUser"), "ann");
  std::vector<std::string> logs = MailHome::Files(GetUserLogDirectory("ann"), "SMS-*.LOG");
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = ReadFile(GetUserLogDirectory("ann") + logs[0]);
  size_t lines = 0;
  // Both submissions share one log file, so the lines are counted by their SMSSubmit word, one for
  // each queue file.
  for (size_t at = log.find("SMSSubmit"); at != std::string::npos;
       at = log.find("SMSSubmit", at + 1))
    ++lines;
  EXPECT_EQ(lines, 2u) << log;
  EXPECT_NE(log.find("+4477001"), std::string::npos) << log;
}

}  // namespace
