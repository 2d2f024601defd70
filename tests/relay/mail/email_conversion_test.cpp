// The e-mail to MMS conversion beyond the basic parts: an attached binary MMS delivered as it
// is after FixMMSHeader, WAV and BMP parts converted by the real converters with the mail's
// SMIL following them, the MMS version, report and application id lines of the description,
// the naming of parts, and FixMMSHeader on hostile bytes.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>

#include "mail_test_support.h"
#include "mime/transfer_encoding.h"
#include "relay/adapt/adapt_test_support.h"
#include "relay/core/mail_queue_files.h"
#include "relay/core/relay_settings.h"
#include "relay/deliver/delivery_engine.h"
#include "relay/mail/email_media.h"
#include "relay/mail/fix_mms_header.h"
#include "relay/mail/inbound_mail.h"
#include "text/content_converters.h"
#include "text/text_format.h"

namespace {
using mail_testing::MailHome;
using testing_support::ReadFile;

// Takes ints so that values from 0x80 up and embedded zeros can be listed without narrowing
// errors. A list also keeps letters apart from hex bytes, whereas in a string literal "\x83abc"
// would read the letters as more hex digits.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (int b : bytes) out += static_cast<char>(b);
  return out;
}

// Base64 lines of data, the last one ended too.
std::string Base64Lines(const std::string& data) {
  // The caller puts a boundary such as "--M--" straight after this text, and a boundary counts
  // only at the start of a line, so a missing last line end is added. The size test comes first
  // because size() - 2 would wrap around on shorter text.
  std::string text = mime::Base64EncodeLines(data);
  if (text.size() < 2 || text.compare(text.size() - 2, 2, "\r\n") != 0) text += "\r\n";
  return text;
}

// The search resumes one character after each hit, so overlapping matches count too. The
// description tests use it to demand that a line stands exactly once, which a plain find could not
// show.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// An m-send-req without Date: type, transaction id, version, From (insert-address), Subject,
// then Content-Type multipart/mixed and one text/plain part "abc".
const std::string kSendReqHead =
    Bytes({0x8C, 0x80, 0x98, 'T', '1', 0, 0x8D, 0x92, 0x89, 0x01, 0x81, 0x96, 'h', 'i', 0});
// Kept apart from the header because the Content-Type field starts here: the tests put the six
// Date bytes between the two strings to build the expected result.
const std::string kBody = Bytes({0x84, 0xA3, 0x01, 0x01, 0x03, 0x83, 'a', 'b', 'c'});

// The function edits the PDU in place and reports whether it did, so each case checks both the
// flag and all the bytes. A wrong flag matters as much as a wrong byte, since the file version
// writes back only what changed.
TEST(FixMmsAttachmentHeader, Table) {
  const uint32_t now = 0x6A5B4C3D;
  // The inserted field is six bytes long: 0x85, the length 4, then the four bytes of now with the
  // highest first, so 0x6A5B4C3D becomes 6A 5B 4C 3D.
  const std::string date = Bytes({0x85, 0x04, 0x6A, 0x5B, 0x4C, 0x3D});
  // The first two bytes of the header are the message type field, so dropping them and putting
  // 0x8C 0x84 in front gives the same message as an m-retrieve-conf.
  const std::string retrieve = Bytes({0x8C, 0x84}) + kSendReqHead.substr(2);
  struct Case {
    const char* what;
    std::string in;
    bool changed;
    std::string out;
  };
  // The refused cases are all or nothing: a header that is cut short or has no Content-Type keeps
  // even its m-send-req type. In the cut case 0x96 announces five bytes and one follows. The text
  // type shrinks the PDU, as 'x', 'y' and the zero give way to the single byte 0x84.
  const std::vector<Case> cases = {
      {"m-send-req: type changed, Date inserted before Content-Type", kSendReqHead + kBody, true,
       retrieve + date + kBody},
      {"m-retrieve-conf without Date: Date only", retrieve + kBody, true, retrieve + date + kBody},
      {"already fine", retrieve + date + kBody, false, retrieve + date + kBody},
      {"Date elsewhere in the block counts", Bytes({0x8C, 0x84}) + date + kBody, false,
       Bytes({0x8C, 0x84}) + date + kBody},
      {"no Content-Type: nothing", kSendReqHead, false, kSendReqHead},
      {"cut inside a field: nothing", kSendReqHead + Bytes({0x96, 0x05, 'a'}), false,
       kSendReqHead + Bytes({0x96, 0x05, 'a'})},
      {"a text message type goes whole", Bytes({0x8C, 'x', 'y', 0}) + date + kBody, true,
       Bytes({0x8C, 0x84}) + date + kBody},
      {"message type at the very end", Bytes({0x8C}), false, Bytes({0x8C})},
      {"empty", "", false, ""},
  };
  for (const Case& c : cases) {
    std::string pdu = c.in;
    EXPECT_EQ(FixMmsAttachmentHeader(pdu, now), c.changed) << c.what;
    EXPECT_EQ(pdu, c.out) << c.what;
  }
  // A time of 0 stands for an unknown clock. No Date is made from it, yet the result is still true
  // because the type was rewritten.
  std::string undated = kSendReqHead + kBody;
  EXPECT_TRUE(FixMmsAttachmentHeader(undated, 0));  // no clock: the type alone
  EXPECT_EQ(undated, retrieve + kBody);
}

