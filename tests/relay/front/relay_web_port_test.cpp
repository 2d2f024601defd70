// The relay's web port as phones and tools see it: the real Tolvex, curl on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "platform/file_io.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

class RelayWebPort : public ::testing::Test {
 protected:
  void Start(const std::string& settings = "") {
    web_ = FreePort();
    std::string ini = "[TOLVEX]\r\nWebPort=" + std::to_string(web_) +
                      "\r\nSMTPPort=" + std::to_string(FreePort()) +
                      "\r\nPOP3Port=" + std::to_string(FreePort()) + "\r\n" + settings;
    ASSERT_TRUE(platform::WriteWholeFile(home_ / "TOLVEX.INI", ini));
    relay_ = std::make_unique<ProgramRun>("Tolvex", home_.path(), instance_);
    ASSERT_TRUE(relay_->Start());
    ASSERT_TRUE(WaitFor(
        [&] {
          return relay_->Stderr().find("Using web port " + std::to_string(web_) + ".") !=
                 std::string::npos;
        },
        std::chrono::seconds(20)))
        << relay_->Stderr();
  }
  std::string Url(const std::string& path = "/") {
    return "http://127.0.0.1:" + std::to_string(web_) + path;
  }
  // Runs curl with args; its output (headers with -i) and its stderr into the two strings.
  std::string Curl(const std::string& args, std::string* err = nullptr) {
    std::string out = home_ / "curl.out";
    std::string errs = home_ / "curl.err";
    std::string cmd = "curl -s --max-time 10 " + args + " > " + out + " 2> " + errs;
    (void)std::system(cmd.c_str());
    if (err) *err = ReadFile(errs);
    return ReadFile(out);
  }
  // Posts the PDU as an MMS; the answer with its header.
  std::string PostPdu(const std::string& pdu, const std::string& path = "/") {
    EXPECT_TRUE(platform::WriteWholeFile(home_ / "pdu.bin", pdu));
    return Curl("-i -H 'Content-Type: application/vnd.wap.mms-message' --data-binary @" +
                (home_ / "pdu.bin") + " " + Url(path));
  }
  static std::string BodyOf(const std::string& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }

  TempDir home_;
  std::string instance_ = TestInstance("rf");
  uint16_t web_ = 0;
  std::unique_ptr<ProgramRun> relay_;
};

TEST_F(RelayWebPort, RestrictedAddressGets403BeforeAnyRequest) {
  Start("TolvexIPRestrict=10.9.9.9; 10.9.9.10\r\n");
  std::string answer = Curl("-i " + Url());
  EXPECT_NE(answer.find("HTTP/1.0 403 Forbidden"), std::string::npos) << answer;
  EXPECT_NE(answer.find("ERROR:  Connection not allowed from 127.0.0.1."), std::string::npos);
}

