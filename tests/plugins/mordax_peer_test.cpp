// libMordax.so against an SMPP implementation of its own: Net::SMPP peers run as child
// processes on 127.0.0.1 (an SMSC for the client side, an ESME for the server side).
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "plugins/mordax/smpp_message.h"
#include "plugins/mordax/smpp_text.h"
#include "plugins/mordax_test_support.h"
#include "support/peer_required.h"

namespace {

using mordax_testing::ClientLink;
using mordax_testing::ClientRecorder;
using mordax_testing::Plugin;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WaitFor;

// The perl probe runs on the first call only. The function-local static keeps its result, so later
// tests in the same process reuse the answer without starting perl again.
bool HaveNetSmpp() {
  static const bool have = [] {
    TempDir dir;
    return plugin_testing::RunQuietly({"perl", "-MNet::SMPP", "-e", "1"}, dir / "check.log");
  }();
  return have;
}

// A Net::SMPP peer script with its output in a file; stopped at destruction.
class PerlPeer {
 public:
  // The script name is resolved under MORDAX_PEER_DIR and the options follow it unchanged. The
  // child writes to output_path_, which the other methods poll to see how far the peer has got.
  bool Start(const std::string& script, std::vector<std::string> args) {
    std::vector<std::string> argv = {"perl", std::string(MORDAX_PEER_DIR) + "/" + script};
    argv.insert(argv.end(), args.begin(), args.end());
    return child_.Start(argv, output_path_);
  }
  std::string Output() const { return ReadFile(output_path_); }
  // Each poll rereads the whole log from its start, so text written before the call matches at
  // once and nothing is consumed. To wait for a later event, search for text that only that event
  // writes, such as the number in "DELIVER_RESP 2".
  bool WaitForText(const std::string& text,
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return WaitFor([&] { return Output().find(text) != std::string::npos; }, timeout);
  }
  // The port of the "listening <port>" line.
  uint16_t ListeningPort() {
    constexpr std::string_view kLine = "listening ";
    std::string out;
    size_t at = std::string::npos;
    // The newline must be there too, or a half-written line could give a wrong port: "listening
    // 54" might be the start of "listening 54321". If the wait times out, the result is 0, which
    // callers check as failure.
    if (!WaitFor([&] {
          out = Output();
          at = out.find(kLine);
          return at != std::string::npos && out.find('\n', at) != std::string::npos;
        }))
      return 0;
    // std::stoul stops at the first character that is not a digit, so the rest of the log after
    // the port does no harm.
    return uint16_t(std::stoul(out.substr(at + kLine.size())));
  }
  bool Wait(int timeout_ms, int* code) { return child_.Wait(timeout_ms, code); }