TEST(FixMmsAttachmentHeader, FileWrittenBackWholeOnlyWhenChanged) {
  MailHome home;
  const std::string path = home.path("a.mms");
  testing_support::WriteFile(path, kSendReqHead + kBody);
  // Read before the call, and compared with a second reading after it, so that the inserted stamp
  // is held between two real times instead of being matched to one exact second.
  const time_t before = ::time(nullptr);
  FixMMSHeader(path);
  const std::string fixed = ReadFile(path);
  ASSERT_EQ(fixed.size(), kSendReqHead.size() + 6 + kBody.size());
  EXPECT_EQ(fixed.substr(0, 2), Bytes({0x8C, 0x84}));
  const size_t at = kSendReqHead.size();
  EXPECT_EQ(fixed.substr(at, 2), Bytes({0x85, 0x04}));
  uint32_t stamp = 0;
  // Puts the four bytes together with the highest first. The cast to uint8_t is needed where char
  // is signed: a byte from 0x80 up would otherwise be sign-extended and set all the higher bits of
  // the stamp.
  for (int i = 0; i < 4; ++i) stamp = stamp << 8 | static_cast<uint8_t>(fixed[at + 2 + i]);
  EXPECT_GE(stamp, static_cast<uint32_t>(before));
  EXPECT_LE(stamp, static_cast<uint32_t>(::time(nullptr)));
  EXPECT_EQ(fixed.substr(at + 6), kBody);
  EXPECT_NE(home.Log().find("Changed MMS Message type to m-retrieve-conf"), std::string::npos);
  EXPECT_NE(home.Log().find("Inserted Date header into MMS file"), std::string::npos);
  // Without a Content-Type the file stays as it was, byte for byte.
  const std::string headless = home.path("b.mms");
  testing_support::WriteFile(headless, kSendReqHead);
  FixMMSHeader(headless);
  EXPECT_EQ(ReadFile(headless), kSendReqHead);
  // A missing file is passed over quietly, and above all the call must not create an empty one
  // under that name.
  FixMMSHeader(home.path("missing.mms"));
  EXPECT_FALSE(testing_support::Exists(home.path("missing.mms")));
}

// Random and mutated headers: no read past the data (the sanitizers watch), and a fixed PDU is
// fixed for good (a second pass changes nothing).
TEST(FixMmsAttachmentHeader, SeededFuzz) {
  // The fixed seed makes each run produce the same inputs, so the round number printed by a
  // failure is enough to find the PDU again.
  std::mt19937 random(4511);
  const std::string seed = kSendReqHead + kBody;
  for (int round = 0; round < 20000; ++round) {
    std::string pdu;
    // Even rounds damage a valid message, which gets deep into the header parser. Odd rounds are 0
    // to 63 random bytes that start with the message type field, so that they are not all turned
    // away at the first byte.
    if (round % 2 == 0) {
      pdu = seed;
      const int edits = 1 + static_cast<int>(random() % 6);
      // The emptiness test has to be repeated for each edit: an erase or a resize to 0 can use up
      // the PDU, and the remainder by its size would then divide by zero.
      for (int e = 0; e < edits && !pdu.empty(); ++e) {
        const size_t at = random() % pdu.size();
        switch (random() % 4) {
          case 0:
            pdu[at] = static_cast<char>(random());
            break;
          case 1:
            pdu.erase(at, 1 + random() % 4);
            break;
          case 2:
            pdu.insert(at, 1, static_cast<char>(random()));
            break;
          default:
            pdu.resize(at);
            break;
        }
      }
    } else {
      pdu.resize(random() % 64);
      for (char& c : pdu) c = static_cast<char>(random());
      // Field codes where they matter most.
      if (!pdu.empty()) pdu[0] = static_cast<char>(0x8C);
    }
    std::string copy = pdu;
    // A false result promises an untouched PDU. FixMMSHeader depends on that promise, and a
    // partial edit left behind by an early return would show up here.
    if (!FixMmsAttachmentHeader(copy, 0x12345678)) {
      EXPECT_EQ(copy, pdu) << round;
      continue;
    }
    // After a change there must be a 0x84 somewhere, either as the new type value or as the
    // Content-Type field before which the Date went.
    EXPECT_NE(copy.find('\x84'), std::string::npos) << round;
    std::string again = copy;
    // Running the function on its own output must find nothing to do. A second Date or a second
    // type change would mean that the function does not recognise what it wrote itself.
    EXPECT_FALSE(FixMmsAttachmentHeader(again, 0x12345678)) << round;
    EXPECT_EQ(again, copy) << round;
  }
}

