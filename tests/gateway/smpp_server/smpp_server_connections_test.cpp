// The SMPP server's connections over real sockets on 127.0.0.1: logins and their refusals with
// the growing delay, connection limits, the session flag file, inactivity, re-validation, the
// SSL port, and malformed PDUs.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "gateway/smpp_server/smpp_server_test_support.h"
#include "platform/file_lock.h"

namespace {

using namespace smpp_server_testing;

// Drives a running SMPP server from the client's side: test clients bind, submit or stay silent
// over loopback sockets, and their answers are compared with what the server leaves in the debug
// log, the queue, the session flag files and the plug-in's session count. The first two tests need
// no connection and call the throttle parser and the flag path builder directly. The others share
// a fixture that supplies the server's port, and they write settings before opening the connection
// that depends on them. Sessions end on the server's own threads, so the effects of an ending are
// waited for instead of being read straight after the client closes.
TEST(SmppThrottleSpeed, RatesAndConnectionLimits) {
  struct Case {
    const char* text;
    bool sets_interval;
    uint32_t interval_ms;
    uint32_t max_connections;
  };
  // The parts are count/seconds/connections, and the interval is seconds * 1000 / count, rounded
  // down: "3/2" gives 2000 / 3 = 666 ms. An empty or zero second part counts as one second, so
  // "5//2" and "10/0" give 200 and 100. A count of zero sets no interval yet still lets the third
  // part through, as "0/1/3" shows. Text that doesn't start with a digit yields nothing, and in
  // "2/x/9" the unreadable second part falls back to one second and also drops the limit after it.
  const Case cases[] = {
      {"10", true, 100, 0},   {"3/2", true, 666, 0},   {"5/1/2", true, 200, 2},
      {"5//2", true, 200, 2}, {"5 /2", true, 400, 0},  {"10/0", true, 100, 0},
      {"0/1/3", false, 0, 3}, {"", false, 0, 0},       {"x5", false, 0, 0},
      {" 5", false, 0, 0},    {"2/x/9", true, 500, 0}, {"1/3600", true, 3600000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const SmppThrottle t = ParseThrottleSpeed(c.text);
    EXPECT_EQ(t.sets_interval, c.sets_interval);
    EXPECT_EQ(t.interval_ms, c.interval_ms);
    EXPECT_EQ(t.max_connections, c.max_connections);
  }
}

TEST(SmppSessionFlagFile, NameFromAddressPortModeAndUser) {
  ScopedEnv home("ZORVAT_HOME", "/data/");
  EXPECT_EQ(SmppSessionFlagFilePath("10.1.2.3", 4567, MORDAX_BIND_TRANSMITTER, "alice"),
            "/data/SMPPData/ActiveUsers/10.1.2.3-4567-S-alice.FLG");
  EXPECT_EQ(SmppSessionFlagFilePath("10.1.2.3", 1, MORDAX_BIND_RECEIVER, "bob"),
            "/data/SMPPData/ActiveUsers/10.1.2.3-1-R-bob.FLG");
  EXPECT_EQ(SmppSessionFlagFilePath("10.1.2.3", 1, MORDAX_BIND_TRANSCEIVER, "c"),
            "/data/SMPPData/ActiveUsers/10.1.2.3-1-T-c.FLG");
  // A name from the client never leaves the directory.
  EXPECT_EQ(SmppSessionFlagFilePath("1.1.1.1", 2, MORDAX_BIND_TRANSCEIVER, "../../etc/x\n"),
            "/data/SMPPData/ActiveUsers/1.1.1.1-2-T-..-..-etc-x-.FLG");
}

class SmppServerConnections : public SmppServerTest {};

// The sessions libMordax.so holds, client and server.
size_t PluginSessionCount() {
  // Looked up once, on the first call, and kept for the later ones. If the plug-in doesn't export
  // the function, the expectation below fails and the count reads as 0 instead of calling through
  // a null pointer.
  static const auto count =
      reinterpret_cast<MordaxSessionCountFn>(::dlsym(BindMordax(), "MordaxSessionCount"));
  EXPECT_NE(count, nullptr);
  return count ? count() : 0;
}

// The server's socket numbers, as the plug-in reports each connection's activity.
std::mutex g_seen_mutex;
std::set<int> g_seen_sockets;
// Stands in for the server's own callback and passes each report on to it, so the server still
// learns of the activity while the numbers are recorded. The inner block releases the mutex before
// that call, so the server's code never runs with it held.
void RecordingActivityCallback(int socket, int closed) {
  {
    std::lock_guard lock(g_seen_mutex);
    g_seen_sockets.insert(socket);
  }
  SmppServerActivityCallback(socket, closed);
}

// True while some descriptor holds a lock on path; probes without deleting anything.
bool FlagHeld(const std::string& path) {
  // Opened without O_CREAT, so a missing file stays missing and reads as not held.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // A flock belongs to the open file description, not to the process, so this second open
  // conflicts with the session's lock even though server and test share one process. If the lock
  // is granted, nobody held it, and closing the descriptor gives it back.
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return held;
}

TEST_F(SmppServerConnections, FlagFileLivesExactlyAsLongAsTheSession) {
  AddAccount("alice");
  Esme esme(port_);
  ASSERT_TRUE(esme.connected());
  ASSERT_EQ(esme.Bind(mordax::kBindTransmitter, "alice", "secret"), 0);
  const std::string flag =
      FlagDir() + "127.0.0.1-" + std::to_string(esme.local_port()) + "-S-alice.FLG";
  // The file appears a moment before the session's lock is on it.
  ASSERT_TRUE(WaitFor([&] { return FlagHeld(flag); })) << DebugLogText();
  EXPECT_EQ(ReadFile(flag), "");
  // The status pages and housekeeping cannot delete the flag of a live session.
  EXPECT_FALSE(platform::TryDeleteIfUnused(flag));
  EXPECT_TRUE(testing_support::Exists(flag));

  std::optional<mordax::Pdu> r = esme.Submit("447700900001", "hello");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_status, 0u);
  // The message id returned to the client is also the name of the queue file, under a directory
  // named after the account.
  const std::vector<std::string> queued = QueuedFiles();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ("alice/" + r->message_id + ".req", queued[0]);

  esme.Unbind();
  esme.Close();
  EXPECT_TRUE(WaitFor([&] { return !testing_support::Exists(flag); })) << "flag file left behind";
  EXPECT_TRUE(FlagFiles().empty());
}

TEST_F(SmppServerConnections, PasswordsCompareExactlyAndRefusalsWaitLonger) {
  AddAccount("Bob", "Secret");
  // The first value is the length of one delay unit in milliseconds, shortened here so that three
  // refusals take under a second in total. The second bounds how long the server waits for a bind.
  SetSmppServerTimingsForTests(40, 120);
  // Each refusal waits (count + 5) units; a good login resets the count.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    Esme esme(port_);
    const auto start = std::chrono::steady_clock::now();
    // The account was added as "Bob", and the login below as "BOB" succeeds, so the user name
    // ignores case and the refusal here comes from the password's lower-case 's' alone.
    EXPECT_EQ(esme.Bind(mordax::kBindTransceiver, "bob", "secret"), int64_t(mordax::kBindFailed));
    const auto waited = std::chrono::steady_clock::now() - start;
    // The refusal being answered is already counted: the first waits at least 40 * 6 = 240 ms, the
    // second 280 and the third 320. Only the lower bound is checked, as a busy machine may add to
    // it.
    EXPECT_GE(waited, std::chrono::milliseconds(40 * (round + 5)));
    EXPECT_EQ(GetSmppFailedLoginCount(), uint32_t(round));
  }
  {
    Esme esme(port_);
    EXPECT_EQ(esme.Bind(mordax::kBindTransceiver, "BOB", "Secret"), 0);
    EXPECT_EQ(GetSmppFailedLoginCount(), 0u);
    esme.Unbind();
  }
  // An unknown user, a password with a trailing space and an empty password get the same status,
  // so the answer doesn't tell a client whether the account exists.
  for (const auto& [user, password] : std::vector<std::pair<std::string, std::string>>{
           {"nobody", "Secret"}, {"bob", "Secret "}, {"bob", ""}}) {
    Esme esme(port_);
    EXPECT_EQ(esme.Bind(mordax::kBindTransmitter, user, password), int64_t(mordax::kBindFailed))
        << user << "/" << password;
  }
  // Counts just the three refusals above, because the good login had set the count back to 0.
  EXPECT_EQ(GetSmppFailedLoginCount(), 3u);

