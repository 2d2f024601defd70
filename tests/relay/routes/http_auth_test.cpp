// Basic and Digest authorization lines of the routes: the parameter reader, the stored challenge
// and its nonce count, lines checked by the VASP fixture's own Digest computation, and the count
// under concurrent threads of one route.
#include "relay/routes/http_auth.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mm7_vasp_peer.h"
#include "route_test_support.h"
#include "support/test_support.h"
#include "text/text_encodings.h"

namespace {

using route_test::Curl;
using route_test::VaspPeer;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::TempDir;

// Drives a route's authorization lines through a store-then-build cycle: SaveDigestChallenge puts
// a server's challenge into the route's DIGEST.INI, and BuildHttpAuthHeader turns it into a Digest
// line, or gives a Basic line when no challenge is stored. That file is the state shared by the
// calls, so the order of saves and builds decides which scheme, header name and count a line
// carries. The lines are checked as text, then by a peer that recomputes the responses, and last
// under several threads. The fixture writes the route vasp1 before each test.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The value of field name in an authorization line (quoted or not), empty when absent.
std::string FieldOf(const std::string& line, const std::string& name) {
  std::string value;
  // GetAuthParam leaves value alone on a miss, so an absent field comes back as the empty string,
  // the same as a field with an empty value.
  routes::GetAuthParam(line, name, value, 1000);
  return value;
}

// The names of the line's fields in their order, joined with ",".
std::string FieldNames(const std::string& line) {
  std::string names;
  // The search skips whatever header name stands in front, so the plain and the proxy form are
  // read alike. A Basic line has no such mark and gives an empty list.
  size_t at = line.find("Digest ");
  if (at == std::string::npos) return names;
  at += 7;
  while (at < line.size()) {
    const size_t eq = line.find('=', at);
    if (eq == std::string::npos) break;
    names += (names.empty() ? "" : ",") + line.substr(at, eq - at);
    size_t next = eq + 1;
    // A quoted value is jumped over to its closing quote, so a comma or "=" inside it does not
    // start a new field.
    if (line[next] == '"') next = line.find('"', next + 1) + 1;
    // Fields must be parted by a comma and one blank. After the last field there is no such pair,
    // which ends the walk.
    next = line.find(", ", next);
    if (next == std::string::npos) break;
    at = next + 2;
  }
  return names;
}

class HttpAuthTest : public route_test::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    WriteRoute("vasp1", "[VASP]\r\nProtocol=MM7\r\n");
  }
  std::string DigestIni() const { return Root() + "VASPOUT/vasp1/DIGEST.INI"; }
  bool DebugHolds(const std::string& text) { return rec_.HasDebug(text); }
};

TEST_F(HttpAuthTest, GetAuthParamFindsWholeNamesAndStopsValues) {
  struct Case {
    const char* text;
    const char* name;
    // The size counts room for a closing zero: with size 4 the value "abcdef" comes back as "abc".
    size_t size;
    bool found;
    const char* value;  // what value holds afterwards ("untouched" on a miss)
  };
  // The rows fix the matching rules. Names match whole and without regard to case, so cnonce and
  // nonceX never answer for nonce. A name without "=" is passed over. An unquoted value ends at a
  // comma or blank, a quoted one at its own kind of quote or at the end of the text. "nonce="
  // counts as found with an empty value.
  const Case cases[] = {
      {"Digest realm=\"r\", cnonce=\"c1\", nonce=\"n1\"", "nonce", 250, true, "n1"},
      {"Digest cnonce=\"c1\", xnonce=\"c2\"", "nonce", 250, false, "untouched"},
      {"Digest realm=abc,nonce=xyz def", "nonce", 250, true, "xyz"},
      {"Digest realm=abc,nonce=xyz def", "realm", 250, true, "abc"},
      {"Digest qop = auth ,opaque=o", "qop", 250, true, "auth"},
      {"Digest opaque='o p', realm=\"r\"", "opaque", 250, true, "o p"},
      {"Digest NONCE=\"N\"", "nonce", 250, true, "N"},
      {"Digest nonceX=\"a\", nonce=\"b\"", "nonce", 250, true, "b"},
      {"Digest nonce \"a\", nonce=\"b\"", "nonce", 250, true, "b"},
      {"Digest realm=\"abcdef\"", "realm", 4, true, "abc"},
      {"Digest nonce=\"open", "nonce", 250, true, "open"},
      {"nonce=\"first\"", "nonce", 250, true, "first"},
      {"Digest\tnonce=tab", "nonce", 250, true, "tab"},
      {"Digest realm=\"r\"", "nonce", 250, false, "untouched"},
      {"", "nonce", 250, false, "untouched"},
      {"Digest nonce=", "nonce", 250, true, ""},
  };
  for (const Case& c : cases) {
    // The preset text shows whether a miss really left the caller's string as it was.
    std::string value = "untouched";
    EXPECT_EQ(routes::GetAuthParam(c.text, c.name, value, c.size), c.found) << c.text;
    EXPECT_EQ(value, c.value) << c.text;
  }
}