TEST(FixSmilMediaReferences, Table) {
  struct Case {
    std::string in;
    bool wav, bmp;
    std::string out;
  };
  // Only the extension is replaced, so "CLIP.WAV" becomes "CLIP.amr" and keeps the case of its
  // stem. The two flags work separately: with wav false the audio reference stays while the bitmap
  // beside it still becomes .jpg. An unclosed tag is handled up to the end of the text, and a bare
  // "src=" must not be read past.
  const std::vector<Case> cases = {
      {"<audio src=\"clip.wav\"/>", true, true, "<audio src=\"clip.amr\"/>"},
      {"<audio SRC = \"CLIP.WAV\"/><img src='a.bmp'/>", true, true,
       "<audio SRC = \"CLIP.amr\"/><img src='a.jpg'/>"},
      {"<audio src=\"clip.wav\"/><img src=\"a.bmp\"/>", false, true,
       "<audio src=\"clip.wav\"/><img src=\"a.jpg\"/>"},
      // Only what follows src= up to the tag's end.
      {"<audio alt=\"x.wav\" src=\"clip.wav\"/> clip.wav", true, false,
       "<audio alt=\"x.wav\" src=\"clip.amr\"/> clip.wav"},
      {"<audio src \"clip.wav\"/>", true, true, "<audio src \"clip.wav\"/>"},
      {"<audio src=clip.wav", true, true, "<audio src=clip.amr"},
      {"src=", true, true, "src="},
  };
  for (const Case& c : cases) {
    std::string smil = c.in;
    // The expected flag comes from the table itself: the function has to report a change exactly
    // when the output differs from the input.
    EXPECT_EQ(FixSmilMediaReferences(smil, c.wav, c.bmp), c.out != c.in) << c.in;
    EXPECT_EQ(smil, c.out) << c.in;
  }
}

// Mail through the processor, with a program folder of the build's converters and TOLVEXTYPE.INI.
class EmailConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.example\r\n");
    // With no compiler to run, a mail that needs one is not finished, so its description and its
    // part folder stay in DECODE, where the tests read them. A test that needs a finished message
    // sets the real compiler itself.
    SetInboundCompilerForTests(home_.path("no-such-compiler"));
    // The table ties types to extensions. The tests send msg.mms and clip.wav as
    // application/octet-stream, so the useful type has to come from the file name.
    testing_support::WriteFile(programs_.dir() + "TOLVEXTYPE.INI",
                               "[MMS Content Types]\r\naudio/x-wav=wav\r\naudio/wav=wav\r\n"
                               "image/bmp=bmp\r\napplication/vnd.wap.mms-message=mms\r\n");
    DeliveryBranchHooks hooks;
    // Keeps the last PDU delivered and collects the descriptions at that moment, because a
    // finished mail leaves no .HDR file behind to look at afterwards. The PDU is overwritten by
    // each delivery, while description_ grows.
    hooks.web_pages = [this](DeliveryContext& ctx) {
      delivered_.assign(ctx.args.pdu.begin(), ctx.args.pdu.end());
      // The description as it stood when the message went out.
      for (const platform::DirEntry& e : platform::ListDirectory(Decode(), "*.HDR")) {
        description_ += ReadFile(Decode() + e.name);
      }
    };
    SetDeliveryBranchHooks(hooks);
  }
  // These settings are global to the process and the hook holds a pointer to this fixture, so they
  // must be put back before the fixture is destroyed and the next test starts.
  void TearDown() override {
    SetConverterTimeLimitForTests(0);
    SetDeliveryBranchHooks({});
    SetInboundCompilerForTests("");
  }
  // Converters on, as start-up finds them with the programs present.
  void ConvertersOn() {
    // Sets the switches in the settings record directly and does not look for programs, so a test
    // must also link or script the converters it wants to run.
    RelaySettingsRecord().convert_email_wav_amr = true;
    RelaySettingsRecord().convert_email_bmp_jpg = true;
  }
  std::string In() const { return MailQueueDirectory(MailQueue::kIn); }
  std::string Decode() const { return In() + "DECODE/"; }
  // Queues the mail to a phone and runs the processor once; the queue file's stem.
  std::string Process(const std::string& headers_and_body, bool done = false,
                      const std::string& recipient = "+4477001") {
    std::string name;
    // The recipient and From lines go first, so the text passed in has to carry on the header
    // block and bring its own blank line before the body.
    EXPECT_TRUE(WriteMailQueueFile(
        In(), "X-TOLVEX-RCPT-TO: " + recipient + "\r\nFrom: a@b.c\r\n" + headers_and_body, "test",
        &name));
    // With done false the mail is expected to stay unfinished, which is the usual case here as
    // there is no compiler. With done true it must have been delivered and cleared away.
    EXPECT_EQ(ProcessInboundMailFile(name), done) << home_.Log();
    // Drops the four characters of ".RFC" from the queue name. The description and the part folder
    // are named after this stem.
    return name.substr(0, name.size() - 4);
  }
  std::string Header(const std::string& stem) const { return ReadFile(Decode() + stem + ".HDR"); }

  MailHome home_;
  adapt_testing::Programs programs_;
  std::string delivered_;
  std::string description_;
};

