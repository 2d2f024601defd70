// The SMPP link dialogs: fields and pairs of the main and advanced dialogs, the live bind test
// against the Net::SMPP sink through the real plug-in, a running gateway stopped for the test and
// started again, and an added link applied and used by the real gateway.
#include "control/model/smpp_link_dialogs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <thread>

#include "control/model/link_statistics.h"
#include "control/model/page_clock.h"
#include "control/model/property_sheet.h"
#include "control/model/restart_watch.h"
#include "control/model/smsc_page.h"
#include "control_test_support.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "quendal/sealed_secret.h"
#include "queue/stats_counters.h"
#include "runtime/plugin_binding.h"
#include "service_test_support.h"
#include "support/peer_required.h"
#include "support/smsc_sink.h"
#include "support/web_test_support.h"

namespace {

using control::PromptAnswer;
using control::SmppAdvancedDialog;
using control::SmppLinkDialog;
using control_test::ServiceTest;
using testing_support::ReadFile;
using testing_support::SinkField;
using testing_support::SinkSmsc;
using testing_support::WaitFor;
using testing_support::WriteFile;
using namespace std::chrono_literals;

// Fixture for the link dialogs with the program set up as at its start and the plug-in bound.
// Tests build a dialog, fill its public fields and call Ok(), which makes a real connection; the
// boxes land in prompter_ and the result in text(), as the link's name followed by tab-separated
// pairs.
class SmppLinkDialogTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    if (std::system("perl -MNet::SMPP -e 1 >/dev/null 2>&1") != 0)
      SKIP_OR_FAIL_WITHOUT_PEER() << "Net::SMPP (libnet-smpp-perl) is not installed";
    // Runs after the base SetUp, when the data root has its INI files and the recording prompter
    // is in place, so that nothing waits for a real box.
    control::PrepareProgram(setup_);
    setup_.status_dialog_enabled = false;  // the restart question comes from the SMSC page
    ASSERT_TRUE(setup_.mordax_bound);
    // The range test needs this entry point of the plug-in. Checking it here stops every test at
    // once with a clear reason when the bound library does not offer it.
    ASSERT_NE(control::MordaxForTests().SMPPBindAddressRange, nullptr);
  }
  void TearDown() override {
    // The hooks are shared by the whole process and may hold lambdas that refer to a test's local
    // variables, so they are emptied before the next test can call them.
    control::SmscHooks() = control::SmscPageHooks{};
    ServiceTest::TearDown();
  }
  std::string Ini() const { return home_ / "PARLEN.INI"; }
  std::string Key(const std::string& section, const std::string& key) const {
    quendal::IniFlushCache();
    return quendal::IniGetString(Ini(), section, key, "<absent>");
  }
  // The text is added at the end of the file, so it must open with its own section header;
  // otherwise its keys would join the last section there. The flush makes the next read see them.
  void AppendIni(const std::string& lines) {
    WriteFile(Ini(), ReadFile(Ini()) + lines);
    quendal::IniFlushCache();
  }
  // The sheet takes ownership of the page, so the raw pointer is taken before the move and stays
  // good as long as sheet_ holds the page. Tests call this once at most, since it also creates the
  // sheet.
  control::SmscPage& Page() {
    auto page = std::make_unique<control::SmscPage>(setup_);
    control::SmscPage* raw = page.get();
    sheet_.AddPage(std::move(page));
    sheet_.Create(0);
    return *raw;
  }
  SmppLinkDialog NewLink(const control::SmscPage* page, uint16_t port) {
    // The empty entry text opens the dialog for a new link. With a page given, the dialog can see
    // the names already listed and number a duplicate; with nullptr it has no list to compare
    // with.
    SmppLinkDialog d(setup_, page, "");
    d.host = "127.0.0.1";
    d.port = std::to_string(port);
    d.user_name = "u";
    d.password = "p";
    return d;
  }
  bool Saw(const std::string& text) const {
    return std::find(prompter_.texts.begin(), prompter_.texts.end(), text) != prompter_.texts.end();
  }

  control::ProgramSetup setup_;
  control::ManualClock clock_;
  // Built from clock_, so it has to stay declared after it. Members are destroyed in reverse
  // order, and the sheet is gone before the clock.
  control::PropertySheet sheet_{"Title", false, clock_, prompter_};
};

