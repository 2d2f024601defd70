// The gateway's writer of received MMS: the rebuilt header block, the part files in MMS-IN and
// the ReceiveMMSCallback program and URL (python's http.server as the peer).
#include "gateway/inbound/received_mms.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>

#include "inbound_test_support.h"
#include "mms/mms_test_support.h"
#include "mms/parsed_mms_file.h"
#include "platform/file_io.h"
#include "plugins/plugin_test_support.h"
#include "runtime/data_directories.h"

namespace {

using inbound_testing::FilesIn;
using inbound_testing::InboundHome;
using mms_testing::B;
using mms_testing::Body;
using mms_testing::Bytes;
using mms_testing::Cat;
using mms_testing::Part;
using mms_testing::Raw;
using mms_testing::Text;
using mms_testing::ValueLength;
using testing_support::ReadFile;
using testing_support::WaitFor;

// Feeds hand-built PDUs to ParseInboundMMS and checks what it leaves behind: the header file, the
// part folder, and the traces of the callback. Most tests go through Store, which returns the path
// of the header file made; its base name is what the callback receives. Callback settings go into
// the ini file before Store runs, because the callback belongs to that same call.
constexpr const char* kRecipient = "+447700900001/TYPE=PLMN";

Bytes Notification() {
  return Cat({B("8C 82 98 'N1' 00 8D 92 89"),
              ValueLength(Cat({B("80"), ValueLength(Cat({B("84"), Text("Jos\xE9")}))})),
              B("8A 80 8E 02 01 00 88 05 81 03 09 3A 80 83 'http://mmsc/1' 00")});
}

// The three parts differ in how they are named: the first has a file name, the second only the id
// "img1", the third an id with a colon and a header of its own. The tests expect them as s.smil,
// img1 and b.jpg.
Bytes Retrieved() {
  return Cat({B("8C 84 8D 92 85 04 5F 5E 10 00 96 'Hi' 00 84"),
              ValueLength(Cat({B("B3 8A '<s>' 00 89"), Text("application/smil")})),
              Body({Part(Cat({Text("application/smil"), B("C0 22 '<s>' 00 8E 's.smil' 00")}),
                         Raw(mms_testing::kSmil)),
                    Part(B("9E C0 '<img1>' 00"), mms_testing::kJpeg),
                    Part(B("9E C0 '<a:b>' 00 'X-Note' 00 ' kept' 00"), B("01 02"))})});
}

class ReceivedMms : public ::testing::Test {
 protected:
  // Runs after each test, so the short limit set by the kill test does not reach the next one.
  void TearDown() override { SetReceiveMMSCallbackTimeoutForTests(0); }
  // Stores pdu behind a few bytes of other data; the one header file made.
  std::string Store(const Bytes& pdu, const Bytes& notification = Notification()) {
    // The PDU starts at offset 3 and ends one byte before the buffer does, so a parser that
    // ignored either bound would take in foreign bytes.
    Bytes buffer = Cat({B("AA BB CC"), pdu, B("DD")});
    EXPECT_TRUE(ParseInboundMMS(kRecipient, notification, buffer, 3, pdu.size()));
    const std::vector<std::string> files = FilesIn(GetMMSInDirectory(), ".hdr");
    // Expects exactly one file, so a test can call Store only once. ASSERT is not possible in a
    // function that returns a value.
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::string() : files[0];
  }
  InboundHome home_;
};

TEST_F(ReceivedMms, HeaderFileHasTheRebuiltBlockAndThePartLines) {
  const std::string path = Store(Retrieved());
  const std::string name = platform::BaseNameOf(path);
  // Eight hex digits plus ".hdr" make 12; the digits also name the folder of the parts.
  ASSERT_EQ(name.size(), 12u);
  const std::string id = name.substr(0, 8);
  EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
  // Compares whole lists, so order and extra lines count. "N1" and the sender occur only in the
  // notification, and the To number only in the recipient argument, so the block draws on all
  // three inputs. X-Note shows two spaces because its value begins with one.
  EXPECT_EQ(mms_testing::Lines(ReadFile(path)),
            (std::vector<std::string>{
                "X-ZorvatMMS-RCPT-TO: +447700900001/TYPE=PLMN",
                "Message-type: m-retrieve-conf",
                "Transaction-id: N1",
                "MMS-version: 1.2",
                "From: ?iso-8859-1?Jos\xE9",
                "Date: Sun, 13 Sep 2020 12:26:40 GMT",
                "Expiry: 604800",
                "Message-class: Personal",
                "Message-size: 256",
                "Subject: Hi",
                "To: +447700900001/TYPE=PLMN",
                "Content-Type: application/vnd.wap.multipart.related; start=<s>; "
                "type=application/smil",
                "X-ZorvatMMS-Content-Location: " + id + "\\s.smil;application/smil",
                "X-ZorvatMMS-Content-ID: s",
                "X-ZorvatMMS-Content-Location: " + id + "\\img1;image/jpeg",
                "X-ZorvatMMS-Content-Location: " + id + "\\b.jpg;image/jpeg",
                "X-ZorvatMMS-Content-ID: a:b",
                "X-ZorvatMMS-Content-Header: X-Note:  kept",
            }));
  const std::string folder = GetMMSInDirectory() + id + "/";
  EXPECT_EQ(ReadFile(folder + "s.smil"), mms_testing::kSmil) << "the gateway leaves SMIL as sent";
  EXPECT_EQ(ReadFile(folder + "b.jpg"), "\x01\x02");
}

TEST_F(ReceivedMms, OnlyTheFirstToIsTakenAndAPduWithoutBodyStillGetsItsFolder) {
  // Has its own To values, so the expected line is "+1", and the recipient argument shows up only
  // as RCPT-TO.
  const Bytes pdu = B("8C 86 98 'T9' 00 97 '+1' 00 97 '+2' 00 95 81");
  const std::string path = Store(pdu, {});
  EXPECT_EQ(mms_testing::Lines(ReadFile(path)),
            (std::vector<std::string>{"X-ZorvatMMS-RCPT-TO: +447700900001/TYPE=PLMN",
                                      "Message-type: m-delivery-ind", "Transaction-id: T9",
                                      "Status: Retrieved", "To: +1"}));
  EXPECT_TRUE(std::filesystem::is_directory(mms::PartFolderOf(path)));
}

TEST_F(ReceivedMms, CallbackProgramRunsWithTheBareFileName) {
  testing_support::TempDir out;
  // A full path in place of the bare name would point touch into a folder that does not exist, and
  // no file would appear.
  home_.WriteIni("[PARLEN]\nReceiveMMSCallback=touch \"" + out.path() + "/@@Filename@@\"\n");
  const std::string path = Store(Retrieved());
  // Looks without waiting, so it relies on the program having ended before Store returns.
  EXPECT_TRUE(testing_support::Exists(out / platform::BaseNameOf(path)));
}

TEST_F(ReceivedMms, CallbackProgramIsKilledWithItsGroupAtTheTimeLimit) {
  testing_support::TempDir out;
  // The shell starts sleep in the background, writes its process id to the file and waits. Killing
  // the shell alone would leave sleep running.
  home_.WriteIni("[PARLEN]\nReceiveMMSCallback=sh -c \"sleep 60 & echo $! > " + out.path() +
                 "/pid; wait\"\n");
  SetReceiveMMSCallbackTimeoutForTests(300);
  const auto start = std::chrono::steady_clock::now();
  Store(Retrieved());
  // Well under the 60 seconds of the sleep, so passing means the program was cut short.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The leading "0" turns an empty file into 0 instead of an exception from stol. The next check
  // then stops the test, as kill with 0 would address the test's own process group.
  const pid_t child = static_cast<pid_t>(std::stol("0" + ReadFile(out / "pid")));
  ASSERT_GT(child, 0);
  // Signal 0 sends nothing and only asks whether the process exists. A killed process still exists
  // until it is reaped, hence the wait.
  EXPECT_TRUE(WaitFor([&] { return ::kill(child, 0) != 0; }, std::chrono::seconds(10)))
      << "the program's own child was left running";
}

TEST_F(ReceivedMms, CallbackUrlReachesPythonHttpServer) {
  testing_support::TempDir site;
  plugin_testing::ChildProgram python;
  uint16_t port = 0;
  // Another process may take the free port before python binds it, so up to five candidates are
  // tried.
  for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
    const uint16_t candidate = plugin_testing::FreePort();
    python.Stop();
    // The -u keeps python from buffering its output, since the log is what the test reads.
    ASSERT_TRUE(python.Start({"python3", "-u", "-m", "http.server", std::to_string(candidate),
                              "--bind", "127.0.0.1", "--directory", site.path()},
                             site / "python.log"));
    // The wait also ends when python exits early, so the second connect tells a listening server
    // from a dead one.
    if (WaitFor([&] { return plugin_testing::Connect(candidate).valid() || python.Wait(0, nullptr); },
                std::chrono::seconds(20)) &&
        plugin_testing::Connect(candidate).valid())
      port = candidate;
  }
  ASSERT_NE(port, 0) << ReadFile(site / "python.log");
  home_.WriteIni("[PARLEN]\nReceiveMMSCallback=http://127.0.0.1:" + std::to_string(port) +
                 "/stored?file=@@Filename@@&x=1\n");
  const std::string name = platform::BaseNameOf(Store(Retrieved()));
  // The server has no such file to serve, but it logs the request line all the same. The space
  // after "x=1" pins the end of the URL, so the text after the placeholder must arrive intact.
  EXPECT_TRUE(WaitFor(
      [&] { return ReadFile(site / "python.log").find("GET /stored?file=" + name + "&x=1 ") !=
                   std::string::npos; },
      std::chrono::seconds(20)))
      << ReadFile(site / "python.log");
}

TEST_F(ReceivedMms, NoHeaderFileMeansFalseAndNoCallback) {
  testing_support::TempDir out;
  // A regular file where a parent folder is needed keeps MMS-IN from being created.
  testing_support::WriteFile(out / "plain-file", "");
  home_.WriteIni("[PARLEN]\nMMSDir=" + out.path() + "/plain-file/MMS-IN\nReceiveMMSCallback=touch " +
                 out.path() + "/called\n");
  const Bytes pdu = Retrieved();
  // Called directly because Store expects success. The PDU is the one the other tests store, so
  // only the folder can cause the failure.
  EXPECT_FALSE(ParseInboundMMS(kRecipient, Notification(), pdu, 0, pdu.size()));
  EXPECT_FALSE(testing_support::Exists(out / "called"));
}

}  // namespace
