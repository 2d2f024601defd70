// The inbound mail processor on real TOLVEXIN files: mailbox copies and relayed mail without
// the relay's envelope, retries that make only the missing outputs, the conversion of mail into
// an MMS description (charsets, automatic SMIL, skipped and hostile parts).
#include "relay/mail/inbound_mail.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "mail_test_support.h"
#include "platform/file_io.h"
#include "relay/core/mail_queue_files.h"
#include "relay/core/relay_handoffs.h"
#include "runtime/data_directories.h"
#include "runtime/stop_flag.h"
#include "text/text_format.h"

namespace {
using mail_testing::FilesBelow;
using mail_testing::MailHome;
using testing_support::ReadFile;

// Feeds mail files to the inbound processor and reads what it leaves behind. A test queues a mail
// with Queue(), runs ProcessInboundMailFile on its name or the whole processor thread, then looks
// at mailboxes, the outgoing queue, the decode folder and the progress files. The compiler path
// points at nothing, so a mail that needs an MMS fails after its description is written; false
// means the mail stays queued, and the description can still be read. TearDown takes the override
// back, since it outlives the fixture.
class InboundMail : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.example\r\n");
    SetInboundCompilerForTests(home_.path("no-such-compiler"));
  }
  void TearDown() override { SetInboundCompilerForTests(""); }
  std::string In() const { return MailQueueDirectory(MailQueue::kIn); }
  std::string Queue(const std::string& text) {
    std::string name;
    EXPECT_TRUE(WriteMailQueueFile(In(), text, "test", &name));
    return name;
  }
  std::string Decode() const { return In() + "DECODE/"; }
  MailHome home_;
};

// Despite the constant's name, this trace line belongs to the mail and is expected in the copies;
// the X-TOLVEX lines that the tests put after it are the part that must be gone.
const char kEnvelope[] =
    "Received: from x [127.0.0.1] (<a@b.c>) by vm; Sun, 27 Dec 2026 08:00:00 +0000\r\n";

TEST_F(InboundMail, CopiesAndRelayedMailLeaveTheEnvelopeOut) {
  home_.AddUser("carol", "pw", true);
  // Three routes in one mail: a mailbox copy, a mail for the outgoing queue and a blind copy that
  // has to become an MMS. The first two succeed at once, the third cannot, so the mail stays
  // queued with two of its outputs made.
  const std::string name = Queue(std::string(kEnvelope) +
                                 "X-TOLVEX-RCPT-TO: LOCALEMAIL:carol\r\n"
                                 "X-TOLVEX-RCPT-TO: REMOTEEMAIL:x@example.com\r\n"
                                 "X-TOLVEX-RCPT-TO: BCC: hidden@example.org\r\n"
                                 "X-TOLVEX-Auth-User: alice\r\n"
                                 "X-TOLVEX-Received-From: 127.0.0.1\r\n"
                                 "From: a@b.c\r\nSubject: hi\r\n\r\n..body\r\n");
  // The blind copy needs the compiler: the copies are made once, the file stays.
  EXPECT_FALSE(ProcessInboundMailFile(name));
  // The second try must find the recorded outputs and make neither again; without that record both
  // counts below would be 2.
  EXPECT_FALSE(ProcessInboundMailFile(name));
  auto copies = MailHome::Files(home_.Mailbox("carol"));
  ASSERT_EQ(copies.size(), 1u);
  const std::string copy = ReadFile(home_.Mailbox("carol") + copies[0]);
  EXPECT_EQ(copy, std::string(kEnvelope) + "From: a@b.c\r\nSubject: hi\r\n\r\n..body\r\n");
  auto out = MailHome::Files(MailQueueDirectory(MailQueue::kOut));
  ASSERT_EQ(out.size(), 1u);
  const std::string relayed = ReadFile(MailQueueDirectory(MailQueue::kOut) + out[0]);
  EXPECT_EQ(relayed.find("X-TOLVEXSMTP-RCPT-TO: x@example.com\r\nReceived: "), 0u) << relayed;
  // TOLVEXIN holds the mail as sent; the transport's queue holds it dot-stuffed for the wire.
  const std::string stuffed_body = "\r\n\r\n...body\r\n";
  EXPECT_EQ(relayed.substr(relayed.size() - stuffed_body.size()), stuffed_body) << relayed;
  // The search text ends in a hyphen, so the X-TOLVEXSMTP-RCPT-TO line that opens the relayed mail
  // does not match it.
  EXPECT_EQ(relayed.find("X-TOLVEX-"), std::string::npos);
  EXPECT_EQ(relayed.find("hidden"), std::string::npos);
  // The description of the MMS keeps the blind copy out of the message's own headers.
  const std::string hdr = ReadFile(Decode() + name.substr(0, name.size() - 4) + ".HDR");
  EXPECT_NE(hdr.find("To: BCC:hidden@example.org\r\n"), std::string::npos) << hdr;
  EXPECT_EQ(hdr.find("X-TOLVEX"), std::string::npos) << hdr;
}

