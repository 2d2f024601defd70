// The SMPP interface against SMSC peers on 127.0.0.1: the Net::SMPP and node smpp peers for the
// bind, the submit and the receive side, and a peer on the plug-in's codec for throttling,
// failures, long messages, windows and a dropped connection.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "gateway/smsc/smpp_interface.h"
#include "gateway/smsc/smsc_receive.h"
#include "platform/file_lock.h"
#include "quendal/message_id_store.h"
#include "queue/interface_error_file.h"
#include "runtime/plugin_binding.h"
#include "smpp_interface_test_support.h"
#include "support/node_smpp.h"
#include "support/peer_required.h"

namespace {

using smpp_testing::Field;
using smpp_testing::LatePeer;
using smpp_testing::ScriptPeer;
using smpp_testing::SmppHome;
using smsc_testing::CountOccurrences;
using testing_support::WaitFor;
using namespace std::chrono_literals;

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

TEST(SmppPiecesTest, ReceiveExtrasGiveOptionsAndServiceType) {
  struct Case {
    const char* extra;
    const char* options;
    const char* service_type;
    bool resolve;
    const char* orig;
  } cases[] = {
      {"SMPPOption_source_port=1234; ServiceType= WAP", "SMPPOption_source_port=1234", "WAP", false,
       ""},
      {"smppoption_0x1400= ab ;SMPPOption_x=1", "smppoption_0x1400=ab ; SMPPOption_x=1", "", false,
       ""},
      {"ReceiptMsgIdOrig=77; ResolveReceiptID=Yes", "", "", true, "77"},
      {"ResolveReceiptID=yes", "", "", false, ""},  // exact case only
      {"", "", "", false, ""},
  };
  for (const Case& c : cases) {
    const SmppReceiveExtras got = ParseSmppReceiveExtras(c.extra);
    EXPECT_EQ(got.options, c.options) << c.extra;
    EXPECT_EQ(got.service_type, c.service_type) << c.extra;
    EXPECT_EQ(got.resolve_receipt_id, c.resolve) << c.extra;
    EXPECT_EQ(got.receipt_id_orig, c.orig) << c.extra;
  }
}

TEST(SmppPiecesTest, SubmitOptionsAndTarget) {
  SMSMessageRecord r;
  SmppLinkSettings s;
  EXPECT_EQ(BuildSmppSubmitOptions(r, s), "");
  r.smpp_options = "SMPPOption_source_port=9";
  r.submit_user = "alice";
  r.service_type = "CMT";
  s.validity = "2h";
  EXPECT_EQ(BuildSmppSubmitOptions(r, s),
            "SMPPOption_source_port=9; LocalUser=alice; ServiceType=CMT; Validity=2h");
  r.validity = "1d";
  s.use_tlv = true;
  EXPECT_EQ(BuildSmppSubmitOptions(r, s),
            "SMPPOption_source_port=9; LocalUser=alice; ServiceType=CMT; Validity=1d; "
            "LongMessage=SAR");
  r.smpp_options = std::string(800, 'x');
  EXPECT_EQ(BuildSmppSubmitOptions(r, s).size(), 750u);

  std::string host;
  uint16_t port = 0;
  SmppTargetOfName("SMPP - 192.0.2.7:2775", host, port);
  EXPECT_EQ(host, "192.0.2.7");
  EXPECT_EQ(port, 2775);
}

// Bind fields, the submit_sm, the SMSOUT line, the receipt's id in the message-id store, a
// received message on the receiver session and the keep-alive, against Net::SMPP.
TEST(SmppNetSmppTest, SubmitReceiveAndKeepAlive) {
  testing_support::TempDir out;
  ScriptPeer sink;
  ASSERT_TRUE(sink.Start(
      {"perl", std::string(SMPP_PEER_DIR) + "/smsc-sink.pl", "--port", "0", "--dlr", "--mo", "1"},
      out.dir() + "sink.txt"))
      << sink.Output();
  SmppHome h;
  h.Configure(sink.port(),
              "UserName=gwuser\nPassword=gwpass\nSystemType=VMA\nSenderAddress=4400\n"
              "Receive=Yes\nKeepAlive=1\n");
  h.Queue("PhoneNumber=+46701234567\nSender=4400\nData=Hello there\nReceiptRequested=Yes\n",
          "M1.req");
  h.Start();

  ASSERT_TRUE(sink.WaitForLines("SUBMIT", 1)) << sink.Output();
  ASSERT_TRUE(h.WaitForOut("OK -- " + h.name)) << h.OutLog();
  const std::vector<std::string> binds = sink.Lines("BIND bind_transmitter");
  ASSERT_EQ(binds.size(), 1u) << sink.Output();
  EXPECT_EQ(Field(binds[0], "system_id"), "gwuser");
  EXPECT_EQ(Field(binds[0], "password"), "gwpass");
  EXPECT_EQ(Field(binds[0], "system_type"), "VMA");
  const std::string submit = sink.Lines("SUBMIT")[0];
  EXPECT_EQ(Field(submit, "src"), "4400");
  EXPECT_EQ(Field(submit, "dst"), "46701234567");
  EXPECT_EQ(Field(submit, "dcs"), "0");
  EXPECT_EQ(Field(submit, "sm"), Hex("Hello there"));
  EXPECT_EQ(Field(submit, "rd"), "1");
  const std::string id = Field(submit, "id");
  const std::string out_log = h.OutLog();
  EXPECT_NE(out_log.find("OK -- SMPP - 127.0.0.1:" + std::to_string(sink.port())),
            std::string::npos);
  EXPECT_NE(out_log.find(id), std::string::npos) << out_log;

  // The receipt refers to the gateway's message through the store.
  std::string gateway_id;
  EXPECT_TRUE(WaitFor(
      [&] { return SMSCMessageIdGet(h.name, id, &gateway_id, nullptr, nullptr, nullptr) != 0; }));
  EXPECT_EQ(gateway_id, "M1");
  ASSERT_TRUE(sink.WaitForLines("DELIVER_RESP", 2)) << sink.Output();  // receipt and MO taken

  // The message from the receiver session: one SMSIN line (the receipt has none) and a file.
  ASSERT_TRUE(sink.WaitForLines("BIND bind_receiver", 1)) << sink.Output();
  EXPECT_TRUE(WaitFor([&] { return CountOccurrences(h.InLog(), "MO test 1") == 1; })) << h.InLog();
  EXPECT_EQ(CountOccurrences(h.InLog(), "stat:DELIVRD"), 0) << h.InLog();
  EXPECT_TRUE(WaitFor([&] { return !h.FilesIn("SMS-IN").empty(); }));

  // Idle for more than KeepAlive: enquire_link.
  EXPECT_TRUE(sink.WaitForLines("ENQUIRE", 1, 10s)) << sink.Output();
  h.Stop();
  EXPECT_TRUE(sink.WaitForLines("UNBIND", 1, 10s)) << sink.Output();
  SMSCMessageIdCloseStore();
}

// The section's AddressRange, BindTON and BindNPI (which the control program's test binds with)
// go out in the bind through the plug-in's range entry point; absent ones as the defaults.
TEST(SmppNetSmppTest, AddressRangeReachesTheBind) {
  struct Case {
    const char* keys;
    const char* range;
    const char* ton;
    const char* npi;
  } cases[] = {
      {"AddressRange=^4477[0-9]+$\n", "^4477[0-9]+$", "0", "0"},
      {"BindTON=1\nBindNPI=9\n", "", "1", "9"},
  };
  for (const Case& c : cases) {
    testing_support::TempDir out;
    ScriptPeer sink;
    ASSERT_TRUE(sink.Start({"perl", std::string(SMPP_PEER_DIR) + "/smsc-sink.pl", "--port", "0"},
                           out.dir() + "sink.txt"))
        << sink.Output();
    SmppHome h;
    h.Configure(sink.port(), std::string("UserName=gwuser\nPassword=gwpass\n") + c.keys);
    h.Queue("PhoneNumber=46701234567\nData=range\n");
    h.Start();
    ASSERT_TRUE(sink.WaitForLines("SUBMIT", 1)) << sink.Output();
    const std::string bind = sink.Lines("BIND bind_transmitter").at(0);
    EXPECT_EQ(Field(bind, "address_range"), c.range) << c.keys;
    EXPECT_EQ(Field(bind, "addr_ton"), c.ton) << c.keys;
    EXPECT_EQ(Field(bind, "addr_npi"), c.npi) << c.keys;
    h.Stop();
    EXPECT_TRUE(sink.WaitForLines("UNBIND", 1, 10s)) << sink.Output();
  }
}

// An SMSC on the node smpp package (installed at test time): "listening <port>", then BIND,
// SUBMIT and UNBIND lines. With a key and a certificate it speaks TLS.
constexpr char kNodeSmsc[] = R"JS(
const fs = require('fs');
const smpp = require('smpp');
const options = process.argv.length > 3
    ? { key: fs.readFileSync(process.argv[2]), cert: fs.readFileSync(process.argv[3]) } : {};
let n = 0;
const server = smpp.createServer(options, (session) => {
  session.on('bind_transmitter', (pdu) => {
    console.log(`BIND system_id=${pdu.system_id} password=${pdu.password} system_type=${pdu.system_type} `);
    session.send(pdu.response());
  });
  session.on('submit_sm', (pdu) => {
    n++;
    const id = 'node' + n;
    const sm = pdu.short_message && pdu.short_message.message !== undefined
        ? pdu.short_message.message : pdu.short_message;
    console.log(`SUBMIT id=${id} src=${pdu.source_addr} dst=${pdu.destination_addr} dcs=${pdu.data_coding} sm=${Buffer.from(String(sm)).toString('hex').toUpperCase()} `);
    session.send(pdu.response({ message_id: id }));
  });
  session.on('enquire_link', (pdu) => session.send(pdu.response()));
  session.on('unbind', (pdu) => { session.send(pdu.response()); console.log('UNBIND'); session.close(); });
  session.on('error', () => {});
});
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => console.log('listening ' + server.address().port));
)JS";