// The WAPP: recipient leads to the web_pages hook of the fixture, which records the PDU. As the
// compiler path names no file, a finished mail already shows that the attachment went out by
// itself.
TEST_F(EmailConversion, AttachedBinaryMmsGoesOutAfterFixMmsHeaderWithoutTheCompiler) {
  const std::string stem = Process(
      "Subject: fwd\r\nContent-Type: multipart/mixed; boundary=\"M\"\r\n\r\n--M\r\n"
      "Content-Type: text/plain\r\n\r\nsee attached\r\n--M\r\n"
      "Content-Type: application/octet-stream; name=\"msg.mms\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
          Base64Lines(kSendReqHead + kBody) + "--M--\r\n",
      true, "WAPP:+4477001");
  // The message grew by the six bytes of the Date field and nothing else. The checks below walk
  // through it in order: new type, unchanged rest of the header, Date, unchanged body.
  ASSERT_EQ(delivered_.size(), kSendReqHead.size() + 6 + kBody.size()) << home_.Log();
  EXPECT_EQ(delivered_.substr(0, 2), Bytes({0x8C, 0x84}));
  EXPECT_EQ(delivered_.substr(2, kSendReqHead.size() - 2), kSendReqHead.substr(2));
  EXPECT_EQ(delivered_.substr(kSendReqHead.size(), 2), Bytes({0x85, 0x04}));
  EXPECT_EQ(delivered_.substr(kSendReqHead.size() + 6), kBody);
  const std::string log = home_.Log();
  EXPECT_NE(log.find("Found MMS message as file attachment"), std::string::npos);
  EXPECT_NE(log.find("Changed MMS Message type to m-retrieve-conf"), std::string::npos);
  EXPECT_NE(log.find("Inserted Date header into MMS file"), std::string::npos);
  EXPECT_EQ(log.find("MMS compiler"), std::string::npos) << log;
  // The parts were described, but no SMIL was made for them.
  EXPECT_NE(description_.find("/msg.mms;application/vnd.wap.mms-message\r\n"), std::string::npos)
      << description_;
  EXPECT_EQ(description_.find("davizivov"), std::string::npos) << description_;
  EXPECT_FALSE(testing_support::Exists(Decode() + stem));
  EXPECT_FALSE(testing_support::Exists(Decode() + stem + ".HDR"));
}

// A delivery whose output could not be written is no refusal: the mail stays queued, and the
// retry delivers it once.
TEST_F(EmailConversion, AStorageFailureLeavesTheMailQueuedForARetry) {
  int calls = 0;
  bool disk_fails = true;
  DeliveryBranchHooks hooks;
  // Stands in for the e-mail branch and reports a storage failure for as long as disk_fails is
  // set. It refers to locals of this test, so it may run only during the test body; TearDown
  // removes it.
  hooks.email = [&](DeliveryContext& ctx) {
    ++calls;
    ctx.failed = disk_fails;
  };
  SetDeliveryBranchHooks(hooks);
  const std::string stem = Process(
      "Subject: fwd\r\nContent-Type: multipart/mixed; boundary=\"M\"\r\n\r\n--M\r\n"
      "Content-Type: application/octet-stream; name=\"msg.mms\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
          Base64Lines(kSendReqHead + kBody) + "--M--\r\n",
      false, "BCC: x@example.com");
  EXPECT_EQ(calls, 1) << home_.Log();
  EXPECT_TRUE(testing_support::Exists(In() + stem + ".RFC"));
  disk_fails = false;
  // The same queue file is processed again. Two calls in total mean one per attempt, so the retry
  // did not send the message twice, and this time the file goes away.
  EXPECT_TRUE(ProcessInboundMailFile(stem + ".RFC")) << home_.Log();
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(testing_support::Exists(In() + stem + ".RFC"));
}

