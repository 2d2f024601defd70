// The MMS compiler program run as a process on real description files: tshark reads what it
// writes, the parser reads it back, and refused descriptions leave no output.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mms/parsed_mms_file.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/gateway_process.h"
#include "support/test_support.h"
#include "support/tshark_support.h"
#include "tools/harbek/harbek_compiler.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// A small JPEG-looking file with every byte value, so a changed byte shows.
std::string JpegBytes() {
  // Since 7 shares no factor with 256, any 256 values of i in a row give all 256 byte values, NUL
  // included: i = 36 gives 252 and i = 37 gives 259 % 256 = 3. The 3000 rounds go through that
  // cycle more than eleven times.
  std::string data = "\xFF\xD8\xFF\xE0";
  for (int i = 0; i < 3000; ++i) data += static_cast<char>(i * 7 % 256);
  return data + "\xFF\xD9";
}

// The names in the src attributes are those of the files WriteSubmission puts beside it. The
// closing CRLF belongs to the text, as the part read back is compared with the whole string.
const char kSmil[] =
    "<smil><body><par dur=\"3s\"><text src=\"m.txt\"/></par><par dur=\"5s\"><img "
    "src=\"photo.jpg\"/></par></body></smil>\r\n";

// The exit code starts at -1, so a run that never sets it cannot pass for success.
struct HarbekRun {
  int exit_code = -1;
  std::string error;
};