TEST_F(InboundMail, MissingCompilerGivesUpAfterTenTries) {
  home_.AddUser("carol", "pw", true);
  const std::string name = Queue(std::string(kEnvelope) +
                                 "X-TOLVEX-RCPT-TO: LOCALEMAIL:carol\r\n"
                                 "X-TOLVEX-RCPT-TO: +4477001\r\n"
                                 "From: a@b.c\r\nSubject: hi\r\n\r\nbody\r\n");
  // Tries below the limit return false and leave the mail queued. The next returns true although
  // no MMS was made: the mail is given up and moved to FAILED, and the mailbox copy of the first
  // try stays the single one.
  for (int n = 1; n < kInboundMaxTries; ++n) EXPECT_FALSE(ProcessInboundMailFile(name)) << n;
  EXPECT_TRUE(ProcessInboundMailFile(name));
  EXPECT_EQ(MailHome::Files(home_.Mailbox("carol")).size(), 1u);
  EXPECT_TRUE(MailHome::Files(In(), "*.RFC").empty());
  EXPECT_EQ(MailHome::Files(In() + "FAILED/", "*.RFC"), std::vector<std::string>{name});
  // The delay doubles from one second, 2 to the power of tries - 1, and is capped at 900: 5 tries
  // give 16, 10 give 512, and 11 would give 1024.
  const std::vector<std::pair<int, int>> delays = {{1, 1},    {2, 2},    {5, 16},
                                                   {10, 512}, {11, 900}, {30, 900}};
  for (const auto& [tries, seconds] : delays) EXPECT_EQ(InboundRetryDelaySeconds(tries), seconds);
}

TEST_F(InboundMail, SystemUserMailReachesPhonesOnly) {
  const std::string name = Queue(std::string(kEnvelope) +
                                 "X-TOLVEX-RCPT-TO: system-user\r\n"
                                 "X-TOLVEX-Received-From: 127.0.0.1\r\n"
                                 "From: a@b.c\r\nTo: REMOTEEMAIL:x@y, SMS:+4477,\r\n"
                                 " LOCALEMAIL:carol, <+4477009/TYPE=PLMN@peer.example>\r\n"
                                 "Cc: WAPP:+4477010\r\nSubject: s\r\n\r\nbody\r\n");
  EXPECT_FALSE(ProcessInboundMailFile(name));
  EXPECT_TRUE(MailHome::Files(MailQueueDirectory(MailQueue::kOut)).empty());
  const std::string hdr = ReadFile(Decode() + name.substr(0, name.size() - 4) + ".HDR");
  size_t first = hdr.find("\r\nTo: ");
  ASSERT_NE(first, std::string::npos) << hdr;
  EXPECT_EQ(hdr.find("\r\nTo: ", first + 1), std::string::npos) << hdr;
  EXPECT_NE(hdr.find("\r\nTo: +4477009/TYPE=PLMN\r\n"), std::string::npos) << hdr;
}

