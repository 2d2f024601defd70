// An MMS for a phone that cannot take MMS, end to end: curl posts it to the real Tolvex, whose
// routing table sends the number to an SMS route; the relay leaves a web view entry and asks a
// python stand-in for the gateway's web interface to send the code SMS.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The value of key in an INI text (first match, "key=value" lines).
std::string IniValue(const std::string& text, const std::string& key) {
  // The leading newline keeps a longer key with the same ending from matching, so "Code" does not
  // find "XCode=". It also means a key on the very first line is not found. The 2 added below
  // skips that newline and the equals sign.
  const size_t at = text.find("\n" + key + "=");
  if (at == std::string::npos) return {};
  const size_t from = at + key.size() + 2;
  return text.substr(from, text.find_first_of("\r\n", from) - from);
}

// Entry files below the store root, relative to it.
void Walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  // The paths are joined without a separator, so root must end in a slash, and rel must be empty
  // or end in one.
  for (const platform::DirEntry& e : platform::ListDirectory(root + rel, "*")) {
    // Following these two entries would make the recursion endless.
    if (e.name == "." || e.name == "..") continue;
    if (e.is_dir) {
      Walk(root, rel + e.name + "/", out);
    } else {
      out.push_back(rel + e.name);
    }
  }
}

TEST(WebViewRoad, SmsRouteRecipientGetsAnEntryAndACodeSms) {
  TempDir home;
  // The gateway's web interface.
  const std::string stub_out = home / "gateway.txt";
  pid_t stub = 0;
  {
    platform::UniqueFd out(::open(stub_out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    platform::SpawnOptions spawn;
    // The stub's output goes to a file because the test reads it twice: first for the port, at the
    // end for the SMS it was asked to send.
    spawn.stdout_fd = out.get();
    ASSERT_TRUE(platform::SpawnProcess(
        {"/usr/bin/python3",
         std::string(ZORVAT_SOURCE_DIR) + "/tests/relay/mm1/peers/sms_gateway_stub.py"},
        spawn, &stub));
  }
  // A failed ASSERT returns from the middle of the test, so the stub is killed by a destructor,
  // which runs on every way out.
  struct Reaper {
    pid_t pid;
    ~Reaper() { platform::KillProcessTree(pid); }
  } reaper{stub};
  uint16_t gateway_web = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string text = ReadFile(stub_out);
        const size_t at = text.find("listening ");
        // Waits for the line end as well, so that a port number only half written is not taken.
        // The 10 below is the length of "listening ".
        if (at == std::string::npos || text.find('\n', at) == std::string::npos) return false;
        gateway_web = static_cast<uint16_t>(std::atoi(text.c_str() + at + 10));
        return true;
      },
      20s));

  const uint16_t relay_web = FreePort();
  // Points the relay at the port the stub reported, which is why the stub has to be up before this
  // file can be written.
  WriteFile(home / "PARLEN.INI",
            "[PARLEN]\r\nIPAddress=127.0.0.1\r\nWebPort=" + std::to_string(gateway_web) + "\r\n");
  WriteFile(home / "TOLVEX.INI", "[TOLVEX]\r\nWebPort=" + std::to_string(relay_web) +
                                     "\r\nSMTPPort=" + std::to_string(FreePort()) +
                                     "\r\nPOP3Port=" + std::to_string(FreePort()) +
                                     "\r\nHostName=mms.test\r\nMSISDNHeader=X-MSISDN\r\n"
                                     "MSISDNHeaderGateways=127.0.0.1\r\n"
                                     "Nokia3510Compatible=No\r\n"
                                     "[Outbound MMS Routing]\r\nR2=+4477009*\r\n");
  ASSERT_TRUE(platform::MakeDirectories(home / "VASPOUT/R2"));
  // Protocol=SMS turns the route into a web view delivery, and ServerURL is the address the code
  // SMS must quote.
  WriteFile(home / "VASPOUT/R2/VASP.INI",
            "[VASP]\r\nProtocol=SMS\r\n[MMSSMS]\r\nServerURL=http://v.test\r\n");
  ProgramRun relay("Tolvex", home.path(), TestInstance("webview"));
  ASSERT_TRUE(relay.Start("relay.stderr"));
  ASSERT_TRUE(WaitFor([&] { return CanConnect(relay_web); }, 30s)) << relay.Stderr();

  // An m-send-req with one text part.
  std::string pdu("\x8C\x80\x98T-47\0\x8D\x90\x89\x01\x81", 13);
  // The explicit lengths keep the zero bytes that end the PDU's strings: one header byte, 23
  // characters of address and the zero make 25.
  pdu += std::string("\x97+447700900123/TYPE=PLMN\0", 25);
  pdu += std::string("\x84\xA3\x01", 3);
  const std::string headers("\x03\x83\x81\xEA\x8Et.txt\0", 11);
  // The angle brackets and the ampersand are there to show that both pages escape message text.
  const std::string text = "Tea <at> five & no later";
  pdu.push_back(static_cast<char>(headers.size()));
  pdu.push_back(static_cast<char>(text.size()));
  pdu += headers + text;
  WriteFile(home / "pdu.bin", pdu);
  const std::string cmd =
      "curl -s --max-time 20 -H 'Content-Type: application/vnd.wap.mms-message' "
      "-H 'X-MSISDN: +4477002' --data-binary @" +
      (home / "pdu.bin") + " http://127.0.0.1:" + std::to_string(relay_web) + "/ > " +
      (home / "answer.bin");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Without -f curl exits with 0 even on an HTTP error, so the answer itself is checked: 0x92 0x80
  // is response status Ok, and 0x8B starts the message id.
  ASSERT_TRUE(Has(ReadFile(home / "answer.bin"), "\x92\x80\x8B")) << relay.Stderr();

  // The entry: NN/MM/900123 with its pages, its record and its part folder.
  const std::string root = home / "MMSSMS/";
  std::vector<std::string> files;
  ASSERT_TRUE(WaitFor(
      [&] {
        // Every poll lists the tree afresh. Waiting for the Code line keeps a record that is not
        // yet filled in from ending the wait.
        files.clear();
        Walk(root, "", files);
        for (const std::string& f : files) {
          if (Has(f, ".INI") && Has(ReadFile(root + f), "Code=")) return true;
        }
        return false;
      },
      30s))
      << relay.Stderr();
  std::string base;
  for (const std::string& f : files) {
    if (f.size() > 4 && f.substr(f.size() - 4) == ".INI") base = f.substr(0, f.size() - 4);
  }
  // Two digits, a slash, two digits, a slash and the last six digits of the number: 2+1+2+1+6 =
  // 12.
  ASSERT_EQ(base.size(), 12u) << base;
  EXPECT_EQ(base.substr(2, 1), "/");
  EXPECT_EQ(base.substr(5), "/900123");
  const std::string ini = ReadFile(root + base + ".INI");
  EXPECT_EQ(IniValue(ini, "Status"), "Pending") << ini;
  // The record holds the bare number, without the /TYPE=PLMN the PDU carried.
  EXPECT_EQ(IniValue(ini, "Recipient"), "+447700900123") << ini;
  const std::string code = IniValue(ini, "Code");
  ASSERT_EQ(code.size(), 8u) << ini;
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos) << code;
  // The code's first four digits choose the folders: an entry with code 12345678 lies under 12/34.
  EXPECT_EQ(base.substr(0, 5), code.substr(0, 2) + "/" + code.substr(2, 2));
  EXPECT_TRUE(platform::StatPath(root + base + ".HDR").exists);
  EXPECT_TRUE(platform::StatPath(root + base + "/t.txt").exists);
  const std::string wml = ReadFile(root + base + ".WML");
  const std::string htm = ReadFile(root + base + ".HTM");
  EXPECT_TRUE(Has(wml, "Tea &lt;at&gt; five &amp; no later")) << wml;
  EXPECT_TRUE(Has(htm, "Tea &lt;at&gt; five &amp; no later")) << htm;
  // The PDU's From field holds only the insert-address token, so this number can have come only
  // from the X-MSISDN header.
  EXPECT_TRUE(Has(wml, "+4477002")) << wml;

  // The code SMS, sent as the internal account.
  const std::string expected = "SMS user=localsystem|phone=+447700900123|text=Multimedia message "
                               "from +4477002.  To view, go to http://v.test and enter code "
                               "number " +
                               code + ".\n";
  EXPECT_TRUE(WaitFor([&] { return Has(ReadFile(stub_out), expected); }, 30s))
      << ReadFile(stub_out) << relay.Stderr();
}

}  // namespace