  // The false switches SMPP access off for the account, so even the right password is refused.
  AddAccount("carol", "pw", false);
  Esme closed(port_);
  EXPECT_EQ(closed.Bind(mordax::kBindTransmitter, "carol", "pw"), int64_t(mordax::kBindFailed));
  AddAccount("dave", "pw", true, "", "10.*.*.*");
  Esme elsewhere(port_);
  EXPECT_EQ(elsewhere.Bind(mordax::kBindTransmitter, "dave", "pw"), int64_t(mordax::kBindFailed));
  EXPECT_EQ(DebugLogText().find("Secret"), std::string::npos) << "a password reached the log";
}

TEST_F(SmppServerConnections, ConnectionsPerAccountAreLimited) {
  SetIni("SMPPServerMaxConnectionsPerUser=2\r\n");
  AddAccount("erin");
  // The third part of the throttle, 3, takes the place of the server-wide 2 for this account.
  AddAccount("frank", "secret", true, "5/1/3");
  std::vector<std::unique_ptr<Esme>> sessions;
  for (int i = 0; i < 2; ++i) {
    sessions.push_back(std::make_unique<Esme>(port_));
    ASSERT_EQ(sessions.back()->Bind(mordax::kBindTransmitter, "erin", "secret"), 0);
  }
  Esme third(port_);
  EXPECT_EQ(third.Bind(mordax::kBindTransmitter, "erin", "secret"), int64_t(mordax::kBindFailed));
  EXPECT_TRUE(
      DebugLogHas("SMPP Connection rejected, connection count for user erin exceeds maximum of 2"));
  // A session that ends frees its place.
  sessions.back()->Unbind();
  sessions.pop_back();
  // The place is given back on the server's side some time after the client closes. Binding again
  // before the count has dropped to 1 could still meet the limit of 2.
  ASSERT_TRUE(WaitFor([&] { return FindUserState("erin")->reference_count.load() == 1; }));
  Esme again(port_);
  EXPECT_EQ(again.Bind(mordax::kBindTransmitter, "erin", "secret"), 0);

  // The throttle's third part raises the limit for that account.
  std::vector<std::unique_ptr<Esme>> more;
  for (int i = 0; i < 3; ++i) {
    more.push_back(std::make_unique<Esme>(port_));
    ASSERT_EQ(more.back()->Bind(mordax::kBindTransmitter, "frank", "secret"), 0) << i;
  }
  Esme fourth(port_);
  EXPECT_EQ(fourth.Bind(mordax::kBindTransmitter, "frank", "secret"), int64_t(mordax::kBindFailed));
  EXPECT_TRUE(DebugLogHas("connection count for user frank exceeds maximum of 3"));
}

