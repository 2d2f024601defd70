// Real SMPP client programs against the server on 127.0.0.1: Net::SMPP, Kannel's bearerbox with
// an smpp smsc group, and the node smpp package when it can be installed.
#include <gtest/gtest.h>

#include "gateway/smpp_server/smpp_server_test_support.h"
#include "support/node_smpp.h"
#include "support/peer_required.h"

namespace {

using namespace smpp_server_testing;

class SmppServerPeers : public SmppServerTest {
 protected:
  // The ids a client printed as "id=<id>" after a status of 0.
  static std::vector<std::string> AcceptedIds(const std::string& output) {
    std::vector<std::string> ids;
    const std::string mark = "SUBMIT_RESP status=0 id=";
    for (size_t at = output.find(mark); at != std::string::npos; at = output.find(mark, at)) {
      at += mark.size();
      ids.push_back(output.substr(at, output.find_first_of("\r\n ", at) - at));
    }
    return ids;
  }
  // Each id names a queue file of the account that carries SubmitUser.
  void ExpectQueuedUnderIds(const std::vector<std::string>& ids, const std::string& user) {
    const std::vector<std::string> queued = QueuedFiles();
    ASSERT_EQ(queued.size(), ids.size());
    for (const std::string& id : ids) {
      const std::string relative = user + "/" + id + ".req";
      ASSERT_TRUE(std::find(queued.begin(), queued.end(), relative) != queued.end()) << relative;
      EXPECT_NE(ReadFile(QueueDir() + relative).find("SubmitUser=" + user + "\r\n"),
                std::string::npos);
    }
  }
  TempDir work_;
};

TEST_F(SmppServerPeers, NetSmppClientBindsAndSubmits) {
  if (!plugin_testing::RunQuietly({"perl", "-MNet::SMPP", "-e", "1"}, work_ / "check.log"))
    SKIP_OR_FAIL_WITHOUT_PEER() << "Net::SMPP (libnet-smpp-perl) is not installed";
  AddAccount("wes");
  const std::string out = work_ / "esme.out";
  ASSERT_TRUE(plugin_testing::RunQuietly(
      {"perl", std::string(SMPP_PEER_DIR) + "/esme-client.pl", "--port", std::to_string(port_),
       "--user", "wes", "--pass", "secret", "--n", "3", "--wait", "0"},
      out))
      << ReadFile(out);
  const std::vector<std::string> ids = AcceptedIds(ReadFile(out));
  ASSERT_EQ(ids.size(), 3u) << ReadFile(out);
  ExpectQueuedUnderIds(ids, "wes");
}

TEST_F(SmppServerPeers, NodeSmppClientBindsAndSubmits) {
  const std::string dir = SMPP_NPM_DIR;
  if (!testing_support::EnsureNodeSmpp(dir))
    SKIP_OR_FAIL_WITHOUT_PEER() << "the node smpp package could not be installed: " << ReadFile(dir + "/npm.log");
  AddAccount("xena");
  const std::string script = work_ / "client.js";
  WriteFile(
      script,
      "const smpp = require('" + dir +
          "/node_modules/smpp');\n"
          "const s = smpp.connect({url: 'smpp://127.0.0.1:" +
          std::to_string(port_) +
          "'});\n"
          "s.on('error', e => { console.log('ERROR ' + e); process.exit(3); });\n"
          "s.bind_transceiver({system_id: 'xena', password: 'secret'}, b => {\n"
          "  if (b.command_status) { console.log('BIND ' + b.command_status); process.exit(2); }\n"
          "  s.submit_sm({source_addr: '12345', destination_addr: '447700900070',\n"
          "               short_message: 'from node'}, r => {\n"
          "    console.log('SUBMIT_RESP status=' + r.command_status + ' id=' + r.message_id);\n"
          "    s.unbind(() => { s.close(); process.exit(r.command_status ? 1 : 0); });\n"
          "  });\n"
          "});\n");
  const std::string out = work_ / "node.out";
  ASSERT_TRUE(plugin_testing::RunQuietly({"node", script}, out)) << ReadFile(out);
  const std::vector<std::string> ids = AcceptedIds(ReadFile(out));
  ASSERT_EQ(ids.size(), 1u) << ReadFile(out);
  ExpectQueuedUnderIds(ids, "xena");
}

// bearerbox binds to us as its SMSC; smsbox's sendsms hands it the message.
TEST_F(SmppServerPeers, KannelBearerboxBindsAndSubmits) {
  constexpr char kBearerbox[] = "/usr/sbin/bearerbox";
  constexpr char kSmsbox[] = "/usr/sbin/smsbox";
  if (!testing_support::Exists(kBearerbox) || !testing_support::Exists(kSmsbox))
    SKIP_OR_FAIL_WITHOUT_PEER() << "Kannel is not installed; scripts/ensure-deps.sh installs it";
  AddAccount("kannel", "kpw");
  const std::string dir = work_.path();
  const std::string conf = work_ / "kannel.conf";
  plugin_testing::ChildProgram bearerbox;
  plugin_testing::ChildProgram smsbox;
  uint16_t sendsms = 0;
  // The free ports are only free when looked at: a box that could not bind one of them ends at
  // once, and the whole set is drawn again.
  bool started = false;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    smsbox.Stop();
    bearerbox.Stop();
    const uint16_t admin = plugin_testing::FreePort();
    const uint16_t box = plugin_testing::FreePort();
    sendsms = plugin_testing::FreePort();
    if (admin == box || box == sendsms || admin == sendsms) continue;
    WriteFile(conf, "group = core\nadmin-port = " + std::to_string(admin) +
                        "\nadmin-interface = 127.0.0.1\nadmin-password = adminpw\n"
                        "admin-allow-ip = \"127.0.0.1\"\nsmsbox-port = " +
                        std::to_string(box) +
                        "\nsmsbox-interface = 127.0.0.1\nbox-deny-ip = \"*.*.*.*\"\n"
                        "box-allow-ip = \"127.0.0.1\"\nlog-file = \"" +
                        dir +
                        "/bearerbox.log\"\nlog-level = 0\n\n"
                        "group = smsc\nsmsc = smpp\nsmsc-id = gateway\nhost = 127.0.0.1\nport = " +
                        std::to_string(port_) +
                        "\ntransceiver-mode = true\nsmsc-username = kannel\nsmsc-password = kpw\n"
                        "system-type = \"\"\nenquire-link-interval = 30\n\n"
                        "group = smsbox\nbearerbox-host = 127.0.0.1\nbearerbox-port = " +
                        std::to_string(box) + "\nsendsms-port = " + std::to_string(sendsms) +
                        "\nsendsms-interface = 127.0.0.1\nglobal-sender = 12345\nlog-file = \"" +
                        dir +
                        "/smsbox.log\"\nlog-level = 0\n\n"
                        "group = sendsms-user\nusername = tester\npassword = foobar\n"
                        "user-allow-ip = \"127.0.0.1\"\n");
    ASSERT_TRUE(bearerbox.Start({kBearerbox, "-v", "1", conf}, work_ / "bearerbox.out"));
    // Bound: its session flag file appears.
    bool bound = false;
    ASSERT_TRUE(WaitFor(
        [&] {
          for (const std::string& f : FlagFiles())
            if (f.find("-T-kannel.FLG") != std::string::npos) bound = true;
          return bound || bearerbox.Wait(0, nullptr);
        },
        30s))
        << ReadFile(work_ / "bearerbox.log") << DebugLogText();
    if (!bound) continue;
    ASSERT_TRUE(smsbox.Start({kSmsbox, "-v", "1", conf}, work_ / "smsbox.out"));
    // A connect alone may reach whoever else took the port; smsbox says when the port is its own
    // and ends when it could not bind it. It also ends when it cannot reach bearerbox, which
    // may come after its port is up: ready only once it says it is connected.
    const std::string ready = "Set up send sms service at port " + std::to_string(sendsms);
    ASSERT_TRUE(WaitFor(
        [&] {
          if (smsbox.Wait(0, nullptr)) return true;
          const std::string log = ReadFile(work_ / "smsbox.log");
          started = log.find(ready) != std::string::npos &&
                    log.find("Connected to bearerbox at") != std::string::npos &&
                    bool(plugin_testing::Connect(sendsms));
          return started;
        },
        30s))
        << ReadFile(work_ / "smsbox.log");
  }
  ASSERT_TRUE(started) << ReadFile(work_ / "bearerbox.log") << ReadFile(work_ / "smsbox.log");

