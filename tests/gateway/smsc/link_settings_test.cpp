// Link settings: defaults and rules of the loaders, and which changes the checks apply on the fly
// and which make the link reconnect.
#include "gateway/smsc/link_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quendal/sealed_secret.h"
#include "smsc_test_support.h"

namespace {

using smsc_testing::GatewayHome;

// The same text serves as the Modem1 value, the section header and the name given to the loaders,
// so these must agree unless a test wants a mismatch.
constexpr char kHttp[] = "HTTP - 127.0.0.1:8080";
constexpr char kSmpp[] = "SMPP - 127.0.0.1:2775";

TEST(LinkSettingsTest, HttpDefaultsAndRules) {
  GatewayHome home;
  home.WriteIni(std::string("[PARLEN]\nModem1=") + kHttp + "\n[" + kHttp +
                "]\nSenderAddress=123,456\nCDMASizeLimit=0\nUseKeepAlive=yes\n");
  HttpLinkSettings s;
  // The 1 stands for the Modem1 entry, which is compared with the name when a check runs.
  LoadHttpLinkSettings(1, kHttp, s);
  EXPECT_EQ(s.template_text, kDefaultTemplateText);
  EXPECT_EQ(s.template_binary, kDefaultTemplateBinary);
  EXPECT_EQ(s.message_id_response_prefix, "MessageID=");
  EXPECT_EQ(s.cdma_size_limit, 112u);  // 0 means the default
  // The first sender is cut from the list at the comma: "123,456" gives "123", while sender_list
  // keeps the whole text.
  EXPECT_EQ(s.first_sender, "123");
  EXPECT_EQ(s.sender_list, "123,456");
  EXPECT_TRUE(s.sender_override);
  EXPECT_TRUE(s.use_keep_alive);
  EXPECT_FALSE(s.use_ssl);  // never without the SSL plug-in
}

TEST(LinkSettingsTest, TemplateChangeAppliesAndProxyChangeReconnects) {
  GatewayHome home;
  const std::string head = std::string("[PARLEN]\nModem1=") + kHttp + "\n[" + kHttp + "]\n";
  home.WriteIni(head + "TemplateText=/a?to=@@PhoneNumber@@\n");
  HttpLinkSettings s;
  LoadHttpLinkSettings(1, kHttp, s);
  // Nothing changed since the load, so no reconnect is asked for.
  EXPECT_FALSE(CheckReloadHttpSet(1, kHttp, s));

  home.WriteIni(head + "TemplateText=/b?to=@@PhoneNumber@@\n");
  // False means only that the link may stay connected; the new template has already been copied
  // into the record, as the next line shows.
  EXPECT_FALSE(CheckReloadHttpSet(1, kHttp, s));
  EXPECT_EQ(s.template_text, "/b?to=@@PhoneNumber@@");

  home.WriteIni(head + "TemplateText=/b?to=@@PhoneNumber@@\nHTTPProxy=127.0.0.1:3128\n");
  EXPECT_TRUE(CheckReloadHttpSet(1, kHttp, s));
  EXPECT_EQ(s.http_proxy, "");  // the record keeps what it connected with

  // The entry renamed: every kind of check says so before reading the section.
  home.WriteIni("[PARLEN]\nModem1=HTTP - 127.0.0.1:9090\n");
  // A record loaded afresh equals what the file gives, so the true result below can come only from
  // the entry, which now names port 9090 instead of 8080.
  HttpLinkSettings fresh;
  LoadHttpLinkSettings(1, kHttp, fresh);
  EXPECT_TRUE(CheckReloadHttpSet(1, kHttp, fresh));
  EXPECT_FALSE(CheckReloadHttpSet(-1, kHttp, fresh));  // receivers skip the entry test
}

// Covers which values fall back to defaults, which window changes need a reconnect, and when a
// link only receives.
TEST(LinkSettingsTest, SmppWindowSizeAndReceiveOnly) {
  GatewayHome home;
  const std::string head = std::string("[PARLEN]\nModem1=") + kSmpp + "\n[" + kSmpp + "]\n";
  home.WriteIni(head + "WindowSize=10\nKeepAlive=\nCommandTimeout=0\n");
  SmppLinkSettings s;
  LoadSmppLinkSettings(1, kSmpp, s);
  // An empty KeepAlive gives the default of 58, whereas the explicit 0 further down is kept as 0.
  // For CommandTimeout even a 0 gives the default, 120.
  EXPECT_EQ(s.keep_alive_seconds, 58u);
  EXPECT_EQ(s.command_timeout_seconds, 120u);
  EXPECT_EQ(s.throttle_error_delay_seconds, 5u);
  // The version holds one digit in each half of the byte: 0x34 when the key is absent, 0x33 for
  // V3.3.
  EXPECT_EQ(s.version, 0x34u);

  home.WriteIni(head + "WindowSize=20\nKeepAlive=0\n");
  // Going from a window of 10 to 20 is applied to the live record, but dropping to 0 below asks
  // for a reconnect.
  EXPECT_FALSE(CheckReloadSmppSet(1, kSmpp, s));
  EXPECT_EQ(s.window_size, 20u);
  EXPECT_EQ(s.keep_alive_seconds, 0u);

  home.WriteIni(head + "WindowSize=0\n");
  EXPECT_TRUE(CheckReloadSmppSet(1, kSmpp, s));

  home.WriteIni(head + "Receive=Yes\nRoutePrefOnly=Yes\nSMPPVersion=V3.3\n");
  SmppLinkSettings receiver;
  LoadSmppLinkSettings(1, kSmpp, receiver);
  EXPECT_TRUE(receiver.receive_only);
  EXPECT_EQ(receiver.version, 0x33u);
  // A single route is enough to make the link a sender again, although Receive and RoutePrefOnly
  // are still Yes.
  home.WriteIni(head + "Receive=Yes\nRoutePrefOnly=Yes\nRoute1=44*\n");
  SmppLinkSettings sender;
  LoadSmppLinkSettings(1, kSmpp, sender);
  EXPECT_FALSE(sender.receive_only);
}

// One record is filled by the UCP loader, then checked by the CIMD function and the UCP one, which
// works only while both read the same keys.
TEST(LinkSettingsTest, UcpAndCimdShareTheirKeys) {
  GatewayHome home;
  const std::string name = "UCP - 127.0.0.1:5000";
  home.WriteIni("[PARLEN]\nModem1=" + name + "\n[" + name +
                "]\nUserName=u\nKeepAlive=30\nSenderAddressOverride=No\n");
  UcpCimdLinkSettings s;
  LoadUcpLinkSettings(1, name, s);
  EXPECT_EQ(s.keep_alive_seconds, 30u);
  EXPECT_FALSE(s.sender_override);
  home.WriteIni("[PARLEN]\nModem1=" + name + "\n[" + name + "]\nUserName=U\nKeepAlive=5\n");
  // The user name went from u to U, which is no change, while the new KeepAlive is taken over
  // without a reconnect.
  EXPECT_FALSE(CheckReloadCimdSet(1, name, s));  // texts compare without case
  EXPECT_EQ(s.keep_alive_seconds, 5u);
  home.WriteIni("[PARLEN]\nModem1=" + name + "\n[" + name + "]\nUserName=v\n");
  // A user name that really differs, v against u, does need a new login.
  EXPECT_TRUE(CheckReloadUcpSet(1, name, s));
}

}  // namespace

namespace {

// A password written sealed is what the link logs in with; one typed by hand keeps working.
TEST(LinkSettingsTest, PasswordsReadSealedOrAsTyped) {
  GatewayHome home;
  const std::optional<std::string> sealed = quendal::SealSecret("s3cret");
  // Sealing can fail and return nothing, so this must stop the test before the value is
  // dereferenced below.
  ASSERT_TRUE(sealed.has_value());
  // Both forms go through the same loader and must give the same plain password; the stored text
  // is printed on failure to tell which one broke.
  for (const std::string& stored : {*sealed, std::string("s3cret")}) {
    home.WriteIni(std::string("[PARLEN]\nModem1=") + kSmpp + "\n[" + kSmpp +
                  "]\nPassword=" + stored + "\n");
    SmppLinkSettings s;
    LoadSmppLinkSettings(1, kSmpp, s);
    EXPECT_EQ(s.password, "s3cret") << stored;
  }
}

}  // namespace
