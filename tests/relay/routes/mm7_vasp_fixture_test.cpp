// The VASP fixture driven by curl: Basic and Digest checks, scripted answers, keep-alive
// accounting and TLS, so the route tests can trust what it records.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mm7_vasp_peer.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace {

using route_test::Curl;
using route_test::VaspPeer;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

// Checks the VASP peer itself with curl as an independent client, so that a failure in the route
// tests points at the route. Each test starts a peer on a temporary directory, usually with a
// script of replies, runs curl against it and compares three things: curl's exit code and output,
// the recorded requests and the connection log. Requests and connections are numbered from 1, and
// challenged requests count as well, so the expected numbers depend on the order of the curl runs.
bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// With an empty path this is just the origin, which the Digest test uses as the proxy address.
std::string Url(const VaspPeer& vasp, const std::string& path, bool tls = false) {
  return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(vasp.port()) + path;
}

TEST(Mm7VaspFixture, BasicChecksScriptedAnswersAndConnectionAccounting) {
  TempDir home;
  // Lines that start with # and empty lines are not replies, so the script holds five. The last
  // one serves two requests because of its repeat count.
  WriteFile(home / "script.jsonl",
            "# one reply per line\n"
            "{\"status_code\": \"4004\", \"status_text\": \"Bad number\", \"details\": \"x\"}\n"
            "{\"close_after\": true}\n"
            "{\"version\": \"HTTP/1.0\"}\n"
            "\n"
            "{}\n"
            "{\"status\": 500, \"body\": \"oops\", \"repeat\": 2}\n");
  VaspPeer vasp;
  ASSERT_TRUE(vasp.Start(home / "out", {"--basic", "u:p", "--script", home / "script.jsonl"}))
      << vasp.Output();
  WriteFile(home / "req.xml",
            "<env:Envelope><env:Header><TransactionID>T-9</TransactionID></env:Header>"
            "<env:Body><SubmitReq/></env:Body></env:Envelope>");

  // Four requests from one curl: the first two share a connection, close_after and the
  // HTTP/1.0 answer each end theirs.
  std::vector<std::string> args = {"-u", "u:p", "--data-binary", "@" + (home / "req.xml")};
  // Each -o pairs with the URL after it, while the credentials and the body apply to all four. One
  // curl process is needed, since only it can reuse a connection.
  for (int i = 1; i <= 4; ++i) {
    args.insert(args.end(), {"-o", home / ("a" + std::to_string(i)), Url(vasp, "/mm7/submit")});
  }
  ASSERT_EQ(Curl(args, home / "curl.txt"), 0);
  ASSERT_TRUE(vasp.WaitForCount(4));
  // Request 2 ends connection 1 through close_after, and request 3 ends connection 2 by answering
  // as HTTP/1.0, so request 4 arrives on connection 3.
  const std::vector<std::string> connections = {"1", "1", "2", "3"};
  for (size_t n = 1; n <= 4; ++n) {
    const route_test::VaspRequest r = vasp.Request(n);
    SCOPED_TRACE("request " + std::to_string(n));
    EXPECT_EQ(r.Meta("connection"), connections[n - 1]);
    EXPECT_EQ(r.Meta("auth"), "basic");
    EXPECT_EQ(r.Meta("auth_ok"), "yes");
    EXPECT_EQ(r.Meta("auth_user"), "u");
    EXPECT_EQ(r.Meta("path"), "/mm7/submit");
    EXPECT_EQ(r.Meta("reply"), "script");
    EXPECT_TRUE(Has(r.head, "POST /mm7/submit HTTP/1.1\r\n")) << r.head;
    // The token is u:p in Base64.
    EXPECT_TRUE(Has(r.head, "Authorization: Basic dTpw\r\n")) << r.head;
    EXPECT_EQ(r.body, ReadFile(home / "req.xml"));
  }
  const std::string first = ReadFile(home / "a1");
  EXPECT_TRUE(Has(first,
                  "<StatusCode>4004</StatusCode><StatusText>Bad number</StatusText>"
                  "<Details>x</Details>"))
      << first;
  // A refusal carries no message id unless the script gives one. The transaction id T-9 is copied
  // from the request into the answer.
  EXPECT_FALSE(Has(first, "MessageID")) << first;
  EXPECT_TRUE(Has(first, ">T-9</mm7:TransactionID>")) << first;
  for (const char* name : {"a2", "a3", "a4"}) {
    const std::string a = ReadFile(home / name);
    EXPECT_TRUE(Has(a, "<SubmitRsp ") && Has(a, "<StatusCode>1000</StatusCode>")) << a;
  }
  EXPECT_TRUE(Has(ReadFile(home / "a4"), "<MessageID>vasp-4</MessageID>"));
  EXPECT_TRUE(Has(vasp.Connections(), "close 1 requests=2"));

  // A wrong password is challenged and uses up no reply; the repeated 500 serves two requests,
  // then the default answers; Connection: close from the client gets a connection each.
  ASSERT_EQ(
      Curl({"-u", "u:wrong", "-d", "x", "-w", "%{http_code}", "-o", home / "d", Url(vasp, "/")},
           home / "code.txt"),
      0);
  EXPECT_EQ(ReadFile(home / "code.txt"), "401");
  ASSERT_TRUE(vasp.WaitForCount(5));
  EXPECT_EQ(vasp.Request(5).Meta("auth_ok"), "no");
  EXPECT_EQ(vasp.Request(5).Meta("auth_reason"), "wrong user or password");
  EXPECT_TRUE(Has(vasp.Request(5).head, "Authorization: Basic"));
  args = {"-u", "u:p", "-H", "Connection: close", "-d", "x", "-w", "%{http_code} "};
  for (int i = 0; i < 3; ++i) args.insert(args.end(), {"-o", home / "d", Url(vasp, "/")});
  ASSERT_EQ(Curl(args, home / "codes.txt"), 0);
  // Requests 6 and 7 take the repeated 500. Had the refused request 5 used up a reply, only one
  // 500 would be left and this would read 500 200 200.
  EXPECT_EQ(ReadFile(home / "codes.txt"), "500 500 200 ");
  ASSERT_TRUE(vasp.WaitForCount(8));
  EXPECT_EQ(vasp.Request(8).Meta("reply"), "default");
  EXPECT_NE(vasp.Request(6).Meta("connection"), vasp.Request(7).Meta("connection"));
  EXPECT_NE(vasp.Request(7).Meta("connection"), vasp.Request(8).Meta("connection"));
}