TEST_F(EmailConversion, WavBecomesAmrAndTheMailsSmilFollows) {
  programs_.Link("AudioBin/sox");
  programs_.Link("AudioBin/converter");
  ConvertersOn();
  const std::string wav = home_.path("tone.wav");
  int rc = -1;
  // Makes a real recording for the converter: 0.2 seconds of a 440 Hz tone, mono, 16 bits, 16000
  // samples a second.
  ASSERT_TRUE(platform::RunProcess({programs_.dir() + "AudioBin/sox", "-n", "-r", "16000", "-c",
                                    "1", "-b", "16", wav, "synth", "0.2", "sine", "440"},
                                   {}, 60000, &rc));
  ASSERT_EQ(rc, 0);
  const std::string smil =
      "<smil><body><par dur=\"5s\"><audio src=\"clip.wav\"/><text src=\"t.txt\"/></par>"
      "</body></smil>";
  // The SMIL stands before the audio in the mail, so its reference can only be corrected after the
  // later part has been converted. The audio is labelled octet-stream with its name on a folded
  // header line, so both the name and the type have to be worked out.
  const std::string stem = Process(
      "Subject: tune\r\nContent-Type: multipart/related; boundary=R\r\n\r\n--R\r\n"
      "Content-Type: application/smil; name=\"pres.smil\"\r\n\r\n" +
      smil +
      "\r\n--R\r\n"
      "Content-Type: application/octet-stream\r\nContent-Disposition: attachment;\r\n"
      " filename=\"clip.wav\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      Base64Lines(ReadFile(wav)) +
      "--R\r\nContent-Type: text/plain; name=t.txt\r\n"
      "\r\nhello\r\n--R--\r\n");
  const std::string hdr = Header(stem);
  EXPECT_NE(hdr.find("/clip.amr;audio/amr\r\n"), std::string::npos) << hdr << home_.Log();
  EXPECT_EQ(hdr.find("clip.wav"), std::string::npos) << hdr;
  const std::string parts = Decode() + stem + "/";
  // An AMR file starts with these six characters, so this shows real converter output and not a
  // renamed WAV.
  EXPECT_EQ(ReadFile(parts + "clip.amr").substr(0, 6), "#!AMR\n");
  EXPECT_EQ(ReadFile(parts + "clip.wav"), ReadFile(wav));  // the source stays beside it
  std::string fixed = smil;
  fixed.replace(fixed.find("clip.wav"), 8, "clip.amr");
  EXPECT_EQ(ReadFile(parts + "pres.smil"), fixed);
  // The mail has its own presentation: none is made.
  EXPECT_EQ(hdr.find("davizivov"), std::string::npos) << hdr;
}

// A converter past its time limit is killed; the part and the SMIL stay as they came.
TEST_F(EmailConversion, HangingAudioConverterIsKilledAndTheWavKept) {
  const std::string marker = home_.path("pid");
  // The script notes its process id and then uses exec, so that sleep takes over the same process.
  // The id in the marker file is therefore the one that has to be killed, with no shell in
  // between.
  programs_.Script("AudioBin/converter", "echo $$ > '" + marker + "'\nexec sleep 60\n");
  SetConverterTimeLimitForTests(500);
  ConvertersOn();
  const std::string smil = "<smil><body><audio src=\"clip.wav\"/></body></smil>";
  const auto start = std::chrono::steady_clock::now();
  const std::string stem = Process(
      "Subject: tune\r\nContent-Type: multipart/mixed; boundary=H\r\n\r\n--H\r\n"
      "Content-Type: audio/wav; name=clip.wav\r\n\r\nRIFF....WAVE\r\n--H\r\n"
      "Content-Type: application/smil; name=s.smil\r\n\r\n" +
      smil + "\r\n--H--\r\n");
  SetConverterTimeLimitForTests(0);
  // Far below the 60 seconds of the sleep, so the test can pass only if the processor did not wait
  // for the converter to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(Header(stem).find("/clip.wav;audio/wav\r\n"), std::string::npos) << Header(stem);
  EXPECT_EQ(ReadFile(Decode() + stem + "/s.smil"), smil);
  ASSERT_TRUE(testing_support::Exists(marker));
  const pid_t child = static_cast<pid_t>(std::stol(ReadFile(marker)));
  // Signal 0 delivers nothing and only asks whether the process exists. It still succeeds for a
  // killed child that has not been waited for, so this also checks that the child was reaped.
  EXPECT_TRUE(testing_support::WaitFor([&] { return ::kill(child, 0) != 0; }));
}