// The script's path, or empty when the package cannot be installed.
std::string NodeSmscScript() {
  const std::string dir = SMPP_NODE_DIR;
  std::filesystem::create_directories(dir);
  if (!testing_support::EnsureNodeSmpp(dir)) return {};
  const std::string script = dir + "/smsc.js";
  testing_support::WriteFile(script, kNodeSmsc);
  return script;
}

// One submit to the node SMSC, plain and over TLS (the SMSC's certificate is trusted through
// SSL_CERT_FILE and names 127.0.0.1).
TEST(SmppNodeTest, SubmitAgainstNodeSmsc) {
  const std::string script = NodeSmscScript();
  if (script.empty()) {
    SKIP_OR_FAIL_WITHOUT_PEER()
        << "npm could not install the smpp package (registry unreachable?); see " << SMPP_NODE_DIR
        << "/npm.log";
  }
  testing_support::TempDir out;
  const std::string key = out.dir() + "key.pem";
  const std::string cert = out.dir() + "cert.pem";
  const bool have_cert = plugin_testing::RunQuietly(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
       "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      out.dir() + "openssl.txt");
  ASSERT_TRUE(have_cert) << testing_support::ReadFile(out.dir() + "openssl.txt");
  testing_support::ScopedEnv trust("SSL_CERT_FILE", cert);
  testing_support::ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
  ResetPluginBindingsForTests();
  ASSERT_TRUE(SslAvailable());

  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ScriptPeer smsc;
    std::vector<std::string> argv = {"node", script};
    if (tls) argv.insert(argv.end(), {key, cert});
    ASSERT_TRUE(smsc.Start(argv, out.dir() + "node.txt")) << smsc.Output();
    SmppHome h;
    h.Configure(smsc.port(), std::string("UserName=nodeuser\nPassword=pw\nSystemType=SYS\n") +
                                 (tls ? "UseSSL=Yes\n" : ""));
    h.Queue("PhoneNumber=46709999999\nSender=Gateway\nData=Hello node\n");
    h.Start();
    ASSERT_TRUE(h.WaitForOut("OK -- " + h.name)) << h.OutLog() << smsc.Output();
    const std::string bind = smsc.Lines("BIND")[0];
    EXPECT_EQ(Field(bind, "system_id"), "nodeuser");
    EXPECT_EQ(Field(bind, "password"), "pw");
    EXPECT_EQ(Field(bind, "system_type"), "SYS");
    const std::string submit = smsc.Lines("SUBMIT")[0];
    EXPECT_EQ(Field(submit, "dst"), "46709999999");
    EXPECT_EQ(Field(submit, "src"), "Gateway");
    EXPECT_EQ(Field(submit, "sm"), Hex("Hello node"));
    EXPECT_NE(h.OutLog().find("node1"), std::string::npos) << h.OutLog();
    h.Stop();
    EXPECT_TRUE(smsc.WaitForLines("UNBIND", 1, 10s)) << smsc.Output();
  }
}