// The store id is kept from the first try; a try that finds its record (a run stopped after
// the delivery, before the mail left the queue) stores nothing again and takes the mail away.
TEST_F(InboundMail, ReplayAfterTheDeliveryStoresNothingTwice) {
  const std::string name = Queue(std::string(kEnvelope) +
                                 "X-TOLVEX-RCPT-TO: +4477001\r\n"
                                 "From: a@b.c\r\nSubject: hi\r\n\r\nbody\r\n");
  const std::string progress = In() + name.substr(0, name.size() - 4) + ".PRG";
  // The progress file has an entry made of the word store and the id, which is the 20 characters
  // after it. An absent entry gives an empty string, which the size check below catches.
  auto store_id = [&] {
    const std::string text = ReadFile(progress);
    const size_t at = text.find("store ");
    return at == std::string::npos ? std::string() : text.substr(at + 6, 20);
  };
  EXPECT_FALSE(ProcessInboundMailFile(name));  // no compiler
  const std::string id = store_id();
  ASSERT_EQ(id.size(), 20u) << ReadFile(progress);
  EXPECT_FALSE(ProcessInboundMailFile(name));
  EXPECT_EQ(store_id(), id);

  const std::string data = GetTolvexDataDirectory();
  // Stands in for the record that a finished delivery leaves under the store id. The next try
  // meets it and returns true even with no compiler, because nothing is left to convert.
  MailHome::Put(data + id + ".INI", "[Message]\r\nSender=a@b.c\r\n");
  EXPECT_TRUE(ProcessInboundMailFile(name));
  EXPECT_TRUE(MailHome::Files(In(), "*.RFC").empty());
  EXPECT_FALSE(platform::StatPath(progress).exists);
  EXPECT_FALSE(platform::StatPath(data + id + ".MMS").exists);
  // The first 12 characters of the id name a folder and the last 8 the file in it; the record ends
  // up there with nothing else beside it.
  EXPECT_EQ(MailHome::Files(data + id.substr(0, 12)), std::vector<std::string>{id.substr(12) + ".INI"});
}

std::string HeaderFileOf(const std::string& name, const std::string& decode) {
  return ReadFile(decode + name.substr(0, name.size() - 4) + ".HDR");
}