  platform::UniqueFd http = plugin_testing::Connect(sendsms);
  ASSERT_TRUE(http);
  ASSERT_TRUE(web_testing::WriteAll(
      http.get(),
      "GET /cgi-bin/sendsms?username=tester&password=foobar&to=447700900080&text=from+kannel "
      "HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  const std::string answer = web_testing::ReadUntilClosed(http.get(), 30000);
  ASSERT_NE(answer.find("Accepted"), std::string::npos)
      << answer << ReadFile(work_ / "smsbox.log") << ReadFile(work_ / "bearerbox.log");
  ASSERT_TRUE(WaitFor([&] { return QueuedFiles().size() == 1u; }, 30s))
      << ReadFile(work_ / "bearerbox.log");
  const std::string content = ReadFile(QueueDir() + QueuedFiles()[0]);
  EXPECT_NE(content.find("SubmitUser=kannel\r\n"), std::string::npos) << content;
  EXPECT_NE(content.find("PhoneNumber=447700900080\r\n"), std::string::npos) << content;
  EXPECT_NE(content.find("Data=from kannel\r\n"), std::string::npos) << content;
  // bearerbox logs the id our answer carried: the queue file's name.
  const std::string stem = QueuedFiles()[0].substr(7, QueuedFiles()[0].size() - 7 - 4);
  EXPECT_TRUE(WaitFor([&] {
    return ReadFile(work_ / "bearerbox.log").find(stem) != std::string::npos;
  })) << stem;
  smsbox.Stop();
  bearerbox.Stop();
}

}  // namespace
