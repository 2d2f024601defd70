// The MM4 delivery-report mail: where it goes, its lines in order, the activity record, and
// Python's email parser reading it.
#include "mime/delivery_report.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "mime_test_support.h"

namespace mime {
namespace {

using testing_support::ReadFile;

// The tests write a delivery-report mail into a temporary folder, read the file back and compare
// its text, then in two of them let Python's parser read it as well. The fixture aims both report
// folders at the test's home and gathers activity records in records_. A test adjusts options_,
// calls WriteMM4DeliveryReport and hands the returned path to ReportIn, which checks folder and
// name before it returns the text. Googletest builds a new fixture for each test, so changed
// options last only to the end of one test.
class DeliveryReportTest : public mime_testing::MimeTest {
 protected:
  DeliveryReportTest() {
    // The closing slash belongs to the value: ReportIn compares the path with it as a plain prefix
    // and cuts the file name off by its length.
    options_.out_directory = home_.dir() + "TOLVEXOUT/";
    options_.in_directory = home_.dir() + "TOLVEXIN/";
    options_.domain_name = "relay.example";
    // The callback holds this, so it may run only while the fixture lives; the copy it keeps lets
    // a test look at the record after the call.
    options_.log_activity = [this](const ActivityRecord& record) { records_.push_back(record); };
  }

  // Checks the path is <directory><8 hex digits>.RFC and returns the file.
  std::string ReportIn(const std::string& path, const std::string& directory) {
    // ReportIn returns a string, so it has to use EXPECT: the ASSERT macros return without a value
    // and compile only in void functions.
    EXPECT_EQ(path.substr(0, directory.size()), directory);
    const std::string name = path.substr(directory.size());
    EXPECT_EQ(name.size(), 12u) << name;
    EXPECT_EQ(name.substr(8), ".RFC");
    // The cast keeps a byte above 0x7F from reaching isxdigit as a negative number, which is
    // undefined.
    for (char c : name.substr(0, 8)) EXPECT_TRUE(isxdigit(static_cast<unsigned char>(c))) << name;
    return ReadFile(path);
  }