TEST_F(InboundMail, ConversionTable) {
  struct Case {
    std::string mail;
    std::vector<std::string> expected;
  };
  // Row one turns Latin-1 into UTF-8, so E9 in the subject becomes C3 A9 and the body is declared
  // as utf-8. Row two drops the folders from the file name ../../photo.jpg. Row three has two
  // forms of the same text, of which the plain one is taken.
  const std::vector<Case> cases = {
      {"Subject: =?iso-8859-1?Q?caf=E9?=\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
       "Content-Transfer-Encoding: quoted-printable\r\n\r\nd=E9j=E0 vu\r\n",
       {"Subject: caf\xC3\xA9\r\n", "/body.txt;text/plain;charset=utf-8\r\n",
        "/davizivov.smil;application/smil;charset=utf-8\r\n"}},
      {"Subject: pic\r\nContent-Type: multipart/mixed; boundary=\"XX\"\r\n\r\n--XX\r\n"
       "Content-Type: text/plain\r\n\r\nhello\r\n--XX\r\nContent-Type: image/jpeg; "
       "name=\"../../photo.jpg\"\r\nContent-Transfer-Encoding: "
       "base64\r\n\r\n/9j/\r\n4AAQ\r\n--XX--\r\n",
       {".txt;text/plain\r\n", "/photo.jpg;image/jpeg\r\n"}},
      {"Subject: alt\r\nContent-Type: multipart/alternative; boundary=B\r\n\r\n--B\r\n"
       "Content-Type: text/plain\r\n\r\nplain\r\n--B\r\nContent-Type: text/html\r\n\r\n<p>x</p>\r\n"
       "--B--\r\n",
       {".txt;text/plain\r\n"}},
  };
  for (const Case& c : cases) {
    const std::string name =
        Queue(std::string(kEnvelope) + "X-TOLVEX-RCPT-TO: +4477001\r\nFrom: a@b.c\r\n" + c.mail);
    EXPECT_FALSE(ProcessInboundMailFile(name));
    const std::string hdr = HeaderFileOf(name, Decode());
    for (const std::string& line : c.expected) {
      EXPECT_NE(hdr.find(line), std::string::npos) << line << "\n" << hdr;
    }
  }
  // The rows look for lines that are there, so the dropped HTML part is checked through the log;
  // the part has no name, hence the gap before the comma.
  EXPECT_NE(home_.Log().find("Skipping , content type text/html"), std::string::npos);
  // The text, then the picture, each in its own par.
  bool found = false;
  // The decode folders are still there because no conversion finished. The one wanted has a SMIL
  // that names photo.jpg; found makes sure that the checks inside the loop ran at all.
  for (const platform::DirEntry& e : platform::ListDirectory(Decode(), "*")) {
    if (!e.is_dir || e.name == "." || e.name == "..") continue;
    const std::string smil = ReadFile(Decode() + e.name + "/davizivov.smil");
    if (smil.find("photo.jpg") == std::string::npos) continue;
    found = true;
    size_t text = smil.find("<par dur=\"3s\">\r\n<text src=");
    size_t image =
        smil.find("</par>\r\n<par dur=\"5s\">\r\n<img src=\"photo.jpg\" region=\"Image\"/>");
    EXPECT_NE(text, std::string::npos) << smil;
    EXPECT_NE(image, std::string::npos) << smil;
    EXPECT_LT(text, image);
    // The base64 is split over two lines, /9j/ and 4AAQ, which give FF D8 FF and E0 00 10. The
    // explicit length is needed because the fifth byte is zero and would end the literal.
    EXPECT_EQ(ReadFile(Decode() + e.name + "/photo.jpg"),
              std::string("\xFF\xD8\xFF\xE0\x00\x10", 6));
  }
  EXPECT_TRUE(found);
}

TEST_F(InboundMail, HostileStructureStaysInsideDecode) {
  std::string mail = std::string(kEnvelope) +
                     "X-TOLVEX-RCPT-TO: +4477001\r\nFrom: a@b.c\r\nSubject: deep\r\n"
                     "Content-Type: multipart/mixed; boundary=b0\r\n\r\n";
  // Each turn opens a part under boundary n whose own boundary is n + 1, and none is closed, so
  // the text lies a thousand levels down. The processor must stop at its limit of 8 levels and
  // still return.
  for (int n = 0; n < 1000; ++n) {
    mail += Printf("--b%d\r\nContent-Type: multipart/mixed; boundary=b%d\r\n\r\n", n, n + 1);
  }
  mail += "--b1000\r\nContent-Type: text/plain; name=\"../../x\"\r\n\r\ndeepest\r\n";
  const std::string deep = Queue(mail);
  const std::string escape =
      Queue(std::string(kEnvelope) +
            "X-TOLVEX-RCPT-TO: +4477001\r\nFrom: a@b.c\r\n"
            "Content-Type: multipart/mixed; boundary=Q\r\n\r\n--Q\r\n"
            "Content-Type: image/gif; name=\"../../x\"\r\n\r\nGIF89a\r\n"
            "--Q\r\nContent-Type: image/gif; name=\"..\"\r\n\r\nGIF\r\n--Q--\r\n");
  EXPECT_FALSE(ProcessInboundMailFile(deep));
  EXPECT_FALSE(ProcessInboundMailFile(escape));
  // Seen from the mail's own folder below DECODE, ../../x would be a file x in the inbound queue
  // folder; two more places are checked as well. The part must land as plain x in its own folder
  // instead.
  EXPECT_FALSE(testing_support::Exists(In() + "x"));
  EXPECT_FALSE(testing_support::Exists(home_.dir() + "x"));
  EXPECT_FALSE(testing_support::Exists(Decode() + "x"));
  const std::string stem = escape.substr(0, escape.size() - 4);
  EXPECT_EQ(ReadFile(Decode() + stem + "/x"), "GIF89a");
  EXPECT_NE(home_.Log().find("nested deeper than 8 levels"), std::string::npos);
}