// A TLS SMSC whose certificate is not trusted: the negotiation failure text, no bind.
TEST(SmppNodeTest, UntrustedCertificateIsRefused) {
  const std::string script = NodeSmscScript();
  if (script.empty()) SKIP_OR_FAIL_WITHOUT_PEER() << "npm could not install the smpp package";
  testing_support::TempDir out;
  const std::string key = out.dir() + "key.pem";
  const std::string cert = out.dir() + "cert.pem";
  ASSERT_TRUE(plugin_testing::RunQuietly(
      {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
       "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
      out.dir() + "openssl.txt"));
  testing_support::ScopedEnv trust("SSL_CERT_FILE", out.dir() + "none.pem");
  testing_support::ScopedEnv program_dir("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
  ResetPluginBindingsForTests();
  ASSERT_TRUE(SslAvailable());
  ScriptPeer smsc;
  ASSERT_TRUE(smsc.Start({"node", script, key, cert}, out.dir() + "node.txt")) << smsc.Output();
  SmppHome h;
  h.Configure(smsc.port(), "UseSSL=Yes\n");
  h.Start();
  ASSERT_TRUE(h.WaitForOut(
      "SMPP Failure -- Unable to negotiate SSL/TLS connection with SMPP server at 127.0.0.1:" +
      std::to_string(smsc.port())))
      << h.OutLog();
  EXPECT_TRUE(smsc.Lines("BIND").empty());
}

// A codec peer with statuses per submit, for the outcome of each SMPP answer.
class SmppCodecTest : public ::testing::Test {
 protected:
  mordax_testing::Peer peer_;
  SmppHome h_;
};

TEST_F(SmppCodecTest, ThrottledFourTimesThenSent) {
  std::atomic<int> n{0};
  peer_.submit_status = [&](const mordax::Pdu&) { return ++n <= 4 ? 0x58u : 0u; };
  peer_.Start();
  h_.Configure(peer_.port(), "SMPPThrottleErrorDelay=0\n");
  h_.Queue("PhoneNumber=46701\nData=throttled\n", "T1.req");
  h_.Start();
  ASSERT_TRUE(h_.WaitForOut("OK -- " + h_.name)) << h_.OutLog();
  const std::string log = h_.OutLog();
  EXPECT_EQ(CountOccurrences(log, "T1.req,,46701,Retry Pending - "), 4) << log;
  EXPECT_LT(log.find("Retry Pending"), log.find("OK -- "));
  EXPECT_EQ(peer_.Count(mordax::kSubmitSm), 5u);
  EXPECT_EQ(h_.QueuedFiles(), 0);
}

TEST_F(SmppCodecTest, FailureStatuses) {
  // One file per status; the peer answers by recipient.
  struct Case {
    const char* recipient;
    uint32_t status;
    bool permanent;
  } cases[] = {
      {"46711", 0x0B, true},   // invalid destination: never retried
      {"46712", 0x45, true},   // in SMPPRejectErrorCodes
      {"46713", 0x08, false},  // system error: retried
  };
  peer_.submit_status = [&](const mordax::Pdu& pdu) {
    for (const Case& c : cases)
      if (pdu.destination_addr == c.recipient) return c.status;
    return 0u;
  };
  peer_.Start();
  h_.Configure(peer_.port(), "SMPPRejectErrorCodes=45,46\n", "RetryMaxAttempts=5\n");
  for (const Case& c : cases) h_.Queue(std::string("PhoneNumber=") + c.recipient + "\nData=x\n");
  h_.Start();
  ASSERT_TRUE(WaitFor([&] { return CountOccurrences(h_.OutLog(), "Retry Pending") >= 1; }));
  ASSERT_TRUE(WaitFor([&] { return h_.QueuedFiles() == 1; })) << h_.OutLog();
  h_.Stop();
  const std::string log = h_.OutLog();
  for (const Case& c : cases) {
    size_t submits = 0;
    for (const mordax::Pdu& p : peer_.Pdus(mordax::kSubmitSm))
      if (p.destination_addr == c.recipient) ++submits;
    if (c.permanent) {
      EXPECT_EQ(submits, 1u) << c.recipient;
      EXPECT_EQ(CountOccurrences(log, std::string(",") + c.recipient + ",Retry Pending"), 0);
      EXPECT_NE(log.find(std::string(",") + c.recipient + ","), std::string::npos);
    } else {
      EXPECT_GE(submits, 1u) << c.recipient;
    }
  }
}

TEST_F(SmppCodecTest, WrongPasswordIsALoginFailure) {
  peer_.bind_status = 0x0E;
  peer_.Start();
  h_.Configure(peer_.port(), "UserName=u\nPassword=wrong\n");
  h_.Start();
  const std::string text =
      "SMPP Failure -- Unable to login to SMPP server with specified parameters:  ";
  ASSERT_TRUE(h_.WaitForOut(",System,," + h_.name + "," + text)) << h_.OutLog();
  const std::string error_file = InterfaceErrorFilePath(h_.name);
  ASSERT_TRUE(WaitFor([&] { return testing_support::Exists(error_file); }));
  EXPECT_EQ(testing_support::ReadFile(error_file).rfind(text, 0), 0u);
  EXPECT_EQ(peer_.Count(mordax::kSubmitSm), 0u);
}

TEST_F(SmppCodecTest, UnreachableSmscIsAConnectFailure) {
  const uint16_t port = plugin_testing::FreePort();
  h_.Configure(port, "");
  h_.Start();
  ASSERT_TRUE(h_.WaitForOut("SMPP Failure -- Unable to connect to SMPP server at 127.0.0.1:" +
                            std::to_string(port)))
      << h_.OutLog();
}

// 300 GSM characters: three segments in order on one link, with a concatenation UDH or, with
// UseTLV, with the sar_ parameters.
TEST_F(SmppCodecTest, LongTextGoesOutInOrderedSegments) {
  peer_.Start();
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + i % 26);
  struct Case {
    const char* section;
    bool sar;
  } cases[] = {{"", false}, {"UseTLV=Yes\n", true}};
  size_t seen = 0;
  for (const Case& c : cases) {
    SmppHome h;
    h.Configure(peer_.port(), c.section);
    h.Queue("PhoneNumber=46700\nData=" + text + "\n");
    h.Start();
    ASSERT_TRUE(h.WaitForOut("OK -- " + h.name)) << h.OutLog();
    h.Stop();
    std::vector<mordax::Pdu> submits = peer_.Pdus(mordax::kSubmitSm);
    submits.erase(submits.begin(), submits.begin() + static_cast<long>(seen));
    seen += submits.size();
    ASSERT_EQ(submits.size(), 2u) << c.section;  // 153 + 147 septets
    std::string joined;
    for (size_t i = 0; i < submits.size(); ++i) {
      const mordax::Pdu& p = submits[i];
      if (c.sar) {
        EXPECT_EQ(p.esm_class & 0x40, 0);
        ASSERT_NE(p.FindTlv(mordax::kTagSarSegmentSeqnum), nullptr);
        EXPECT_EQ(mordax::TlvInteger(*p.FindTlv(mordax::kTagSarSegmentSeqnum)), i + 1);
        EXPECT_EQ(mordax::TlvInteger(*p.FindTlv(mordax::kTagSarTotalSegments)), 2u);
        joined += p.short_message;
      } else {
        ASSERT_EQ(p.esm_class & 0x40, 0x40);
        const std::string& sm = p.short_message;
        ASSERT_GE(sm.size(), 6u);
        EXPECT_EQ(static_cast<unsigned char>(sm[5]), i + 1);  // sequence
        EXPECT_EQ(static_cast<unsigned char>(sm[4]), 2);      // total
        joined += sm.substr(6);
      }
    }
    EXPECT_EQ(joined, text) << c.section;
  }
}

// A message the plug-in cannot encode (an optional parameter SMPP does not know, or more than
// 255 segments: a 130-octet element leaves 4 octets of each segment to 2,000 octets of data)
// fails for good at its first attempt, synchronous or windowed, while the next message goes out.
TEST(SmppOutcomeTest, MessageThatCannotBeEncodedFailsForGoodAtOnce) {
  const std::string big_udh = "822580" + std::string(256, '0');
  const struct Case {
    std::string lines, text;
  } cases[] = {
      {"Data=x\nSMPPOptions=SMPPOption_no_such_thing=1\n", "Message cannot be encoded for SMPP"},
      {"UDH=" + big_udh + "\nBinary=1\ndcs=F5\nData=" + std::string(4000, 'A') + "\n",
       "Message too long: more than 255 segments"},
  };
  for (const Case& c : cases) {
    for (const char* section : {"WindowSize=0\n", "WindowSize=10\n"}) {
      SCOPED_TRACE(c.text + " " + section);
      mordax_testing::Peer peer;
      peer.Start();
      SmppHome h;
      h.Configure(peer.port(), section);
      const std::string bad = h.Queue("PhoneNumber=46721\n" + c.lines, "B1.req");
      h.Queue("PhoneNumber=46722\nData=fine\n", "G1.req");
      h.Start();
      ASSERT_TRUE(h.WaitForOut("G1.req,,46722,OK -- " + h.name)) << h.OutLog();
      ASSERT_TRUE(h.WaitForOut("B1.req,,46721," + c.text + " -- " + h.name)) << h.OutLog();
      ASSERT_TRUE(WaitFor([&] { return h.QueuedFiles() == 0; })) << h.OutLog();
      h.Stop();
      const std::string log = h.OutLog();
      EXPECT_EQ(CountOccurrences(log, "B1.req,"), 1) << log;
      EXPECT_EQ(CountOccurrences(log, "Retry Pending"), 0) << log;
      EXPECT_EQ(peer.Count(mordax::kSubmitSm), 1u);
      // Failed for good: the copy in the error queue.
      EXPECT_TRUE(testing_support::Exists(bad.substr(0, bad.size() - 4) + ".ERR"));
    }
  }
}

// 1,000 files through a window of 10: never more than 10 unanswered, each sent once, nothing
// left claimed; a window of 0, and WDPAdaptation without UseTLV, submit one at a time.
TEST(SmppWindowTest, WindowBoundsOutstandingSubmits) {
  struct Case {
    const char* section;
    int files;
    size_t max_outstanding;
    const char* global = "";
  } cases[] = {
      {"WindowSize=10\n", 1000, 10},
      {"WindowSize=0\n", 60, 1},
      {"WindowSize=10\nWDPAdaptation=Yes\n", 60, 1},
      {"WindowSize=3\n", 60, 3, "AsyncReceiveMessages=Yes\nAsyncCallbackThreads=2\n"},
  };
  for (const Case& c : cases) {
    LatePeer peer;
    SmppHome h;
    h.Configure(peer.port(), c.section, c.global);
    for (int i = 0; i < c.files; ++i)
      h.Queue("PhoneNumber=4670" + std::to_string(i) + "\nData=window " + std::to_string(i) + "\n");
    h.Start();
    ASSERT_TRUE(h.WaitForOut("OK -- " + h.name, c.files, 60s))
        << c.section << CountOccurrences(h.OutLog(), "OK -- ");
    h.Stop();
    EXPECT_LE(peer.max_unanswered(), c.max_outstanding) << c.section;
    if (c.max_outstanding > 1) {
      EXPECT_GT(peer.max_unanswered(), 1u) << c.section;
    }
    const std::map<std::string, int> texts = peer.texts();
    EXPECT_EQ(texts.size(), static_cast<size_t>(c.files)) << c.section;
    for (const auto& [text, count] : texts) EXPECT_EQ(count, 1) << text;
    EXPECT_EQ(CountOccurrences(h.OutLog(), "OK -- "), c.files);
    EXPECT_EQ(h.QueuedFiles(), 0);
    EXPECT_EQ(smpp_testing::OpenFilesUnder(h.home.QueueDir()), 0);
    EXPECT_GE(peer.peer().Count(mordax::kUnbind), 1u);
  }
}

// Long messages through a window (and one at a time): each message's segments reach the SMSC
// once and in order, and no queued or open file is left behind.
TEST(SmppWindowTest, LongMessagesGoOutOnceAndInOrder) {
  constexpr int kMessages = 40;
  constexpr int kSegments = 3;
  for (const char* section : {"WindowSize=10\n", "WindowSize=0\n"}) {
    SCOPED_TRACE(section);
    LatePeer peer;
    SmppHome h;
    h.Configure(peer.port(), section);
    for (int m = 0; m < kMessages; ++m) {
      for (int s = 1; s <= kSegments; ++s) {
        char name[64];
        std::snprintf(name, sizeof name, "SAR-w%d-%x-%d-%d.req", m, m, kSegments, s);
        h.Queue("PhoneNumber=4670" + std::to_string(m) + "\nData=m" + std::to_string(m) + "s" +
                    std::to_string(s) + "\n",
                name);
      }
    }
    h.Start();
    ASSERT_TRUE(h.WaitForOut("OK -- " + h.name, kMessages * kSegments, 60s)) << h.OutLog();
    ASSERT_TRUE(WaitFor([&] { return h.QueuedFiles() == 0; })) << h.QueuedFiles();
    h.Stop();
    std::map<std::string, int> last;  // by message: its last segment seen
    for (const mordax::Pdu& p : peer.peer().Pdus(mordax::kSubmitSm)) {
      const std::string& text = p.short_message;
      const std::string message = text.substr(0, text.find('s'));
      EXPECT_EQ(text, message + "s" + std::to_string(++last[message]));
    }
    EXPECT_EQ(last.size(), static_cast<size_t>(kMessages));
    for (const auto& [message, segments] : last) EXPECT_EQ(segments, kSegments) << message;
    EXPECT_EQ(smpp_testing::OpenFilesUnder(h.home.QueueDir()), 0);
  }
}

// The SMSC drops the connection with a full window: nothing is lost or sent twice by the
// gateway's account, and the link comes back.
TEST(SmppWindowTest, DroppedConnectionLosesNothing) {
  constexpr int kFiles = 200;
  LatePeer peer;
  peer.DropAfter(57);
  SmppHome h;
  h.Configure(peer.port(), "WindowSize=10\n", "RetryMaxAttempts=10\n");
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    const std::string name = "D" + std::to_string(i) + ".req";
    names.push_back(name);
    h.Queue("PhoneNumber=4671" + std::to_string(i) + "\nData=drop " + std::to_string(i) + "\n",
            name);
  }
  h.Start();
  ASSERT_TRUE(WaitFor([&] { return peer.peer().Count(mordax::kBindTransmitter) >= 2; }, 20s));
  ASSERT_TRUE(h.WaitForOut("OK -- " + h.name, kFiles, 60s)) << h.OutLog();
  h.Stop();
  const std::string log = h.OutLog();
  int sent_lines = 0;
  for (const std::string& name : names) {
    const std::string key = "," + name + ",";
    size_t count = 0;
    for (size_t p = log.find(key); p != std::string::npos; p = log.find(key, p + 1)) {
      const size_t end = log.find('\n', p);
      if (log.substr(p, end - p).find(",OK -- ") != std::string::npos) ++count;
    }
    EXPECT_EQ(count, 1u) << name;
    sent_lines += static_cast<int>(count);
  }
  EXPECT_EQ(sent_lines, kFiles);
  EXPECT_GE(CountOccurrences(log, "Retry Pending"), 1) << log;
  EXPECT_EQ(h.QueuedFiles(), 0);
  EXPECT_EQ(smpp_testing::OpenFilesUnder(h.home.QueueDir()), 0);
}

}  // namespace