TEST_F(SmppServerConnections, ChangedAccountsEndLiveSessions) {
  SetIni("SMPPServerValidateUserInterval=1\r\n");
  struct Case {
    const char* user;
    std::function<void()> change;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"gina", [] { DeleteAccount("gina"); }, "Connection terminated - user account deleted"},
      {"hank", [] { AddAccount("hank", "secret", false); },
       "Connection terminated - SMPP access is not enabled for account"},
      {"iris", [] { AddAccount("iris", "other"); },
       "Connection terminated - account password is no longer valid"},
      {"jack", [] { AddAccount("jack", "secret", true, "", "10.0.0.*"); },
       "Connection terminated - IP address restrictions have changed"},
  };
  // All sessions at once: each change ends its own session only.
  std::vector<std::unique_ptr<Esme>> sessions;
  for (const Case& c : cases) {
    AddAccount(c.user, "secret", true, "", "127.0.0.*");
    sessions.push_back(std::make_unique<Esme>(port_));
    ASSERT_EQ(sessions.back()->Bind(mordax::kBindTransceiver, c.user, "secret"), 0) << c.user;
  }
  AddAccount("unchanged", "secret", true, "", "127.0.0.*");
  Esme unchanged(port_);
  ASSERT_EQ(unchanged.Bind(mordax::kBindTransceiver, "unchanged", "secret"), 0);
  // Unchanged, the sessions go on past the interval.
  EXPECT_FALSE(sessions[0]->ClosedByServer(1200));
  for (const Case& c : cases) c.change();
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].user);
    EXPECT_TRUE(sessions[i]->ClosedByServer(10000));
    EXPECT_TRUE(DebugLogHas(cases[i].text));
  }
  // The limit covers the four endings together. Each wait above would accept up to 10 seconds, so
  // without this check slow re-validation would go unnoticed.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(unchanged.ClosedByServer(0));
  // An open socket alone doesn't prove the session survived; an accepted submission does.
  std::optional<mordax::Pdu> r = unchanged.Submit("447700900006", "still valid");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_status, 0u);
}

