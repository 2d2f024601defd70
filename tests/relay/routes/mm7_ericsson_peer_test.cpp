// The EricssonMM7 route against a real peer: relay B's MM7 server takes MultiMediaSubmit and
// MultiMediaDeliver over TLS with the login of a VASP account, stores each message, and its
// answer is read by this relay. A failure names the half at fault.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue/vasp_queue_entry.h"
#include "relay/routes/message_id_tracking.h"
#include "relay/routes/mm7_ericsson.h"
#include "relay/routes/route_test_support.h"
#include "runtime/plugin_binding.h"
#include "second_relay.h"

namespace {

using namespace routes;
using namespace std::string_literals;
using testing_support::WriteFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class EricssonPeerTest : public route_test::RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nInitRetryDelay=0\r\nInitRetryDelayMax=0\r\n");
    quendal::IniFlushCache();
    Services().check_outbound_routing = [](auto, auto, auto) { return std::string("toB"); };
    RegisterRouteSection(RouteProtocol::kEricssonMM7, MakeEricssonMm7RouteSection());
  }
  void TearDown() override {
    if (state_) EndRouteThreadState(*state_);
    RegisterRouteSection(RouteProtocol::kEricssonMM7, nullptr);
    RouteFixture::TearDown();
  }

  void Route(const std::string& more) {
    WriteRoute("toB", ("[VASP]\r\nProtocol=EricssonMM7\r\nServer=https://127.0.0.1:" +
                       std::to_string(b_.ssl_port()) +
                       "/mm7\r\nUserName=acme\r\nPassword=Acme7Secret\r\n" + more)
                          .c_str());
  }

  void Pass() {
    if (!state_) {
      state_ = std::make_unique<RouteThreadState>();
      state_->route = "toB";
      state_->throttle = OpenRouteThrottle("toB");
    }
    RunRoutePass(*state_);
  }

  // Which side failed when the batch was not taken as delivered: B's answer as this relay
  // logged it decides whether B answered a form it should not, or A misread a good one.
  std::string Verdict(bool deliver) {
    std::vector<std::string> debug;
    {
      std::lock_guard lock(rec_.mutex);
      debug = rec_.debug;
    }
    std::string answer;
    bool ok_status = false;
    for (size_t i = 0; i < debug.size(); ++i) {
      if (Has(debug[i], "MM7 - got http ok response") && i + 1 < debug.size()) {
        ok_status = true;
        answer = debug[i + 1];
      }
      if (Has(debug[i], "MM7 - got unknown response")) answer = debug[i];
    }
    const std::string kind = deliver ? "MultiMediaDeliverResponse" : "MultiMediaSubmitResponse";
    if (!ok_status)
      return "relay B's MM7 server refused the request or answered no 2xx status (B's half, or "
             "A's request form): " +
             answer + "\n" + b_.Stderr();
    if (!Has(answer, kind) || !Has(answer, "<Request-Status") ||
        (!deliver && !Has(answer, "<Message-ID")))
      return "relay B's MM7 server answered a form without " + kind +
             ", Request-Status or Message-ID (B's half): " + answer;
    return "relay B answered a readable " + kind +
           " that this relay's EricssonMM7 route did "
           "not take (A's half): " +
           answer;
  }

  // The id B gave, as this relay recorded it ("Remote message id X for Y").
  std::string RecordedId(const std::string& local) {
    std::lock_guard lock(rec_.mutex);
    for (const auto& d : rec_.debug) {
      const size_t at = d.find("Remote message id ");
      const size_t end = d.find(" for " + local);
      if (at != std::string::npos && end != std::string::npos)
        return d.substr(at + 18, end - at - 18);
    }
    return {};
  }

  route_test::SecondRelay b_;
  testing_support::ScopedEnv program_dir_{"ZORVAT_PROGRAM_DIR", testing_support::TestBinDir()};
  std::unique_ptr<RouteThreadState> state_;
};

TEST_F(EricssonPeerTest, SecondRelayStoresSubmitAndDeliverAndItsIdIsRecorded) {
  ASSERT_TRUE(b_.Start("acme", "Acme7Secret", "eric-peer-b"));
  if (!SslAvailable()) GTEST_SKIP() << "no libFenlis.so";

  // MultiMediaSubmit, asking for a delivery report so B's id is kept for report matching.
  Route("");
  WriteEntry("E1", BuildVaspQueueIni("mid-E1", "+4911", {"+4917012345"}),
             "\x8C\x80\x98T1\0\x8D\x90\x97+4917012345/TYPE=PLMN\0\x86\x80"
             "\x96Hi & bye\0\x84\x83hello"s);
  Pass();
  ASSERT_EQ(1u, rec_.CountActivity("MMSOUT,VASP:toB,+4911/TYPE=PLMN,+4917012345,OK,E1.MMS"))
      << Verdict(false);
  const std::string id = RecordedId("mid-E1");
  EXPECT_TRUE(id.ends_with("@relay-b.test")) << id << "\n" << Verdict(false);
  std::string mapped = id;
  MapRemoteMessageId(mapped);
  EXPECT_EQ("mid-E1", mapped);
  EXPECT_TRUE(
      testing_support::WaitFor([&] { return b_.StoredMessages() == 1; }, std::chrono::seconds(20)))
      << b_.Stderr();

  // MultiMediaDeliver: B answers without an id, which this form takes as delivered.
  Route("mm7DeliverReq=Yes\r\n");
  WriteEntry("E2", BuildVaspQueueIni("mid-E2", "+4911", {"+4917012346"}),
             SendReq({"+4917012346/TYPE=PLMN"}));
  Pass();
  ASSERT_EQ(1u, rec_.CountActivity("MMSOUT,VASP:toB,+4911/TYPE=PLMN,+4917012346,OK,E2.MMS"))
      << Verdict(true);
  EXPECT_TRUE(
      testing_support::WaitFor([&] { return b_.StoredMessages() == 2; }, std::chrono::seconds(20)))
      << b_.Stderr();
  // Neither relay's logs hold the password.
  for (const auto& d : rec_.debug) EXPECT_FALSE(Has(d, "Acme7Secret"));
  EXPECT_FALSE(Has(b_.Stderr(), "Acme7Secret"));
  EXPECT_FALSE(Has(testing_support::ReadFile(b_.home() / "TOLVEXDEBUG.LOG"), "Acme7Secret"));
}

}  // namespace
