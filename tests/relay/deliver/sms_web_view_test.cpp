// The SMS web view writing real entries into a temporary relay's MMS-to-SMS store.
#include "relay/deliver/sms_web_view.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/ini_file.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_directories.h"
#include "relay/deliver/store_id.h"
#include "runtime/vasp_directories.h"
#include "support/test_support.h"
#include "support/web_test_support.h"

namespace {

using testing_support::ReadFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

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
  std::string p("\x8C\x80\x98T1\0\x8D\x92\x86\x80\x84\xA3\x01", 13);
  const std::string headers("\x03\x83\x81\xEA\x8Et.txt\0", 11);
  const std::string data = "a<b & \xC3\xA9";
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
  ctx.kinds.assign(3, RecipientKind::kSmsWebView);
  DeliverSmsWebView(ctx);

  const std::string root = GetMmsSmsDataDirectory();
  const std::vector<std::string> headers = Headers(root);
  ASSERT_EQ(headers.size(), 2u) << home.Log();
  std::set<std::string> codes;
  for (const std::string& hdr : headers) {
    const std::string base = hdr.substr(0, hdr.size() - 4);
    ASSERT_TRUE(Has(base, "/900123")) << base;
    const std::string ini = base + ".INI";
    quendal::IniFlushCache();
    EXPECT_EQ(quendal::IniGetString(ini, "Message", "Status", ""), "Pending");
    EXPECT_EQ(quendal::IniGetString(ini, "Message", "DeliveryNotification", ""), "Yes");
    EXPECT_EQ(quendal::IniGetString(ini, "Message", "Subject", ""), "Multimedia Message");
    const std::string code = quendal::IniGetString(ini, "Message", "Code", "");
    ASSERT_EQ(code.size(), 8u);
    // The first four digits name the two folders.
    EXPECT_EQ(base.substr(root.size()), code.substr(0, 2) + "/" + code.substr(2, 2) + "/900123");
    codes.insert(code);
    const std::string wml = ReadFile(base + ".WML");
    const std::string htm = ReadFile(base + ".HTM");
    EXPECT_TRUE(Has(wml, "a&lt;b &amp; &#233;")) << wml;
    EXPECT_TRUE(Has(htm, "a&lt;b &amp; \xC3\xA9")) << htm;
    EXPECT_TRUE(Has(wml, "<b>From:</b> +4477002<br/>")) << wml;
  }
  EXPECT_EQ(codes.size(), 2u);
  const std::vector<std::string> requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The request lines, percent-decoded.
  std::string all;
  for (const std::string& r : requests) {
    const std::string line = r.substr(0, r.find("\r\n"));
    for (size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '%' && i + 2 < line.size()) {
        all.push_back(static_cast<char>(std::stoi(line.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        all.push_back(line[i] == '+' ? ' ' : line[i]);
      }
    }
    all += "\n";
  }
  for (const std::string& code : codes) {
    const std::string text =
        "Multimedia message from +4477002.  To view, go to http://v.test "
        "and enter code number " +
        code + ".";
    EXPECT_TRUE(Has(all, text)) << all;
  }
  EXPECT_FALSE(platform::StatPath(root + "x.HDR").exists);
  EXPECT_TRUE(Has(home.Log(), "Refused SMS web view recipient"));
}

}  // namespace