TEST_F(EmailConversion, BmpBecomesJpegWhenOn) {
  programs_.Link("ImageBin/convert");
  programs_.Link("ImageBin/identify");
  const std::string bmp = home_.path("pic.bmp");
  ASSERT_TRUE(adapt_testing::Draw({"-size", "8x6", "xc:red", bmp}));
  ASSERT_EQ(adapt_testing::Identify(bmp), "8x6 BMP");
  const std::string smil = "<smil><body><img src=\"pic.bmp\"/></body></smil>";
  const std::string mail =
      "Subject: pic\r\nContent-Type: multipart/mixed; boundary=P\r\n\r\n--P\r\n"
      "Content-Type: image/bmp; name=pic.bmp\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      Base64Lines(ReadFile(bmp)) + "--P\r\nContent-Type: application/smil; name=p.smil\r\n\r\n" +
      smil + "\r\n--P--\r\n";
  // Off: the bitmap and the SMIL as they came.
  const std::string off = Process(mail);
  EXPECT_NE(Header(off).find("/pic.bmp;image/bmp\r\n"), std::string::npos) << Header(off);
  EXPECT_EQ(ReadFile(Decode() + off + "/p.smil"), smil);
  ConvertersOn();
  const std::string on = Process(mail);
  const std::string hdr = Header(on);
  EXPECT_NE(hdr.find("/pic.jpg;image/jpeg\r\n"), std::string::npos) << hdr << home_.Log();
  EXPECT_EQ(adapt_testing::Identify(Decode() + on + "/pic.jpg"), "8x6 JPEG");
  EXPECT_EQ(ReadFile(Decode() + on + "/p.smil"),
            "<smil><body><img src=\"pic.jpg\"/></body></smil>");
}

TEST_F(EmailConversion, VersionReportAndApplicationIdLines) {
  struct Case {
    const char* what;
    std::string headers;
    std::vector<std::string> present;  // each exactly once
    std::vector<std::string> absent;
    bool read_receipts = true;
  };
  // Absent texts are searched for in the whole description, so a short piece such as "Applic"
  // rules out every header containing it. For the length limit, 99 letters must be present and a
  // run of 100 must not. The case with both reports spans three lines in one string and so fixes
  // their order too.
  const std::vector<Case> cases = {
      {"plain mail: Auto, the store id",
       "X-Mms-Message-ID: peer-1@mmsc.example\r\n",
       {"X-Mms-Mms-Version: Auto\r\n"},
       {"peer-1", "X-Mms-Delivery-Report", "X-Mms-Read-Reply", "Applic"}},
      {"application id: 1.3",
       "X-Mms-Applic-ID: com.example.app\r\nX-Mms-Aux-Applic-Info: aux 1\r\n",
       {"X-Mms-Mms-Version: 1.3\r\n", "X-Mms-Applic-ID: com.example.app\r\n",
        "X-Mms-Aux-Applic-Info: aux 1\r\n"},
       {"Reply-Applic"}},
      {"ids from the Content-Type",
       "Content-Type: text/plain; Application-ID=ct.app;\r\n"
       " Reply-To-Application-ID=\"ct.reply\"\r\n",
       {"X-Mms-Mms-Version: 1.3\r\n", "X-Mms-Applic-ID: ct.app\r\n",
        "X-Mms-Reply-Applic-ID: ct.reply\r\n"},
       {}},
      {"ids are cut at 99 characters",
       "X-Mms-Applic-ID: " + std::string(120, 'a') +
           "\r\nContent-Type: text/plain; Reply-To-Application-ID=" + std::string(120, 'r') +
           "\r\n",
       {"X-Mms-Applic-ID: " + std::string(99, 'a') + "\r\n",
        "X-Mms-Reply-Applic-ID: " + std::string(99, 'r') + "\r\n"},
       {std::string(100, 'a'), std::string(100, 'r')}},
      {"a reply id is no application id",
       "Content-Type: text/plain; Reply-To-Application-ID=r.only\r\n",
       {"X-Mms-Reply-Applic-ID: r.only\r\n"},
       {"X-Mms-Applic-ID"}},
      {"the mail's own id comes first",
       "X-Mms-Applic-ID: mail.app\r\nContent-Type: text/plain; Application-ID=ct.app\r\n",
       {"X-Mms-Applic-ID: mail.app\r\n"},
       {"ct.app"}},
      {"reports wanted: the mail's message id",
       "X-Mms-Message-ID: peer-2@mmsc.example\r\nX-Mms-Delivery-Report: Yes\r\n"
       "X-Mms-Read-Reply: yes\r\n",
       {"X-Mms-Message-ID: peer-2@mmsc.example\r\nX-Mms-Delivery-Report: Yes\r\n"
        "X-Mms-Read-Reply: Yes\r\n"},
       {}},
      {"Delivery-Report alone",
       "Delivery-Report: 1\r\n",
       {"X-Mms-Delivery-Report: Yes\r\n"},
       {"Read-Reply", "\r\nDelivery-Report: 1"}},
      {"read receipts off",
       "X-Mms-Read-Reply: Yes\r\n",
       {"X-Mms-Mms-Version: Auto\r\n"},
       {"Read-Reply"},
       false},
      {"No is no request",
       "X-Mms-Delivery-Report: No\r\nX-Mms-Read-Reply: No\r\n",
       {},
       {"Delivery-Report", "Read-Reply"}},
      {"an MM4 forward is described as a retrieved message",
       "X-Mms-Message-Type: MM4_forward.REQ\r\nX-Mms-Transaction-ID: t-9\r\n",
       {"X-Mms-Message-Type: m-retrieve-conf\r\n", "X-Mms-Transaction-ID: "},
       {"MM4_forward", "t-9"}},
  };
  for (const Case& c : cases) {
    // Written anew for each case, so that read receipts switched off by one case do not carry over
    // into the next.
    home_.WriteTolvexIni(std::string("[TOLVEX]\r\nDomainName=relay.example\r\nEnableReadReceipt=") +
                         (c.read_receipts ? "Yes" : "No") + "\r\n");
    const std::string hdr = Header(Process("Subject: s\r\n" + c.headers + "\r\nbody\r\n"));
    for (const std::string& line : c.present)
      EXPECT_EQ(Count(hdr, line), 1u) << c.what << "\n" << hdr;
    for (const std::string& text : c.absent) {
      EXPECT_EQ(hdr.find(text), std::string::npos) << c.what << ": " << text << "\n" << hdr;
    }
    // The message id line names the store id unless reports come back to the mail's id.
    const size_t id = hdr.find("X-Mms-Message-ID: ");
    ASSERT_NE(id, std::string::npos) << c.what;
    if (c.headers.find("peer-2") == std::string::npos) {
      // The header name with its colon and space is 18 characters long. A store id has eight
      // characters before its slash, so the slash is expected at offset 26 from the start of the
      // line. The peer-2 case is left out because it keeps the id of the mail.
      EXPECT_EQ(hdr.substr(id + 18 + 8, 1), "/") << c.what << "\n" << hdr;
    }
  }
}