  DeliveryReportOptions options_;
  std::vector<ActivityRecord> records_;
};

// The headers Python reads, and the body.
constexpr std::string_view kMailPeer = R"(import email, sys
message = email.message_from_bytes(open(sys.argv[1], 'rb').read())
assert not message.defects, message.defects
for name in ('X-Mms-Message-Type', 'To', 'From', 'Subject', 'X-TOLVEX-RCPT-TO'):
    print(name, '=', message.get(name, '-'))
print('body =', message.get_payload())
)";

TEST_F(DeliveryReportTest, PhoneAddresseeGoesToTolvexIn) {
  const std::string path = WriteMM4DeliveryReport(options_, "+123/TYPE=PLMN", "+456/TYPE=PLMN",
                                                  "msg1", "Hi", "app1", "", "Expired", "");
  const std::string report = ReportIn(path, options_.in_directory);
  // Comparing the whole file fixes the order of the lines and also shows what is left out: the
  // empty last argument gives no X-Mms-Status-Text line. The body has no line end of its own; the
  // one in Python's output below comes from print.
  EXPECT_EQ(report,
            "X-Mms-3GPP-MMS-Version: 5.3.0\r\n"
            "X-Mms-Message-Type: MM4_delivery_report.REQ\r\n"
            "X-TOLVEX-RCPT-TO: +123/TYPE=PLMN\r\n"
            "To: +123/TYPE=PLMN@relay.example\r\n"
            "X-Mms-Message-ID: \"msg1\"\r\n"
            "X-Mms-Status: Expired\r\n"
            "X-Mms-MM-Status-Code: Expired\r\n"
            "X-TOLVEX-Auth-User: localsystem\r\n"
            "Sender: system-user@relay.example\r\n"
            "From: +456/TYPE=PLMN\r\n"
            "X-Mms-Reply-Applic-ID: app1\r\n"
            "Subject: Not Delivered: Hi\r\n"
            "\r\n"
            "The MMS message that you sent to \"+456/TYPE=PLMN\" with subject \"Hi\" was not "
            "delivered.");
  // A report that goes to TOLVEXIN logs nothing, unlike the TOLVEXOUT one in the next test.
  EXPECT_TRUE(records_.empty());
  testing_support::TempDir dir;
  EXPECT_EQ(mime_testing::RunPython(dir, kMailPeer, report),
            "X-Mms-Message-Type = MM4_delivery_report.REQ\n"
            "To = +123/TYPE=PLMN@relay.example\n"
            "From = +456/TYPE=PLMN\n"
            "Subject = Not Delivered: Hi\n"
            "X-TOLVEX-RCPT-TO = +123/TYPE=PLMN\n"
            "body = The MMS message that you sent to \"+456/TYPE=PLMN\" with subject \"Hi\" was "
            "not delivered.\n");
}

TEST_F(DeliveryReportTest, MailAddresseeGoesToTolvexOutWithAnActivityRecord) {
  // Takes the place of "system-user" in the Sender line.
  options_.system_user = "admin";
  const std::string path =
      WriteMM4DeliveryReport(options_, "user@example.com", "+456/TYPE=PLMN", "msg2",
                             "Hello\r\nBcc: evil@example.com", "", "", "Rejected", "No route");
  const std::string report = ReportIn(path, options_.out_directory);
  EXPECT_EQ(report.find("X-TOLVEX-RCPT-TO"), std::string::npos);
  EXPECT_NE(report.find("\r\nTo: user@example.com\r\n"), std::string::npos);
  EXPECT_NE(report.find("\r\nX-Mms-Status-Text: No route\r\n"), std::string::npos);
  EXPECT_NE(report.find("\r\nSender: admin@relay.example\r\n"), std::string::npos);
  // The CR LF inside the subject is dropped and the rest kept, so "Hello" and "Bcc:" share one
  // line. Were the break kept, Bcc would become a header of its own.
  EXPECT_NE(report.find("\r\nSubject: Not Delivered: HelloBcc: evil@example.com\r\n"),
            std::string::npos);
  // This must be an ASSERT, because the lines below index records_[0].
  ASSERT_EQ(records_.size(), 1u);
  EXPECT_EQ(records_[0].type, "MMSIN-DeliveryReport");
  EXPECT_EQ(records_[0].origin, "");
  EXPECT_EQ(records_[0].sender, "+456/TYPE=PLMN");
  EXPECT_EQ(records_[0].recipient, "user@example.com");
  EXPECT_EQ(records_[0].detail, "msg2");
  // The record holds the bare file name, while the call returns it with the folder in front.
  EXPECT_EQ(records_[0].result, path.substr(options_.out_directory.size()));
  EXPECT_EQ(records_[0].size, report.size());
  testing_support::TempDir dir;
  const std::string parsed = mime_testing::RunPython(dir, kMailPeer, report);
  EXPECT_NE(parsed.find("To = user@example.com\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("X-TOLVEX-RCPT-TO = -\n"), std::string::npos) << parsed;
  EXPECT_NE(parsed.find("Subject = Not Delivered: HelloBcc: evil@example.com\n"),
            std::string::npos);
}

TEST_F(DeliveryReportTest, RoutesAndVariants) {
  // A mail addressee whose message came from another relay reports through TOLVEXIN.
  options_.local_id_lookup = [](std::string_view id, std::string* first, std::string* second) {
    *first = "local";
    *second = id == "remote" ? "peer" : "";
    // Both ids count as found and differ only in the second value, "peer" or empty, so that value
    // alone decides the folder in the next two calls. The lookup stays set for the rest of the
    // test.
    return true;
  };
  std::string path = WriteMM4DeliveryReport(options_, "user@example.com", "+456", "remote", "S", "",
                                            "", "Expired", "");
  std::string report = ReportIn(path, options_.in_directory);
  EXPECT_NE(report.find("X-TOLVEX-RCPT-TO: user@example.com\r\nTo: user@example.com\r\n"),
            std::string::npos)
      << report;
  path = WriteMM4DeliveryReport(options_, "user@example.com", "+456", "other", "S", "", "",
                                "Expired", "");
  // The text is not needed here; the call is made for its checks of folder and name.
  ReportIn(path, options_.out_directory);

  path = WriteMM4DeliveryReport(options_, "vasp1/TYPE=VASP:svc", "+456", "", "S", "", "",
                                "Rejected", "");
  // The lookup gives an empty id an empty second value, as it did for "other", so it is the form
  // of the address that leads to TOLVEXIN. Such an address gets no "@relay.example", and the empty
  // id no Message-ID line.
  report = ReportIn(path, options_.in_directory);
  EXPECT_NE(report.find("\r\nTo: vasp1/TYPE=VASP:svc\r\n"), std::string::npos);
  EXPECT_EQ(report.find("X-Mms-Message-ID"), std::string::npos);

  options_.domain_name.clear();
  path = WriteMM4DeliveryReport(options_, "+123", "+456", "m", "S", "", "", "Retrieved", "");
  report = ReportIn(path, options_.in_directory);
  EXPECT_NE(report.find("\r\nTo: +123@unknown\r\n"), std::string::npos);
  // The comparison stops after "phone on " and leaves the rest of the sentence unchecked.
  EXPECT_NE(report.find("\r\nSubject: Delivered: S\r\n\r\nThe MMS message that you sent to "
                        "\"+456\" with subject \"S\" was delivered to the recipient's mobile "
                        "phone on "),
            std::string::npos);

  EXPECT_EQ(WriteMM4DeliveryReport(options_, "", "+456", "m", "S", "", "", "Expired", ""), "");
  // A plain file in the place of a parent folder makes the write fail whatever rights the test
  // runs with. The failure shows as an empty path, the same answer as for an empty addressee.
  testing_support::WriteFile(home_ / "blocked", "a file, not a folder");
  options_.in_directory = home_.dir() + "blocked/TOLVEXIN/";
  EXPECT_EQ(WriteMM4DeliveryReport(options_, "+123", "+456", "m", "S", "", "", "Expired", ""), "");
}

}  // namespace
}  // namespace mime