TEST_F(HttpAuthTest, StoredChallengeGivesDigestLinesWithARisingCount) {
  // Nothing has been stored for the route yet, so this is the Basic fallback.
  EXPECT_EQ(routes::BuildHttpAuthHeader("vasp1", "u", "p", "mm7"),
            "Authorization: Basic " + Base64Encode("u:p") + "\r\n");
  ASSERT_TRUE(routes::SaveDigestChallenge(
      "vasp1", false, "Digest realm=\"r\", nonce=\"n1\", qop=\"auth,auth-int\", opaque=\"o\""));
  const std::string ini = ReadFile(DigestIni());
  EXPECT_TRUE(Has(ini, "[Digest]")) << ini;
  EXPECT_TRUE(Has(ini, "realm=r") && Has(ini, "nonce=n1") && Has(ini, "qop=auth,auth-int") &&
              Has(ini, "opaque=o"))
      << ini;
  // The count is written only once a line has been built, and the proxy mark only for a proxy's
  // challenge.
  EXPECT_FALSE(Has(ini, "nc=") || Has(ini, "ProxyAuth")) << ini;

  std::vector<std::string> lines;
  // Ten lines are enough to tell the two number forms apart: the tenth carries the count as hex
  // 0000000a, while DIGEST.INI keeps it in decimal as nc=10.
  for (int i = 0; i < 10; ++i)
    lines.push_back(routes::BuildHttpAuthHeader("vasp1", "u", "p", "mm7"));
  const std::string& first = lines[0];
  EXPECT_TRUE(first.rfind("Authorization: Digest ", 0) == 0) << first;
  EXPECT_EQ(first.substr(first.size() - 2), "\r\n");
  // qop and nc are written without quotes, and of the offered list "auth,auth-int" the line picks
  // auth.
  EXPECT_EQ(FieldNames(first), "username,realm,nonce,uri,qop,nc,cnonce,response,opaque") << first;
  EXPECT_TRUE(Has(first,
                  "username=\"u\", realm=\"r\", nonce=\"n1\", uri=\"/mm7\", qop=auth, "
                  "nc=00000001, cnonce=\""))
      << first;
  EXPECT_TRUE(Has(first, "\", opaque=\"o\"\r\n")) << first;
  EXPECT_EQ(FieldOf(lines[9], "nc"), "0000000a");
  EXPECT_TRUE(Has(ReadFile(DigestIni()), "nc=10"));

  // A new challenge starts the count again; one from a proxy names the proxy's header.
  ASSERT_TRUE(routes::SaveDigestChallenge("vasp1", true, "Digest realm=\"r\", nonce=\"n2\""));
  EXPECT_TRUE(Has(ReadFile(DigestIni()), "ProxyAuth=Yes"));
  // This challenge has no qop, so qop, nc and cnonce all drop out of the line. The missing opaque
  // is still written, as an empty value, and the empty uri becomes "/".
  const std::string proxied = routes::BuildHttpAuthHeader("vasp1", "u", "p", "");
  EXPECT_TRUE(proxied.rfind("Proxy-Authorization: Digest ", 0) == 0) << proxied;
  EXPECT_EQ(FieldNames(proxied), "username,realm,nonce,uri,response,opaque") << proxied;
  EXPECT_TRUE(Has(proxied, "uri=\"/\", response=\"")) << proxied;
  EXPECT_TRUE(Has(proxied, "\", opaque=\"\"\r\n")) << proxied;

  // A challenge the route cannot answer forgets the stored one: Basic again.
  const char* unusable[] = {"Digest realm=\"r\"", "Digest nonce=\"n3\"",
                            "Digest realm=\"r\r\nX-Evil: 1\", nonce=\"n3\"", ""};
  // In turn these lack a nonce, lack a realm, hold a line break that would split the header in
  // two, and are empty.
  for (const char* challenge : unusable) {
    // A good challenge is stored again in each round, otherwise the check that the file is gone
    // would pass without the refusal having removed anything.
    ASSERT_TRUE(routes::SaveDigestChallenge("vasp1", false, "Digest realm=\"r\", nonce=\"n\""));
    EXPECT_FALSE(routes::SaveDigestChallenge("vasp1", false, challenge)) << challenge;
    EXPECT_FALSE(Exists(DigestIni())) << challenge;
    // dTpw is the Base64 form of "u:p".
    EXPECT_EQ(routes::BuildHttpAuthHeader("vasp1", "u", "p", "mm7"),
              "Authorization: Basic dTpw\r\n");
  }
}