TEST_F(SmppLinkDialogTest, OpeningFieldsValidationAndAdvancedPairs) {
  // The section mixes the cases the dialog must tell apart: set values, a key that is there but
  // empty (KeepAlive, EMSServiceType) and keys that are missing (LongSMSAlt, GSMPack). Each kind
  // leads to a different field value or pair below.
  AppendIni(
      "[SMPP - smsc.example:2775]\r\nSMPPVersion=v3.3\r\nUserName=su\r\nPassword=plain\r\n"
      "UseSSL=Yes\r\nReceive=Yes\r\nRoutePrefOnly=Yes\r\nRoute1=44\r\nRoute2=46\r\n"
      "KeepAlive=\r\nSMSCCharset=iso-8859-15\r\nWindowSize=10\r\nEMSServiceType=\r\n");
  // A pending pair wins over the stored value; advanced pending pairs seed the advanced text.
  SmppLinkDialog d(setup_, nullptr,
                   "TEST:SMPP - smsc.example:2775\tUserName=pending\tGSMPack=Yes\tRoute3=");
  ASSERT_TRUE(d.available());
  // The "TEST:" prefix only switches the mode; it is cut off before the name is taken, so the
  // opening name matches the INI section.
  EXPECT_TRUE(d.test_mode());
  EXPECT_EQ(d.opening_name(), "SMPP - smsc.example:2775");
  EXPECT_EQ(d.host, "smsc.example");
  EXPECT_EQ(d.port, "2775");
  EXPECT_TRUE(d.v33);
  EXPECT_EQ(d.user_name, "pending");
  EXPECT_EQ(d.password, "plain");
  EXPECT_TRUE(d.receive);
  EXPECT_FALSE(d.any_traffic);
  // Route1 and Route2 come from the file. The pending "Route3=" is empty and adds no entry, rather
  // than a blank one.
  EXPECT_EQ(d.routes, (std::vector<std::string>{"44", "46"}));
  EXPECT_TRUE(d.sender_override);
  EXPECT_FALSE(d.sender_override_enabled());
  EXPECT_FALSE(d.mms_settings_enabled());  // no MMS dialog hooked
  // Of the pending pairs only GSMPack belongs to the advanced dialog. UserName and Route3 are
  // handled by the main one and must not turn up in this text.
  EXPECT_EQ(d.advanced_text(), "SMPP - smsc.example:2775\tGSMPack=Yes");

  // The advanced dialog is a separate object filled from the stored keys and the pending advanced
  // text. Changes to it reach d only through KeepAdvanced, which this test never calls.
  SmppAdvancedDialog a = d.Advanced();
  EXPECT_TRUE(a.gsm_pack);
  // The stored KeepAlive is empty, so the field shows the default 58. Likewise an empty
  // EMSServiceType leaves the box unticked while its field still offers "WEMT".
  EXPECT_EQ(a.keep_alive, "58");
  EXPECT_EQ(a.charset, 3);
  EXPECT_TRUE(a.async);
  EXPECT_EQ(a.window_size, "10");
  EXPECT_FALSE(a.use_wemt);
  EXPECT_EQ(a.service_type, "WEMT");
  EXPECT_TRUE(a.long_packed);
  // Unchanged: the pending pair and the packing of long texts (no stored LongSMSAlt ticks it,
  // which is stored as "No"); a stored empty KeepAlive and a field of 58 give no pair.
  EXPECT_EQ(a.Result(), "SMPP - smsc.example:2775\tGSMPack=Yes\tLongSMSAlt=No");
  a.gsm_pack = false;
  a.SetAsync(false);
  a.charset = 0;
  a.long_packed = false;
  a.keep_alive = "30";
  // Only differences give pairs. GSMPack was pending and never stored, so switching it off just
  // drops its pair. The charset and window size are stored, so going back to the default needs an
  // empty value to clear them. Unticking the packing of long texts is stored as "Yes".
  EXPECT_EQ(a.Result(),
            "SMPP - smsc.example:2775\tLongSMSAlt=Yes\tKeepAlive=30\tSMSCCharset=\tWindowSize=");
  a.window_size = "0";
  // Switching async on with a window of 0 puts in 5, as 0 is no usable window.
  a.SetAsync(true);
  EXPECT_EQ(a.window_size, "5");
  // The advanced dialog's Cancel: nothing kept, the earlier text stays.
  EXPECT_EQ(d.advanced_text(), "SMPP - smsc.example:2775\tGSMPack=Yes");

  // A link with no entry text starts under the placeholder name "SMPP - TBD", with version 3.4 and
  // any traffic allowed. Its long texts are not packed, so it carries LongSMSAlt=Yes from the
  // start, unlike the stored link above where the key was missing.
  SmppLinkDialog fresh(setup_, nullptr, "");
  EXPECT_FALSE(fresh.test_mode());
  EXPECT_FALSE(fresh.v33);
  EXPECT_TRUE(fresh.any_traffic);
  EXPECT_EQ(fresh.advanced_text(), "SMPP - TBD\tLongSMSAlt=Yes");
  EXPECT_EQ(fresh.Advanced().Result(), "SMPP - TBD\tLongSMSAlt=Yes");

  struct Case {
    const char* host;
    const char* port;
    const char* message;
    SmppLinkDialog::Field focus;
  } cases[] = {
      {"", "2775", "Field is required", SmppLinkDialog::Field::kHost},
      {"h", "", "Field is required", SmppLinkDialog::Field::kPort},
      {"h", "0", "Invalid Port Number", SmppLinkDialog::Field::kPort},
      {"h", "70000", "Invalid Port Number", SmppLinkDialog::Field::kPort},
      {"h", "x", "Invalid Port Number", SmppLinkDialog::Field::kPort},
  };
  for (const Case& c : cases) {
    // Emptied for each row so that the comparison demands exactly one box. A validation that
    // failed and still went on to connect would add another.
    prompter_.texts.clear();
    fresh.host = c.host;
    fresh.port = c.port;
    EXPECT_FALSE(fresh.Ok()) << c.host << ":" << c.port;
    EXPECT_EQ(prompter_.texts, std::vector<std::string>{c.message});
    EXPECT_EQ(fresh.focus(), c.focus);
  }

  // Route list: an existing entry (without case) is selected, not added; Remove selects the one
  // before.
  d.route_field = "46";
  d.AddRoute();
  d.route_field = "47";
  d.AddRoute();
  EXPECT_EQ(d.routes, (std::vector<std::string>{"44", "46", "47"}));
  // 46 was in the list and only got selected, so 47 is the sole addition and the new entry has
  // index 2.
  EXPECT_EQ(d.selected_route, 2);
  d.route_field = "46";
  d.AddRoute();
  EXPECT_EQ(d.selected_route, 1);
  // Removes the selected 46 at index 1 and moves the selection to index 0, so that a following
  // Remove acts on a neighbour and not on a stale index.
  d.RemoveRoute();
  EXPECT_EQ(d.routes, (std::vector<std::string>{"44", "47"}));
  EXPECT_EQ(d.selected_route, 0);
}

