// The relay's request-header helpers and MM1 replies' PDU.
#include "relay/core/relay_headers.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "relay/core/relay_web_request.h"

namespace {

using relay::GetHeaderFieldValue;

TEST(RelayHeaders, GetHeaderFieldValueTakesLineStartsOnly) {
  struct Case {
    const char* request;
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"POST / HTTP/1.1\r\nX-Mine: no\r\nMine: yes\r\n\r\nMine: body", "Mine", "yes"},
      {"Mine:  first\r\n\r\n", "mine:", "first"},              // the request start counts
      {"GET / HTTP/1.1\r\nMine:\r\nMine: second\r\n\r\n", "Mine", "second"},  // empty skipped
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\nMine: body", "Mine", ""},  // only the header block
      {"GET / HTTP/1.1\r\nMine: no blank line", "Mine", "no blank line"},
      {"", "Mine", ""},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    size_t n = GetHeaderFieldValue(c.request, c.name, out, 100);
    EXPECT_EQ(out, c.value) << c.request;
    EXPECT_EQ(n, out.size());
  }
  std::string out;
  EXPECT_EQ(GetHeaderFieldValue("GET / HTTP/1.1\r\nMine: abcdef\r\n\r\n", "Mine", out, 4), 3u);
  EXPECT_EQ(out, "abc");
}

TEST(RelayHeaders, ParseHeaderValueToArrayTakesEveryValue) {
  const std::string request =
      "GET / HTTP/1.1\r\nAccept: a, b;q=1\r\n ,c\r\nHost: x\r\nAccept: d\r\n\r\nAccept: body";
  std::vector<std::string> list;
  relay::ParseHeaderValueToArray(request, "Accept:", "p:", list, 10);
  EXPECT_EQ(list, (std::vector<std::string>{"p:a", "p:b", "p:c", "p:d"}));
  list.clear();
  relay::ParseHeaderValueToArray(request, "Accept:", "", list, 2);
  EXPECT_EQ(list.size(), 2u);
  list.clear();
  // A line that does not start with a blank ends the value.
  relay::ParseHeaderValueToArray("Accept: a,\r\nc: 1\r\n\r\n", "Accept:", "", list, 10);
  EXPECT_EQ(list, (std::vector<std::string>{"a"}));
}

TEST(RelayHeaders, HostProfileAndUserAgent) {
  const std::string request =
      "GET / HTTP/1.1\r\nhost: relay.example:8080 x\r\nx-wap-profile: \"http://p/uaprof.xml\"\r\n"
      "User-Agent: Phone 1.0 (x)\r\n\r\n";
  EXPECT_EQ(relay::GetHostHeader(request), "relay.example:8080");
  EXPECT_EQ(relay::GetProfileHeader(request), "http://p/uaprof.xml");
  EXPECT_EQ(relay::GetProfileHeader("Profile: http://q\r\n\r\n"), "http://q");
  EXPECT_EQ(relay::GetUserAgentHeader(request), "Phone 1.0 (x)");
  EXPECT_EQ(relay::GetHostHeader("GET / HTTP/1.0\r\n\r\n"), "");
  EXPECT_EQ(relay::GetHostHeader("Host: " + std::string(300, 'h')).size(), 100u);
  EXPECT_TRUE(relay::IsAllDigits("0123456789"));
  EXPECT_FALSE(relay::IsAllDigits(""));
  EXPECT_FALSE(relay::IsAllDigits("12a"));
}

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(RelayHeaders, VersionByteAndConfirmation) {
  struct Case {
    std::string body;
    uint8_t version;
  };
  const Case cases[] = {{std::string("\x8C\x83\x8D\x92", 4), 0x92},
                        {std::string("\x8C\x83\x8D\x95", 4), 0x93},
                        {std::string("\x8C\x83\x8D\x85", 4), 0x90},
                        {std::string("\x8C\x83", 2), 0x91}};
  for (const Case& c : cases) EXPECT_EQ(MmsVersionOf(Bytes(c.body), 0x91), c.version);

  std::string body("\x8C\x8D\x98id7\0\x8D\x92", 8);
  EXPECT_EQ(BuildMm1Confirmation(0x8E, Bytes(body), 0x92, 0xE0, "no"),
            std::string("\x8C\x8E\x98id7\0\x8D\x92\x92\xE0\x93no\0", 15));
  EXPECT_EQ(BuildMm1Confirmation(0x81, {}, 0x90, 0x80, "", "m1"),
            std::string("\x8C\x81\x98nil\0\x8D\x90\x92\x80\x8Bm1\0", 15));
}

TEST(RelayHeaders, RequestPath) {
  EXPECT_EQ(RelayRequestPath("GET  http://host:80/ADMIN HTTP/1.1"), "/ADMIN HTTP/1.1");
  EXPECT_EQ(RelayRequestPath("GET http://host HTTP/1.1"), " HTTP/1.1");
  EXPECT_EQ(RelayRequestPath("GET http://host/x HTTP/1.1", false), "http://host/x HTTP/1.1");
}

// The header helpers alone over seeded random header blocks: cut lines, folded lines, control
// bytes, huge values and names. Every result keeps to its documented bounds.
TEST(RelayHeaders, SeededFuzzOfTheHelpers) {
  std::mt19937 rng(8101);
  const std::string names[] = {"Host:", "Accept:", "x-wap-profile:", "Profile:", "User-Agent:",
                               "Content-Type:", "X-Mine:", ":", ""};
  const std::string pieces[] = {"\r\n", "\n", " ", "\t", ",", ";", "\"", "q=1", "a", "b,c",
                                std::string(600, 'v'), std::string(1, '\0'), "\x1F", "\xFF"};
  for (int round = 0; round < 3000; ++round) {
    std::string request = rng() % 2 ? "GET / HTTP/1.1\r\n" : "";
    for (int line = rng() % 12; line > 0; --line) {
      request += names[rng() % std::size(names)];
      for (int p = rng() % 6; p > 0; --p) request += pieces[rng() % std::size(pieces)];
      if (rng() % 4) request += "\r\n";
    }
    if (rng() % 2) request += "\r\n";
    if (!request.empty() && rng() % 3 == 0) request.resize(rng() % request.size());
    const std::string& name = names[rng() % std::size(names)];
    const size_t out_size = rng() % 600;
    std::string out;
    size_t n = GetHeaderFieldValue(request, name, out, out_size);
    EXPECT_EQ(n, out.size());
    EXPECT_LE(out.size(), out_size == 0 ? 0 : out_size - 1);
    for (unsigned char c : out) ASSERT_GE(c, 0x20) << request;
    std::vector<std::string> list;
    const size_t maximum = rng() % 20;
    relay::ParseHeaderValueToArray(request, name.empty() ? "Accept:" : name, "p:", list, maximum);
    EXPECT_LE(list.size(), maximum);
    for (const std::string& entry : list) {
      EXPECT_EQ(entry.rfind("p:", 0), 0u);
      EXPECT_LE(entry.size(), 2u + 500u);
    }
    EXPECT_LE(relay::GetHostHeader(request).size(), 100u);
    EXPECT_LE(relay::GetProfileHeader(request).size(), 250u);
    EXPECT_LE(relay::GetUserAgentHeader(request).size(), 250u);
  }
}

}  // namespace
