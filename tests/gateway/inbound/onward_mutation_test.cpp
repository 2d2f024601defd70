// Bad input for the onward paths: seeded mutations of PDUs through the VASP queue writer, the
// relay post's header builder and the "(FM:" reader, and of header files through the 2-way
// form builder. No read past the end (each PDU is an exactly sized copy for AddressSanitizer),
// no file read from outside MMS-IN, every queued .mms with its .ini; the seeds are fixed.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "gateway/inbound/mms_forwarding.h"
#include "gateway/inbound/two_way_mms.h"
#include "inbound_test_support.h"
#include "mms/mms_test_support.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "runtime/vasp_directories.h"

namespace {

using mms_testing::B;
using mms_testing::Bytes;
using mms_testing::Cat;
using mms_testing::Text;
using mms_testing::ValueLength;

// Damages well-formed seeds with a few random edits, feeds them to the forwarding routines and
// checks properties that must hold for whatever comes in, not exact results. Mutate serves both
// tests, with these byte pieces for PDUs and a set of strings for header files. Each test owns a
// generator with a constant seed, so a failing round comes back on the next run; an added draw or
// changed piece count alters the rounds after it.
const Bytes kPieces[] = {B("1F"),
                         B("1F FF FF FF FF 7F"),
                         B("1E"),
                         B("00"),
                         B("80"),
                         B("81"),
                         B("89 1F"),
                         B("96 '(FM: ' 00"),
                         B("8B 0D 0A 'K=v' 00"),
                         B("EA"),
                         B("FF FF FF FF 0F")};

// Applies one to four edits to a copy of the seed, each an overwrite, a truncation, an insertion
// or a deletion at a random place. The count must not be zero, as it is used as a divisor.
template <typename Sequence, typename Piece>
Sequence Mutate(const Sequence& seed, std::mt19937& random, const Piece* pieces, size_t count) {
  Sequence out = seed;
  const int steps = 1 + static_cast<int>(random() % 4);
  for (int s = 0; s < steps; ++s) {
    // The position may equal the size, which lets an insertion append; overwrite and delete test
    // for it because no element is there.
    const size_t at = out.empty() ? 0 : random() % (out.size() + 1);
    switch (random() % 4) {
      case 0:
        if (at < out.size()) out[at] = static_cast<typename Sequence::value_type>(random());
        break;
      case 1:
        out.resize(at);
        break;
      case 2: {
        const Piece& piece = pieces[random() % count];
        out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
        break;
      }
      default:
        if (at < out.size()) out.erase(out.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  return out;
}

TEST(OnwardMutation, PdusThroughTheForwardingRoutines) {
  inbound_testing::InboundHome home;
  TolvexIniSetFilename(home.dir() + "TOLVEX.INI");
  testing_support::WriteFile(home.dir() + "TOLVEX.INI",
                             "[TOLVEX]\r\nEmbedSenderAddressEnabled=Yes\r\n");
  SMSIniFlushCache();
  SetQueueSyncMode(QueueSyncMode::kNone);
  const std::vector<Bytes> seeds = {
      Cat({B("8C 84 98 'T1' 00 8D 92 89"),
           ValueLength(Cat({B("80"), ValueLength(Cat({B("84"), Text("Jos\xE9")}))})),
           B("8B 'M1' 00 96"), ValueLength(Cat({B("EA"), Text("Hi (FM: bob)")})),
           B("97 '+1/TYPE=PLMN' 00 84 A3 01 02 06 83 'hello!'")}),
      B("8C 86 8D 92 8B 'M1' 00 97 '+447700900002/TYPE=PLMN' 00 95 81"),
  };
  std::mt19937 random(36);
  for (int i = 0; i < 3000; ++i) {
    // Message and notification come from different seeds: round 0 takes the first for the message
    // and the second for the notification, round 1 the reverse.
    const Bytes pdu = Mutate(seeds[i % seeds.size()], random, kPieces, std::size(kPieces));
    // Truncating or erasing leaves spare capacity in the mutated vector, where a read past the end
    // could go unnoticed. The fresh copy drops that slack.
    const Bytes exact(pdu.begin(), pdu.end());
    const Bytes notification =
        Mutate(seeds[(i + 1) % seeds.size()], random, kPieces, std::size(kPieces));
    // Set anew each round, so one round's change to the target cannot pile up in the next.
    std::string target = "R1";
    CheckEmbedSenderAddress(exact, 0, exact.size(), target);
    EXPECT_EQ(target.find_first_of("\"<>,"), std::string::npos);
    EXPECT_LE(BuildForwardSendRequestHeader("ann@example.com", notification, exact).size(), 2048u);
    // Queues 300 of the 3000 rounds. Multiples of ten are even, so the queued message stems from
    // the first seed each time.
    if (i % 10 == 0) {
      EXPECT_EQ(RouteInboundMMSToVASP("R1", "+1/TYPE=PLMN", notification, exact, 0, exact.size()),
                1);
    }
  }
  // The loop uses only EXPECT checks, so a failed one does not skip this line.
  SetQueueSyncMode(QueueSyncMode::kJournal);
  for (const auto& e : std::filesystem::directory_iterator(GetRelayVaspQueueDirectory())) {
    const std::string p = e.path().string();
    if (e.path().extension() == ".mms") {
      // Dropping four characters removes ".mms", so "x.mms" is looked up as "x.ini".
      EXPECT_TRUE(std::filesystem::exists(p.substr(0, p.size() - 4) + ".ini")) << p;
    }
  }
}

TEST(OnwardMutation, HeaderFilesThroughTheFormBuilder) {
  testing_support::TempDir home;
  const std::string dir = home.dir() + "MMS-IN/";
  std::filesystem::create_directories(dir + "0000ABCD");
  testing_support::WriteFile(dir + "0000ABCD/t.txt", "inside");
  // Lies one level above MMS-IN, where "..\" plus "outside.txt" from the pieces would lead. The
  // content is in capitals, so a body that merely echoes the file name does not match.
  testing_support::WriteFile(home.dir() + "outside.txt", "OUTSIDE");
  const std::string seed =
      "X-ZorvatMMS-RCPT-TO: +1/TYPE=PLMN\r\nMessage-type: m-delivery-ind\r\nTo: +2/TYPE=PLMN\r\n"
      "Subject: s\r\nStatus: Retrieved\r\n"
      "X-ZorvatMMS-Content-Location: 0000ABCD\\t.txt;text/plain;charset=utf-8\r\n";
  const std::string pieces[] = {"..\\",
                                "\\",
                                "/",
                                "..",
                                "outside.txt",
                                "\r\n",
                                ";",
                                "\"",
                                "X-ZorvatMMS-Content-Location: ",
                                "/TYPE=",
                                std::string(2000, 'x')};
  std::mt19937 random(111);
  for (int i = 0; i < 3000; ++i) {
    const std::string text = Mutate(seed, random, pieces, std::size(pieces));
    const TwoWayMmsForm form = BuildTwoWayMmsForm(text, dir);
    EXPECT_EQ(form.body.find("OUTSIDE"), std::string::npos) << text;
    const std::string close = "--" + form.boundary + "--\r\n";
    // Must stop the test: with a shorter body the unsigned subtraction below would wrap and substr
    // would throw.
    ASSERT_GE(form.body.size(), close.size());
    EXPECT_EQ(form.body.substr(form.body.size() - close.size()), close);
  }
}

}  // namespace
