// libWendral.so through its binding: WSP over WTP against a small WAP gateway of our own on
// UDP (connect, GET, POST, disconnect, a lost datagram sent again, reply statuses), the HTTP
// proxy form against a python3 proxy, dial-up through a stub dial program, the entry list,
// and modems borrowed through the library.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/modem_sharing.h"
#include "platform/serial_port.h"
#include "plugin_test_support.h"
#include "runtime/plugin_binding.h"
#include "support/gateway_process.h"
#include "support/modem_emulator.h"
#include "support/peer_required.h"

namespace {

using plugin_testing::BinDir;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteFile;
using Bytes = std::vector<uint8_t>;

// Base for every test here. The members create a fresh home folder and point the environment at it
// before SetUp runs, so the library is loaded with those settings in place. The binding is reset
// before and after each test, so that no test works with one left behind by another.
class WendralTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPluginBindingsForTests();
    ASSERT_NE(LoadWapGatewayLibrary(), nullptr) << "libWendral.so in " << BinDir();
  }
  void TearDown() override { ResetPluginBindingsForTests(); }
  const WendralEntryPoints& w() const { return Wendral(); }
  // The section header and these lines are the whole file, so a later call has to repeat each
  // setting the test still needs. Each line brings its own line break.
  void Ini(const std::string& lines) { WriteFile(home_ / "WENDRAL.INI", "[WENDRAL]\n" + lines); }
  // Without a log this gives an empty string, so a search in it fails with a plain message.
  std::string DebugText() const {
    return Exists(home_ / "WENDRALDEBUG.LOG") ? ReadFile(home_ / "WENDRALDEBUG.LOG") : "";
  }

  // Declared before the two environment members because their initialisers use its path. Members
  // are destroyed in reverse order, so the folder outlives both.
  TempDir home_;
  ScopedEnv home_env_{"ZORVAT_HOME", home_.path()};
  ScopedEnv program_env_{"ZORVAT_PROGRAM_DIR", BinDir()};
};

// --- A WAP gateway of the test's own: WTP responder and WSP server on UDP 127.0.0.1 --------

uint32_t ReadUintvar(const Bytes& b, size_t& at) {
  // Seven bits come from each byte, high part first, and a set top bit means that another byte
  // follows. The bytes 81 0A give (1 << 7) | 10 = 138. The position is left behind the last byte
  // read, and input that ends early gives the value so far.
  uint32_t v = 0;
  while (at < b.size()) {
    const uint8_t c = b[at++];
    v = (v << 7) | (c & 0x7F);
    if (!(c & 0x80)) break;
  }
  return v;
}