 private:
  // The order of these members matters. output_path_ is built from dir_, and destruction runs in
  // reverse, so child_ goes before the directory that holds its log.
  TempDir dir_;
  std::string output_path_ = dir_ / "peer.log";
  plugin_testing::ChildProgram child_;
};

class MordaxPeerTest : public ::testing::Test {
 protected:
  // The recorder is shared between tests, so it is emptied before the callback is registered.
  // Tests can then compare Count() with exact numbers.
  void SetUp() override {
    if (!HaveNetSmpp()) SKIP_OR_FAIL_WITHOUT_PEER() << "Net::SMPP (libnet-smpp-perl) is not installed";
    ClientRecorder::Get().Reset();
    Plugin().SMPPSetReceiveMessageCallback(&ClientRecorder::Callback);
  }
  // GoogleTest runs this after a failed assertion as well, so the recorder does not stay
  // registered past the test.
  void TearDown() override { Plugin().SMPPSetReceiveMessageCallback(nullptr); }
};

TEST_F(MordaxPeerTest, BindSubmitReceiptAndUnbindWithANetSmppSmsc) {
  PerlPeer sink;
  // Port 0 lets the system choose a free port, which the script then reports in its "listening"
  // line.
  ASSERT_TRUE(sink.Start("smsc-sink.pl", {"--port", "0", "--dlr"}));
  const uint16_t port = sink.ListeningPort();
  ASSERT_NE(port, 0) << sink.Output();
  ClientLink link(port, "SMPP - 127.0.0.1:sink");
  ASSERT_TRUE(link.connected());
  ASSERT_EQ(link.Bind(MORDAX_BIND_TRANSCEIVER, 0x34, "gateway", "pw123", "TEST"), 0);
  ASSERT_TRUE(
      sink.WaitForText("BIND bind_transceiver system_id=gateway password=pw123 "
                       "system_type=TEST version=34"))
      << sink.Output();

  std::string id;
  // The leading "+" decides the type of number. The sender goes out without it as srcton=1, while
  // the recipient, given without one, keeps dstton=0.
  ASSERT_EQ(link.Submit("+447700900123", "447700900456", "Hello from the gateway", &id,
                        "ServiceType=CMT", 0, "", 0, mordax::kFlagReceiptRequested),
            0);
  EXPECT_FALSE(id.empty());
  ASSERT_TRUE(sink.WaitForText("SUBMIT 1 id=" + id +
                               " src=447700900123 srcton=1 "
                               "dst=447700900456 dstton=0 esm=0 dcs=0 rd=1 service=CMT sm=" +
                               mordax::ToHex("Hello from the gateway")))
      << sink.Output();

  // Its receipt reaches the callback with the id the submit answer gave.
  ASSERT_TRUE(WaitFor([&] {
    // Yield runs inside the condition so that the link is served while the test waits for the
    // receipt.
    link.Yield(20);
    return ClientRecorder::Get().Count() == 1;
  }));
  auto got = ClientRecorder::Get().Messages();
  EXPECT_EQ(got[0].flags, mordax::kFlagIsReceipt | mordax::kFlagReceiptDelivered);
  EXPECT_EQ(got[0].smsc_message_id, id);
  // A receipt travels the opposite way to the message, so its sender is the number the text was
  // submitted to.
  EXPECT_EQ(got[0].sender, "447700900456");
  EXPECT_NE(got[0].data.find("stat:DELIVRD"), std::string::npos);
  ASSERT_TRUE(sink.WaitForText("DELIVER_RESP 1 status=0"));

  EXPECT_EQ(link.Enquire(), 0);
  ASSERT_TRUE(sink.WaitForText("ENQUIRE"));
  link.Unbind();
  ASSERT_TRUE(sink.WaitForText("UNBIND 1")) << sink.Output();
}

// The range entry point fills address_range, addr_ton and addr_npi of the bind; a refused bind
// gives the SMSC's status; out-of-range types are refused before anything is sent.
TEST_F(MordaxPeerTest, BindWithAddressRangeAndRefusedBind) {
  ASSERT_NE(Plugin().SMPPBindAddressRange, nullptr);
  {
    PerlPeer sink;
    ASSERT_TRUE(sink.Start("smsc-sink.pl", {"--port", "0"}));
    ClientLink link(sink.ListeningPort());
    ASSERT_TRUE(link.connected());
    // 256 does not fit the one-octet addr_npi field. The next call binds over the same link, so
    // the refusal must leave the connection usable.
    EXPECT_EQ(Plugin().SMPPBindAddressRange(link.fd(), nullptr, link.name(), 0x34,
                                            MORDAX_BIND_RECEIVER, "u", "p", "", "4477*", 1, 256),
              MORDAX_STATUS_BAD_REQUEST);
    ASSERT_EQ(Plugin().SMPPBindAddressRange(link.fd(), nullptr, link.name(), 0x34,
                                            MORDAX_BIND_RECEIVER, "u", "p", "", "4477*", 1, 9),
              0);
    // The closing newline pins the last value: addr_npi=9 must not match the start of 90.
    EXPECT_TRUE(sink.WaitForText("BIND bind_receiver system_id=u password=p system_type= "
                                 "version=34 address_range=4477* addr_ton=1 addr_npi=9\n"))
        << sink.Output();
  }
  PerlPeer refusing;
  ASSERT_TRUE(refusing.Start("smsc-sink.pl", {"--port", "0", "--bindstatus", "0x0e"}));
  ClientLink link(refusing.ListeningPort());
  ASSERT_TRUE(link.connected());
  EXPECT_EQ(link.Bind(), 0x0e);
  EXPECT_TRUE(refusing.WaitForText("address_range= addr_ton=0 addr_npi=0\n")) << refusing.Output();
}

TEST_F(MordaxPeerTest, LongTextAsHeaderAndSarSegmentsToANetSmppSmsc) {
  PerlPeer sink;
  ASSERT_TRUE(sink.Start("smsc-sink.pl", {"--port", "0"}));
  const uint16_t port = sink.ListeningPort();
  ASSERT_NE(port, 0);
  ClientLink link(port);
  ASSERT_EQ(link.Bind(), 0);
  std::string text;
  // 300 characters exceed the 160 septets of a single message, so each of the two submits below
  // becomes two segments and the sink counts four.
  for (int i = 0; i < 30; ++i) text += "0123456789";
  ASSERT_EQ(link.Submit("12345", "447700900456", text.c_str()), 0);
  ASSERT_EQ(link.Submit("12345", "447700900456", text.c_str(), nullptr, "LongMessage=SAR"), 0);
  ASSERT_TRUE(sink.WaitForText("SUBMIT 4 ")) << sink.Output();
  const std::string out = sink.Output();
  // esm=64 is 0x40, the flag for a user data header. The text then starts with that header: 05 is
  // its length and 00 the concatenation element.
  EXPECT_NE(out.find("esm=64 dcs=0 rd=0 service= sm=0500"), std::string::npos) << out;
  // With SAR the segment numbers travel in TLVs, so the first segment has room for all 160
  // characters. The " sar=" right after the hex proves that it ends there, leaving 140 characters
  // for the second.
  EXPECT_NE(out.find("sm=" + mordax::ToHex(text.substr(0, 160)) + " sar="), std::string::npos);
  EXPECT_NE(out.find("/2/1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/2/2\n"), std::string::npos) << out;
}

TEST_F(MordaxPeerTest, ThrottlingAndReceivedMessagesFromANetSmppSmsc) {
  PerlPeer sink;
  ASSERT_TRUE(sink.Start("smsc-sink.pl", {"--port", "0", "--status", "0x58", "--mo", "2"}));
  const uint16_t port = sink.ListeningPort();
  ASSERT_NE(port, 0);
  ClientLink link(port);
  ASSERT_EQ(link.Bind(MORDAX_BIND_TRANSCEIVER), 0);
  // The peer's status comes back from Submit unchanged. It must not end the session, since both
  // incoming messages are still expected on this link.
  EXPECT_EQ(link.Submit("12345", "447700900456", "x"), 0x58);
  ASSERT_TRUE(WaitFor([&] {
    link.Yield(20);
    return ClientRecorder::Get().Count() == 2;
  }));
  auto got = ClientRecorder::Get().Messages();
  EXPECT_EQ(got[0].sender, "46700000001");
  EXPECT_EQ(got[0].recipient, "12345");
  EXPECT_EQ(got[0].data, "MO test 1");
  EXPECT_EQ(got[1].data, "MO test 2");
  ASSERT_TRUE(sink.WaitForText("DELIVER_RESP 2 status=0"));
}

TEST_F(MordaxPeerTest, NetSmppEsmeSubmitsToTheServerSideAndReceivesADelivery) {
  struct Seen {
    std::mutex mutex;
    std::vector<std::string> recipients;
  };
  // The callback is passed as a plain function pointer, so its lambda cannot capture locals and
  // needs a static. That outlives one run of the test, hence the clearing below when tests are
  // repeated.
  static Seen seen;
  {
    std::lock_guard lock(seen.mutex);
    seen.recipients.clear();
  }
  Plugin().SMPPServerSetReceiveMessageCallback(
      [](const char*, const char* user, const char*, const char* recipient, unsigned char,
         unsigned char, const char*, const char* message, unsigned flags, int, const char*,
         char* message_id, const char*) -> int {
        // The lock covers both the push and the size read, so each id matches its entry: the first
        // message gets Q1, the third Q3.
        std::lock_guard lock(seen.mutex);
        seen.recipients.push_back(std::string(user) + ":" + recipient + ":" + message + ":" +
                                  std::to_string(flags));
        std::snprintf(message_id, MORDAX_SERVER_MESSAGE_ID_SIZE, "Q%zu", seen.recipients.size());
        return 0;
      });

  // The listener is open before the peer starts, so the peer's connect finds a port to reach.
  plugin_testing::Listener listener = plugin_testing::Listen();
  PerlPeer esme;
  ASSERT_TRUE(esme.Start("esme-client.pl", {"--port", std::to_string(listener.port), "--user",
                                            "alice", "--pass", "pw", "--n", "3", "--wait", "1"}));
  platform::UniqueFd conn = plugin_testing::AcceptWithin(listener.fd.get(), 10000);
  ASSERT_TRUE(conn);
  char user[MORDAX_LOGIN_TEXT_SIZE], password[MORDAX_LOGIN_TEXT_SIZE];
  uint32_t value = 0, command = 0;
  unsigned char byte = 0;
  // Here nonzero means that a login arrived, whereas AcceptLogin returns 0 for success. The value,
  // command and byte filled in here are handed to AcceptLogin as they are.
  ASSERT_NE(Plugin().SMPPServerWaitForLogin(conn.get(), nullptr, 10, user, password, &value,
                                            &command, &byte),
            0);
  EXPECT_STREQ(user, "alice");
  EXPECT_STREQ(password, "pw");
  EXPECT_EQ(command, unsigned(MORDAX_BIND_TRANSCEIVER));
  ASSERT_EQ(Plugin().SMPPServerAcceptLogin(conn.get(), nullptr, value, command, byte), 0);
  EXPECT_EQ(Plugin().SMPPServerSubmitMessage(conn.get(), nullptr, "alice", "12345", "4670001", 0, 0,
                                             "", "queued for you", 0, 0, "", 0, ""),
            0);
  int32_t end = 0;
  int exit_code = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        // Wait(0) only polls, so the loop keeps serving the connection while the peer runs.
        // Blocking until it exits would leave its submits without this Yield. Once end is set,
        // only the exit is awaited.
        if (!end) Plugin().SMPPServerYield(conn.get(), nullptr, 0, "alice", &end);
        return esme.Wait(0, &exit_code);
      },
      std::chrono::seconds(20)))
      << esme.Output();
  EXPECT_EQ(exit_code, 0) << esme.Output();
  const std::string out = esme.Output();
  EXPECT_NE(out.find("BOUND status=0 system_id=Parlens"), std::string::npos) << out;
  EXPECT_NE(out.find("SUBMIT_RESP status=0 id=Q1"), std::string::npos) << out;
  EXPECT_NE(out.find("SUBMIT_RESP status=0 id=Q3"), std::string::npos) << out;
  EXPECT_NE(out.find("DELIVER_SM esm=0 from=12345 to=4670001 text=queued for you"),
            std::string::npos)
      << out;
  std::lock_guard lock(seen.mutex);
  // The size is asserted first because the next line indexes the vector.
  ASSERT_EQ(seen.recipients.size(), 3u);
  EXPECT_EQ(seen.recipients[0], "alice:46700020001:hello 1:2");
  // TearDown clears the client callback only, so the server one is cleared here.
  Plugin().SMPPServerSetReceiveMessageCallback(nullptr);
}

}  // namespace