// The real compiler on the description of an MM4 forward with an application id: the PDU the
// engine gets is an m-retrieve-conf of MMS 1.3 carrying the id.
TEST_F(EmailConversion, Mm4ForwardWithApplicationIdCompiles) {
  // Replaces the missing compiler of SetUp, so this mail can be finished and its PDU reaches the
  // hook.
  SetInboundCompilerForTests(adapt_testing::BinDir() + "Harbek");
  Process(
      "X-Mms-3GPP-MMS-Version: 6.10.0\r\nX-Mms-Message-Type: MM4_forward.REQ\r\n"
      "X-Mms-Transaction-ID: \"t-1\"\r\nX-Mms-Message-ID: \"m-1@peer\"\r\n"
      "X-Mms-Applic-ID: com.example.app\r\nSubject: s\r\n\r\nbody\r\n",
      true, "WAPP:+4477001");
  ASSERT_FALSE(delivered_.empty()) << home_.Log();
  EXPECT_EQ(delivered_.substr(0, 2), Bytes({0x8C, 0x84}));
  EXPECT_NE(delivered_.find(Bytes({0x8D, 0x93})), std::string::npos);
  // The literal is split because the 'c' of "com" is a hex digit and would otherwise be taken into
  // the \xB7 escape.
  EXPECT_NE(delivered_.find("\xB7"
                            "com.example.app"),
            std::string::npos);
}