// The processor's thread, stopped once done() holds (false when it never did).
bool RunThreadUntil(const std::function<bool()>& done) {
  std::thread thread(ThreadRouteSMTPIn);
  const bool ok = testing_support::WaitFor(done, std::chrono::seconds(60));
  // The flag stays set until the thread has been joined; clearing it earlier could let the loop
  // miss it and the join hang. It must be cleared afterwards, or the thread of the next test would
  // find it set.
  SetStopFlag();
  thread.join();
  ResetStopFlagForTests();
  return ok;
}

// With rcpts empty this gives the mail as it looks in a mailbox, which the crash record test uses
// for a copy already made. MarksIn reads the number back.
std::string MailboxMail(const std::string& rcpts, int n) {
  return std::string(kEnvelope) + rcpts +
         Printf("From: a@b.c\r\nSubject: s\r\n\r\nmark-%03d\r\n", n);
}

// How many files of dir hold "mark-<n>", for each n.
std::map<int, int> MarksIn(const std::string& dir) {
  std::map<int, int> marks;
  for (const std::string& name : MailHome::Files(dir)) {
    const std::string text = ReadFile(dir + name);
    const size_t at = text.find("mark-");
    if (at != std::string::npos) ++marks[std::atoi(text.c_str() + at + 5)];
  }
  return marks;
}

// Mails for mailboxes, more than one batch of them: each mail is copied once and leaves
// TOLVEXIN; a mail with a copy that cannot be written stays with what it made recorded, and
// its retry makes only the missing copy.
TEST_F(InboundMail, ThreadCopiesEachMailOnceAndKeepsAFailedOne) {
  home_.AddUser("carol", "pw", true);
  // dave's mailbox folder cannot be made: a file has its name.
  ASSERT_TRUE(platform::MakeDirectories(GetUsersDirectory("dave")));
  const std::string blocker = GetUsersDirectory("dave") + "MMSQ";
  ASSERT_TRUE(platform::WriteWholeFile(blocker, "x"));
  constexpr int kMails = 150;
  std::string both;
  for (int n = 0; n < kMails; ++n) {
    if (n == 70) {
      both =
          Queue(MailboxMail("X-TOLVEX-RCPT-TO: LOCALEMAIL:carol\r\n"
                            "X-TOLVEX-RCPT-TO: LOCALEMAIL:dave\r\n",
                            n));
    } else {
      Queue(MailboxMail("X-TOLVEX-RCPT-TO: LOCALEMAIL:carol\r\n", n));
    }
  }
  // The wait ends once carol has her 150 copies and one mail remains with its progress file.
  // Counting the copies alone could stop the thread before the failed mail was recorded.
  ASSERT_TRUE(RunThreadUntil([&] {
    return MailHome::Files(home_.Mailbox("carol")).size() >= size_t(kMails) &&
           MailHome::Files(In(), "*.RFC").size() == 1 && MailHome::Files(In(), "*.PRG").size() == 1;
  })) << home_.Log();
  std::map<int, int> marks = MarksIn(home_.Mailbox("carol"));
  ASSERT_EQ(marks.size(), size_t(kMails));
  for (const auto& [n, count] : marks) EXPECT_EQ(count, 1) << n;
  EXPECT_EQ(MailHome::Files(In(), "*.RFC"), std::vector<std::string>{both});
  EXPECT_TRUE(MailHome::Files(In(), "*.STG").empty());
  const std::string progress = ReadFile(In() + both.substr(0, both.size() - 4) + ".PRG");
  // Copies are numbered from 0 in the order of the recipient lines: carol's is recorded, dave's is
  // not, and this is what keeps the retry from writing to carol again.
  EXPECT_NE(progress.find("tries=1\n"), std::string::npos) << progress;
  EXPECT_NE(progress.find("copy 0\n"), std::string::npos) << progress;
  EXPECT_EQ(progress.find("copy 1"), std::string::npos) << progress;

  ASSERT_EQ(::unlink(blocker.c_str()), 0);
  EXPECT_TRUE(ProcessInboundMailFile(both));
  EXPECT_EQ(MarksIn(home_.Mailbox("carol"))[70], 1);
  EXPECT_EQ(MarksIn(home_.Mailbox("dave"))[70], 1);
}