// Follows one link from the dialog through the page to the INI file and back: tested on OK, named,
// listed, applied, then opened again for a test.
TEST_F(SmppLinkDialogTest, AddTestsTheBindNamesDuplicatesAndApplyStoresTheSealedPassword) {
  SinkSmsc sink;
  ASSERT_TRUE(sink.Start(home_ / "sink.txt", {})) << sink.Output();
  ASSERT_NE(sink.port(), 0) << sink.Output();
  const std::string port = std::to_string(sink.port());
  control::SmscPage& page = Page();

  SmppLinkDialog d = NewLink(&page, sink.port());
  ASSERT_TRUE(d.Ok()) << testing::PrintToString(prompter_.texts);
  EXPECT_EQ(prompter_.texts, std::vector<std::string>{"SMPP Connection OK"});
  const std::string name = "SMPP - 127.0.0.1:" + port;
  // The text opens with the final name and the main pairs in a fixed order. The password is
  // already sealed at this point, so neither the page nor the INI file is handed the plain one.
  EXPECT_EQ(d.text().rfind(name + "\tSMPPVersion=v3.4\tUserName=u\tPassword=sealed:", 0), 0u)
      << d.text();
  EXPECT_NE(d.text().find("\tLongSMSAlt=Yes"), std::string::npos);
  EXPECT_EQ(d.text().find("\tp\t"), std::string::npos);
  // The unbind is the last thing the dialog's test does on the link, so once it is logged the bind
  // line before it is there to be read.
  ASSERT_TRUE(sink.WaitForLines("UNBIND", 1)) << sink.Output();
  const std::string bind = sink.Lines("BIND bind_transmitter").at(0);
  EXPECT_EQ(SinkField(bind, "system_id"), "u");
  EXPECT_EQ(SinkField(bind, "password"), "p");
  EXPECT_EQ(SinkField(bind, "version"), "34");
  // The page has to list this link before the next dialog is confirmed, since a duplicate is
  // recognised against its entries.
  page.AppendEntry(d.text());

  // The same host and port again: "#2", and the bind still goes to 127.0.0.1.
  SmppLinkDialog second = NewLink(&page, sink.port());
  ASSERT_TRUE(second.Ok());
  // The number goes behind the host and before the port. It is part of the name only: the
  // connection must still use the host without "#2", which the sink's second BIND line confirms.
  EXPECT_EQ(control::InterfaceNameOf(second.text()), "SMPP - 127.0.0.1#2:" + port);
  EXPECT_TRUE(sink.WaitForLines("BIND", 2)) << sink.Output();
  page.AppendEntry(second.text());
  SmppLinkDialog third = NewLink(&page, sink.port());
  ASSERT_TRUE(third.Ok());
  EXPECT_EQ(control::InterfaceNameOf(third.text()), "SMPP - 127.0.0.1#3:" + port);

  // Until now the links existed only as page entries; Apply writes the modem list and one section
  // per link.
  ASSERT_TRUE(sheet_.Apply());
  EXPECT_EQ(Key("PARLEN", "Modem1"), name);
  EXPECT_EQ(Key(name, "SMPPVersion"), "v3.4");
  EXPECT_EQ(Key(name, "UserName"), "u");
  EXPECT_EQ(Key(name, "LongSMSAlt"), "Yes");
  const std::string sealed = Key(name, "Password");
  EXPECT_EQ(sealed.rfind("sealed:", 0), 0u) << sealed;
  // Sealing must be reversible for the program: read back through the secret reader the value is
  // "p" again, while the raw file holds it nowhere as a plain value.
  EXPECT_EQ(quendal::ReadSecretValue(Ini(), name, "Password"), "p");
  EXPECT_EQ(ReadFile(Ini()).find("=p\r"), std::string::npos);

  // Test of the stored entry with nothing changed: the bare name, so the page keeps its entry.
  SmppLinkDialog test(setup_, &page, "TEST:" + name);
  EXPECT_EQ(test.password, "p");
  ASSERT_TRUE(test.Ok());
  // With no field changed no pair is produced, not even for the password, although the dialog
  // shows it in the clear and the file holds it sealed.
  EXPECT_EQ(test.text(), name);
}