TEST_F(RelayWebPort, PduTable) {
  Start("DefaultMMSVersion=1.1\r\nDebug=Yes\r\n");
  const std::string tid("\x98t-42\0", 6);
  struct Case {
    std::string pdu;
    std::string body;  // the whole expected answer body
  };
  const Case cases[] = {
      // m-mbox-view-req 1.2: refused with 0xE0 and the text.
      {"\x8C\x8D" + tid + "\x8D\x92",
       "\x8C\x8E" + tid + "\x8D\x92\x92\xE0\x93Mbox transactions not supported" +
           std::string(1, '\0')},
      // 1.0 mailbox requests get 0x81.
      {"\x8C\x91" + tid + "\x8D\x90",
       "\x8C\x92" + tid + "\x8D\x90\x92\x81\x93Mbox transactions not supported" +
           std::string(1, '\0')},
      // m-retrieve-conf is an illegal PDU.
      {"\x8C\x84" + tid + "\x8D\x92", "\x8C\x81" + tid + "\x8D\x92\x92\x88"},
      // No Transaction-ID: "nil"; no version: DefaultMMSVersion.
      {"\x8C\x84", std::string("\x8C\x81\x98nil\0\x8D\x91\x92\x88", 11)},
      // A version above 1.3 is answered as 1.3.
      {"\x8C\x84" + tid + "\x8D\x95", "\x8C\x81" + tid + "\x8D\x93\x92\x88"},
      // m-delivery-ind is illegal unless routed for EAIF.
      {"\x8C\x86" + tid + "\x8D\x92", "\x8C\x81" + tid + "\x8D\x92\x92\x88"},
  };
  for (const Case& c : cases) {
    std::string answer = PostPdu(c.pdu);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
    EXPECT_NE(answer.find("Content-Type: application/vnd.wap.mms-message"), std::string::npos);
    EXPECT_EQ(BodyOf(answer), c.body) << answer;
  }
  for (const char* type : {"\x83", "\x85"}) {
    std::string answer = PostPdu(std::string("\x8C") + type + tid + "\x8D\x90");
    EXPECT_NE(answer.find("200 OK\r\n"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Content-Length: 0\r\n"), std::string::npos) << answer;
  }
  // An MMS POST without a message type is an unknown request.
  std::string answer = PostPdu(tid);
  EXPECT_NE(answer.find("HTTP/1.0 500 Internal Error"), std::string::npos) << answer;
  // Nothing of the illegal retrieve-conf was stored.
  EXPECT_FALSE(platform::StatPath(home_ / "MMSStore").exists);
  EXPECT_NE(ReadFile(home_ / "TOLVEXDEBUG.LOG").find("Got m-retrieve-conf (illegal PDU)"),
            std::string::npos);
}

TEST_F(RelayWebPort, ConnectionTable) {
  Start("Debug=Yes\r\n");
  ASSERT_TRUE(platform::WriteWholeFile(home_ / "ack.bin", std::string("\x8C\x85\x98x\0\x8D\x90", 7)));
  const std::string post =
      "-H 'Content-Type: application/vnd.wap.mms-message' --data-binary @" + (home_ / "ack.bin");
  std::string err;
  // HTTP/1.1 with keep-alive: the second request reuses the socket.
  std::string out = Curl("-v -i " + post + " " + Url("/a") + " " + post + " " + Url("/b"), &err);
  EXPECT_NE(out.find("200 OK"), out.rfind("200 OK")) << out;
  EXPECT_NE(err.find("Re-using existing connection"), std::string::npos) << err;
  // HTTP/1.0 closes: a new connection for the second.
  out = Curl("-v -0 -i " + post + " " + Url("/a") + " " + post + " " + Url("/b"), &err);
  EXPECT_EQ(err.find("Re-using existing connection"), std::string::npos) << err;
  EXPECT_NE(out.find("Connection: Close"), std::string::npos) << out;
  // So does "Connection: close".
  out = Curl("-v -i -H 'Connection: close' " + post + " " + Url("/a") + " " + post + " " +
                 Url("/b"),
             &err);
  EXPECT_EQ(err.find("Re-using existing connection"), std::string::npos) << err;
  // A POST of an unknown type.
  out = Curl("-i -H 'Content-Type: text/plain' --data-binary x " + Url("/x"));
  EXPECT_NE(out.find("HTTP/1.0 500 Internal Error\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Unknown request:  content type is unknown"), std::string::npos);
  EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
  EXPECT_NE(out.find(" GMT\r\n"), std::string::npos);
  // The gateway's post as the internal account: the password reaches no log.
  Curl("-i -H 'Content-Type: application/vnd.wap.mms-message' --data-binary @" +
       (home_ / "ack.bin") + " " + Url("/localSystem=Zq7Secret"));
  Curl("-i -u 'vasp:Zq8Secret' " + Url("/mm7/vasp=Zq9Secret"));
  std::string log = ReadFile(home_ / "TOLVEXDEBUG.LOG");
  EXPECT_NE(log.find("Got m-acknowledge-ind"), std::string::npos);
  for (const char* secret : {"Zq7", "Zq8", "Zq9", "dmFzcDpacThT"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(relay_->Stderr().find(secret), std::string::npos) << secret;
  }
}

}  // namespace