// Gateway users' mails taken by the drain's several workers: each mail is copied once, and every
// display name of its To lines reaches its sender's address book, also where workers met at the
// book's creation; the workers run in the thread frame and end on the stop flag.
TEST_F(InboundMail, WorkersShareTheQueueAndTheAddressBooks) {
  home_.AddUser("carol", "pw", true);
  constexpr int kSenders = 40, kMailsEach = 8;
  // The sender runs in the inner loop, so the eight mails of one user are written 40 apart. Mail
  // 85 is m = 2, u = 5: sender user05, Friend 085. The lookup below gets the sender back as 85 %
  // 40 = 5.
  for (int m = 0; m < kMailsEach; ++m) {
    for (int u = 0; u < kSenders; ++u) {
      const int n = m * kSenders + u;
      Queue(std::string(kEnvelope) +
            Printf("X-TOLVEX-Auth-User: user%02d\r\nX-TOLVEX-RCPT-TO: LOCALEMAIL:carol\r\n"
                   "From: a@b.c\r\nTo: Friend %03d <f%03d@x.test>\r\nSubject: s\r\n\r\n"
                   "mark-%03d\r\n",
                   u, n, n, n));
    }
  }
  constexpr int kMails = kSenders * kMailsEach;
  ASSERT_TRUE(RunThreadUntil([&] {
    return MailHome::Files(In(), "*.RFC").empty() &&
           MailHome::Files(home_.Mailbox("carol")).size() >= size_t(kMails);
  })) << home_.Log();
  const std::map<int, int> marks = MarksIn(home_.Mailbox("carol"));
  ASSERT_EQ(marks.size(), size_t(kMails));
  for (const auto& [n, count] : marks) EXPECT_EQ(count, 1) << n;
  for (int n = 0; n < kMails; ++n) {
    std::string name;
    EXPECT_EQ(FindEMailName(Printf("user%02d", n % kSenders), Printf("f%03d@x.test", n), name), 1)
        << n;
    EXPECT_EQ(name, Printf("Friend %03d", n));
  }
  EXPECT_TRUE(MailHome::Files(In(), "*.PRG").empty());
  EXPECT_TRUE(MailHome::Files(In(), "*.STG").empty());
  // Each worker but the first logs its frame's lines.
  const std::string log = home_.Log();
  size_t started = 0;
  size_t at = 0;
  while ((at = log.find("ThreadRouteSMTPIn:  Thread started", at)) != std::string::npos) {
    ++started;
    ++at;
  }
  // With one core there may be a single worker, which logs no such line, and the library may
  // answer 0 when it cannot tell; the count is not checked then.
  if (std::thread::hardware_concurrency() > 1) {
    EXPECT_GE(started, 1u) << log;
  }
}

