// Two relay programs: relay A's MM4 route hands a queued message to relay B's SMTP server, which
// trusts loopback, and B stores it for its phone; a recipient B would route straight back to A
// is refused in B's acknowledgement, which A turns into a report to the message's sender.
#include <gtest/gtest.h>

#include <filesystem>

#include "mail_peer_support.h"
#include "queue/vasp_queue_entry.h"
#include "relay/core/relay_accounts.h"
#include "relay/core/relay_core_test_support.h"
#include "support/gateway_process.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

// Every file below dir whose name ends with suffix (and does not lie in skip), with its text.
std::string FilesEnding(const std::string& dir, const std::string& suffix,
                        const std::string& skip = "\x01") {
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (!it->is_regular_file(ec) || path.find(skip) != std::string::npos) continue;
    if (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(),
                                                     suffix) == 0)
      all += path + "\n" + ReadFile(path) + "\n";
  }
  return all;
}

TEST(Mm4RouteProgram, RelayADeliversToRelayBsPhoneAndConsumesItsAcknowledgements) {
  testing_support::TempDir a, b;
  const uint16_t b_smtp = testing_support::FreePort();
  const uint16_t a_smtp = testing_support::FreePort();
  {
    // B knows A as the VASP acme, whose acknowledgements go back through route R to A.
    testing_support::ScopedEnv home("ZORVAT_HOME", b.path());
    unsigned char record[512] = {};
    relay_accounts::SetText(record, relay_accounts::kVaspName, relay_accounts::kVaspNameWidth,
                            "acme");
    relay_accounts::SetText(record, relay_accounts::kVaspPassword,
                            relay_accounts::kVaspPasswordWidth, "acmepw");
    record[relay_accounts::kVaspSmtpAllowed] = 1;
    relay_testing::StoreVaspAccount(record);
  }
  std::filesystem::create_directories(b / "VASPIN/acme");
  WriteFile(b / "VASPIN/acme/VASP.INI", "[VASP]\r\nMM4AckRoute=R\r\n");
  std::filesystem::create_directories(b / "VASPOUT/R");
  WriteFile(b / "VASPOUT/R/VASP.INI",
            "[VASP]\r\nServer=127.0.0.1:" + std::to_string(a_smtp) + "\r\n");
  auto ports = [] {
    return "WebPort=" + std::to_string(testing_support::FreePort()) +
           "\r\nPOP3Port=" + std::to_string(testing_support::FreePort()) + "\r\n";
  };
  WriteFile(b / "TOLVEX.INI",
            "[TOLVEX]\r\nDebug=Yes\r\nDomainName=mmsb.test\r\nHostName=b.test\r\n"
            "SMTPIPAddressList=127.0.0.1\r\nSMTPPort=" +
                std::to_string(b_smtp) + "\r\n" + ports() +
                "[Outbound MMS Routing]\r\nR=+4470009\r\n");
  WriteFile(b / "PARLEN.INI", "[PARLEN]\r\n");
  WriteFile(a / "TOLVEX.INI", "[TOLVEX]\r\nDebug=Yes\r\nDomainName=mmsa.test\r\nHostName=a.test\r\n"
                              "SMTPIPAddressList=127.0.0.1\r\nSMTPPort=" +
                                  std::to_string(a_smtp) + "\r\n" + ports());
  WriteFile(a / "PARLEN.INI", "[PARLEN]\r\n");
  std::filesystem::create_directories(a / "VASPOUT/mmscb");
  WriteFile(a / "VASPOUT/mmscb/VASP.INI", "[VASP]\r\nProtocol=MM4\r\nServer=127.0.0.1:" +
                                              std::to_string(b_smtp) +
                                              "\r\nDomain=mmsb.test\r\nRequestAck=Yes\r\n"
                                              "UserName=acme\r\nPassword=acmepw\r\n");
  std::string pdu = "\x8C\x80\x98T1";
  pdu += '\0';
  pdu += "\x8D\x90\x97+4917012345/TYPE=PLMN";
  pdu += '\0';
  pdu += "\x97+4470009/TYPE=PLMN";
  pdu += '\0';
  pdu += "\x96Hello";
  pdu += '\0';
  pdu += "\x84\x83Hello from A";
  std::filesystem::create_directories(a / "VASPQ");
  WriteFile(a / "VASPQ/0000ABCD.INI",
            BuildVaspQueueIni("20261228/22/0000ABCD@a.test", "+4470001",
                              {"+4917012345/TYPE=VASP:mmscb", "+4470009/TYPE=VASP:mmscb"}));
  WriteFile(a / "VASPQ/0000ABCD.MMS", pdu);
  // A's stored message, whose sender a refusal is reported to.
  std::filesystem::create_directories(a / "TOLVEXDATA/20261228/22");
  WriteFile(a / "TOLVEXDATA/20261228/22/0000ABCD.INI", "[Message]\r\nSender=+4470001\r\n");

  testing_support::ProgramRun relay_b("Tolvex", b.dir(), testing_support::TestInstance("m4b"));
  ASSERT_TRUE(relay_b.Start("relay.stderr"));
  ASSERT_TRUE(testing_support::WaitFor([&] { return testing_support::CanConnect(b_smtp); },
                                       std::chrono::seconds(20)))
      << relay_b.Stderr();
  testing_support::ProgramRun relay_a("Tolvex", a.dir(), testing_support::TestInstance("m4a"));
  ASSERT_TRUE(relay_a.Start("relay.stderr"));

  // A logs the recipient delivered; B stores the message for its phone.
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        const std::string log = FilesEnding(a.dir(), ".LOG");
        return log.find("MMSOUT,VASP:mmscb,+4470001") != std::string::npos &&
               log.find(",+4917012345,OK,0000ABCD.MMS") != std::string::npos;
      },
      std::chrono::seconds(40)))
      << FilesEnding(a.dir(), ".LOG") << relay_a.Stderr();
  EXPECT_TRUE(testing_support::WaitFor(
      [&] { return FilesEnding(b.dir(), ".MMS", "VASPQ").find("Hello from A") != std::string::npos; },
      std::chrono::seconds(20)))
      << relay_b.Stderr();
  // B's MM4_forward.RES comes back to A's SMTP server and is taken in.
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        return FilesEnding(a.dir(), "TOLVEXDEBUG.LOG")
                       .find("X-Mms-Message-Type: MM4_forward.RES") != std::string::npos &&
               FilesEnding(b.dir() + "TOLVEXACK", ".RFC").empty() &&
               FilesEnding(a.dir() + "TOLVEXIN", ".RFC", "FAILED").empty();
      },
      std::chrono::seconds(30)))
      << FilesEnding(b.dir() + "TOLVEXACK", ".RFC") << FilesEnding(a.dir() + "TOLVEXIN", ".RFC");
  // The recipient B routes back to A: B refuses it in its acknowledgement, and A reports the
  // refusal to the sender as an m-delivery-ind (0x8C 0x86) with the status Rejected (0x95 0x82)
  // about that recipient, pushed to the sender's phone.
  EXPECT_TRUE(testing_support::WaitFor(
      [&] {
        const std::string pushes = FilesEnding(a.dir() + "Q", "");
        return pushes.find("PhoneNumber=+4470001\r\n") != std::string::npos &&
               pushes.find("8C86") != std::string::npos &&
               pushes.find("9582") != std::string::npos &&
               pushes.find(mail_testing::HexOf("+4470009/TYPE=PLMN")) != std::string::npos;
      },
      std::chrono::seconds(40)))
      << FilesEnding(a.dir() + "Q", "") << FilesEnding(b.dir(), "TOLVEXDEBUG.LOG");
  EXPECT_NE(FilesEnding(b.dir(), "TOLVEXDEBUG.LOG").find("Message rejected for circular routing"),
            std::string::npos);
  EXPECT_EQ(FilesEnding(b.dir(), ".MMS", "VASPQ").find("4470009"), std::string::npos)
      << "B stores nothing for the refused recipient";
  // A's debug log holds the header block and no credential.
  EXPECT_EQ(FilesEnding(a.dir(), "TOLVEXDEBUG.LOG").find("acmepw"), std::string::npos);
  EXPECT_NE(FilesEnding(a.dir(), "TOLVEXDEBUG.LOG").find("X-Mms-Message-Type: MM4_forward.REQ"),
            std::string::npos);
}

}  // namespace
