// The SMS web view writing real entries into a temporary relay's MMS-to-SMS store.
#include "relay/deliver/sms_web_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/dir_walk.h"
#include "logs/user_message_log.h"
#include "platform/file_io.h"
#include "quendal/ini_file.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_directories.h"
#include "relay/deliver/store_id.h"
#include "runtime/data_directories.h"
#include "runtime/vasp_directories.h"
#include "support/test_support.h"
#include "support/web_test_support.h"

namespace {

using testing_support::ReadFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Returns full paths, which are built by joining, so dir must end in a slash. "." and ".." are
// skipped because following them would never end.
std::vector<std::string> Headers(const std::string& dir) {
  std::vector<std::string> out;
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*")) {
    if (e.name == "." || e.name == "..") continue;
    if (e.is_dir) {
      for (const std::string& f : Headers(dir + e.name + "/")) out.push_back(f);
    } else if (e.name.size() > 4 && e.name.substr(e.name.size() - 4) == ".HDR") {
      out.push_back(dir + e.name);
    }
  }
  return out;
}

// An m-send-req asking for a delivery report, with one text part.
std::string Pdu() {
  // The count of 13 carries the zero inside the text. The last three bytes are the Content-Type,
  // 84 A3 for multipart, and 01 for the number of parts.
  std::string p("\x8C\x80\x98T1\0\x8D\x92\x86\x80\x84\xA3\x01", 13);
  // These are 11 bytes: a content type of length 3 (text/plain with its charset) and the part's
  // location t.txt with its closing zero.
  const std::string headers("\x03\x83\x81\xEA\x8Et.txt\0", 11);
  // The data holds characters that both pages must escape, and an accented letter as two UTF-8
  // bytes, which the pages write differently.
  const std::string data = "a<b & \xC3\xA9";
  // One byte is enough for each length because the values, 11 and 8, are below 128; a longer part
  // would need the multi-byte form.
  p.push_back(static_cast<char>(headers.size()));
  p.push_back(static_cast<char>(data.size()));
  return p + headers + data;
}