TEST_F(SmppServerConnections, InactiveSessionsCloseUnlessTheLimitIsZero) {
  SetIni("SMPPServerEnquireLink=1\r\n");
  AddAccount("kate");
  {
    Esme esme(port_);
    ASSERT_EQ(esme.Bind(mordax::kBindTransceiver, "kate", "secret"), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(esme.ClosedByServer(10000));
    // The clock starts after the bind's answer has arrived, slightly later than the server's own
    // count of idle time, so 900 ms is accepted for a limit of one second.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_TRUE(DebugLogHas("Closing inactive connection"));
  }
  SetIni("SMPPServerEnquireLink=0\r\n");
  Esme esme(port_);
  ASSERT_EQ(esme.Bind(mordax::kBindTransmitter, "kate", "secret"), 0);
  // Idle for longer than the limit that closed the previous session, which shows that 0 switches
  // the check off instead of meaning "at once".
  EXPECT_FALSE(esme.ClosedByServer(1500));
  mordax::Pdu enquire;
  enquire.command_id = mordax::kEnquireLink;
  std::optional<mordax::Pdu> r = esme.Request(enquire);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_id, uint32_t(mordax::kEnquireLinkResp));
}

TEST_F(SmppServerConnections, NoBindInTimeClosesWithoutAnAnswer) {
  // The second value, 1, makes the wait for a bind short enough to run out within the test.
  SetSmppServerTimingsForTests(10, 1);
  Esme esme(port_);
  ASSERT_TRUE(esme.connected());
  EXPECT_TRUE(esme.ClosedByServer(10000));
  EXPECT_FALSE(esme.Next(0)) << "nothing is answered to a client that never binds";
}