// A crash while a batch was out: its record names each copy it reserved, and the next start
// counts those that were made, so the retry neither doubles nor drops one.
TEST_F(InboundMail, BatchRecordLeftByACrashKeepsCopiesSingle) {
  home_.AddUser("carol", "pw", true);
  struct Case {
    bool copy_made;
  } cases[] = {{true}, {false}};
  int n = 0;
  std::string record;
  for (const Case& c : cases) {
    const std::string name = Queue(MailboxMail("X-TOLVEX-RCPT-TO: LOCALEMAIL:carol\r\n", n));
    std::string copy = Printf("%08X.RFC", 0x7F000000 + n);
    if (c.copy_made) {
      ASSERT_TRUE(WriteMailQueueFile(home_.Mailbox("carol"), MailboxMail("", n), "test", &copy));
    }
    // A record line is the mail's name, the output and the reserved path, parted by tabs. Mail 0
    // has a file at its path and must not be copied again; mail 1 has none and still needs its
    // copy.
    record += name + "\tcopy 0\t" + home_.Mailbox("carol") + copy + "\n";
    ++n;
  }
  // A mail the crashed run had finished: no progress file is made for it.
  const std::string made = home_.Mailbox("carol") + MailHome::Files(home_.Mailbox("carol"))[0];
  record += "7E000001.RFC\tcopy 0\t" + made + "\n";
  ASSERT_TRUE(platform::WriteWholeFile(In() + "7E000000.STG", record));
  ASSERT_TRUE(RunThreadUntil([&] {
    return MailHome::Files(In(), "*.RFC").empty() && MailHome::Files(In(), "*.STG").empty();
  })) << home_.Log();
  const std::map<int, int> marks = MarksIn(home_.Mailbox("carol"));
  // Ignoring the record would give mail 0 two copies, and believing it without looking at the
  // paths would leave mail 1 with none.
  EXPECT_EQ(marks, (std::map<int, int>{{0, 1}, {1, 1}}));
  EXPECT_TRUE(MailHome::Files(In(), "*.PRG").empty());
}

}  // namespace

// The relay program end to end: swaks hands a photo to the SMTP port; the processor turns it
// into a stored MMS for the phone.
#include <functional>
#include <memory>

#include "platform/process.h"
#include "support/gateway_process.h"
#include "support/peer_required.h"

namespace {

TEST(InboundMailProgram, SwaksPhotoBecomesAStoredMmsForThePhone) {
  if (::system("command -v swaks >/dev/null 2>&1") != 0)
    SKIP_OR_FAIL_WITHOUT_PEER() << "swaks missing";
  MailHome home;
  const uint16_t smtp = testing_support::FreePort();
  home.WriteTolvexIni("[TOLVEX]\r\nDebug=Yes\r\nDomainName=mms.test\r\nWebPort=" +
                      std::to_string(testing_support::FreePort()) +
                      "\r\nSMTPPort=" + std::to_string(smtp) +
                      "\r\nPOP3Port=" + std::to_string(testing_support::FreePort()) +
                      "\r\nSMTPIPAddressList=127.0.0.1\r\n");
  // The length is given because the header has zero bytes inside; the photo is then 20 + 200 + 2 =
  // 222 bytes. The filler steps by 7 and wraps at 256, so it meets LF at i = 38 and CR at i = 75,
  // bytes that handling as text could alter.
  std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  for (int i = 0; i < 200; ++i) jpeg += static_cast<char>(i * 7);
  jpeg += "\xFF\xD9";
  const std::string photo = home.path("photo.jpg");
  testing_support::WriteFile(photo, jpeg);
  testing_support::ProgramRun relay("Tolvex", home.dir(), testing_support::TestInstance("mi"));
  ASSERT_TRUE(relay.Start("relay.stderr"));
  ASSERT_TRUE(testing_support::WaitFor([&] { return testing_support::CanConnect(smtp); },
                                       std::chrono::seconds(20)))
      << relay.Stderr();
  int code = -1;
  std::string dialogue;
  ASSERT_TRUE(mail_testing::RunSwaks(home.path("swaks.out"),
                                     {"--server", "127.0.0.1:" + std::to_string(smtp), "--from",
                                      "a@b.c", "--to", "<+4477001@mms.test>", "--attach", photo},
                                     &code, &dialogue));
  EXPECT_NE(dialogue.find("250 Message Accepted"), std::string::npos) << dialogue;
  const std::string in = MailQueueDirectory(MailQueue::kIn);
  // Three places must be empty together: the queued mail, its decode folder and its progress file.
  // A mail waiting for a retry would keep its .RFC and .PRG and fail the wait.
  auto settled = [&] {
    return MailHome::Files(in, "*.RFC").empty() && MailHome::Files(in + "DECODE/").empty() &&
           MailHome::Files(in, "*.PRG").empty();
  };
  EXPECT_TRUE(testing_support::WaitFor(settled, std::chrono::seconds(3))) << relay.Stderr();
  std::vector<std::string> stored;
  FilesBelow(home.dir(), ".MMS", stored);
  bool holds_photo = false;
  // The whole picture has to appear as raw bytes, so a part left in base64 or cut short would not
  // match.
  for (const std::string& path : stored)
    holds_photo = holds_photo || ReadFile(path).find(jpeg) != std::string::npos;
  EXPECT_TRUE(holds_photo) << stored.size() << relay.Stderr();
  // The phone's notification: a gateway push file naming it.
  std::vector<std::string> pushes;
  FilesBelow(home.dir(), ".req", pushes);
  FilesBelow(home.dir(), ".REQ", pushes);
  bool notified = false;
  for (const std::string& path : pushes) {
    notified = notified || ReadFile(path).find("4477001") != std::string::npos;
  }
  EXPECT_TRUE(notified) << pushes.size();
}

}  // namespace