TEST_F(EmailConversion, PartNamesTable) {
  struct Case {
    const char* what;
    std::string mail;  // from the Content-Type line on
    std::vector<std::string> expected;
    std::vector<std::string> absent;
  };
  const std::string gif = "Content-Type: image/gif";
  // The order of the entries matters: the code after the loop picks the case with two equal names
  // as cases[3], so new cases belong after it. That entry's second expected text also matches the
  // first part, which is why the renamed file is checked separately there.
  const std::vector<Case> cases = {
      {"Content-location names the file, replacing a name before it",
       "Content-Type: multipart/mixed; boundary=N\r\n\r\n--N\r\n" + gif +
           "; name=a.gif\r\nContent-location: images/b.gif\r\n\r\nGIF1\r\n--N--\r\n",
       {"/b.gif;image/gif\r\n"},
       {"a.gif"}},
      {"an http location only when nothing named the part",
       "Content-Type: multipart/mixed; boundary=N\r\n\r\n--N\r\n" + gif +
           "\r\nContent-Location: \"http://host.example/x/c.gif\"\r\n\r\nGIF2\r\n--N\r\n" + gif +
           "; name=kept.gif\r\nContent-Location: http://host.example/y/z.gif\r\n\r\nGIF3\r\n"
           "--N--\r\n",
       {"/c.gif;image/gif\r\n", "/kept.gif;image/gif\r\n"},
       {"z.gif", "host.example"}},
      {"Content-ID names a part without a name",
       "Content-Type: multipart/mixed; boundary=N\r\n\r\n--N\r\n" + gif +
           "\r\nContent-ID: <logo.gif>\r\n\r\nGIF4\r\n--N--\r\n",
       {"/logo.gif;image/gif\r\nX-ZorvatMMS-Content-ID: logo.gif\r\n"},
       {}},
      {"the second of two names gets a number",
       "Content-Type: multipart/mixed; boundary=N\r\n\r\n--N\r\n" + gif +
           "; name=same.gif\r\n\r\nGIF5\r\n--N\r\n" + gif +
           "; name=same.gif\r\n\r\nGIF6\r\n"
           "--N--\r\n",
       {"/same.gif;image/gif\r\n", ".gif;image/gif\r\n"},
       {}},
      {"a single body takes the type of its name's extension",
       "Content-Type: application/x-whatever; name=\"photo.jpg\"\r\n\r\nJPEG\r\n",
       {"/body.jpg;image/jpeg\r\n"},
       {"x-whatever"}},
      {"a nested level without its closing boundary ends at the outer boundary",
       "Content-Type: multipart/mixed; boundary=O\r\n\r\n--O\r\n"
       "Content-Type: multipart/alternative; boundary=I\r\n\r\n--I\r\n"
       "Content-Type: text/plain; name=inner.txt\r\n\r\ninner\r\n--O\r\n" +
           gif + "; name=after.gif\r\n\r\nGIF7\r\n--O--\r\n",
       {"/inner.txt;text/plain\r\n", "/after.gif;image/gif\r\n"},
       {}},
  };
  for (const Case& c : cases) {
    const std::string stem = Process("Subject: n\r\n" + c.mail);
    const std::string hdr = Header(stem);
    for (const std::string& line : c.expected) {
      EXPECT_NE(hdr.find(line), std::string::npos) << c.what << ": " << line << "\n" << hdr;
    }
    for (const std::string& text : c.absent) {
      EXPECT_EQ(hdr.find(text), std::string::npos) << c.what << ": " << text << "\n" << hdr;
    }
  }
  // The two same-named parts hold their own data.
  const std::string stem = Process("Subject: n\r\n" + cases[3].mail);
  const std::string hdr = Header(stem);
  EXPECT_EQ(ReadFile(Decode() + stem + "/same.gif"), "GIF5");
  const size_t first = hdr.find("/same.gif;image/gif");
  ASSERT_NE(first, std::string::npos) << hdr;
  // "/same.gif;image/gif" is 19 characters long, so the search starts right behind the first part
  // and can only find the second.
  const size_t second = hdr.find(".gif;image/gif", first + 19);
  ASSERT_NE(second, std::string::npos) << hdr;
  // second points at the dot, so these 12 characters are the eight before it and ".gif". The check
  // relies on the new name having an eight-character stem.
  const std::string name = hdr.substr(second - 8, 12);
  EXPECT_EQ(ReadFile(Decode() + stem + "/" + name), "GIF6") << name;
  // A file name is inside the part folder whatever the location said.
  const std::string escape =
      Process("Subject: n\r\nContent-Type: multipart/mixed; boundary=N\r\n\r\n--N\r\n" + gif +
              "\r\nContent-Location: ../../../evil.gif\r\n\r\nGIF8\r\n--N--\r\n");
  // Only the last component of the location is used as the name, so the climbing "../" steps are
  // dropped and the data lands beside the other parts of this mail.
  EXPECT_EQ(ReadFile(Decode() + escape + "/evil.gif"), "GIF8");
  EXPECT_FALSE(testing_support::Exists(In() + "evil.gif"));
}

// With this setting the multipart is not taken apart: its body becomes one part that keeps the
// type multipart/mixed, with the inner boundaries still in the data.
TEST_F(EmailConversion, AllContentTypesKeepsAMultipartWhole) {
  home_.WriteTolvexIni("[TOLVEX]\r\nDomainName=relay.example\r\nSMTPAllowAllContentTypes=Yes\r\n");
  const std::string body = "--W\r\nContent-Type: text/plain\r\n\r\none\r\n--W--\r\n";
  const std::string stem =
      Process("Subject: w\r\nContent-Type: multipart/mixed; boundary=W\r\n\r\n" + body);
  const std::string hdr = Header(stem);
  const size_t line = hdr.find(";multipart/mixed\r\n");
  ASSERT_NE(line, std::string::npos) << hdr;
  EXPECT_EQ(Count(hdr, "X-ZorvatMMS-Content-Location: " + stem + "/body"), 1u) << hdr;
  // The extension given to the stored body is not assumed. Searching back from the type to the
  // stem finds where the path starts, and the text up to the semicolon is the file to read, which
  // must equal the body byte for byte.
  const size_t start = hdr.rfind(stem + "/", line);
  EXPECT_EQ(ReadFile(Decode() + hdr.substr(start, line - start)), body);
}

}  // namespace