// The lines go to the fixture, which computes every response itself (Python's hashlib) and
// checks user, realm, nonce, uri, opaque, qop and that no count repeats.
TEST_F(HttpAuthTest, FixtureVerifiesTheDigestLines) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    // Whether the challenge offers qop, and so whether the lines must carry qop and nc.
    bool qop;
    bool proxy;
  };
  // The proxy row passes no qop option yet expects qop, so the peer offers it unless --no-qop is
  // given.
  const std::vector<Case> cases = {
      {"qop list", {"--qop", "auth,auth-int", "--opaque", "o"}, true, false},
      {"no qop", {"--no-qop"}, false, false},
      {"proxy", {"--proxy", "--opaque", "op"}, true, true},
  };
  const std::string password = "S3cret-pw";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    VaspPeer vasp;
    // The realm holds a blank, so it survives only if it is stored and quoted whole. The nonce
    // differs from case to case.
    std::vector<std::string> options = {"--digest", "acme:" + password,
                                        "--realm",  "mm7 realm",
                                        "--nonce",  "n-" + std::string(c.name)};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(vasp.Start(out / "vasp", options)) << vasp.Output();
    const std::string url = "http://127.0.0.1:" + std::to_string(vasp.port()) + "/mm7/submit";
    std::vector<std::string> secrets = {password, Base64Encode("acme:" + password)};
    auto post = [&](const std::string& line) {
      // The built line ends in CRLF, which is cut off because curl adds the line end to a -H
      // header itself.
      std::string header = line.substr(0, line.size() - 2);
      return Curl({"-o", out / "body", "-D", out / "head", "-w", "%{http_code}", "-H", header,
                   "--data-binary", "<SubmitReq/>", url},
                  out / "code");
    };

    // Drops the challenge left by the case before, so that the first request goes out as Basic.
    // The result is not checked, since an empty challenge is refused by design.
    routes::SaveDigestChallenge("vasp1", false, "");
    ASSERT_EQ(post(routes::BuildHttpAuthHeader("vasp1", "acme", password, "mm7/submit")), 0);
    EXPECT_EQ(ReadFile(out / "code"), c.proxy ? "407" : "401");
    const std::string head = ReadFile(out / "head");
    const std::string name = c.proxy ? "Proxy-Authenticate: " : "WWW-Authenticate: ";
    const size_t at = head.find(name);
    ASSERT_NE(at, std::string::npos) << head;
    // The challenge runs from behind the header name up to the carriage return that ends its line.
    const std::string challenge =
        head.substr(at + name.size(), head.find('\r', at) - at - name.size());
    ASSERT_TRUE(routes::SaveDigestChallenge("vasp1", c.proxy, challenge)) << challenge;

    // n is the peer's request number. The Basic request was number 1, so request n carries count n
    // - 1: request 2 has 00000001 and request 11 has 0000000a.
    for (size_t n = 2; n <= 11; ++n) {
      const std::string line = routes::BuildHttpAuthHeader("vasp1", "acme", password, "mm7/submit");
      secrets.push_back(FieldOf(line, "response"));
      ASSERT_EQ(post(line), 0);
      EXPECT_EQ(ReadFile(out / "code"), "200") << line;
      // The request record is read only after the peer has counted the request.
      ASSERT_TRUE(vasp.WaitForCount(n));
      const route_test::VaspRequest r = vasp.Request(n);
      EXPECT_EQ(r.Meta("auth_ok"), "yes") << r.Meta("auth_reason") << "\n" << line;
      EXPECT_EQ(r.Meta("nc"),
                c.qop ? (n == 11 ? "0000000a" : "0000000" + std::to_string(n - 1)) : "")
          << line;
      EXPECT_EQ(r.Meta("qop"), c.qop ? "auth" : "");
    }
    // Neither the password, nor the Basic token, nor a Digest response reached the debug log.
    for (const std::string& secret : secrets) EXPECT_FALSE(DebugHolds(secret)) << secret;
  }
}

TEST_F(HttpAuthTest, ThreadsOfOneRouteNeverShareACountOrAClientNonce) {
  ASSERT_TRUE(routes::SaveDigestChallenge("vasp1", false,
                                          "Digest realm=\"r\", nonce=\"n1\", qop=\"auth\""));
  constexpr int kThreads = 4, kPerThread = 100;
  // The outer vector gets its full size before any thread starts and each thread appends only to
  // its own inner list, so the lists need no lock.
  std::vector<std::vector<std::string>> lines(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&lines, t] {
      for (int i = 0; i < kPerThread; ++i)
        lines[t].push_back(routes::BuildHttpAuthHeader("vasp1", "u", "p", "mm7"));
    });
  }
  for (auto& th : threads) th.join();
  // Sets drop duplicates, so a size of 400 proves that no two lines shared a value.
  std::set<std::string> counts, cnonces;
  for (const auto& list : lines) {
    for (const std::string& line : list) {
      counts.insert(FieldOf(line, "nc"));
      const std::string cnonce = FieldOf(line, "cnonce");
      EXPECT_EQ(cnonce.size(), 34u) << line;
      EXPECT_EQ(cnonce.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
      cnonces.insert(cnonce);
    }
  }
  EXPECT_EQ(counts.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(cnonces.size(), size_t{kThreads * kPerThread});
  // Counts have eight digits with leading zeros, so text order is number order. 400 different
  // counts from 1 to 400 also mean that none was skipped.
  EXPECT_EQ(*counts.begin(), "00000001");
  EXPECT_EQ(*counts.rbegin(), "00000190");  // 400
  EXPECT_TRUE(Has(ReadFile(DigestIni()), "nc=400"));
}

}  // namespace