namespace {

// Mail to a phone at the SMS domain leaves as a text SMS queue file for the gateway.
TEST(InboundMailProgram, SwaksMailToTheSmsDomainBecomesAGatewaySms) {
  if (::system("command -v swaks >/dev/null 2>&1") != 0) SKIP_OR_FAIL_WITHOUT_PEER() << "swaks missing";
  MailHome home;
  const uint16_t smtp = testing_support::FreePort();
  // Two domains are set here: the phone address at mms.test would ask for an MMS, as in the test
  // above, while at sms.test it asks for a text SMS.
  home.WriteTolvexIni("[TOLVEX]\r\nDebug=Yes\r\nDomainName=mms.test\r\nWebPort=" +
                      std::to_string(testing_support::FreePort()) +
                      "\r\nSMTPPort=" + std::to_string(smtp) +
                      "\r\nPOP3Port=" + std::to_string(testing_support::FreePort()) +
                      "\r\nSMTPIPAddressList=127.0.0.1\r\nSMSEMail=Yes\r\n"
                      "SMSDomainName=sms.test\r\n");
  testing_support::ProgramRun relay("Tolvex", home.dir(), testing_support::TestInstance("ms"));
  ASSERT_TRUE(relay.Start("relay.stderr"));
  ASSERT_TRUE(testing_support::WaitFor([&] { return testing_support::CanConnect(smtp); },
                                       std::chrono::seconds(20)))
      << relay.Stderr();
  int code = -1;
  std::string dialogue;
  ASSERT_TRUE(mail_testing::RunSwaks(
      home.path("swaks.out"),
      {"--server", "127.0.0.1:" + std::to_string(smtp), "--from", "a@b.c", "--to",
       "<+4477001@sms.test>", "--header", "Subject: Hi", "--body", "hello there"},
      &code, &dialogue));
  EXPECT_NE(dialogue.find("250 Message Accepted"), std::string::npos) << dialogue;
  std::string sms;
  auto queued = [&] {
    std::vector<std::string> files;
    FilesBelow(home.dir(), ".req", files);
    for (const std::string& path : files) {
      std::string text = ReadFile(path);
      // Other .req files may lie below the home, so the text is kept from one that names an SMTP
      // sender; sms then serves the checks after the wait.
      if (text.find("SubmittedBy=SMTP sender") != std::string::npos) sms = text;
    }
    return !sms.empty();
  };
  ASSERT_TRUE(testing_support::WaitFor(queued, std::chrono::seconds(10))) << relay.Stderr();
  // The Data entry is given without its line end, which leaves open what follows the body text;
  // the other entries include theirs, so a longer value such as dcs=08 would not match.
  for (const char* line :
       {"SubmittedBy=SMTP sender a@b.c to +4477001\r\n", "SubmitUser=localsystem-tolvex\r\n",
        "Data=a@b.c /Hi /hello there", "pid=0\r\n", "dcs=0\r\n", "Binary=0\r\n"}) {
    EXPECT_NE(sms.find(line), std::string::npos) << line << "\n" << sms;
  }
}

}  // namespace