TEST(SmsWebView, EntriesPagesAndRecords) {
  relay_testing::RelayHome home;
  // The gateway's web interface, where the code SMS goes.
  web_testing::ScriptedHttpServer gateway([](const std::string&, int) {
    return web_testing::Reply{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK"};
  });
  home.WriteParlenIni(
      "[PARLEN]\r\nIPAddress=127.0.0.1\r\nWebPort=" + std::to_string(gateway.port()) + "\r\n");
  home.WriteTolvexIni("[TOLVEX]\r\nHostName=mms.test\r\n");
  // The folder name R2 matches the end of the recipient addresses below, and the settings in it
  // supply the server address quoted in the code SMS.
  const std::string route_dir = GetVaspConfigDirectory() + "VASPOUT/R2/";
  ASSERT_TRUE(platform::MakeDirectories(route_dir));
  testing_support::WriteFile(route_dir + "VASP.INI", "[MMSSMS]\r\nServerURL=http://v.test\r\n");
  const std::string pdu = Pdu();
  MmsDeliveryArgs a;
  // The same last six digits twice, and one name that would climb out of the store.
  a.recipients = {"TO: +447700900123/TYPE=SMS::R2", "CC: 0044447700900123/TYPE=SMS::R2",
                  "TO: a/../../x/TYPE=SMS::R2"};
  a.sender = "+4477002";
  a.peer = "127.0.0.1";
  a.store_id = NewStoreId();
  a.message_id = a.store_id + "@mms.test";
  a.pdu = pdu;
  DeliveryContext ctx(a);
  // The kinds are set by hand because the branch is called directly; there has to be one for each
  // of the three recipients.
  ctx.kinds.assign(3, RecipientKind::kSmsWebView);
  DeliverSmsWebView(ctx);

  const std::string root = GetMmsSmsDataDirectory();
  const std::vector<std::string> headers = Headers(root);
  // Two entries for three recipients: the one with the path in its name is refused, while the
  // other two are both stored.
  ASSERT_EQ(headers.size(), 2u) << home.Log();
  std::set<std::string> codes;
  for (const std::string& hdr : headers) {
    const std::string base = hdr.substr(0, hdr.size() - 4);
    // Both numbers end in 900123, so both entries have the same file name, and only the folders
    // taken from their codes keep them apart.
    ASSERT_TRUE(Has(base, "/900123")) << base;
    const std::string ini = base + ".INI";
    // The cached INI data is dropped first, so that the values below are read from the files as
    // the delivery left them.
    quendal::IniFlushCache();
    EXPECT_EQ(quendal::IniGetString(ini, "Message", "Status", ""), "Pending");
    EXPECT_EQ(quendal::IniGetString(ini, "Message", "DeliveryNotification", ""), "Yes");
    // The message has no Subject header, so the default title is stored.
    EXPECT_EQ(quendal::IniGetString(ini, "Message", "Subject", ""), "Multimedia Message");
    const std::string code = quendal::IniGetString(ini, "Message", "Code", "");
    ASSERT_EQ(code.size(), 8u);
    // The first four digits name the two folders.
    EXPECT_EQ(base.substr(root.size()), code.substr(0, 2) + "/" + code.substr(2, 2) + "/900123");
    codes.insert(code);
    const std::string wml = ReadFile(base + ".WML");
    const std::string htm = ReadFile(base + ".HTM");
    // WML gets the letter as a numeric reference, C3 A9 being character 233, while the XHTML page
    // below keeps the UTF-8 bytes. Both escape < and &.
    EXPECT_TRUE(Has(wml, "a&lt;b &amp; &#233;")) << wml;
    EXPECT_TRUE(Has(htm, "a&lt;b &amp; \xC3\xA9")) << htm;
    EXPECT_TRUE(Has(wml, "<b>From:</b> +4477002<br/>")) << wml;
  }
  // A set drops equal values, so two left means that the two recipients did not get the same code.
  EXPECT_EQ(codes.size(), 2u);
  const std::vector<std::string> requests = gateway.requests();
  // One code SMS goes out for each stored entry and none for the refused recipient.
  ASSERT_EQ(requests.size(), 2u);
  // The request lines, percent-decoded.
  std::string all;
  for (const std::string& r : requests) {
    const std::string line = r.substr(0, r.find("\r\n"));
    for (size_t i = 0; i < line.size(); ++i) {
      // Only an escape with both hex digits present is decoded. The extra step of 2, together with
      // the loop's own, moves past all three characters. A plus sign stands for a space.
      if (line[i] == '%' && i + 2 < line.size()) {
        all.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        all.push_back(line[i] == '+' ? ' ' : line[i]);
      }
    }
    all += "\n";
  }
  // Each stored code must occur in a sent text, so a recipient gets the number under which the
  // entry was really saved.
  for (const std::string& code : codes) {
    const std::string text =
        "Multimedia message from +4477002.  To view, go to http://v.test "
        "and enter code number " +
        code + ".";
    EXPECT_TRUE(Has(all, text)) << all;
  }
  // The refused name must leave no file in the root of the store, and the log must tell the
  // operator about the refusal.
  EXPECT_FALSE(platform::StatPath(root + "x.HDR").exists);
  EXPECT_TRUE(Has(home.Log(), "Refused SMS web view recipient"));
}

// A relay home with route R2's settings and a gateway that answers every code SMS.
class WebViewHome {
 public:
  // The extra settings follow HostName, so they may continue [TOLVEX] or open a section of their
  // own. The server is built before the body runs, because its port has to be known when the
  // settings are written.
  explicit WebViewHome(const std::string& tolvex_extra = "")
      : gateway_([](const std::string&, int) {
          return web_testing::Reply{"HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nOK"};
        }) {
    home_.WriteParlenIni("[PARLEN]\r\nIPAddress=127.0.0.1\r\nWebPort=" +
                         std::to_string(gateway_.port()) + "\r\n");
    home_.WriteTolvexIni("[TOLVEX]\r\nHostName=mms.test\r\n" + tolvex_extra);
    const std::string route_dir = GetVaspConfigDirectory() + "VASPOUT/R2/";
    EXPECT_TRUE(platform::MakeDirectories(route_dir));
    testing_support::WriteFile(route_dir + "VASP.INI", "[MMSSMS]\r\nServerURL=http://v.test\r\n");
  }
  // Delivers the text message from sender to one web view recipient; the entry's path
  // without extension.
  std::string Deliver(const std::string& sender) {
    // The text is kept in a local for the whole delivery and is declared before the arguments that
    // use it.
    const std::string pdu = Pdu();
    MmsDeliveryArgs a;
    a.recipients = {"TO: +447700900123/TYPE=SMS::R2"};
    a.sender = sender;
    a.peer = "127.0.0.1";
    a.store_id = NewStoreId();
    a.message_id = a.store_id + "@mms.test";
    a.pdu = pdu;
    DeliveryContext ctx(a);
    ctx.kinds.assign(1, RecipientKind::kSmsWebView);
    DeliverSmsWebView(ctx);
    const std::vector<std::string> headers = Headers(GetMmsSmsDataDirectory());
    // The whole store is searched and exactly one header file is expected, so a test that delivers
    // twice has to remove the first .HDR in between.
    EXPECT_EQ(headers.size(), 1u) << home_.Log();
    return headers.empty() ? "" : headers[0].substr(0, headers[0].size() - 4);
  }
  relay_testing::RelayHome& home() { return home_; }

 private:
  relay_testing::RelayHome home_;
  web_testing::ScriptedHttpServer gateway_;
};

TEST(SmsWebView, TranslatedTitleReachesTheXhtmlPage) {
  // The translation contains <, > and & as well as an accented letter, so it shows both that the
  // text is replaced and that the result is escaped.
  WebViewHome view("[TranslateText]\r\nMultimedia Message=Mensaje <MMS> & m\xC3\xA1s\r\n");
  const std::string shown = "Mensaje &lt;MMS&gt; &amp; m\xC3\xA1s";
  const std::string built_in = view.Deliver("+4477002");
  ASSERT_FALSE(built_in.empty());
  const std::string htm = ReadFile(built_in + ".HTM");
  // The title, the heading and the subject of a message without one.
  EXPECT_TRUE(Has(htm, "<title>" + shown + "</title>")) << htm;
  EXPECT_TRUE(Has(htm, "<b>" + shown + "</b>")) << htm;
  EXPECT_TRUE(Has(htm, "<td>" + shown + "</td>")) << htm;
  EXPECT_FALSE(Has(htm, "Multimedia Message")) << htm;
  // The built-in WML card is translated too, with the letter written as the reference &#225; as
  // elsewhere in WML.
  EXPECT_TRUE(Has(ReadFile(built_in + ".WML"), "<card title=\"Mensaje &lt;MMS&gt; &amp; m&#225;s\">"));

  // An operator's templates: the three spellings on the XHTML page, none on the WML page.
  const std::string root = GetMmsSmsDataDirectory();
  const std::string blocks =
      "@@BEGINTEXT@@\r\n@@TEXT@@\r\n@@ENDTEXT@@\r\n@@BEGINCONTENT@@\r\n@@CONTENTLINK@@\r\n"
      "@@ENDCONTENT@@\r\n";
  testing_support::WriteFile(
      root + "msgtemplate.htm",
      "<h1>Multimedia Message|multimedia message|MULTIMEDIA MESSAGE|Multimedia message</h1>\r\n" +
          blocks);
  testing_support::WriteFile(root + "msgtemplate.wml", "<p>Multimedia Message</p>\r\n" + blocks);
  // Without its header file the first entry is no longer found, so Deliver sees just the new one.
  ASSERT_EQ(std::remove((built_in + ".HDR").c_str()), 0);
  const std::string own = view.Deliver("+4477002");
  ASSERT_FALSE(own.empty());
  EXPECT_TRUE(Has(ReadFile(own + ".HTM"),
                  "<h1>" + shown + "|" + shown + "|" + shown + "|Multimedia message</h1>"))
      << ReadFile(own + ".HTM");
  EXPECT_TRUE(Has(ReadFile(own + ".WML"), "<p>Multimedia Message</p>"));
}

// A gateway user's web view: one record in the user's SMS log, of the submission without any
// binary details, and one credit taken.
TEST(SmsWebView, GatewayUserRecordAndCredit) {
  WebViewHome view;
  // The credit file lies in the user's own folder, which has to exist before the file can be
  // written.
  const std::string credit = GetUsersDirectory("gwuser") + "SMS.CTR";
  ASSERT_TRUE(platform::MakeDirectories(GetUsersDirectory("gwuser")));
  // The balance is eight bytes with the lowest first: 88 13 is hex 1388, or 5000. The count of 8
  // keeps the zero bytes.
  ASSERT_TRUE(platform::WriteWholeFile(credit, std::string("\x88\x13\0\0\0\0\0\0", 8)));
  ASSERT_FALSE(view.Deliver("SMS:gwuser").empty());
  // The log is closed before it is read, so that the record is in the file by then.
  CloseUserSmsLog();
  const std::string dir = GetUserLogDirectory("gwuser");
  std::string log;
  // The pattern collects whatever SMS logs there are, so the test does not need to know the exact
  // file name.
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "SMS-*.LOG")) {
    log += ReadFile(dir + e.name);
  }
  const size_t at = log.find(",gwuser,");
  ASSERT_NE(at, std::string::npos) << log;
  // What stands before the user name is not compared. The rest must match to the end of the log,
  // so a second record would fail this check as well.
  EXPECT_EQ(log.substr(at), ",gwuser,SMSSubmit,+447700900123,127.0.0.1,unknown,SendMMS\r\n");
  // A0 0F is hex FA0, or 4000, so the one credit taken from 5000 is 1000 units in the file.
  EXPECT_EQ(ReadFile(credit), std::string("\xA0\x0F\0\0\0\0\0\0", 8));  // 4000 left
}

}  // namespace