namespace {

// A throttled windowed submit is sent again in the same scan until the SMSC takes it.
TEST(SmppWindowTest, ThrottledSubmitIsSentAgainAtOnce) {
  std::atomic<int> throttles{0};
  LatePeer peer([&](const mordax::Pdu& pdu) {
    return pdu.short_message == "slow" && ++throttles <= 2 ? 0x58u : 0u;
  });
  SmppHome h;
  h.Configure(peer.port(), "WindowSize=5\nSMPPThrottleErrorDelay=0\n");
  h.Queue("PhoneNumber=46720\nData=slow\n", "A0.req");
  for (int i = 1; i <= 20; ++i) h.Queue("PhoneNumber=46720\nData=fast " + std::to_string(i) + "\n");
  h.Start();
  ASSERT_TRUE(h.WaitForOut("OK -- " + h.name, 21)) << h.OutLog();
  h.Stop();
  const std::string log = h.OutLog();
  EXPECT_EQ(CountOccurrences(log, "A0.req,,46720,Retry Pending - "), 2) << log;
  EXPECT_EQ(peer.texts()["slow"], 3);
  EXPECT_EQ(h.QueuedFiles(), 0);
}

// A window that waits for answers that do not come holds no log line: the messages already
// answered show in the message log while the window stays full.
TEST(SmppWindowTest, StalledWindowHoldsNoLogLine) {
  mordax_testing::Peer peer;
  peer.Start([](mordax_testing::Peer&, const mordax::Pdu& pdu) {
    return pdu.command_id == mordax::kSubmitSm && pdu.short_message.rfind("stall", 0) == 0;
  });
  SmppHome h;
  h.Configure(peer.port(), "WindowSize=3\n");
  // Sent in name order: three answered, three never answered, three that wait for room.
  for (const std::string group : {"A", "B", "C"}) {
    for (int i = 1; i <= 3; ++i) {
      h.Queue("PhoneNumber=4672" + std::to_string(i) +
                  "\nData=" + (group == "B" ? "stall" : "sent") + "\n",
              group + std::to_string(i) + ".req");
    }
  }
  h.Start();
  ASSERT_TRUE(WaitFor([&] { return peer.Count(mordax::kSubmitSm) >= 6; }, 20s));
  EXPECT_TRUE(h.WaitForOut("OK -- " + h.name, 3, 5s)) << h.OutLog();
  EXPECT_EQ(peer.Count(mordax::kSubmitSm), 6u) << "the window stays full";
  h.Stop();
}

// What a claim reads is what goes out, and exactly the sent files go: a small file and a large
// one (its recipient behind 9,000 bytes of other keys) are sent and removed; a file routed
// elsewhere and one another claimer holds stay as they were, and the held one goes once let go.
// Windowed and one submit at a time.
TEST(SmppSendTest, SendsWhatItClaimedAndRemovesExactlyTheSentFiles) {
  for (const char* section : {"WindowSize=10\n", "WindowSize=0\n"}) {
    LatePeer peer;
    SmppHome h;
    h.Configure(peer.port(), section);
    const std::string q = h.home.QueueDir();
    const std::string padding = "Padding=" + std::string(9000, 'p') + "\n";
    h.Queue("PhoneNumber=4673001\nData=small\n", "S1.req");
    h.Queue(padding + "PhoneNumber=4673002\nData=large\n", "L1.req");
    const std::string elsewhere =
        h.Queue("PhoneNumber=4673003\nData=away\nSMSCRoute=Other\n", "E1.req");
    const std::string held = h.Queue("PhoneNumber=4673004\nData=held\n", "H1.req");
    const std::string elsewhere_text = testing_support::ReadFile(elsewhere);
    const std::string held_text = testing_support::ReadFile(held);
    platform::UniqueFd other_claim(::open(held.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(platform::LockFile(other_claim.get(), /*exclusive=*/true, /*blocking=*/false));

    h.Start();
    ASSERT_TRUE(h.WaitForOut("OK -- " + h.name, 2)) << section << h.OutLog();
    EXPECT_EQ(peer.texts(), (std::map<std::string, int>{{"small", 1}, {"large", 1}})) << section;
    // Gone soon after their lines: sent files leave the queue on a thread of their own.
    EXPECT_TRUE(WaitFor([&] {
      return !testing_support::Exists(q + "S1.req") && !testing_support::Exists(q + "L1.req");
    })) << section;
    EXPECT_EQ(testing_support::ReadFile(elsewhere), elsewhere_text) << section;
    EXPECT_EQ(testing_support::ReadFile(held), held_text) << section;

    other_claim.reset();
    ASSERT_TRUE(h.WaitForOut("OK -- " + h.name, 3)) << section << h.OutLog();
    h.Stop();
    EXPECT_EQ(peer.texts()["held"], 1) << section;
    EXPECT_FALSE(testing_support::Exists(held)) << section;
    EXPECT_EQ(testing_support::ReadFile(elsewhere), elsewhere_text) << section;
    const std::string log = h.OutLog();
    for (const char* name : {"S1.req,", "L1.req,", "H1.req,"})
      EXPECT_EQ(CountOccurrences(log, name), 1) << section << name << log;
    EXPECT_EQ(CountOccurrences(log, "E1.req,"), 0) << section << log;
    EXPECT_EQ(smpp_testing::OpenFilesUnder(q), 0) << section;
  }
}

// WDPAdaptation without UseTLV sends the queued segments of a long message as one submit,
// and leaves them all queued while one is missing.
TEST(SmppRecombinationTest, SegmentsGoOutAsOneMessage) {
  mordax_testing::Peer peer;
  peer.Start();
  SmppHome h;
  h.Configure(peer.port(), "WDPAdaptation=Yes\n");
  const std::string first = "PhoneNumber=46730\nUDH=050003AB0201\nData=Hello \n";
  const std::string second = "PhoneNumber=46730\nUDH=050003AB0202\nData=world\n";
  const std::string q = h.home.QueueDir();
  h.Queue(first, "SAR-m1-ab-2-1.req");
  h.Queue(first, "SAR-m2-ac-2-1.req");  // its second segment never comes
  h.Queue(second, "SAR-m1-ab-2-2.req");
  h.Start();
  ASSERT_TRUE(h.WaitForOut("OK -- " + h.name, 2)) << h.OutLog();
  h.Stop();
  const std::vector<mordax::Pdu> submits = peer.Pdus(mordax::kSubmitSm);
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_EQ(submits[0].short_message, "Hello world");
  EXPECT_EQ(submits[0].esm_class & 0x40, 0);
  EXPECT_FALSE(testing_support::Exists(q + "SAR-m1-ab-2-1.req"));
  EXPECT_FALSE(testing_support::Exists(q + "SAR-m1-ab-2-2.req"));
  EXPECT_TRUE(testing_support::Exists(q + "SAR-m2-ac-2-1.req"));
}

}  // namespace