// The head is taken by value, so the caller's bytes stay as they were and the longer copy is
// returned.
Bytes Cat(Bytes head, const Bytes& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// Writes one or two bytes, so the value must stay below 0x4000. 200 becomes 81 48. The header
// block measured with it here is 24 bytes long and takes one byte.
void PutUintvar(Bytes& out, uint32_t v) {
  if (v >= 0x80) out.push_back(static_cast<uint8_t>(0x80 | (v >> 7)));
  out.push_back(v & 0x7F);
}

// Application headers (text name, text value) as our client sends them.
std::vector<std::string> TextHeaders(const Bytes& b, size_t at, size_t end) {
  // The pairs lie as name, NUL, value, NUL. The end must not lie past the buffer, because the
  // indexing is checked against the end alone.
  std::vector<std::string> out;
  while (at < end) {
    std::string name, value;
    while (at < end && b[at]) name += static_cast<char>(b[at++]);
    // Steps over the NUL. If the terminator is missing, the position passes the end by one and the
    // loops stop there.
    ++at;
    while (at < end && b[at]) value += static_cast<char>(b[at++]);
    ++at;
    // Joined in the form of an HTTP header line, so that a test can look for the same text it
    // sent.
    out.push_back(name + ": " + value);
  }
  return out;
}

// One GET or POST as taken apart by the gateway thread. The content type is either a single byte
// with its top bit set or the characters of a text type without the NUL. It stays empty for a GET.
struct SeenRequest {
  uint8_t method = 0;
  std::string uri;
  Bytes content_type;
  std::vector<std::string> headers;
  std::string body;
};

// A thread of its own answers each datagram while the test calls the library. Loop handles the WTP
// layer (recording, dropping, acknowledgements, segments) and Serve the WSP request inside it. The
// lists are shared under the mutex and handed out as copies, while the flags and counters are
// atomic. What the test reads may lag behind the library call, so late events such as
// acknowledgements have to be waited for.
class WspResponder {
 public:
  WspResponder() {
    fd_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &size);
    // The zeroed address asks for port 0, so the kernel picks a free one, and it is read back here
    // for address().
    port_ = ntohs(a.sin_port);
    // Started last, once the socket is bound and the port is known.
    loop_ = std::thread([this] { Loop(); });
  }
  // The flag is seen after at most one poll timeout of 50 ms. The join has to come before the
  // members go, as the thread uses them and a joinable thread must not be destroyed.
  ~WspResponder() {
    stop_ = true;
    loop_.join();
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Loop clears this again with the first invoke it meets. That invoke is still recorded, so a
  // test sees both the lost copy and the repeated one.
  void DropNextInvoke() { drop_ = 1; }
  // Returns a copy made under the lock, since the gateway thread may append at any moment.
  std::vector<Bytes> invokes() const {
    std::lock_guard l(m_);
    return invokes_;
  }
  std::vector<SeenRequest> requests() const {
    std::lock_guard l(m_);
    return requests_;
  }
  std::vector<std::string> connect_headers() const {
    std::lock_guard l(m_);
    return connect_headers_;
  }
  int acks() const { return acks_; }
  std::vector<Bytes> ack_pdus() const {
    std::lock_guard l(m_);
    return ack_pdus_;
  }
  // Results from now on come in segments.
  void Segment() { segmented_ = true; }
  // Stays at -1 until a Disconnect arrives, then holds the session number it named.
  int disconnected_session() const { return disconnected_; }

 private:
  void Loop() {
    // Larger than the largest UDP datagram, so nothing is cut off.
    Bytes buf(70000);
    while (!stop_) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The timeout brings the loop back to the stop flag when no datagram comes.
      if (::poll(&p, 1, 50) != 1) continue;
      sockaddr_in from{};
      socklen_t size = sizeof from;
      const ssize_t n = ::recvfrom(fd_.get(), buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&from), &size);
      // Drops whatever is shorter than the type byte and the two transaction id bytes. A failed
      // read, at -1, goes the same way.
      if (n < 3) continue;
      Bytes pdu(buf.begin(), buf.begin() + n);
      // The PDU type sits in bits 3 to 6 of the first byte. Both 0x0E and its repeat 0x0F give 1,
      // an Invoke, and 0x18 gives 3, an Ack.
      const int type = (pdu[0] >> 3) & 0x0F;
      if (type == 3) {
        std::lock_guard l(m_);
        // Counted while the lock is held. A test that sees the new count and then asks for
        // ack_pdus() waits for this lock, so the matching PDU is in the list by then.
        ++acks_;
        ack_pdus_.push_back(pdu);
        continue;
      }
      if (type != 1) continue;
      {
        // The lock has its own block because Serve takes the same mutex, which is not recursive.
        std::lock_guard l(m_);
        invokes_.push_back(pdu);
      }
      // Reads and clears the flag in one step, so exactly one invoke goes unanswered and its
      // repeat is served.
      if (drop_.exchange(0)) continue;
      Bytes reply;
      // No reply is due for a Disconnect or for a request type that Serve does not know.
      if (!Serve(pdu, &reply)) continue;
      // The top bit of the transaction id marks the direction back to the initiator, so an id of
      // 0012 returns as 8012. The low byte is repeated unchanged.
      const uint8_t tid_high = static_cast<uint8_t>(pdu[1] | 0x80);
      if (segmented_) {
        // Three packets: psn 0 and 1 form a group, psn 2 ends the message.
        const size_t third = reply.size() / 3;
        // 0x10 is a Result with neither trailer bit set. 0x34 is a Segmented Result with the group
        // trailer bit, and 0x36 carries the transmission trailer bit as well. The last packet
        // takes what the division leaves over: the 35-byte GET reply goes out as 11, 11 and 13
        // bytes.
        const Bytes packets[3] = {
            Cat({0x10, tid_high, pdu[2]}, Bytes(reply.begin(), reply.begin() + third)),
            Cat({0x34, tid_high, pdu[2], 0x01},
                Bytes(reply.begin() + third, reply.begin() + 2 * third)),
            Cat({0x36, tid_high, pdu[2], 0x02}, Bytes(reply.begin() + 2 * third, reply.end()))};
        // All three go out at once, without waiting for the acknowledgement of the group.
        for (const Bytes& packet : packets)
          ::sendto(fd_.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   size);
        continue;
      }
      // 0x16 is a Result with both trailer bits set: the whole answer in one packet.
      const Bytes result = Cat({0x16, tid_high, pdu[2]}, reply);
      ::sendto(fd_.get(), result.data(), result.size(), 0, reinterpret_cast<sockaddr*>(&from),
               size);
    }
  }

  // Decodes one request, records it and writes the WSP answer. The result tells Loop whether there
  // is anything to send.
  bool Serve(const Bytes& invoke, Bytes* reply) {
    // The WTP Invoke header takes four bytes, and the WSP PDU follows with its type in the first
    // byte.
    Bytes wsp(invoke.begin() + 4, invoke.end());
    size_t at = 1;
    std::lock_guard l(m_);
    switch (wsp[0]) {
      case 0x01: {  // Connect
        // Byte 1 is the protocol version. Behind it come the length of the capabilities, the
        // length of the headers, and then the two blocks themselves.
        at = 2;
        const uint32_t caps = ReadUintvar(wsp, at);
        const uint32_t headers = ReadUintvar(wsp, at);
        // The capabilities are skipped unread.
        at += caps;
        connect_headers_ = TextHeaders(wsp, at, at + headers);
        *reply = {0x02, 0x2A, 0x00, 0x00};  // ConnectReply, session 42
        return true;
      }
      case 0x05:  // Disconnect
        // Session 42 comes back as the single byte 2A. A Disconnect has no answer, which is why a
        // test has to wait for this value.
        disconnected_ = static_cast<int>(ReadUintvar(wsp, at));
        return false;
      case 0x40: {  // Get
        SeenRequest r;
        r.method = 0x40;
        const uint32_t uri = ReadUintvar(wsp, at);
        r.uri.assign(wsp.begin() + at, wsp.begin() + at + uri);
        // A Get carries no header length: its headers run to the end of the PDU.
        r.headers = TextHeaders(wsp, at + uri, wsp.size());
        requests_.push_back(r);
        uint8_t status = 0x20;
        // Lets the test choose the status through the address: ".../status/43" answers with 0x43.
        // The text behind "/status/" has to start with hex digits, because stoul throws without
        // them.
        if (const size_t s = r.uri.find("/status/"); s != std::string::npos)
          status = static_cast<uint8_t>(std::stoul(r.uri.substr(s + 8), nullptr, 16));
        // Reply: status, the MMS type (0xBE), one text header and one well-known, the body.
        *reply = {0x04, status};
        // The block starts with the content type, so its length can be written only after all of
        // it has been collected.
        Bytes h = {0xBE};
        for (char c : std::string("X-Mms-Test")) h.push_back(c);
        h.push_back(0);
        for (char c : std::string("yes")) h.push_back(c);
        h.push_back(0);
        h.insert(h.end(), {0xA6});  // Server
        for (char c : std::string("TestGW")) h.push_back(c);
        h.push_back(0);
        // The length goes in front of the block, as the single byte 18 for its 24 bytes. The
        // client takes whatever lies behind the block as the body.
        PutUintvar(*reply, static_cast<uint32_t>(h.size()));
        reply->insert(reply->end(), h.begin(), h.end());
        for (char c : std::string("GET-BODY")) reply->push_back(c);
        return true;
      }
      case 0x60: {  // Post
        SeenRequest r;
        r.method = 0x60;
        const uint32_t uri = ReadUintvar(wsp, at);
        // Both lengths stand before the URI. This one covers the content type and the headers
        // together.
        const uint32_t headers = ReadUintvar(wsp, at);
        r.uri.assign(wsp.begin() + at, wsp.begin() + at + uri);
        at += uri;
        // A second position walks through the block while the first stays at its start, because
        // the header length counts from there.
        size_t h = at;
        // A set top bit means a well-known type in one byte. Otherwise the type is text up to a
        // NUL.
        if (wsp[h] >= 0x80) {
          r.content_type = {wsp[h]};
          ++h;
        } else {
          while (wsp[h]) r.content_type.push_back(wsp[h++]);
          ++h;
        }
        r.headers = TextHeaders(wsp, h, at + headers);
        // The rest of the datagram is the body, taken by position so that NUL bytes survive.
        r.body.assign(wsp.begin() + at + headers, wsp.end());
        requests_.push_back(r);
        *reply = {0x04, 0x20, 0x01, 0x83};  // 200, text/plain
        for (char c : std::string("posted")) reply->push_back(c);
        return true;
      }
    }
    // Other PDU types get no answer, so a client would see them as lost.
    return false;
  }

  platform::UniqueFd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> drop_{0};
  std::atomic<int> acks_{0};
  // -1 cannot be mistaken for a session number from the wire.
  std::atomic<int> disconnected_{-1};
  std::atomic<bool> segmented_{false};
  // Guarded by the mutex declared below it, like the other lists.
  std::vector<Bytes> ack_pdus_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex m_;
  std::vector<Bytes> invokes_;
  std::vector<SeenRequest> requests_;
  std::vector<std::string> connect_headers_;
  std::thread loop_;
};

