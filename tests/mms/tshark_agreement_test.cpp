// Debian's tshark (its mmse dissector) reads the same fixture PDUs, each wrapped by text2pcap
// as an HTTP POST, and shows the values our header lines carry.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>

#include "mms/mms_headers.h"
#include "mms/parsed_mms_file.h"
#include "mms_test_support.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/peer_required.h"

namespace {

using namespace mms_testing;
using testing_support::ReadFile;
using testing_support::TempDir;

// Runs the same PDUs through tshark and through our own decoder and expects paired lines in both
// outputs. Cases() supplies the bytes and the pairs. The test writes every PDU into one hex dump,
// which RunTool has text2pcap turn into a capture and then tshark into text. That text is cut into
// one block per packet, and block i is held against case i, so the cases, the packets and the
// blocks have to stay in the same order.
struct Agreement {
  std::string ours;    // a line of our header file
  std::string tshark;  // the line tshark shows for the same value
};

// The pdu is the bare MMS message; the test adds the HTTP head. The list of values need not be
// complete, since lines that are not listed go unchecked.
struct TsharkCase {
  const char* what;
  Bytes pdu;
  std::vector<Agreement> values;
};

// Both texts name one instant. The PDUs carry it as 04 5F 5E 10 00, a length of 4 and then
// 0x5F5E1000 = 1600000000 seconds since 1970.
const std::string kOurDate = "Sun, 13 Sep 2020 12:26:40 GMT";
const std::string kTsharkDate = "Sep 13, 2020 12:26:40.000000000 UTC";

// The m-send-req case has to stay first, because the test sends index 0 down a different path from
// the rest. The two sides of a pair often differ in wording, as with our Read-reply and tshark's
// X-Mms-Read-Report, so each side is written out in full.
std::vector<TsharkCase> Cases() {
  // The expected numbers follow from the bytes: 8E 02 01 00 holds a two-byte size, 0x0100 = 256,
  // and the three bytes 09 3A 80 are 604800 seconds, or seven days. A change to the bytes needs a
  // change to both texts of the pair.
  return {
      {"m-send-req from a VASP", VaspSendReq(),
       {{"Message-type: m-send-req", "X-Mms-Message-Type: m-send-req (0x80)"},
        {"Transaction-id: T1", "X-Mms-Transaction-ID: T1"},
        {"MMS-version: 1.2", "X-Mms-MMS-Version: 1.2"},
        {"Subject: Hi", "Subject: Hi"},
        {"Content-Type: application/vnd.wap.multipart.related",
         "Content-Type: application/vnd.wap.multipart.related;"},
        {"X-ZorvatMMS-Content-Location: w\\s.smil;application/smil",
         "Content-Location: s.smil"},
        {"X-ZorvatMMS-Content-ID: s", "Content-Id: \"<s>\""},
        {"X-ZorvatMMS-Content-Location: w\\img.jpg;image/jpeg",
         "Part: 2, content-type: image/jpeg"},
        {"X-ZorvatMMS-Content-ID: img", "Content-Id: \"<img>\""}}},
      {"retrieve-conf",
       Cat({B("8C 84 98 'T1' 00 8D 92 85 04 5F 5E 10 00 89 06 80 '+123' 00 "
              "97 '+456/TYPE=PLMN' 00 82 'c@d' 00 8B 'id-1' 00 86 80 8A 81 8F 82 90 81 "
              "96 'Hi' 00 99 E3 84 A3 00")}),
       {{"Message-type: m-retrieve-conf", "X-Mms-Message-Type: m-retrieve-conf (0x84)"},
        {"Date: " + kOurDate, "Date: " + kTsharkDate},
        {"From: +123", "From: +123"},
        {"To: +456/TYPE=PLMN", "To: +456/TYPE=PLMN"},
        {"Cc: c@d", "Cc: c@d"},
        {"Message-id: id-1", "Message-Id: id-1"},
        {"Delivery-report: Yes", "X-Mms-Delivery-Report: Yes (0x80)"},
        {"Message-class: Advertisement", "X-Mms-Message-Class: Advertisement (0x81)"},
        {"Priority: high", "X-Mms-Priority: High (0x82)"},
        {"Read-reply: No", "X-Mms-Read-Report: No (0x81)"},
        {"X-Mms-Retrieve-Status: Error-permanent-content-unsupported",
         "X-Mms-Retrieve-Status: Permanent: Content unsupported (0xe3)"},
        {"Content-Type: application/vnd.wap.multipart.mixed",
         "Content-Type: application/vnd.wap.multipart.mixed"}}},
      {"send-conf", B("8C 81 98 'T2' 00 8D 90 92 E5 93 'bad' 00 8B 'mid' 00"),
       {{"MMS-version: 1.0", "X-Mms-MMS-Version: 1.0"},
        {"Response-status: Error-permanent-content-not-accepted",
         "Response-Status: Permanent: Content not accepted (0xe5)"},
        {"Response-text: bad", "Response-Text: bad"},
        {"Message-id: mid", "Message-Id: mid"}}},
      {"notification", B("8C 82 98 'T3' 00 8D 92 8A 80 8E 02 01 00 88 06 80 04 5F 5E 10 00 "
                         "83 'http://mmsc/x' 00"),
       {{"Message-class: Personal", "X-Mms-Message-Class: Personal (0x80)"},
        {"Message-size: 256", "X-Mms-Message-Size: 256"},
        {"Expiry: " + kOurDate, "X-Mms-Expiry: " + kTsharkDate},
        {"Content-Location: http://mmsc/x", "X-Mms-Content-Location: http://mmsc/x"}}},
      {"relative times and reply charging",
       B("8C 84 98 'T4' 00 8D 93 99 C1 88 05 81 03 09 3A 80 9C 81 9D 05 81 03 01 51 80 "
         "9E 'rc1' 00 9F 01 64 84 A3 00"),
       {{"MMS-version: 1.3", "X-Mms-MMS-Version: 1.3"},
        {"X-Mms-Retrieve-Status: Error-transient-message-not-found",
         "X-Mms-Retrieve-Status: Transient: Message not found (0xc1)"},
        {"Expiry: 604800", "X-Mms-Expiry: 604800.000000000 seconds"},
        {"X-Mms-Reply-Charging: Requested-text", "X-Mms-Reply-Charging: Requested text only (0x81)"},
        {"X-Mms-Reply-Charging-Deadline: 86400",
         "X-Mms-Reply-Charging-Deadline: 86400.000000000 seconds"},
        {"X-Mms-Reply-Charging-ID: rc1", "X-Mms-Reply-Charging-Id: rc1"},
        {"X-Mms-Reply-Charging-Size: 100", "X-Mms-Reply-Charging-Size: 100"}}},
      {"delivery report", B("8C 86 8D 90 8B 'mid' 00 97 '+1' 00 85 04 5F 5E 10 00 95 81"),
       {{"Message-type: m-delivery-ind", "X-Mms-Message-Type: m-delivery-ind (0x86)"},
        {"To: +1", "To: +1"},
        {"Status: Retrieved", "Status: Retrieved (0x81)"}}},
      {"read report", B("8C 88 8D 91 8B 'mid' 00 97 '+1' 00 89 06 80 '+123' 00 9B 80"),
       {{"MMS-version: 1.1", "X-Mms-MMS-Version: 1.1"},
        {"X-Mms-Read-Status: Read", "X-Mms-Read-Status: Read (0x80)"}}},
      {"send-req flags", B("8C 80 98 'T5' 00 8D 91 91 80 94 81 8A 83 90 80 9A 'gone' 00 84 A3 00"),
       {{"Report-allowed: Yes", "X-Mms-Report-Allowed: Yes (0x80)"},
        {"Sender-visibility: Show", "Sender-Visibility: Show (0x81)"},
        {"Message-class: Auto", "X-Mms-Message-Class: Auto (0x83)"},
        {"Read-reply: Yes", "X-Mms-Read-Report: Yes (0x80)"},
        {"X-Mms-Retrieve-Text: gone", "X-Mms-Retrieve-Text: gone"}}},
  };
}

// Runs one program with its standard output sent to the named file. The result is true only when
// the run itself succeeded and the program exited with 0.
bool RunTool(const std::vector<std::string>& argv, const std::string& output) {
  // O_TRUNC clears an earlier file of that name, and the descriptor stays open until RunTool
  // returns, so it outlives the run that writes to it.
  platform::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  platform::SpawnOptions options;
  options.stdout_fd = out.get();
  int exit_code = -1;
  return platform::RunProcess(argv, options, 120000, &exit_code) && exit_code == 0;
}

TEST(TsharkAgreement, TsharkShowsTheValuesOfOurLines) {
  if (::access("/usr/bin/tshark", X_OK) != 0 || ::access("/usr/bin/text2pcap", X_OK) != 0)
    SKIP_OR_FAIL_WITHOUT_PEER() << "tshark is not installed (scripts/ensure-deps.sh installs it)";
  TempDir dir;
  const std::vector<TsharkCase> cases = Cases();
  std::string dump;
  for (const TsharkCase& c : cases) {
    // The Content-Type is what leads tshark from HTTP to its mmse dissector, and Content-Length
    // has to equal the PDU size for the whole PDU to be taken as the body.
    const std::string head = "POST /mms HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                             "application/vnd.wap.mms-message\r\nContent-Length: " +
                             std::to_string(c.pdu.size()) + "\r\n\r\n";
    Bytes http = Cat({Raw(head), c.pdu});
    // The offset starts again at 000000 for each case, which text2pcap takes as the start of a new
    // packet. Rows hold 16 bytes, so the second begins with 000010 and the last may be shorter.
    for (size_t i = 0; i < http.size(); i += 16) {
      char offset[24];
      std::snprintf(offset, sizeof offset, "%06zx", i);
      dump += offset;
      for (size_t j = i; j < std::min(http.size(), i + 16); ++j) {
        char byte[8];
        std::snprintf(byte, sizeof byte, " %02x", http[j]);
        dump += byte;
      }
      dump += "\n";
    }
  }
  testing_support::WriteFile(dir / "dump.txt", dump);
  // The -T option puts made-up TCP headers before each payload, from port 40000 to port 80; the
  // destination port makes tshark read the payload as HTTP.
  ASSERT_TRUE(RunTool({"text2pcap", "-q", "-T", "40000,80", dir / "dump.txt", dir / "mms.pcap"},
                  dir / "text2pcap.out"));
  // -V prints the full field tree and -O mmse limits the details to that protocol.
  ASSERT_TRUE(RunTool({"tshark", "-r", dir / "mms.pcap", "-V", "-O", "mmse"}, dir / "tshark.out"));
  const std::string shown = ReadFile(dir / "tshark.out");
  // One block per packet, in packet order.
  std::vector<std::string> blocks;
  // Each block runs from one heading to just before the next, and the last takes the rest of the
  // text. Searching from at + 1 keeps the heading from finding itself; when no further one exists,
  // at becomes npos and the loop ends.
  for (size_t at = shown.find("MMS Message Encapsulation"); at != std::string::npos;) {
    const size_t next = shown.find("MMS Message Encapsulation", at + 1);
    blocks.push_back(shown.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  // A packet without a heading would shift all later blocks against their cases and let blocks[i]
  // run past the end, so a wrong count stops the test here.
  ASSERT_EQ(blocks.size(), cases.size()) << shown;
  for (size_t i = 0; i < cases.size(); ++i) {
    const TsharkCase& c = cases[i];
    std::string ours;
    // Only this case lists lines about body parts, and it takes them from the header file that the
    // full parse writes. The w in its expected part names is also the base name of w.hdr.
    if (i == 0) {
      ASSERT_TRUE(mms::ParseMMSMessageToFile(c.pdu.data(), c.pdu.size(), nullptr, nullptr,
                                             nullptr, dir / "w.hdr"));
      ours = ReadFile(dir / "w.hdr");
    } else {
      mms::DecodeMmsHeaders(c.pdu.data(), c.pdu.data() + c.pdu.size(), {}, ours);
    }
    const std::vector<std::string> lines = Lines(ours);
    for (const Agreement& value : c.values) {
      // Our side has to equal a whole line, so extra text after the value fails. The order of the
      // lines plays no part.
      EXPECT_NE(std::find(lines.begin(), lines.end(), value.ours), lines.end())
          << c.what << ": " << value.ours << "\n" << ours;
      // A substring is enough here, since tshark indents its fields and can add text after them.
      EXPECT_NE(blocks[i].find(value.tshark), std::string::npos)
          << c.what << ": " << value.tshark << "\n" << blocks[i];
    }
  }
}

}  // namespace