// Which binds the test makes: a sender bind, a receiver bind beside it when receiving, only the
// receiver for a receive-only link, one transceiver bind; a sender port pair moves the connect.
TEST_F(SmppLinkDialogTest, TheTestBindsTheSidesTheLinkUses) {
  SinkSmsc sink;
  ASSERT_TRUE(sink.Start(home_ / "sink.txt", {})) << sink.Output();
  const std::string port = std::to_string(sink.port());
  // A port nobody listens on, so a connect sent there fails. This proves in the last row that the
  // test went to the sender port's remote part.
  const std::string closed = std::to_string(testing_support::FreePort());
  const std::string local = std::to_string(testing_support::FreePort());
  struct Case {
    std::string entry;
    std::vector<std::string> binds;
  } cases[] = {
      {"SMPP - 127.0.0.1:" + port, {"bind_transmitter"}},
      {"SMPP - 127.0.0.1:" + port + "\tReceive=Yes", {"bind_transmitter", "bind_receiver"}},
      {"SMPP - 127.0.0.1:" + port + "\tReceive=Yes\tRoutePrefOnly=Yes", {"bind_receiver"}},
      {"SMPP - 127.0.0.1:" + port + "\tReceive=Yes\tRoutePrefOnly=Yes\tRoute1=44*",
       {"bind_transmitter", "bind_receiver"}},
      {"SMPP - 127.0.0.1:" + port + "\tReceive=Yes\tReceiveSingleConnection=Yes",
       {"bind_transceiver"}},
      // The server port is closed: only the sender port's remote part reaches the sink, and
      // the receiver port plays no part in the sender test.
      {"SMPP - 127.0.0.1:" + closed + "\tSenderPort=" + local + ":" + port +
           "\tReceiverPort=1:" + closed,
       {"bind_transmitter"}},
  };
  // The sink's log runs on through all rows, so this keeps the running total: 1, 3, 4, 6, 7 and 8
  // binds after the six rows.
  size_t seen = 0;
  for (const Case& c : cases) {
    prompter_.texts.clear();
    SmppLinkDialog d(setup_, nullptr, c.entry);
    ASSERT_TRUE(d.Ok()) << c.entry << testing::PrintToString(prompter_.texts);
    EXPECT_EQ(prompter_.texts, std::vector<std::string>{"SMPP Connection OK"}) << c.entry;
    seen += c.binds.size();
    ASSERT_TRUE(sink.WaitForLines("BIND", seen)) << sink.Output();
    const std::vector<std::string> lines = sink.Lines("BIND");
    std::vector<std::string> kinds;
    // Takes the lines added by this row. "BIND " is five characters, so the kind runs from there
    // to the next space. The loop goes to the end of the log and not just to seen, so a bind too
    // many makes the comparison fail.
    for (size_t i = seen - c.binds.size(); i < lines.size(); ++i)
      kinds.push_back(lines[i].substr(5, lines[i].find(' ', 5) - 5));
    EXPECT_EQ(kinds, c.binds) << c.entry;
  }

  // Without the TLS box a stored UseSSL=Yes becomes "No"; a stored local route selects its
  // account and, untouched, gives no pair.
  ASSERT_TRUE(control_testing::AddStoreAccounts({"alice", "bob"}));
  AppendIni("[SMPP - 127.0.0.1:" + port +
            "]\r\nUseSSL=Yes\r\nSMPPVersion=v3.4\r\nReceive=Yes\r\nRouteLocal=bob\r\n");
  // With TLS unavailable the dialog cannot honour the stored UseSSL=Yes. It has to say "No"
  // outright, because leaving the pair out would keep the stored value.
  setup_.ssl_available = false;
  SmppLinkDialog d(setup_, nullptr, "SMPP - 127.0.0.1:" + port);
  // The first entry means no local route and the accounts follow it, so bob, stored as RouteLocal,
  // is index 2.
  ASSERT_EQ(d.accounts, (std::vector<std::string>{"(disabled)", "alice", "bob"}));
  EXPECT_EQ(d.route_local, 2);
  ASSERT_TRUE(d.Ok());
  EXPECT_NE(d.text().find("\tUseSSL=No"), std::string::npos) << d.text();
  EXPECT_EQ(d.text().find("RouteLocal"), std::string::npos) << d.text();
  // Choosing "(disabled)" must yield an empty RouteLocal pair, which clears the stored key. Giving
  // no pair would mean unchanged and leave bob's route in force.
  d.route_local = 0;
  ASSERT_TRUE(d.Ok());
  EXPECT_NE(d.text().find("\tRouteLocal=\t"), std::string::npos) << d.text();
}

TEST_F(SmppLinkDialogTest, RefusedBindShowsThePluginTextAndTheRangeGoesInTheBindOnly) {
  // A range in the general [SMPP] section, different from the link's own. The test of a link must
  // neither send this one nor write over it.
  AppendIni("[SMPP]\r\nAddressRange=keep-this\r\n");
  SinkSmsc refusing;
  ASSERT_TRUE(refusing.Start(home_ / "refusing.txt", {"--bindstatus", "0x0e"}))
      << refusing.Output();
  ASSERT_NE(refusing.port(), 0) << refusing.Output();

  // A reader of PARLEN.INI for the whole test: [SMPP] keeps its range and never gains bind keys.
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  std::atomic<int> bad{0};
  // Runs beside all three attempts, so even a change that is written and quickly undone can be
  // caught. It only counts; the checks are made on the main thread after the join.
  std::thread reader([&] {
    while (!stop) {
      const std::string text = ReadFile(Ini());
      // A read without the original range counts as bad, so a file seen empty or half written is
      // caught as well as one with bind keys in it.
      if (text.find("AddressRange=keep-this\r\n") == std::string::npos ||
          text.find("BindTON") != std::string::npos || text.find("BindNPI") != std::string::npos)
        ++bad;
      ++reads;
    }
  });

  SmppLinkDialog d = NewLink(nullptr, refusing.port());
  d.password = "Zq9sEcr8";
  d.address_range = "^4477";
  // Advanced() hands out a separate dialog; KeepAdvanced is the step that takes its fields over,
  // as its OK would. Without that call the bind would go out without the type and number plan set
  // here.
  SmppAdvancedDialog a = d.Advanced();
  a.bind_ton = "1";
  a.bind_npi = "9";
  d.KeepAdvanced(a);
  EXPECT_FALSE(d.Ok());
  EXPECT_EQ(prompter_.texts,
            std::vector<std::string>{
                std::string("Unable to login to SMPP server with specified parameters.\r\n") +
                control::MordaxForTests().SMPPErrorText(0x0e)});
  EXPECT_EQ(d.focus(), SmppLinkDialog::Field::kHost);
  // A failed test leaves no text, so a caller has nothing to put in the list. The dialog stays
  // usable: the next step changes just the port and calls Ok() again.
  EXPECT_TRUE(d.text().empty());
  ASSERT_TRUE(refusing.WaitForLines("BIND", 1)) << refusing.Output();
  // The sink logs the bind before refusing it, so the fields sent can be checked even though the
  // login failed.
  const std::string bind = refusing.Lines("BIND").at(0);
  EXPECT_EQ(SinkField(bind, "address_range"), "^4477");
  EXPECT_EQ(SinkField(bind, "addr_ton"), "1");
  EXPECT_EQ(SinkField(bind, "addr_npi"), "9");

  // The same settings against an accepting sink pass, and the keys travel as pairs only.
  SinkSmsc sink;
  ASSERT_TRUE(sink.Start(home_ / "sink.txt", {})) << sink.Output();
  d.port = std::to_string(sink.port());
  prompter_.texts.clear();
  ASSERT_TRUE(d.Ok());
  EXPECT_EQ(prompter_.texts, std::vector<std::string>{"SMPP Connection OK"});
  EXPECT_NE(d.text().find("\tAddressRange=^4477"), std::string::npos);
  EXPECT_NE(d.text().find("\tBindTON=1\tBindNPI=9"), std::string::npos);
  ASSERT_TRUE(sink.WaitForLines("BIND", 1)) << sink.Output();
  EXPECT_EQ(SinkField(sink.Lines("BIND").at(0), "addr_npi"), "9");

  // A closed port.
  const uint16_t closed = testing_support::FreePort();
  d.port = std::to_string(closed);
  prompter_.texts.clear();
  EXPECT_FALSE(d.Ok());
  // Nothing accepted the connection, so the box speaks of connecting and names the address. A
  // refused login, as above, has another text with the server's reason.
  EXPECT_EQ(prompter_.texts, std::vector<std::string>{"Unable to connect to SMPP server at "
                                                      "127.0.0.1:" +
                                                      std::to_string(closed)});

  // The flag has to be set before the join, or the reader would loop for ever.
  stop = true;
  reader.join();
  // Guards the next check: a count of 0 bad reads proves nothing unless the reader got to read at
  // all.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(Key("SMPP", "AddressRange"), "keep-this");

  // The plug-in's debug lines show the binds with the password masked; no box showed it.
  const std::string plugin_log = ReadFile(home_ / "MORDAXDEBUG.LOG");
  // The bind must appear in the log first; otherwise an empty or missing log would pass the search
  // for the password.
  EXPECT_NE(plugin_log.find("bind_transmitter"), std::string::npos) << plugin_log;
  EXPECT_EQ(plugin_log.find("Zq9sEcr8"), std::string::npos);
  EXPECT_EQ(ReadFile(home_ / "SMSDEBUG.LOG").find("Zq9sEcr8"), std::string::npos);
  for (const std::string& text : prompter_.texts)
    EXPECT_EQ(text.find("Zq9sEcr8"), std::string::npos);
}