// Runs the real program with its standard error going to harbek.err in dir. The descriptor has to
// stay open until RunProcess returns, and the file is read only after that.
HarbekRun RunHarbek(const std::string& description, const TempDir& dir) {
  platform::UniqueFd err(
      ::open((dir / "harbek.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  platform::SpawnOptions options;
  options.stderr_fd = err.get();
  HarbekRun run;
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot stand
  // in a function that returns one. The callers check exit_code themselves.
  EXPECT_TRUE(
      platform::RunProcess({testing_support::ProgramDirectory() + "/Harbek", "-q", description},
                           options, 60000, &run.exit_code));
  run.error = ReadFile(dir / "harbek.err");
  return run;
}

// Writes the three parts and the description naming them, and returns the description's path.
// Lines in extra_headers must each end in CRLF: without it, the CRLF meant as the blank line would
// merely end the last of them.
std::string WriteSubmission(const TempDir& dir, const std::string& extra_headers = "") {
  WriteFile(dir / "m.txt", "Hello there");
  WriteFile(dir / "photo.jpg", JpegBytes());
  WriteFile(dir / "m.smil", kSmil);
  // The subject is a mail encoded word: =C3=BC and =C3=9F are the UTF-8 bytes of two letters, so
  // the parser has to give back "Grüße". photo.jpg carries no type, yet image/jpeg is expected in
  // the PDU.
  const std::string description =
      "X-MMS-Message-type: m-send-req\r\n"
      "To: +447700900001/TYPE=WAPP:tmpl\r\n"
      "X-MMS-MMS-Version: Auto\r\n"
      "X-MMS-Transaction-ID: 0000ABCD\r\n"
      "Subject: =?utf-8?Q?Gr=C3=BC=C3=9Fe?=\r\n" +
      extra_headers +
      "\r\n"
      "X-ZorvatMMS-Content-Location: m.txt;text/plain;charset=utf-8\r\n"
      "X-ZorvatMMS-Content-Location: photo.jpg\r\n"
      "X-ZorvatMMS-Content-Location: m.smil;application/smil;charset=utf-8\r\n";
  WriteFile(dir / "m.hdr", description);
  return dir / "m.hdr";
}

TEST(Harbek, SubmissionReadsBackThroughTsharkAndTheParser) {
  TempDir dir;
  const HarbekRun run = RunHarbek(WriteSubmission(dir), dir);
  ASSERT_EQ(run.exit_code, 0) << run.error;
  // The output stands beside the description under the same base name: m.hdr gives m.MMS.
  const std::string pdu = ReadFile(dir / "m.MMS");
  ASSERT_FALSE(pdu.empty());

  // Without tshark only this block is left out; the parser checks below still run.
  if (testing_support::HaveTshark()) {
    const std::string shown = testing_support::TsharkShowMms(pdu, dir.path());
    for (const char* expected :
         {"X-Mms-Message-Type: m-send-req (0x80)", "X-Mms-Transaction-ID: 0000ABCD",
          "X-Mms-MMS-Version: 1.0", "To: +447700900001/TYPE=WAPP:tmpl",
          // tshark 4.0 shows the UTF-8 of an encoded string byte by byte as replacement
          // characters; the parser below reads the value itself.
          "Subject: Gr", "application/vnd.wap.multipart.related", "image/jpeg",
          "application/smil"}) {
      EXPECT_NE(shown.find(expected), std::string::npos) << expected << "\n" << shown;
    }
    // tshark adds "Expert Info" entries where it finds something odd in a packet, so their absence
    // means that it read the PDU without a complaint.
    EXPECT_EQ(shown.find("Expert Info"), std::string::npos) << shown;
  }

  // The relay's parser: same values, byte-identical parts; compiling its file again gives
  // the same PDU.
  std::string parse_dir = dir / "parsed";
  // The parser gets a folder of its own. The parts it writes have the same names as the sources,
  // and apart from them they can neither overwrite the originals nor be mistaken for them.
  ASSERT_EQ(::mkdir(parse_dir.c_str(), 0700), 0);
  const std::string header = parse_dir + "/back.hdr";
  ASSERT_TRUE(mms::ParseMMSMessageToFile(reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size(),
                                         nullptr, nullptr, nullptr, header));
  const std::string lines = ReadFile(header);
  EXPECT_NE(lines.find("To: +447700900001/TYPE=WAPP:tmpl"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Subject: Grüße"), std::string::npos) << lines;
  EXPECT_NE(lines.find("Message-type: m-send-req"), std::string::npos) << lines;
  const std::string folder = mms::PartFolderOf(header);
  EXPECT_EQ(ReadFile(folder + "/photo.jpg"), JpegBytes());
  EXPECT_EQ(ReadFile(folder + "/m.txt"), "Hello there");
  EXPECT_EQ(ReadFile(folder + "/m.smil"), kSmil);

  std::vector<uint8_t> again;
  std::string reason;
  // The parser's own description is compiled in process, with parse_dir as the folder for its
  // parts. Equal bytes then show that values, order and parts all came through the round trip.
  ASSERT_TRUE(harbek::CompileMmsDescription(lines, parse_dir, again, reason)) << reason;
  EXPECT_EQ(std::string(again.begin(), again.end()), pdu);
}

TEST(Harbek, NotificationHeadersGiveANotification) {
  TempDir dir;
  WriteFile(dir / "n.hdr",
            "X-Mms-Message-Type: m-notification-ind\r\nX-Mms-Transaction-ID: T7\r\n"
            "X-Mms-MMS-Version: 1.0\r\nX-Mms-Message-Class: Personal\r\n"
            "X-Mms-Message-Size: 30000\r\nX-Mms-Expiry: 604800\r\n"
            "X-Mms-Content-Location: http://mms.example/x.MMS\r\n\r\n");
  const HarbekRun run = RunHarbek(dir / "n.hdr", dir);
  ASSERT_EQ(run.exit_code, 0) << run.error;
  const std::string pdu = ReadFile(dir / "n.MMS");
  // The message type has to be the first field: 0x8C names it and 0x82 is the value tshark prints
  // for m-notification-ind below.
  EXPECT_EQ(pdu.substr(0, 2), "\x8C\x82");
  // This searches the whole PDU, not only the places where a field starts, so no header value may
  // hold the byte 0x84 either. The numbers here do not: 30000 is 75 30 and 604800 is 09 3A 80.
  EXPECT_EQ(pdu.find('\x84'), std::string::npos) << "a notification has no body";
  if (testing_support::HaveTshark()) {
    const std::string shown = testing_support::TsharkShowMms(pdu, dir.path());
    for (const char* expected :
         {"m-notification-ind (0x82)", "X-Mms-Content-Location: http://mms.example/x.MMS",
          "X-Mms-Message-Size: 30000", "X-Mms-Message-Class: Personal (0x80)"}) {
      EXPECT_NE(shown.find(expected), std::string::npos) << expected << "\n" << shown;
    }
  }
}

TEST(Harbek, RefusedDescriptionsLeaveNoOutput) {
  // part_line is usually a part reference, but the last case puts a bad header value in its place.
  struct Case {
    const char* what;
    std::string part_line;
  };
  // Stands for a place beyond the description's folder. The file really exists, so refusing a link
  // to it cannot be put down to a missing target.
  TempDir outside;
  WriteFile(outside / "secret.txt", "secret");
  const std::vector<Case> cases = {
      {"climbs out", "X-ZorvatMMS-Content-Location: ../x"},
      {"climbs out with backslashes", "X-ZorvatMMS-Content-Location: sub\\..\\..\\x"},
      {"absolute", "X-ZorvatMMS-Content-Location: /etc/passwd"},
      {"drive", "X-ZorvatMMS-Content-Location: C:\\x.jpg"},
      {"missing", "X-ZorvatMMS-Content-Location: nothere.jpg"},
      {"folder", "X-ZorvatMMS-Content-Location: sub"},
      {"bad value", "X-MMS-Priority: Urgent"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    // A real folder, so that the "folder" case names something that exists and the backslash case
    // has a first step it could take before climbing.
    ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0700), 0);
    // Without this file the "climbs out" cases would fail merely because nothing is there. It lies
    // in the parent of the temporary folder, so each round removes it again at its end.
    WriteFile(dir.path() + "/../x", "");  // what "../x" would name
    ::symlink((outside / "secret.txt").c_str(), (dir / "link.txt").c_str());
    // An output left from an earlier run must go as well: the check below fails if the program
    // merely stops without writing.
    WriteFile(dir / "m.MMS", "stale");
    WriteFile(dir / "m.hdr", "X-MMS-Message-type: m-send-req\r\n" + c.part_line + "\r\n");
    const HarbekRun run = RunHarbek(dir / "m.hdr", dir);
    EXPECT_NE(run.exit_code, 0) << c.what;
    EXPECT_FALSE(Exists(dir / "m.MMS")) << c.what;
    EXPECT_NE(run.error.find("Harbek:"), std::string::npos) << c.what << ": " << run.error;
    ::unlink((dir.path() + "/../x").c_str());
  }
  // A symbolic link out of the folder is refused too.
  TempDir dir;
  ::symlink((outside / "secret.txt").c_str(), (dir / "link.txt").c_str());
  std::vector<uint8_t> pdu;
  std::string reason;
  // Called in process to see the reason itself: "outside" tells this refusal from that of a file
  // that is not there.
  EXPECT_FALSE(harbek::CompileMmsDescription(
      "X-MMS-Message-type: m-send-req\r\nX-ZorvatMMS-Content-Location: link.txt\r\n", dir.path(),
      pdu, reason));
  EXPECT_TRUE(pdu.empty());
  EXPECT_NE(reason.find("outside"), std::string::npos) << reason;
}

TEST(Harbek, AutoVersionIsTheLowestCarryingTheFields) {
  struct Case {
    std::string headers;
    uint8_t version;
  };
  // The expected byte has its top bit set, the major number in the next three bits and the minor
  // in the low four: 1.2 gives 0x80 + 0x10 + 2 = 0x92. In the last case the version is written out
  // and kept, though its fields alone would do with 1.0.
  const std::vector<Case> cases = {
      {"Subject: x\r\n", 0x90},
      {"X-Mms-Reply-Charging: Requested\r\n", 0x91},
      {"X-Mms-Store: Yes\r\n", 0x92},
      {"X-MMS-Applic-ID: app\r\nX-MMS-Reply-Applic-ID: r\r\n", 0x93},
      {"X-MMS-MMS-Version: 1.2\r\n", 0x92},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<uint8_t> pdu;
    std::string reason;
    ASSERT_TRUE(harbek::CompileMmsDescription(
        "X-MMS-Message-type: m-send-req\r\nX-MMS-Transaction-ID: 1\r\n" + c.headers, dir.path(),
        pdu, reason))
        << reason;
    // 8C 80 98 '1' 00 8D <version>
    ASSERT_GE(pdu.size(), 7u);
    // The offset holds only because the transaction ID is one character long: with "12" the
    // version field would move to index 6.
    EXPECT_EQ(pdu[5], 0x8D);
    EXPECT_EQ(pdu[6], c.version) << c.headers;
  }
}

// Mail headers copied into a description may share a field's name but not its value form: they
// travel as application headers, while the same value on an X-Mms- line is still refused.
TEST(Harbek, MailHeadersThatAreNoFieldValuesTravelAsTheyAre) {
  TempDir dir;
  std::vector<uint8_t> pdu;
  std::string reason;
  ASSERT_TRUE(harbek::CompileMmsDescription(
      "X-MMS-Message-type: m-retrieve-conf\r\nX-MMS-Transaction-ID: 1\r\n"
      "Priority: urgent\r\nStatus: RO\r\nX-Mms-Priority: High\r\n",
      dir.path(), pdu, reason))
      << reason;
  const std::string bytes(pdu.begin(), pdu.end());
  // The length is given because the text holds NULs, at which a plain literal would stop: 8 + 1 +
  // 6 + 1 = 16 bytes.
  EXPECT_NE(bytes.find(std::string("Priority\0urgent\0", 16)), std::string::npos);
  EXPECT_NE(bytes.find(std::string("Status\0RO\0", 10)), std::string::npos);
  EXPECT_NE(bytes.find("\x8F\x82"), std::string::npos);  // the X-Mms- line's High
  EXPECT_EQ(bytes.find("\x95"), std::string::npos);       // no Status field

  // The value RO that passed above on a plain Status line makes the whole compile fail on an
  // X-MMS- line.
  EXPECT_FALSE(harbek::CompileMmsDescription(
      "X-MMS-Message-type: m-retrieve-conf\r\nX-MMS-Status: RO\r\n", dir.path(), pdu, reason));
  EXPECT_NE(reason.find("bad status"), std::string::npos) << reason;
}

}  // namespace

namespace {

// A mail's own MM4 lines copied after the relay's first lines never replace them.
TEST(Harbek, FirstLineOfASingleValuedFieldWins) {
  TempDir dir;
  std::vector<uint8_t> pdu;
  std::string reason;
  // The second type line holds MM4_forward.RES, yet the compile must succeed: a repeated line is
  // passed over and does not count as a bad value.
  ASSERT_TRUE(harbek::CompileMmsDescription(
      "X-Mms-Message-Type: m-delivery-ind\r\nX-Mms-Transaction-ID: 1\r\n"
      "X-Mms-Mms-Version: 1.2\r\nX-Mms-Message-ID: id-1\r\nX-Mms-Status: Rejected\r\n"
      "To: +4477001/TYPE=PLMN\r\nX-Mms-Message-Type: MM4_forward.RES\r\n"
      "X-Mms-Message-ID: <other>\r\nX-Mms-MMS-Version: 1.0\r\nTo: +4477002/TYPE=PLMN\r\n",
      dir.path(), pdu, reason))
      << reason;
  const std::string bytes(pdu.begin(), pdu.end());
  ASSERT_GE(pdu.size(), 7u);
  // The last byte is 0x92, from the 1.2 of the first version line; the later 1.0 would have given
  // 0x90.
  const std::vector<uint8_t> head = {0x8C, 0x86, 0x98, '1', 0x00, 0x8D, 0x92};
  EXPECT_EQ(std::vector<uint8_t>(pdu.begin(), pdu.begin() + 7), head);
  EXPECT_NE(bytes.find(std::string("\x8Bid-1\0", 6)), std::string::npos);
  EXPECT_EQ(bytes.find("other"), std::string::npos);
  // To may occur more than once, so its second line is kept where the second Message-ID is
  // dropped.
  EXPECT_NE(bytes.find("+4477002"), std::string::npos) << "recipients add up";
}

}  // namespace
