// The CIMD interface against Kannel's CIMD2 test SMSC: login, submits of GSM, alphanumeric and
// UCS-2 texts, and the login failure of a wrong password.
#include <gtest/gtest.h>

#include <string>

#include "gateway/common/interface_error_file.h"
#include "ucp_cimd_test_support.h"

namespace {

using testing_support::Exists;
using testing_support::WaitFor;
using ucp_cimd_testing::ChildPeer;
using ucp_cimd_testing::LinkHome;

constexpr char kTestCimd2[] = "/usr/lib/kannel/test/test_cimd2";

class CimdKannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!Exists(kTestCimd2)) GTEST_SKIP() << kTestCimd2 << " missing (Debian kannel-extras)";
    port_ = plugin_testing::FreePort();
    // It serves one client and ends when that one goes; the link's first connect may come
    // before it listens, which the back-off covers.
    peer_ = std::make_unique<ChildPeer>(
        std::vector<std::string>{kTestCimd2, "--port", std::to_string(port_), "--activity", "1",
                                 "--logging", "1"},
        h_.home.dir() + "test_cimd2.out");
    ASSERT_TRUE(peer_->started());
  }

  LinkHome h_{"CIMD - "};
  uint16_t port_ = 0;
  std::unique_ptr<ChildPeer> peer_;
};

TEST_F(CimdKannelTest, LoginAndSubmitsAreAccepted) {
  h_.Configure(port_, "UserName=foo\nPassword=bar\n");
  struct Case {
    const char* lines;
    const char* on_the_wire;  // what the SMSC's log shows of the submit
  } cases[] = {
      {"PhoneNumber=4477001\nSender=4412345\nData=Hello @ 5 _ \xC3\xA9\n",
       "021:4477001<TAB>023:4412345<TAB>033:Hello _Oa 5 _-- _e'<TAB>"},
      {"PhoneNumber=4477002\nSender=Zorvat\nData=alpha\n",
       "021:4477002<TAB>027:Zorvat<TAB>033:alpha<TAB>"},
      // Cyrillic has no CIMD2 form: UCS-2 octets.
      {"PhoneNumber=4477003\nData=\xD0\x96\xD0\xB0\n",
       "021:4477003<TAB>030:8<TAB>034:04160430<TAB>"},
  };
  for (const Case& c : cases) h_.Queue(c.lines);
  h_.Start();
  ASSERT_TRUE(h_.WaitForOut("OK -- " + h_.name, 3)) << h_.OutLog() << peer_->Output();
  EXPECT_TRUE(WaitFor([&] { return h_.QueuedFiles() == 0; }));
  const std::string wire = peer_->Output();
  EXPECT_NE(wire.find("01:001<TAB>010:foo<TAB>011:bar<TAB>"), std::string::npos) << wire;
  for (const Case& c : cases) EXPECT_NE(wire.find(c.on_the_wire), std::string::npos) << wire;
}

TEST_F(CimdKannelTest, WrongPasswordIsALoginFailure) {
  h_.Configure(port_, "UserName=foo\nPassword=wrong\n");
  h_.Queue("PhoneNumber=4477001\nData=never\n");
  h_.Start();
  const std::string text =
      "CIMD Failure -- Unable to login to CIMD server with specified parameters:  Invalid login";
  ASSERT_TRUE(h_.WaitForOut(",System,," + h_.name + "," + text)) << h_.OutLog();
  const std::string error_file = InterfaceErrorFilePath(h_.name);
  ASSERT_TRUE(WaitFor([&] { return Exists(error_file); }));
  h_.Stop();
  EXPECT_EQ(h_.QueuedFiles(), 1);
  EXPECT_EQ(peer_->Output().find("03:"), std::string::npos);
}

}  // namespace