// A TLS front for the sink: takes TLS with the given certificate and key and passes the bytes on
// to 127.0.0.1:<port>. Prints "listening <port>", then "tls" or "handshake failed" per connection.
constexpr char kTlsFront[] = R"(
import socket, ssl, sys, threading
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
srv = socket.socket()
srv.bind(("127.0.0.1", 0))
srv.listen(8)
print("listening %d" % srv.getsockname()[1], flush=True)
def pump(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d:
                break
            b.sendall(d)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
def serve(c):
    try:
        t = ctx.wrap_socket(c, server_side=True)
    except (ssl.SSLError, OSError) as e:
        print("handshake failed", e, flush=True)
        c.close()
        return
    print("tls", flush=True)
    u = socket.create_connection(("127.0.0.1", int(sys.argv[3])))
    threading.Thread(target=pump, args=(t, u), daemon=True).start()
    pump(u, t)
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)";

// The TLS test checks the server's certificate and host as the gateway does: a certificate of a
// trusted authority for the host passes and the bind goes through the TLS session; a self-signed
// one is refused with the reason.
TEST_F(SmppLinkDialogTest, TlsTestChecksTheCertificateAsTheGatewayDoes) {
  const std::string dir = home_ / "tls";
  std::filesystem::create_directories(dir);
  // Runs one openssl command and adds its output to a common log, which the assertions print on
  // failure. True only if the command finished in time with exit code 0.
  auto openssl = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    platform::UniqueFd log(
        ::open((dir + "/openssl.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660));
    platform::SpawnOptions options;
    options.stdout_fd = log.get();
    options.stderr_fd = log.get();
    int code = -1;
    return platform::RunProcess(argv, options, 60000, &code) && code == 0;
  };
  // Elliptic curve keys are quick to make. "-nodes" leaves the key file without a passphrase,
  // which the Python front could not be asked for.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                       "-nodes"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  ASSERT_TRUE(
      openssl(with(with({"req", "-x509"}, ec),
                   {"-keyout", dir + "/ca.key", "-out", dir + "/ca.crt", "-days", "2", "-subj",
                    "/CN=Link Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                    "keyUsage=critical,keyCertSign"})))
      << ReadFile(dir + "/openssl.log");
  // The dialog connects to an address and not to a name, so the certificate needs the IP as a
  // subject alternative name. It comes from a file because signing a request does not take over
  // the request's own extensions by default.
  WriteFile(dir + "/ip.ext", "subjectAltName=IP:127.0.0.1\n");
  ASSERT_TRUE(
      openssl(with(with({"req", "-new"}, ec), {"-keyout", dir + "/good.key", "-out",
                                               dir + "/good.csr", "-subj", "/CN=127.0.0.1"})));
  ASSERT_TRUE(openssl({"x509", "-req", "-in", dir + "/good.csr", "-CA", dir + "/ca.crt", "-CAkey",
                       dir + "/ca.key", "-CAcreateserial", "-out", dir + "/good.crt", "-days", "2",
                       "-extfile", dir + "/ip.ext"}))
      << ReadFile(dir + "/openssl.log");
  // Same subject and same address as the good certificate. The missing signature by the test
  // authority is the one thing that can make it fail.
  ASSERT_TRUE(openssl(with(with({"req", "-x509"}, ec),
                           {"-keyout", dir + "/self.key", "-out", dir + "/self.crt", "-days", "2",
                            "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"})))
      << ReadFile(dir + "/openssl.log");
  // Makes the test authority the trusted one for this process and is restored when the test ends.
  // It must be set before the library is started again below.
  testing_support::ScopedEnv trust("SSL_CERT_FILE", dir + "/ca.crt");
  // The trust store is read when the library starts, as at the program's start.
  ASSERT_NE(Fenlis().sslInitSession, nullptr);
  Fenlis().sslTermLib();
  ASSERT_NE(Fenlis().sslInitLib(), 0);
  // Set by hand so that UseSSL is kept; with the flag off the dialog turns it into "No".
  setup_.ssl_available = true;

  SinkSmsc sink;
  ASSERT_TRUE(sink.Start(home_ / "sink.txt", {})) << sink.Output();
  // Owns one TLS front process. The destructor ends it on every way out, including a failed
  // assertion; a pid of 0 means it was never started. Both fronts are declared after the sink and
  // so are gone before it.
  struct Front {
    ~Front() {
      if (pid > 0) platform::KillProcessTree(pid);
    }
    pid_t pid = 0;
    uint16_t port = 0;
    std::string out;
  };
  auto start = [&](Front& front, const std::string& cert) {
    front.out = dir + "/" + cert + ".out";
    platform::UniqueFd fd(
        ::open(front.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
    platform::SpawnOptions options;
    options.stdout_fd = fd.get();
    options.stderr_fd = fd.get();
    // With "-c" the script's own arguments start at sys.argv[1]: certificate, key, then the sink's
    // port to pass the bytes on to.
    if (!platform::SpawnProcess({"python3", "-c", kTlsFront, dir + "/" + cert + ".crt",
                                 dir + "/" + cert + ".key", std::to_string(sink.port())},
                                options, &front.pid))
      return false;
    return WaitFor([&] {
      const std::string text = ReadFile(front.out);
      // Waits for the whole first line, so that a port number still being written is not cut
      // short. "listening " is ten characters long; the number starts behind it, and atoi stops at
      // the line's end.
      if (text.find('\n') == std::string::npos) return false;
      front.port = static_cast<uint16_t>(std::atoi(text.c_str() + 10));
      return true;
    });
  };
  Front good, self;
  ASSERT_TRUE(start(good, "good")) << ReadFile(good.out);
  ASSERT_TRUE(start(self, "self")) << ReadFile(self.out);

  SmppLinkDialog d = NewLink(nullptr, good.port);
  d.use_ssl = true;
  ASSERT_TRUE(d.Ok()) << testing::PrintToString(prompter_.texts);
  EXPECT_EQ(prompter_.texts, std::vector<std::string>{"SMPP Connection OK"});
  EXPECT_NE(d.text().find("\tUseSSL=Yes"), std::string::npos) << d.text();
  ASSERT_TRUE(sink.WaitForLines("BIND", 1)) << sink.Output();
  EXPECT_EQ(SinkField(sink.Lines("BIND").at(0), "system_id"), "u");
  // "tls" is printed only after a completed handshake, so the bind seen by the sink did come
  // through the encrypted session.
  EXPECT_NE(ReadFile(good.out).find("tls"), std::string::npos) << ReadFile(good.out);

  prompter_.texts.clear();
  d.port = std::to_string(self.port);
  EXPECT_FALSE(d.Ok());
  ASSERT_EQ(prompter_.texts.size(), 1u);
  const std::string start_text =
      "Unable to negotiate SSL/TLS connection with SMPP server at 127.0.0.1:" +
      std::to_string(self.port) + "\r\n\r\n";
  EXPECT_EQ(prompter_.texts[0].rfind(start_text, 0), 0u) << prompter_.texts[0];
  // The reason after the fixed opening comes from the TLS library and shows that the certificate
  // check failed, not the connection.
  EXPECT_NE(prompter_.texts[0].find("certificate verify failed"), std::string::npos)
      << prompter_.texts[0];
  EXPECT_EQ(d.focus(), SmppLinkDialog::Field::kHost);
  // Still the one bind of the good case. The refusal came before any SMPP data was sent, so the
  // user name and password never went to the unverified server.
  EXPECT_EQ(sink.Lines("BIND").size(), 1u);
}

TEST_F(SmppLinkDialogTest, ARunningGatewayStoppedForTheTestRunsAgainAfterSuccessAndFailure) {
  ASSERT_TRUE(Switches({"-STARTSMSSERVICE"}));
  // A started process is not enough: the web port must answer before the gateway counts as up and
  // its pid is worth comparing.
  ASSERT_TRUE(Answers(web_port_));
  SinkSmsc sink;
  ASSERT_TRUE(sink.Start(home_ / "sink.txt", {})) << sink.Output();
  SinkSmsc refusing;
  ASSERT_TRUE(refusing.Start(home_ / "refusing.txt", {"--bindstatus", "0x0d"}))
      << refusing.Output();
  const std::string question =
      "Gateway service is active.  Do you wish to temporarily stop the service to test the SMSC "
      "connection?";

  struct Case {
    SinkSmsc* peer;
    bool passes;
  } cases[] = {{&sink, true}, {&refusing, false}};
  for (const Case& c : cases) {
    // Taken anew in each round, since the round before has already replaced the process.
    const pid_t before = ServicePid(ServiceKind::kGateway);
    const std::string name = "SMPP - 127.0.0.1:" + std::to_string(c.peer->port());
    SmppLinkDialog d(setup_, nullptr, name + "\tUserName=u\tPassword=p");
    prompter_.texts.clear();
    prompter_.answers = {PromptAnswer::kYes};
    // Whether the login passes or is refused, the gateway must be running again when Ok() returns.
    // A changed pid is the proof that it was really stopped in between and not just left alone.
    EXPECT_EQ(d.Ok(), c.passes);
    ASSERT_FALSE(prompter_.texts.empty());
    EXPECT_EQ(prompter_.texts[0], question);
    EXPECT_TRUE(c.peer->WaitForLines("BIND", 1)) << c.peer->Output();
    EXPECT_TRUE(IsServiceRunning(ServiceKind::kGateway));
    EXPECT_NE(ServicePid(ServiceKind::kGateway), before);  // it was stopped and started
    // Waits until the new process serves requests, so the next round starts from a gateway that is
    // fully up.
    EXPECT_TRUE(Answers(web_port_));
  }

  // No: nothing is tested, the gateway keeps running and OK completes.
  const pid_t before = ServicePid(ServiceKind::kGateway);
  SmppLinkDialog d(setup_, nullptr, "SMPP - 127.0.0.1:" + std::to_string(refusing.port()));
  prompter_.texts.clear();
  prompter_.answers = {PromptAnswer::kNo};
  // Declining the stop still completes the dialog, but untested: the question is the only box,
  // without "SMPP Connection OK".
  EXPECT_TRUE(d.Ok());
  EXPECT_EQ(prompter_.texts, std::vector<std::string>{question});
  // This one bind dates from the loop above; the dialog added none.
  EXPECT_EQ(refusing.Lines("BIND").size(), 1u);
  EXPECT_EQ(ServicePid(ServiceKind::kGateway), before);
}

// A relaunch trigger raised while the gateway is stopped for a test waits for the test's end,
// and by then the gateway runs again.
TEST_F(SmppLinkDialogTest, ARelaunchDuringTheTestComesAfterTheGatewayRunsAgain) {
  ASSERT_TRUE(Switches({"-STARTSMSSERVICE"}));
  ASSERT_TRUE(Answers(web_port_));
  const pid_t before = ServicePid(ServiceKind::kGateway);
  SMSIniSetFilename(Ini());
  std::atomic<int> relaunches{0};
  std::atomic<bool> running_at_relaunch{false};
  control::WatchHooks hooks;
  // Short passes let the test see several of them during one bind attempt.
  hooks.period_ms = 50;
  // Called on the watch thread, hence the atomics. The running state is stored before the count
  // goes up, so whoever sees a count of 1 also sees the state that belongs to it.
  hooks.relaunch = [&] {
    running_at_relaunch = IsServiceRunning(ServiceKind::kGateway);
    relaunches.fetch_add(1);
  };
  ASSERT_TRUE(control::StartWatchThread(hooks));
  // Declared after the counters the hook refers to, so it is destroyed first. It ends the watch on
  // every way out, and the thread cannot touch variables that are gone.
  struct EndWatch {
    ~EndWatch() { control::CloseSheetAndWaitForWatch(); }
  } end_watch;

  // An SMSC that takes the connection, and while the test waits for its bind answer the trigger
  // grows; then it hangs up.
  uint16_t smsc_port = 0;
  platform::UniqueFd listener = web_testing::ListenLoopback(smsc_port);
  ASSERT_TRUE(listener.valid());
  // Starts at -1 so that the later comparison with 0 also fails when the SMSC thread never got
  // that far.
  std::atomic<int> relaunches_while_stopped{-1};
  std::atomic<bool> stopped_during_test{false};
  std::thread smsc([&] {
    pollfd ready{listener.get(), POLLIN, 0};
    // If no connection comes within a minute the thread gives up, so the join below cannot hang.
    if (::poll(&ready, 1, 60000) != 1) return;
    platform::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // The dialog is waiting for a bind answer at this moment, so this looks at the service in the
    // middle of the test.
    stopped_during_test = !IsServiceRunning(ServiceKind::kGateway);
    quendal::IniWriteString(Ini(), "PARLEN", "ConfigurationUpdateTriggerRestart",
                            std::string("20991231235959"));
    // Counts passes instead of sleeping: five more than now means the watch has looked at the file
    // after the trigger changed and held back, and was not merely slow.
    const uint64_t target = control::WatchPasses() + 5;
    WaitFor([&] { return control::WatchPasses() >= target; });
    // Last step before the thread ends; peer is closed as it goes out of scope. The dialog then
    // sees the connection drop without a bind answer and fails the login.
    relaunches_while_stopped = relaunches.load();
  });

  SmppLinkDialog d(setup_, nullptr,
                   "SMPP - 127.0.0.1:" + std::to_string(smsc_port) + "\tUserName=u\tPassword=p");
  prompter_.answers = {PromptAnswer::kYes};
  EXPECT_FALSE(d.Ok());
  // The join comes first, so both values written by the thread are final when they are checked.
  smsc.join();
  EXPECT_TRUE(stopped_during_test);
  EXPECT_EQ(relaunches_while_stopped.load(), 0);
  ASSERT_TRUE(prompter_.texts.size() >= 2u) << testing::PrintToString(prompter_.texts);
  EXPECT_EQ(
      prompter_.texts[1].rfind("Unable to login to SMPP server with specified parameters.", 0), 0u)
      << prompter_.texts[1];
  // The trigger was put off and not lost: one relaunch follows the test, and the gateway was
  // already running when it came.
  EXPECT_TRUE(WaitFor([&] { return relaunches.load() == 1; }));
  EXPECT_TRUE(running_at_relaunch);
  EXPECT_NE(ServicePid(ServiceKind::kGateway), before);
}

TEST_F(SmppLinkDialogTest, AnAppliedLinkIsWhatTheRestartedGatewayBindsAndSendsWith) {
  ASSERT_TRUE(Switches({"-STARTSMSSERVICE"}));
  ASSERT_TRUE(Answers(web_port_));
  SinkSmsc sink;
  ASSERT_TRUE(sink.Start(home_ / "sink.txt", {})) << sink.Output();
  control::SmscPage& page = Page();
  control::SmscHooks().choose_type = [](bool, bool) { return 1; };
  // Takes the place of showing the dialog: it fills the fields as an operator would and presses
  // OK, while RunSmppLinkDialog and the page's handling of the returned text are the real ones.
  control::SmscHooks().link_dialog = [&](control::SmscPage& p, control::LinkKind kind,
                                         std::string& text) {
    EXPECT_EQ(kind, control::LinkKind::kSmpp);
    return control::RunSmppLinkDialog(setup_, p, text, [&](SmppLinkDialog& d) {
      d.host = "127.0.0.1";
      d.port = std::to_string(sink.port());
      d.user_name = "u";
      d.password = "p";
      return d.Ok();
    });
  };
  page.Add();
  ASSERT_EQ(page.entries().size(), 1u) << testing::PrintToString(prompter_.texts);
  ASSERT_TRUE(sink.WaitForLines("UNBIND", 1)) << sink.Output();  // the dialog's own test
  ASSERT_TRUE(sheet_.Apply());
  // The answer must be queued before the tick, which is what brings up the restart question; an
  // empty script would answer No and the gateway would keep running without the link.
  prompter_.answers = {PromptAnswer::kYes};
  page.Tick();
  EXPECT_NE(std::find(prompter_.texts.begin(), prompter_.texts.end(),
                      "Configuration changes have been applied, do you wish to restart the "
                      "service for the changes to take effect?"),
            prompter_.texts.end());
  ASSERT_TRUE(Answers(web_port_));

  ASSERT_TRUE(sink.WaitForLines("BIND", 2)) << sink.Output();
  // The first bind was the dialog's own test, so the one at index 1 comes from the restarted
  // gateway. Its plain "p" shows that the gateway can open the sealed password stored in the
  // link's section.
  const std::string bind = sink.Lines("BIND").at(1);
  EXPECT_EQ(SinkField(bind, "system_id"), "u");
  EXPECT_EQ(SinkField(bind, "password"), "p");
  EXPECT_EQ(Key("SMPP - 127.0.0.1:" + std::to_string(sink.port()), "Password").rfind("sealed:", 0),
            0u);

  const std::string body = home_ / "submit.out";
  int code = -1;
  ASSERT_TRUE(platform::RunProcess(
      {"curl", "-s", "-o", body, "--max-time", "20",
       "http://127.0.0.1:" + std::to_string(web_port_) + "/?PhoneNumber=4477001&Text=Hello"},
      platform::SpawnOptions{}, 30000, &code));
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(sink.WaitForLines("SUBMIT", 1, 60s)) << sink.Output() << ReadFile(body);
  const std::string submit = sink.Lines("SUBMIT").at(0);
  EXPECT_EQ(SinkField(submit, "dst"), "4477001");
  // The message text in hex, one byte per character: 48 65 6C 6C 6F is "Hello".
  EXPECT_EQ(SinkField(submit, "sm"), "48656C6C6F");

  // Two more: the statistics dialog's figures are the gateway's own count of the link's sends.
  for (const char* number : {"4477002", "4477003"}) {
    ASSERT_TRUE(platform::RunProcess({"curl", "-s", "-o", body, "--max-time", "20",
                                      "http://127.0.0.1:" + std::to_string(web_port_) +
                                          "/?PhoneNumber=" + number + "&Text=Hello"},
                                     platform::SpawnOptions{}, 30000, &code));
  }
  ASSERT_TRUE(sink.WaitForLines("SUBMIT", 3, 60s)) << sink.Output();
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(sink.port());
  std::vector<std::string> lines;
  // The sink logs a submission as it arrives, which may be before the gateway has counted it, so
  // the figures are polled. Two lines are expected, the day's and the total, because all sends
  // fall on one day.
  EXPECT_TRUE(WaitFor(
      [&] {
        lines = control::LinkStatisticsLines(name);
        return lines.size() == 2 && lines[0].ends_with("\t3 messages");
      },
      30s))
      << testing::PrintToString(lines);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const std::string counters = ReadFile(GetNamedCounterPath(name));
  // The copy below uses the file's own length, so the size is checked first.
  ASSERT_EQ(counters.size(), kDailyCounterFileSize);
  DailyCounterBuffer buffer{};
  std::memcpy(buffer.data(), counters.data(), counters.size());
  // struct tm counts years from 1900 and months from 0, so both are adjusted before the day's
  // index is worked out. The raw counter must agree with the 3 messages in the dialog's lines.
  EXPECT_EQ(GetDailyCounter(buffer,
                            DayOfYearIndex(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday)),
            3u);
  // The wait above only records a failure and goes on, so the size is asserted before lines[1] is
  // used.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].rfind("   TOTAL - ", 0), 0u) << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" " + std::to_string(local.tm_year + 1900) + "\t3 messages"))
      << lines[1];

  // The day's SMSOUT log has the link's "OK" line for each.
  std::string out_log;
  // The log's folder and the date in its name are left open: every file under the data root whose
  // name starts with "SMSOUT-" is joined into one text before counting.
  for (const auto& file : std::filesystem::recursive_directory_iterator(home_.path()))
    if (file.path().filename().string().rfind("SMSOUT-", 0) == 0) out_log += ReadFile(file.path());
  size_t oks = 0;
  for (size_t at = out_log.find("OK -- " + name); at != std::string::npos;
       at = out_log.find("OK -- " + name, at + 1))
    ++oks;
  EXPECT_EQ(oks, 3u) << out_log;
}

}  // namespace