// The replies that end a connection in other ways: as raw text, dropped, or never answered.
TEST(Mm7VaspFixture, RawDroppedAndHangingReplies) {
  TempDir home;
  // This script is one JSON array, where the test above uses a reply per line; the peer takes both
  // forms.
  WriteFile(home / "script.json",
            "[{\"raw\": \"HTTP/1.1 202 Accepted\\r\\nContent-Length: 2\\r\\n\\r\\nok\"},"
            " {\"drop\": true}, {\"hang\": true}, {\"delay\": 0.2, \"status_code\": \"2001\"}]");
  VaspPeer vasp;
  ASSERT_TRUE(vasp.Start(home / "out", {"--script", home / "script.json"})) << vasp.Output();
  struct Case {
    std::vector<std::string> extra;
    int curl_code;  // 52: empty reply, 28: time-out
    const char* answer;
  };
  // The rows follow the order of the scripted replies, one curl run each. The time limit of one
  // second is needed only for the hanging reply, while the last row's delay of 0.2 seconds must
  // still end in a normal answer. For the two failing runs the empty text matches anything, so the
  // exit code is what counts.
  const Case cases[] = {
      {{}, 0, "ok"},
      {{}, 52, ""},
      {{"--max-time", "1"}, 28, ""},
      {{}, 0, "<StatusCode>2001</StatusCode>"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE("reply " + std::to_string(i + 1));
    std::vector<std::string> args = cases[i].extra;
    args.insert(args.end(), {"-d", "x", Url(vasp, "/")});
    EXPECT_EQ(Curl(args, home / "answer"), cases[i].curl_code);
    EXPECT_TRUE(Has(ReadFile(home / "answer"), cases[i].answer)) << ReadFile(home / "answer");
    // Each curl process opens its own connection, so reply 3 is expected as "close 3 requests=1".
    // The peer may log the close after curl has returned, hence the wait.
    const std::string closed = "close " + std::to_string(i + 1) + " requests=1";
    EXPECT_TRUE(testing_support::WaitFor([&] { return Has(vasp.Connections(), closed); }))
        << vasp.Connections();
  }
  // Dropped and hanging requests are recorded like the answered ones.
  EXPECT_EQ(vasp.Count(), 4u);
}

TEST(Mm7VaspFixture, DigestChallengesAndVerifiesCurl) {
  // The qop flag decides whether the client's answer must carry qop and nc. If the challenge
  // offers no qop, both fields must be empty.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool qop;
    std::string header;  // the challenge header's name
  };
  const std::vector<Case> cases = {
      {"qop list",
       {"--qop", "auth,auth-int", "--opaque", "o", "--nonce", "n1"},
       true,
       "WWW-Authenticate"},
      {"no qop", {"--no-qop", "--nonce", "n1"}, false, "WWW-Authenticate"},
      {"proxy", {"--proxy", "--nonce", "n1"}, true, "Proxy-Authenticate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    VaspPeer vasp;
    std::vector<std::string> options = {"--digest", "u:p", "--realm", "r"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    ASSERT_TRUE(vasp.Start(home / "out", options)) << vasp.Output();
    const bool proxy = c.header == "Proxy-Authenticate";
    std::vector<std::string> good = {"-d", "body", "-w", "%{http_code}", "-o", home / "a"};
    std::vector<std::string> bad = good;
    if (proxy) {
      // The fixture is the proxy on loopback and the target at once.
      for (auto* v : {&good, &bad}) {
        v->insert(v->end(), {"--proxy", Url(vasp, ""), "--proxy-digest"});
      }
      good.insert(good.end(), {"--proxy-user", "u:p"});
      bad.insert(bad.end(), {"--proxy-user", "u:bad"});
    } else {
      good.insert(good.end(), {"--digest", "-u", "u:p"});
      bad.insert(bad.end(), {"--digest", "-u", "u:bad"});
    }
    good.push_back(Url(vasp, "/mm7"));
    bad.push_back(Url(vasp, "/mm7"));
    ASSERT_EQ(Curl(good, home / "code.txt"), 0);
    EXPECT_EQ(ReadFile(home / "code.txt"), "200");
    ASSERT_TRUE(vasp.WaitForCount(2));
    // With a Digest option curl first asks without credentials and answers the challenge in a
    // second request, so each successful run adds two records.
    const route_test::VaspRequest challenged = vasp.Request(1);
    EXPECT_EQ(challenged.Meta("status"), proxy ? "407" : "401");
    EXPECT_EQ(challenged.Meta("reply"), "challenge");
    const route_test::VaspRequest answered = vasp.Request(2);
    EXPECT_EQ(answered.Meta("auth"), "digest");
    EXPECT_EQ(answered.Meta("auth_ok"), "yes") << answered.Meta("auth_reason");
    EXPECT_EQ(answered.Meta("nonce"), "n1");
    EXPECT_EQ(answered.Meta("realm"), "r");
    EXPECT_EQ(answered.Meta("qop"), c.qop ? "auth" : "");
    EXPECT_EQ(answered.Meta("nc"), c.qop ? "00000001" : "");
    // The newline before Authorization keeps the server case from matching a Proxy-Authorization
    // header, which ends in the same text.
    EXPECT_TRUE(
        Has(answered.head, proxy ? "Proxy-Authorization: Digest " : "\nAuthorization: Digest "))
        << answered.head;
    EXPECT_TRUE(Has(ReadFile(home / "a"), "<StatusCode>1000</StatusCode>"));

    // The same exchange with a wrong password ends in a refused response.
    ASSERT_EQ(Curl(bad, home / "code.txt"), 0);
    EXPECT_EQ(ReadFile(home / "code.txt"), proxy ? "407" : "401");
    // The wrong password again takes two requests, 3 for the challenge and 4 for the refused
    // answer.
    ASSERT_TRUE(vasp.WaitForCount(4));
    EXPECT_EQ(vasp.Request(4).Meta("auth_ok"), "no");
    EXPECT_EQ(vasp.Request(4).Meta("auth_reason"), "wrong response");
  }
}

TEST(Mm7VaspFixture, TlsServesATrustingClientAndRecordsAFailedHandshake) {
  TempDir home;
  ASSERT_TRUE(route_test::MakeTestCertificate(home.dir()));
  WriteFile(home / "script.json", "[]");  // an empty script: the default answers
  VaspPeer vasp;
  ASSERT_TRUE(vasp.Start(home / "out", {"--tls", home / "cert.pem", home / "key.pem", "--script",
                                        home / "script.json"}))
      << vasp.Output();

  // Two URLs in one curl run, so the second request also shows that a TLS connection is kept open.
  ASSERT_EQ(Curl({"--cacert", home / "cert.pem", "-d", "x", "-o", home / "a",
                  Url(vasp, "/mm7", true), "-o", home / "b", Url(vasp, "/mm7", true)},
                 home / "curl.txt"),
            0);
  ASSERT_TRUE(vasp.WaitForCount(2));
  EXPECT_EQ(vasp.Request(1).Meta("connection"), "1");
  EXPECT_EQ(vasp.Request(2).Meta("connection"), "1");
  EXPECT_TRUE(Has(ReadFile(home / "b"), "<MessageID>vasp-2</MessageID>"));

  // A client that does not trust the certificate ends the handshake: no request is recorded.
  TempDir other;
  // A second certificate made separately: giving it to curl as the only trusted one makes the
  // check of the peer's certificate fail.
  ASSERT_TRUE(route_test::MakeTestCertificate(other.dir()));
  EXPECT_NE(
      Curl({"--cacert", other / "cert.pem", "-d", "x", Url(vasp, "/mm7", true)}, home / "curl.txt"),
      0);
  // The space after the 2 keeps longer connection numbers such as 20 from matching.
  ASSERT_TRUE(testing_support::WaitFor([&] { return Has(vasp.Connections(), "tls-error 2 "); }))
      << vasp.Connections();
  EXPECT_TRUE(
      testing_support::WaitFor([&] { return Has(vasp.Connections(), "close 2 requests=0"); }));
  // Still the two requests from before; the failed connection added none.
  EXPECT_EQ(vasp.Count(), 2u);
}

// The PHP mode hands the request to php-cgi, whose own form parser fills $_POST and $_FILES.
TEST(Mm7VaspFixture, PhpModeRunsTheScriptThroughPhpCgi) {
  TempDir home;
  VaspPeer vasp;
  ASSERT_TRUE(vasp.Start(home / "out", {"--php", std::string(ZORVAT_SOURCE_DIR) +
                                                     "/tests/relay/routes/peers/form_dump.php"}))
      << vasp.Output();
  WriteFile(home / "t.txt", "hi");
  // The brackets in MMSFile[] make PHP collect the upload into arrays, which is why name, type,
  // error and size are lists below. The commas in PhoneNumber do not split it.
  ASSERT_EQ(
      Curl({"-F", "PhoneNumber=a,b,c", "-F", "MMSFile[]=@" + (home / "t.txt") + ";type=text/plain",
            "-o", home / "answer", Url(vasp, "/form")},
           home / "curl.txt"),
      0);
  ASSERT_TRUE(vasp.WaitForCount(1));
  // The script's output is stored under the number of the request. The data entry is the uploaded
  // file in Base64: aGk= is hi, which fits the size of 2.
  EXPECT_EQ(ReadFile(vasp.out() + "0001.php"),
            "{\"post\":{\"PhoneNumber\":\"a,b,c\"},\"files\":{\"MMSFile\":{\"name\":[\"t.txt\"],"
            "\"type\":[\"text/plain\"],\"error\":[0],\"size\":[2]}},\"data\":[\"aGk=\"]}");
}

}  // namespace
