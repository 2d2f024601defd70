// The relay's request helpers: Basic credentials, address masks, form values and the peer lists.
#include "relay/core/relay_request.h"

#include <gtest/gtest.h>

#include "relay/core/relay_core_test_support.h"
#include "text/text_encodings.h"

namespace {

using relay_testing::RelayHome;

TEST(RelayRequest, BasicAuthorization) {
  struct Case {
    std::string request;
    const char* user;
    const char* password;
  };
  // The decoded text is split at its first colon, so a password may contain colons itself: u:p:w
  // gives u and p:w. Without a colon the whole text is the user. The header name and the word
  // Basic match in either case.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nAuthorization: Basic " + Base64Encode("u:p:w") + "\r\n\r\n", "u", "p:w"},
      {"GET / HTTP/1.1\r\nauthorization:basic   " + Base64Encode("solo") + "\r\n\r\n", "solo", ""},
      // No empty line after the header: no credentials.
      {"GET / HTTP/1.1\r\nAuthorization: Basic " + Base64Encode("u:p") + "\r\n", "", ""},
      {"GET / HTTP/1.1\r\nAuthorization: Digest abc\r\n\r\n", "", ""},
      // Only the header is searched.
      {"POST / HTTP/1.1\r\n\r\nAuthorization: Basic " + Base64Encode("u:p") + "\r\n", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    // The starting values prove that a request without usable credentials empties both strings
    // rather than leaving what was there.
    std::string user = "x", password = "y";
    relay::GetBasicAuthorization(c.request, user, password);
    EXPECT_EQ(user, c.user);
    EXPECT_EQ(password, c.password);
  }
}

TEST(RelayRequest, NormalizeAddressMask) {
  RelayHome home;
  // The port is set because dedazodevidizu is replaced by the loopback address with this port.
  home.WriteParlenIni("[PARLEN]\r\nWebPort=8123\r\n");
  struct Case {
    const char* in;
    bool valid;
    const char* out;
  };
  // Blanks around a mask are dropped, and 10.1.* gains a final .0 to make four parts. A star must
  // fill its part alone, no part may exceed 255, and a first part of 0 or a host name is refused.
  // Refused text comes back as it was.
  const Case cases[] = {
      {"10.1.*", true, "10.1.*.0"},
      {"192.168.1.10", true, "192.168.1.10"},
      {"192.168.1.10:8080", true, "192.168.1.10:8080"},
      {" 10.*.*.* ", true, "10.*.*.*"},
      {"dedazodevidizu", true, "127.0.0.1:8123"},
      {"0.1.2.3", false, "0.1.2.3"},
      {"10.1.2.3.4", false, "10.1.2.3.4"},
      {"example.com", false, "example.com"},
      {"300.1.1.1", false, "300.1.1.1"},
      {"10.0.0.256", false, "10.0.0.256"},
      {"10.0.*5.1", false, "10.0.*5.1"},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(NormalizeAddressMask(text), c.valid) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(RelayRequest, FormValues) {
  RelayHome home;
  struct Case {
    std::string text;
    const char* name;
    int n;
    bool found;
    const char* value;
  };
  // Names match in either case, and a full request is searched only after its header. %20 and +
  // become blanks, but a raw blank or %00 ends the value. n counts from 1, so the fourth of three
  // values is not found.
  const Case cases[] = {
      {"User=a%20b+c&x=1", "User", 1, true, "a b c"},
      {"POST / HTTP/1.1\r\nUser: header\r\n\r\nuser=body", "User", 1, true, "body"},
      {"x=1", "User", 1, false, ""},
      {"u=1&u=2&u=3", "u", 2, true, "2"},
      {"u=1&u=2&u=3", "u", 4, false, ""},
      {"a=1 2", "a", 1, true, "1"},
      {"a=x%00y", "a", 1, true, "x"},
      {"a=" + std::string(2000, 'z'), "a", 1, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    std::string value;
    bool found = c.n == 1 ? ParsePostValue(c.text, c.name, value, 5000)
                          : ParsePostValueMulti(c.text, c.name, c.n, value, 5000);
    EXPECT_EQ(found, c.found);
    if (c.value) {
      EXPECT_EQ(value, c.value);
    } else {
      // A null value marks the long case: 2000 characters are cut to 1000, although the caller
      // allowed 5000.
      EXPECT_EQ(value.size(), 1000u);
    }
  }
  std::string value;
  EXPECT_TRUE(ParsePostValue("User=bob&Password=s3cr3t-value", "Password", value, 100));
  EXPECT_EQ(value, "s3cr3t-value");
  std::string log = home.Log();
  // The log names the field that was read but must not show the password.
  EXPECT_NE(log.find("Password="), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cr3t-value"), std::string::npos) << log;
}

TEST(RelayRequest, PeerAddressLists) {
  RelayHome home;
  // With no list set, every peer may use the web.
  EXPECT_TRUE(IsWebAddressAllowed("192.0.2.1"));
  home.WriteTolvexIni(
      "[TOLVEX]\r\nTolvexIPRestrict=10.0.0.*\r\nAdminIPAddressList=127.0.0.1; 10.1.*.*\r\n");
  struct Case {
    const char* peer;
    bool web;
    bool admin;
  };
  const Case cases[] = {
      {"10.0.0.7", true, false},   {"10.1.5.7", false, true},  {"127.0.0.1", false, true},
      {"192.0.2.1", false, false}, {"10.0.1.7", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWebAddressAllowed(c.peer), c.web) << c.peer;
    EXPECT_EQ(IsAdminAddressAllowed(c.peer), c.admin) << c.peer;
    // No SMTP list is set, and the other two must not restrict it.
    EXPECT_TRUE(IsSmtpAddressAllowed(c.peer)) << c.peer;
  }
}

}  // namespace