TEST_F(SmppServerConnections, MalformedPdusAreAnsweredAndNeverEndOtherSessions) {
  // Each case's session ends on its own thread, after the next case may bind: room for all.
  SetIni("SMPPServerMaxConnectionsPerUser=10\r\n");
  AddAccount("liam");
  // Bound to the same account as the malformed sessions, so damage to state shared by the
  // account's sessions would show here too.
  Esme bystander(port_);
  ASSERT_EQ(bystander.Bind(mordax::kBindTransmitter, "liam", "secret"), 0);

  // Builds the 16-octet PDU header by hand: length, command, a status of 0 and the sequence
  // number, each as four octets with the highest first. The length is whatever the caller claims,
  // which lets a case state one that doesn't match its bytes.
  auto header = [](uint32_t length, uint32_t command, uint32_t sequence) {
    std::string h;
    for (uint32_t v : {length, command, 0u, sequence})
      for (int shift = 24; shift >= 0; shift -= 8) h.push_back(char(v >> shift));
    return h;
  };
  struct Case {
    const char* what;
    std::string bytes;
    bool stream_survives;
  };
  // Appending the literal stops at its NUL and adds only "ab", making 18 octets; the resize below
  // supplies the 19th as a zero, so the PDU is exactly as long as its header says and only its
  // fields are cut short.
  std::string truncated_submit = header(16 + 3, mordax::kSubmitSm, 7) + "ab\0";
  truncated_submit.resize(19);
  // Every field of a submit_sm up to an sm_length of 255 with no message after it.
  std::string body(1, '\0');
  body += std::string(2, '\0') + "1" + std::string(1, '\0');
  body += std::string(2, '\0') + "2" + std::string(1, '\0');
  // Nine zero octets cover the fields from esm_class to sm_default_msg_id, with the two time
  // fields empty, and 0xFF is sm_length. The body is 1 + 4 + 4 + 10 = 19 octets and the header
  // states 35, so the framing is right and only sm_length points past the end.
  body += std::string(9, '\0') + std::string(1, char(0xFF));
  const std::string long_sm = header(uint32_t(16 + body.size()), mordax::kSubmitSm, 8) + body;
  // What separates the cases is whether the next PDU can still be found. The first three state
  // their true length, so reading goes on behind them. A length of 8, less than the header itself,
  // or of 0x7FFFFFFF leaves no usable boundary, and the session has to end after the answer.
  const std::vector<Case> cases = {
      {"truncated submit_sm", truncated_submit, true},
      {"sm_length past the end", long_sm, true},
      {"unknown command", header(16, 0x00000099, 9), true},
      {"command_length below the header", header(8, mordax::kSubmitSm, 10), false},
      {"command_length far too large", header(0x7FFFFFFF, mordax::kSubmitSm, 11), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Esme esme(port_);
    ASSERT_EQ(esme.Bind(mordax::kBindTransceiver, "liam", "secret"), 0);
    ASSERT_TRUE(esme.SendRaw(c.bytes));
    std::optional<mordax::Pdu> nack = esme.Next(5000);
    ASSERT_TRUE(nack);
    EXPECT_EQ(nack->command_id, uint32_t(mordax::kGenericNack));
    EXPECT_NE(nack->command_status, 0u);
    if (c.stream_survives) {
      // A valid submission on the same socket shows that the server resumed exactly at the next
      // PDU.
      std::optional<mordax::Pdu> r = esme.Submit("447700900002", "still here");
      ASSERT_TRUE(r);
      EXPECT_EQ(r->command_status, 0u);
    } else {
      EXPECT_TRUE(esme.ClosedByServer(5000));
    }
  }
  // A submission before any bind is refused as such.
  Esme early(port_);
  std::optional<mordax::Pdu> r = early.Submit("447700900003", "too early");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->command_status, uint32_t(mordax::kInvalidBindStatus));

  std::optional<mordax::Pdu> ok = bystander.Submit("447700900004", "unaffected");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->command_status, 0u);
}

