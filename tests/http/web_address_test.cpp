// The gateway's own web address as a link target, and the host part of a URL.
#include "http/web_address.h"

#include <gtest/gtest.h>

#include <string>

#include "quendal/ini_access.h"
#include "support/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(TextRoutinesTest, ExtractUrlHost) {
  struct Case {
    const char* url;
    const char* host;
  };
  for (const Case& c : {Case{"http://host.example:8080/path/x", "host.example:8080"},
                        Case{"HTTPS://Secure/", "Secure"}, Case{"host\\share/x", "host"},
                        Case{"hTtP://only", "only"}, Case{"ftp://a/b", "ftp:"}, Case{"http://", ""},
                        Case{"", ""}}) {
    EXPECT_EQ(ExtractUrlHost(c.url), c.host) << c.url;
  }
}

class WebAddressTest : public ::testing::Test {
 protected:
  void SetUp() override { SMSIniSetFilename(home_ / "PARLEN.INI"); }
  void WriteParlen(const std::string& body) {
    WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n" + body);
    // The settings are cached, so without the flush the next case would still read the body
    // written before.
    SMSIniFlushCache();
  }

  TempDir home_;
  ScopedEnv env_{"ZORVAT_HOME", home_.path()};
};

TEST_F(WebAddressTest, ResolveLocalWebAddress) {
  struct Case {
    const char* ini;
    const char* host_text;
    bool plain;
    const char* host;
    uint16_t port;
  };
  // The flag picks the setting: true reads WebPort, false reads WebPortSSL, and a missing or zero
  // port becomes 8800. The second row sets just WebPort but asks with false, hence 8800.
  const Case cases[] = {
      {"WebPort=9000\r\n", "dedazodevidizu", true, "127.0.0.1", 9000},
      {"WebPort=9000\r\n", "DedazoDevidizu", false, "127.0.0.1", 8800},
      {"WebPortSSL=9443\r\n", "dedazodevidizu", false, "127.0.0.1", 9443},
      {"WebPort=0\r\n", "dedazodevidizu", true, "127.0.0.1", 8800},
      {"", "dedazodevidizu", true, "127.0.0.1", 8800},
      {"", "example.org:8081", true, "example.org", 8081},
      {"", "example.org", true, "example.org", 1234},  // port left as it was
  };
  for (const Case& c : cases) {
    WriteParlen(c.ini);
    std::string host = "unchanged";
    // 1234 occurs in no ini body, so finding it afterwards proves the port was not touched.
    uint16_t port = 1234;
    ResolveLocalWebAddress(c.host_text, host, port, c.plain);
    EXPECT_EQ(host, c.host) << c.host_text << " " << c.ini;
    EXPECT_EQ(port, c.port) << c.host_text << " " << c.ini;
  }
}

}  // namespace