// The zeroed address means any interface and a port of the kernel's choice. The type decides the
// form: datagram for WSP, stream for the HTTP proxy.
platform::UniqueFd BoundSocket(int type) {
  platform::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  sockaddr_in any{};
  any.sin_family = AF_INET;
  ::bind(fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any);
  return fd;
}

// A request through the library; the answer text, or "none".
std::string Ask(const WendralEntryPoints& w, int fd, const std::string& gateway,
                unsigned char* session, const std::string& request) {
  // The library allocates the answer and the caller owns it, so it is released with free() after
  // copying.
  char* answer = nullptr;
  unsigned length = 0;
  if (!w.WSPRequest(fd, gateway.c_str(), session, request.data(),
                    static_cast<unsigned>(request.size()), &answer, &length, "") ||
      !answer)
    return "none";
  // Copied by length because an answer may hold NUL bytes. The library still puts a NUL behind the
  // counted bytes, which the next check reads.
  std::string text(answer, length);
  EXPECT_EQ(answer[length], '\0');
  std::free(answer);
  return text;
}

// Compares whole lines, so a header with anything more in it does not count.
bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// One session from connect to disconnect, checked from both ends: the HTTP text the library
// returns, and the datagrams the gateway saw.
TEST_F(WendralTest, WspSessionOverUdpWithALostDatagram) {
  // Needed for the look into the log at the end of the test.
  Ini("Debug=Yes\n");
  WspResponder gateway;
  // Set before the connect, so the connect itself is the invoke that gets lost.
  gateway.DropNextInvoke();
  platform::UniqueFd fd = BoundSocket(SOCK_DGRAM);
  unsigned char session[WENDRAL_SESSION_SIZE] = {};
  ASSERT_TRUE(
      w().WSPConnect(fd.get(), gateway.address().c_str(), "User-Agent: Zorvat/1\r\n", session, ""));
  // The lost connect was sent again, marked as a retransmission.
  std::vector<Bytes> invokes = gateway.invokes();
  // Fatal, because the lines below index both entries.
  ASSERT_EQ(invokes.size(), 2u);
  // The two first bytes differ in the lowest bit alone, which marks a repeat. The rest has to be
  // identical, transaction id included, so that the gateway can recognise the same transaction.
  EXPECT_EQ(invokes[0][0], 0x0E);
  EXPECT_EQ(invokes[1][0], 0x0F);
  EXPECT_EQ(Bytes(invokes[0].begin() + 1, invokes[0].end()),
            Bytes(invokes[1].begin() + 1, invokes[1].end()));
  // The class is in the low two bits of the fourth byte. Class 2 is the kind with a result that
  // the client then acknowledges.
  EXPECT_EQ(invokes[0][3] & 0x03, 2);  // class 2
  EXPECT_TRUE(Has(gateway.connect_headers(), "User-Agent: Zorvat/1"));

  const std::string get = Ask(w(), fd.get(), gateway.address(), session,
                              "GET http://mmsc.test/m1 HTTP/1.1\r\nAccept: "
                              "application/vnd.wap.mms-message\r\nHost: mmsc.test\r\n\r\n");
  // Searching backwards from position 0 tests whether the text starts with this.
  EXPECT_EQ(get.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << get;
  // The gateway sent the type as the single byte BE, and the library has to spell it out.
  EXPECT_NE(get.find("\r\nContent-Type: application/vnd.wap.mms-message\r\n"), std::string::npos);
  EXPECT_NE(get.find("\r\nX-Mms-Test: yes\r\n"), std::string::npos);
  EXPECT_NE(get.find("\r\nServer: TestGW\r\n"), std::string::npos);
  // The gateway sends no length header, so this one is the library's own count of the body.
  EXPECT_NE(get.find("\r\nContent-Length: 8\r\n\r\nGET-BODY"), std::string::npos) << get;

  // The explicit length keeps the NUL in the middle, where a plain literal would end.
  const std::string pdu("\x8C\x80\x98T1\x00\x8D\x90", 8);
  const std::string post = Ask(w(), fd.get(), gateway.address(), session,
                               "POST http://mmsc.test/mm1 HTTP/1.1\r\nAuthorization: Basic "
                               "c2VjcmV0OnB3\r\nContent-Length: 8\r\nContent-Type: "
                               "application/vnd.wap.mms-message\r\n\r\n" +
                                   pdu);
  // The reply's header block is the one byte 83, which has to come out as text/plain.
  EXPECT_EQ(post.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n", 0), 0u) << post;
  EXPECT_NE(post.find("\r\n\r\nposted"), std::string::npos);

  const std::vector<SeenRequest> seen = gateway.requests();
  // The connect is not in this list, which leaves the GET and the POST.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].uri, "http://mmsc.test/m1");
  EXPECT_TRUE(Has(seen[0].headers, "Accept: application/vnd.wap.mms-message"));
  EXPECT_EQ(seen[1].uri, "http://mmsc.test/mm1");
  // The text type of the request has to travel in its one-byte form.
  EXPECT_EQ(seen[1].content_type, Bytes{0xBE});
  EXPECT_EQ(seen[1].body, pdu);  // binary, NUL included
  EXPECT_TRUE(Has(seen[1].headers, "Authorization: Basic c2VjcmV0OnB3"));
  // The content length is not passed on: over WSP the body is simply the rest of the PDU.
  for (const std::string& h : seen[1].headers) EXPECT_NE(h.rfind("Content-Length", 0), 0u);

  w().WSPDisconnect(fd.get(), gateway.address().c_str(), session, "");
  // 42 is the 2A of the gateway's ConnectReply. Nothing answers a Disconnect, so the call may
  // return before the gateway has read it.
  EXPECT_TRUE(WaitFor([&] { return gateway.disconnected_session() == 42; }));
  EXPECT_TRUE(WaitFor([&] { return gateway.acks() == 3; }));  // connect, get, post
  // The log shows the exchange but never the credentials.
  const std::string log = DebugText();
  // Shows that the log was written at all. Without this the next check would also pass on an empty
  // one.
  EXPECT_NE(log.find("WSPConnect " + gateway.address()), std::string::npos) << log;
  EXPECT_EQ(log.find("c2VjcmV0OnB3"), std::string::npos) << log;
}

TEST_F(WendralTest, RepliesKeepTheirStatusAndComeTogetherFromSegments) {
  WspResponder gateway;
  platform::UniqueFd fd = BoundSocket(SOCK_DGRAM);
  unsigned char session[WENDRAL_SESSION_SIZE] = {};
  ASSERT_TRUE(w().WSPConnect(fd.get(), gateway.address().c_str(), "", session, ""));
  struct Case {
    const char* wsp;
    const char* status_line;
  };
  // The WSP status packs the HTTP one into a byte: 0x24 is 204 and 0x43 is 403, while the 5xx
  // codes start at 0x60, so 0x63 is 503.
  for (const Case& c : {Case{"20", "HTTP/1.1 200 OK"}, Case{"24", "HTTP/1.1 204 No Content"},
                        Case{"43", "HTTP/1.1 403 Forbidden"}, Case{"44", "HTTP/1.1 404 Not Found"},
                        Case{"63", "HTTP/1.1 503 Service Unavailable"}}) {
    const std::string answer =
        Ask(w(), fd.get(), gateway.address(), session,
            std::string("GET http://x.test/status/") + c.wsp + " HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line);
  }
  // An answer in segments is acknowledged per group and put together whole.
  ASSERT_TRUE(WaitFor([&] { return gateway.acks() == 6; }));  // connect and five answers
  // Switched on after the six acknowledgements are in, so the two counted further down belong to
  // the segmented answer.
  gateway.Segment();
  const std::string whole =
      Ask(w(), fd.get(), gateway.address(), session, "GET http://x.test/big HTTP/1.1\r\n\r\n");
  EXPECT_NE(whole.find("\r\nX-Mms-Test: yes\r\n"), std::string::npos) << whole;
  EXPECT_NE(whole.find("\r\n\r\nGET-BODY"), std::string::npos) << whole;
  // The group's acknowledgement, then the message's.
  ASSERT_TRUE(WaitFor([&] { return gateway.acks() == 8; }));
  const std::vector<Bytes> acks = gateway.ack_pdus();
  ASSERT_EQ(acks.size(), 8u);
  // Behind the three header bytes, 19 introduces a packet sequence number one byte long. The group
  // is acknowledged with number 1, its last packet, and the message with number 2.
  EXPECT_EQ(Bytes(acks[acks.size() - 2].begin() + 3, acks[acks.size() - 2].end()),
            (Bytes{0x19, 0x01}));
  EXPECT_EQ(Bytes(acks.back().begin() + 3, acks.back().end()), (Bytes{0x19, 0x02}));
  // Nothing is logged while Debug is off.
  EXPECT_FALSE(Exists(home_ / "WENDRALDEBUG.LOG"));
}

TEST_F(WendralTest, NoGatewayMeansNoSession) {
  // A port where nothing answers: the connect is tried five times, then fails.
  platform::UniqueFd silent = BoundSocket(SOCK_DGRAM);
  sockaddr_in a{};
  socklen_t size = sizeof a;
  ::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&a), &size);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  platform::UniqueFd fd = BoundSocket(SOCK_DGRAM);
  unsigned char session[WENDRAL_SESSION_SIZE] = {};
  EXPECT_FALSE(w().WSPConnect(fd.get(), "", "", session, ""));
  // Both outputs start with values that a failed call has to clear, so leaving them untouched
  // fails the test.
  char* answer = reinterpret_cast<char*>(1);
  unsigned length = 7;
  // 18 is the length of the request text: 14 characters and two line ends.
  EXPECT_FALSE(w().WSPRequest(fd.get(), address.c_str(), session, "GET / HTTP/1.1\r\n\r\n", 18,
                              &answer, &length, ""));
  EXPECT_EQ(answer, nullptr);
  EXPECT_EQ(length, 0u);
}

// --- The HTTP proxy form ------------------------------------------------------------------

TEST_F(WendralTest, HttpFormGoesThroughAProxy) {
  plugin_testing::ChildProgram proxy;
  // The literal is split because the f of "fetched" is a hex digit and would otherwise be read
  // into the escape before it.
  const uint16_t port = plugin_testing::StartWapProxy(proxy, MORDAX_PEER_DIR, home_.path(),
                                                      "\x8c\x84"
                                                      "fetched");
  ASSERT_NE(port, 0);
  // The "http:" in front selects the proxy form, and the socket is a stream one to match.
  const std::string gateway = "http:127.0.0.1:" + std::to_string(port);
  platform::UniqueFd fd = BoundSocket(SOCK_STREAM);
  unsigned char session[WENDRAL_SESSION_SIZE] = {};
  ASSERT_TRUE(w().WSPConnect(fd.get(), gateway.c_str(), "User-Agent: Zorvat/1\r\n", session, ""));
  const std::string get = Ask(w(), fd.get(), gateway, session,
                              "GET http://mmsc.test/m1 HTTP/1.1\r\nHost: mmsc.test\r\n\r\n");
  // The version is the proxy's own, where the WSP form writes HTTP/1.1.
  EXPECT_EQ(get.rfind("HTTP/1.0 200", 0), 0u) << get;
  EXPECT_NE(get.find("\r\n\r\n\x8c\x84"
                     "fetched"),
            std::string::npos);
  // The proxy closed the connection after its answer; the next request opens another.
  const std::string post = Ask(w(), fd.get(), gateway, session,
                               "POST http://mmsc.test/mm1 HTTP/1.1\r\nContent-Length: 3\r\n"
                               "Cache-Control: No-Cache\r\n\r\nabc");
  EXPECT_NE(post.find("\r\n\r\ngot 3"), std::string::npos) << post;
  w().WSPDisconnect(fd.get(), gateway.c_str(), session, "");
  const std::string seen = ReadFile(home_ / "proxy.log");
  EXPECT_NE(seen.find("GET http://mmsc.test/m1 HTTP/1.1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("POST http://mmsc.test/mm1 HTTP/1.1\n"), std::string::npos) << seen;
  // Added where missing, never twice.
  size_t count = 0;
  // Moving on by one after each hit lets the search find the next, until find returns npos.
  for (size_t at = 0; (at = seen.find("Cache-Control: No-Cache", at)) != std::string::npos; ++at)
    ++count;
  // One from each request: the GET had none and got it added, and the POST kept the one it
  // brought.
  EXPECT_EQ(count, 2u) << seen;
}

// Kannel's bearerbox and wapbox on loopback (the gateway's connection-mode WSP port is
// Kannel's fixed 9201) in front of the proxy fixture, here a plain web server.
TEST_F(WendralTest, KannelWapboxCarriesGetAndPost) {
  constexpr char kBearerbox[] = "/usr/sbin/bearerbox";
  constexpr char kWapbox[] = "/usr/sbin/wapbox";
  if (!Exists(kBearerbox) || !Exists(kWapbox)) SKIP_OR_FAIL_WITHOUT_PEER() << "Kannel";
  plugin_testing::ChildProgram server;
  // Larger than the gateway's 1400-byte unit, so the answer comes in segments.
  std::string body = "\x8c\x84";
  // The running numbers make the stretches of the body differ, so a lost or swapped segment shows
  // in the comparison. 6000 bytes need at least five units of 1400.
  for (int i = 0; body.size() < 6000; ++i) body += std::to_string(i) + ",";
  const uint16_t port = plugin_testing::StartWapProxy(server, MORDAX_PEER_DIR, home_.path(), body);
  ASSERT_NE(port, 0);
  const uint16_t admin = plugin_testing::FreePort();
  const uint16_t box = plugin_testing::FreePort();
  WriteFile(home_ / "kannel.conf",
            "group = core\nadmin-port = " + std::to_string(admin) +
                "\nadmin-password = x\nadmin-interface = 127.0.0.1\nwapbox-port = " +
                std::to_string(box) +
                "\nwdp-interface-name = \"127.0.0.1\"\nudp-allow-ip = \"127.0.0.1\"\n"
                "box-allow-ip = \"127.0.0.1\"\nlog-file = \"" +
                (home_ / "bearerbox.log") +
                "\"\n\ngroup = wapbox\nbearerbox-host = 127.0.0.1\nlog-file = \"" +
                (home_ / "wapbox.log") + "\"\n");
  plugin_testing::ChildProgram bearerbox, wapbox;
  // The bearerbox has to listen before the wapbox starts, as the wapbox connects to it. The open
  // admin port shows that it is up.
  ASSERT_TRUE(bearerbox.Start({kBearerbox, home_ / "kannel.conf"}, home_ / "bearerbox.out"));
  ASSERT_TRUE(WaitFor([&] { return testing_support::CanConnect(admin); }, std::chrono::seconds(20)))
      << ReadFile(home_ / "bearerbox.out");
  ASSERT_TRUE(wapbox.Start({kWapbox, home_ / "kannel.conf"}, home_ / "wapbox.out"));
  ASSERT_TRUE(WaitFor(
      [&] {
        // The wapbox is ready once it has logged its connection, so no request is sent before
        // that.
        return ReadFile(home_ / "wapbox.log").find("Connected to bearerbox") != std::string::npos;
      },
      std::chrono::seconds(20)));
  const std::string gateway = "127.0.0.1:9201";
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  platform::UniqueFd fd = BoundSocket(SOCK_DGRAM);
  unsigned char session[WENDRAL_SESSION_SIZE] = {};
  ASSERT_TRUE(w().WSPConnect(fd.get(), gateway.c_str(), "User-Agent: Zorvat/1\r\n", session, ""));
  const std::string get = Ask(w(), fd.get(), gateway, session,
                              "GET " + base +
                                  "/m1 HTTP/1.1\r\nAccept: "
                                  "application/vnd.wap.mms-message\r\n\r\n");
  EXPECT_EQ(get.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/vnd.wap.mms-message\r\n", 0),
            0u)
      << get;
  // The whole body has to match, byte for byte, after the segments are put together.
  EXPECT_EQ(get.substr(get.find("\r\n\r\n") + 4), body);
  EXPECT_NE(get.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"),
            std::string::npos);
  EXPECT_NE(get.find("\r\nDate: "), std::string::npos) << get;
  EXPECT_NE(get.find(" GMT\r\n"), std::string::npos) << get;
  const std::string post = Ask(w(), fd.get(), gateway, session,
                               "POST " + base +
                                   "/mm1 HTTP/1.1\r\nContent-Type: "
                                   "application/vnd.wap.mms-message\r\nAccept: "
                                   "application/vnd.wap.mms-message\r\nContent-Length: 8\r\n\r\n" +
                                   std::string("\x8C\x80\x98T1\x00\x8D\x90", 8));
  EXPECT_NE(post.find("\r\n\r\ngot 8"), std::string::npos) << post;
  w().WSPDisconnect(fd.get(), gateway.c_str(), session, "");
  const std::string seen = ReadFile(home_ / "proxy.log");
  // The path alone, unlike the full address in the proxy test: here the fixture is the web server
  // that the gateway asks.
  EXPECT_NE(seen.find("GET /m1 HTTP/1.1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("POST /mm1 HTTP/1.1\n"), std::string::npos) << seen;
  EXPECT_NE(seen.find("User-Agent: Zorvat/1"), std::string::npos) << seen;
  // The test sends no Via header, so this one shows that the request went through the gateway.
  EXPECT_NE(seen.find("Via: WAP/1.1"), std::string::npos) << seen;
}

// --- Dial-up through a stub dial program --------------------------------------------------

constexpr char kDialer[] = R"SH(#!/bin/sh
# Stub dial program: records its arguments and options file, then does what MODE says.
dir=$(dirname "$0")
echo "$@" > "$dir/args"
echo $$ > "$dir/pid"
echo "$WENDRAL_APN" > "$dir/apn"
if [ "$4" = file ]; then
  stat -c %a "$5" > "$dir/options.mode"; cat "$5" > "$dir/options"
fi
mode=$(cat "$dir/mode")
case "$mode" in
  up) echo "Connect: ppp0 <--> /dev/ttyUSB0"; echo "local  IP address 10.64.1.2"; exec sleep 600;;
  *) exit "$mode";;
esac
)SH";

// Adds a peers folder with one entry and a stub dial program that leaves its arguments, process id
// and access point name beside itself. A test sets the mode, dials, and then reads those files.
class WendralDialTest : public WendralTest {
 protected:
  void SetUp() override {
    WendralTest::SetUp();
    std::filesystem::create_directories(home_ / "peers");
    WriteFile(home_ / "peers/gprs", "/dev/ttyUSB2 115200\nuser \"web\"\nconnect \"chat -f x\"\n");
    WriteFile(home_ / "dial/pppd", kDialer);
    ::chmod((home_ / "dial/pppd").c_str(), 0755);
    Ini("DialProgram=" + (home_ / "dial/pppd") + "\nPeersDirectory=" + (home_ / "peers") + "\n");
  }
  // The stub reads this on each run. "up" makes it report a connection and stay, and anything else
  // is its exit status.
  void Mode(const std::string& mode) { WriteFile(home_ / "dial/mode", mode); }
  // With login and password left empty, the dial program is started without an options file.
  int Dial(const char* entry, const char* login = "", const char* password = "") {
    return w().WSPRasDial(entry, "internet.test", login, password, "127.0.0.1:9201");
  }
  // The text starts empty, so an error the library has no words for reads as an empty string.
  std::string ErrorText(unsigned error) {
    char text[500] = "";
    w().WSPRasGetErrorString(error, text, sizeof text);
    return text;
  }
  testing_support::TempDir dir_holder_;
  // Runs as a member initialiser, so the folder is there before SetUp writes the stub into it.
  bool made_ = std::filesystem::create_directories(home_ / "dial");
};

TEST_F(WendralDialTest, ExitStatusesBecomeDialErrors) {
  struct Case {
    const char* mode;
    int result;
    const char* text;
  };
  // Each result is 600 plus the exit status: 19 gives 619, and 100 gives 700.
  for (const Case& c : {Case{"100", 700, "status 100"}, Case{"19", 619, "authentication"},
                        Case{"8", 608, "connect script"}}) {
    Mode(c.mode);
    EXPECT_EQ(Dial("gprs"), c.result) << c.mode;
    EXPECT_NE(ErrorText(c.result).find(c.text), std::string::npos) << ErrorText(c.result);
  }
  // Left by the last run of the loop. Nothing follows "nodetach", because no login was given.
  EXPECT_EQ(ReadFile(home_ / "dial/args"), "call gprs nodetach\n");
  EXPECT_EQ(ReadFile(home_ / "dial/apn"), "internet.test\n");
  // No entry, an entry outside the peers folder, or no program: 623.
  EXPECT_EQ(Dial("other"), 623);
  // This path leads back to an entry that exists and is refused all the same, so a name cannot
  // walk through folders.
  EXPECT_EQ(Dial("../peers/gprs"), 623);
  EXPECT_EQ(Dial(""), 623);
  // Another program's settings edit shows within about a second.
  Ini("DialProgram=" + (home_ / "none") + "\nPeersDirectory=" + (home_ / "peers") + "\n");
  // The mode is still 8, so the old program gives 608 until the new setting is read. 623 shows
  // that the change has arrived.
  EXPECT_TRUE(WaitFor([&] { return Dial("gprs") == 623; }, std::chrono::seconds(5)));
  EXPECT_FALSE(ErrorText(623).empty());
}

TEST_F(WendralDialTest, ConnectedEntryStaysUpUntilHungUp) {
  Mode("up");
  // The login carries a line break and the password a quote, to test how both are written to the
  // options file.
  EXPECT_EQ(Dial("gprs", "web\nconnect /bin/sh", "se\"cret"), 0);
  const std::string args = ReadFile(home_ / "dial/args");
  EXPECT_EQ(args.rfind("call gprs nodetach file ", 0), 0u) << args;
  EXPECT_EQ(args.find("cret"), std::string::npos);  // the secret is never an argument
  // The stub notes the mode before it reads the file: access for the owner alone.
  EXPECT_EQ(ReadFile(home_ / "dial/options.mode"), "600\n");
  // One line each: a line break cannot add an option.
  EXPECT_EQ(ReadFile(home_ / "dial/options"),
            "user \"webconnect /bin/sh\"\npassword \"se\\\"cret\"\n");
  // Removed once the program has read it.
  const std::string options = args.substr(std::string("call gprs nodetach file ").size());
  // The stub's echo ends the arguments with a line break, which is cut off to get the file's path.
  EXPECT_FALSE(Exists(options.substr(0, options.size() - 1)));
  // The stub goes on as sleep through exec and keeps its process id, so this is the process that
  // the hang-up has to end.
  const pid_t pid = std::stoi(ReadFile(home_ / "dial/pid"));
  // Already up: no second program.
  std::filesystem::remove(home_ / "dial/pid");
  EXPECT_EQ(Dial("GPRS"), 0);
  // The file was removed just before, so its absence shows that the stub did not run again. The
  // entry was also found under another case.
  EXPECT_FALSE(Exists(home_ / "dial/pid"));
  w().WSPRasHangUp("gprs");
  // Signal 0 tests whether the process exists. One that has ended but was not waited for still
  // counts, so this also needs the library to collect it.
  EXPECT_TRUE(WaitFor([&] { return ::kill(pid, 0) != 0; }, std::chrono::seconds(10)));
  // Down now: the next dial starts the program again.
  Mode("16");
  EXPECT_EQ(Dial("gprs"), 616);
}

TEST_F(WendralDialTest, EntriesAreListedForAnyCaller) {
  WriteFile(home_ / "peers/Alpha", "/dev/ttyACM0\n");
  WriteFile(home_ / "peers/.hidden", "x\n");
  std::vector<std::pair<std::string, int>> listed;
  // The list is a context pointer and a plain function. A lambda without captures converts to
  // that, and the context leads it back to the vector.
  WendralEntryList list{
      &listed, [](void* context, const char* entry, int selected) {
        static_cast<std::vector<std::pair<std::string, int>>*>(context)->emplace_back(entry,
                                                                                      selected);
      }};
  // The hidden file is left out of the count, and the entry to select is matched in any case.
  EXPECT_EQ(w().RasLoadListOrComboBox(&list, "GPRS"), 2);
  const std::vector<std::pair<std::string, int>> expected = {{"Alpha", 0}, {"gprs", 1}};
  EXPECT_EQ(listed, expected);
  char user[50], password[50], modem[50];
  // The user comes from the entry's own options, without its quotes. The entry has no password,
  // which gives an empty text and still a result of 1.
  EXPECT_EQ(w().RasGetUserAndPassword("gprs", user, sizeof user, password, sizeof password), 1);
  EXPECT_STREQ(user, "web");
  EXPECT_STREQ(password, "");
  EXPECT_EQ(w().RasGetModemName("gprs", modem, sizeof modem), 1);
  // The device alone, without the speed that follows it on the line.
  EXPECT_STREQ(modem, "/dev/ttyUSB2");
  EXPECT_EQ(w().RasGetModemName("missing", modem, sizeof modem), 0);
}

// --- Modems borrowed through the library --------------------------------------------------

std::atomic<bool> g_stop{false};
// The library asks this while it waits for a modem, and 1 ends the wait. The function takes no
// context, hence the global flag.
int StopFlag() {
  return g_stop ? 1 : 0;
}

TEST_F(WendralTest, ModemIsLentToOneBorrowerAtATime) {
  void* first = w().ModemAllocate("/dev/ttyUSB0", 1, &StopFlag);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(w().ModemRequested(first), 0);
  std::atomic<void*> second{nullptr};
  // Asks from a second thread because the call blocks until the modem is free. The other spelling
  // has to mean the same modem.
  std::thread waiter([&] { second = w().ModemAllocate("/DEV/ttyUSB0", 20, &StopFlag); });
  ASSERT_TRUE(WaitFor([&] { return w().ModemRequested(first) != 0; }));
  // A third one with a short wait finds it busy; the stop flag ends a long wait.
  EXPECT_EQ(w().ModemAllocate("/dev/ttyUSB0", 1, &StopFlag), nullptr);
  g_stop = true;
  EXPECT_EQ(w().ModemAllocate("/dev/ttyUSB0", 60, &StopFlag), nullptr);
  g_stop = false;
  w().ModemRelease(first);
  // The join comes before the result is read, so the waiter has finished storing it.
  waiter.join();
  ASSERT_NE(second.load(), nullptr);
  w().ModemRelease(second.load());
}

// A reset reaches the modem when this process borrowed it or no one holds it, never while
// another holder (the gateway) has it.
TEST_F(WendralTest, ModemResetLeavesAModemHeldElsewhereAlone) {
  platform::UniqueFd controller, device;
  std::string path;
  ASSERT_TRUE(platform::OpenPseudoTerminal(&controller, &path, &device));
  ::fcntl(controller.get(), F_SETFL, ::fcntl(controller.get(), F_GETFL) | O_NONBLOCK);
  std::string seen;
  // The text gathers over all calls, so later checks see the earlier commands too. The controller
  // does not block, and the read fails once nothing is left.
  auto drain = [&] {
    char buffer[64];
    ssize_t n;
    while ((n = ::read(controller.get(), buffer, sizeof buffer)) > 0) seen.append(buffer, n);
    return seen;
  };
  // Taken directly through the platform layer and not through the library, so the library sees a
  // foreign holder.
  platform::ModemHold gateway;
  ASSERT_TRUE(platform::AcquireModem(path, 1000, {}, &gateway));
  w().ModemReset(path.c_str());
  platform::ReleaseModem(&gateway);
  w().ModemReset(path.c_str());  // free: reset
  ASSERT_TRUE(WaitFor([&] { return drain().find("ATZ\r") != std::string::npos; })) << seen;
  void* mine = w().ModemAllocate(path.c_str(), 1, &StopFlag);
  ASSERT_NE(mine, nullptr);
  w().ModemReset(path.c_str());  // borrowed by this process: reset
  // Exactly two resets in all. This is also what shows that the call made under the foreign hold
  // sent nothing.
  ASSERT_TRUE(WaitFor([&] { return drain() == "ATZ\rATZ\r"; })) << seen;
  w().ModemRelease(mine);
}

// The GPRS context of an access point, through AT+CGDCONT on a modem of our own: found by its
// name in any case, else defined under the lowest free number; nothing is sent to a modem held
// elsewhere or for a name that cannot stand in the command's quotes.
TEST_F(WendralTest, GprsContextsAreFoundOrDefinedThroughTheModem) {
  // Numbers 1 and 3 are taken, so 2 is the lowest free one for a new context.
  const std::string listing =
      "\r\n+CGDCONT: 1,\"IP\",\"internet\",\"0.0.0.0\",0,0\r\n"
      "+CGDCONT: 3,\"IP\",\"mms.example\",\"\",0,0\r\n\r\nOK\r\n";
  const struct {
    const char* name;
    const char* apn;
    int mode;
    const char* define_answer;  // the answer to a definition
    bool silent;
    int result;
    std::vector<std::string> sent;
  } cases[] = {
      {"bound, any case", "MMS.Example", 0, "", false, 3, {"AT+CGDCONT?"}},
      {"not bound", "web.example", 0, "", false, 0, {"AT+CGDCONT?"}},
      {"defined at the lowest free number",
       "web.example",
       1,
       "\r\nOK\r\n",
       false,
       2,
       {"AT+CGDCONT?", "AT+CGDCONT=2,\"IP\",\"web.example\""}},
      {"definition refused",
       "web.example",
       1,
       "\r\nERROR\r\n",
       false,
       0,
       {"AT+CGDCONT?", "AT+CGDCONT=2,\"IP\",\"web.example\""}},
      {"silent modem", "internet", 0, "", true, 0, {"AT+CGDCONT?"}},
      {"a quote in the name", "a\",\"b", 1, "\r\nOK\r\n", false, 0, {}},
  };
  // The last case holds a quote that would close the quoted name early in the command, so it has
  // to end with nothing sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new emulator for each case, so its command list starts empty.
    smsc_testing::AtModemEmulator modem(smsc_testing::AtModemEmulator::Kind::kPty);
    modem.SetSilent(c.silent);
    const std::string define_answer = c.define_answer;
    modem.SetHandler(
        [&listing, define_answer](const std::string& command) -> std::optional<std::string> {
          if (command == "AT+CGDCONT?") return listing;
          if (command.rfind("AT+CGDCONT=", 0) == 0) return define_answer;
          return std::nullopt;
        });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(w().ModemGetCIDForAPN(modem.device_path().c_str(), c.apn, c.mode), c.result);
    // The bound matters for the silent modem, where the call has to give up by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(12));
    // The exact commands in order, so an extra definition or a repeated query fails too.
    EXPECT_EQ(modem.commands(), c.sent);
    // The port is given back: another holder can take it at once.
    platform::ModemHold after;
    // The wait is 0, so this succeeds only if the call has already let go of the port.
    EXPECT_TRUE(platform::AcquireModem(modem.device_path(), 0, {}, &after));
    platform::ReleaseModem(&after);
  }
  // Held by another (the gateway), the modem is not spoken to; borrowed here, it is.
  smsc_testing::AtModemEmulator modem(smsc_testing::AtModemEmulator::Kind::kPty);
  modem.SetHandler([&listing](const std::string& command) -> std::optional<std::string> {
    if (command == "AT+CGDCONT?") return listing;
    return std::nullopt;
  });
  platform::ModemHold gateway;
  ASSERT_TRUE(platform::AcquireModem(modem.device_path(), 1000, {}, &gateway));
  // The name is in the listing under number 1, so 0 here comes from the foreign hold and not from
  // a failed search.
  EXPECT_EQ(w().ModemGetCIDForAPN(modem.device_path().c_str(), "internet", 0), 0);
  EXPECT_TRUE(modem.commands().empty());
  platform::ReleaseModem(&gateway);
  void* mine = w().ModemAllocate(modem.device_path().c_str(), 1, &StopFlag);
  ASSERT_NE(mine, nullptr);
  // The same question under the library's own loan finds number 1.
  EXPECT_EQ(w().ModemGetCIDForAPN(modem.device_path().c_str(), "internet", 0), 1);
  w().ModemRelease(mine);
  // Not a serial device: nothing to ask.
  EXPECT_EQ(w().ModemGetCIDForAPN("COM3:", "internet", 0), 0);
}

}  // namespace