// The SSL port: a TLS handshake through the SSL plug-in, then the same session.
TEST_F(SmppServerConnections, SslPortBindsAndSubmits) {
  ASSERT_NE(LoadSslLibrary(), nullptr);
  ASSERT_NE(Fenlis().sslInitLib(), 0);
  ASSERT_NE(Fenlis().sslGenerateCertificate("GB", "Shire", "Hobbiton", "Zorvat", "", "localhost",
                                            "admin@example.com", "challenge"),
            0);
  // The server certificate is loaded when the library starts.
  Fenlis().sslTermLib();
  ASSERT_NE(Fenlis().sslInitLib(), 0);
  AddAccount("mona");
  uint16_t ssl_port = 0;
  platform::UniqueFd ssl_listener = web_testing::ListenLoopback(ssl_port);
  // The thread gets only the number; ssl_listener stays the owner and has to remain open for as
  // long as the thread accepts on it.
  const int sock = ssl_listener.get();
  ASSERT_TRUE(StartFramedThread("ThreadListenForSSLSMPPConnections",
                                [sock] { ThreadListenForSSLSMPPConnections(sock); }));

  // Connected through the plug-in, which starts its state of that socket afresh: the number
  // may be one a server-side session of an earlier test used.
  const char* name = "SMPP - ssl test";
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(Plugin().SMPPConnect(fd.get(), name, "127.0.0.1", ssl_port), 0);
  char text[1024] = "";
  // Verification is off because the certificate was generated a moment ago and no authority
  // vouches for it.
  void* session =
      Fenlis().sslInitSession(fd.get(), "localhost", FENLIS_VERIFY_OFF, text, sizeof text);
  ASSERT_NE(session, nullptr) << text;
  const FenlisEntryPoints& f = Fenlis();
  // Hands the plug-in the TLS session together with the functions for sending, receiving and
  // asking for pending data, so its SMPP calls travel encrypted over the same socket.
  MordaxTlsIo tls{session, f.sslSend, f.sslRecv, f.sslDataPending};
  ASSERT_EQ(
      Plugin().SMPPBind(fd.get(), &tls, name, 0x34, MORDAX_BIND_TRANSCEIVER, "mona", "secret", ""),
      0);
  char id[MORDAX_MESSAGE_ID_SIZE] = "";
  EXPECT_EQ(Plugin().SMPPSubmitMessage(fd.get(), &tls, name, 0x34, "12345", "447700900005", 0, 0,
                                       "", "over tls", 0, 0, id, "", ""),
            0);
  ASSERT_EQ(QueuedFiles().size(), 1u);
  EXPECT_EQ("mona/" + std::string(id) + ".req", QueuedFiles()[0]);
  EXPECT_NE(ReadFile(QueueDir() + QueuedFiles()[0]).find("SubmitUser=mona\r\n"), std::string::npos);
  // The unbind still travels through TLS, so the session is freed only after it, and the socket is
  // closed last.
  Plugin().SMPPUnbind(fd.get(), &tls, name, 0x34);
  f.sslFreeSession(session);
  fd.reset();

  // A client that speaks no TLS gets no session.
  Esme plain(ssl_port);
  plain.SendRaw(std::string(64, 'x'));
  EXPECT_TRUE(plain.ClosedByServer(10000));
  // The server stops before its listening socket is closed and the SSL library shut down, since
  // its threads use both. Starting it again leaves the fixture with a running server.
  StopServer();
  ssl_listener.reset();
  Fenlis().sslTermLib();
  StartServer();
}

// Connections one after another get the socket numbers of the ones before; each bind gets a
// session of its own, which the connection's end frees, so the plug-in's table never grows.
TEST_F(SmppServerConnections, EveryConnectionGetsAFreshSessionThatItsEndFrees) {
  AddAccount("alice");
  {
    std::lock_guard lock(g_seen_mutex);
    g_seen_sockets.clear();
  }
  Plugin().SMPPServerSetActivityCallback(&RecordingActivityCallback);
  const size_t before = PluginSessionCount();
  size_t most = before;
  constexpr int kConnections = 1000;
  for (int i = 0; i < kConnections; ++i) {
    Esme esme(port_);
    ASSERT_TRUE(esme.connected()) << i;
    ASSERT_EQ(esme.Bind(mordax::kBindTransmitter, "alice", "secret"), 0) << i;
    // The bind has been answered, so the server's session exists now and is included in the count.
    most = std::max(most, PluginSessionCount());
    esme.Unbind();
    // The server frees the session before it closes the connection.
    ASSERT_TRUE(esme.ClosedByServer()) << i;
    ASSERT_LE(PluginSessionCount(), before) << i;
  }
  // Puts the server's own callback back in place of the recording one.
  Plugin().SMPPServerSetActivityCallback(SmppServerActivityCallback);
  // Connections run strictly one after another, so at most one session may exist beyond those
  // present at the start.
  EXPECT_LE(most, before + 1);
  std::lock_guard lock(g_seen_mutex);
  // Guards the test itself: if the 1000 connections had each received a new number, a stale
  // session left under a reused number could never have shown up.
  EXPECT_LT(g_seen_sockets.size(), 100u) << "socket numbers were not reused";
}

}  // namespace
