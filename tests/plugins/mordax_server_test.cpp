// libMordax.so's server side against its own client side over 127.0.0.1: logins, submissions
// through the server callback, deliveries to the client (synchronous and windowed), cancel and
// disconnect.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "plugins/mordax/smpp_message.h"
#include "plugins/mordax_test_support.h"

namespace {

using mordax_testing::ClientLink;
using mordax_testing::ClientRecorder;
using mordax_testing::Plugin;
using testing_support::WaitFor;

// What the server callback saw, and what it answers.
struct Submission {
  // The callback's arguments are copied into strings so that a record stays valid after the call.
  // ServerRecorder::Callback fills this struct by position, so fields may not be reordered without
  // changing it there.
  std::string client_address, user, sender, recipient;
  unsigned pid = 0, dcs = 0;
  std::string udh, message;
  unsigned flags = 0;
  int binary = 0;
  std::string receipt_id, extra;
};

struct ServerRecorder {
  // Guards all the fields below: the callbacks run on a connection's thread while the test's own
  // thread reads the records and changes the answer.
  std::mutex mutex;
  std::vector<Submission> submissions;
  std::vector<std::pair<int, int>> activity;
  // What the callback returns for each submission. Zero accepts it; another value reaches the
  // client as the status of its submission.
  int32_t answer = 0;
  std::string message_id = "Q0001";

  // The callbacks are plain functions with no context argument, so they find their recorder
  // through this single shared instance.
  static ServerRecorder& Get() {
    static ServerRecorder r;
    return r;
  }
  static int Callback(const char* client_address, const char* user, const char* sender,
                      const char* recipient, unsigned char pid, unsigned char dcs, const char* udh,
                      const char* message, unsigned flags, int binary, const char* receipt_id,
                      char* message_id, const char* extra) {
    ServerRecorder& r = Get();
    std::lock_guard lock(r.mutex);
    r.submissions.push_back({client_address, user, sender, recipient, pid, dcs, udh, message, flags,
                             binary, receipt_id, extra});
    // snprintf cuts an id that is too long for the plug-in's buffer and still terminates it.
    std::snprintf(message_id, MORDAX_SERVER_MESSAGE_ID_SIZE, "%s", r.message_id.c_str());
    return r.answer;
  }
  static void Activity(int socket, int closed) {
    ServerRecorder& r = Get();
    std::lock_guard lock(r.mutex);
    r.activity.push_back({socket, closed});
  }
  size_t Count() {
    std::lock_guard lock(mutex);
    return submissions.size();
  }
  // Socket numbers are reused by the system, so the answer covers every connection that had this
  // number since SetUp last cleared the list.
  bool Closed(int socket) {
    std::lock_guard lock(mutex);
    for (auto [s, c] : activity)
      if (s == socket && c) return true;
    return false;
  }
};

// The gateway's connection thread in miniature: waits for the login, accepts or refuses it, then
// yields, running the tasks the test hands it between yields.
class ServerConnection {
 public:
  explicit ServerConnection(bool accept = true) : accept_(accept) {
    // Started in the body and not in the initialiser list: thread_ is declared before stop_,
    // mutex_, cv_ and tasks_, and Run uses them all, so they must be constructed first.
    thread_ = std::thread([this] { Run(); });
  }
  // The join waits for whatever Run is doing: up to ten seconds if no client ever connects,
  // otherwise for the current round of yield and tasks. A task queued after the last round is
  // dropped without being run.
  ~ServerConnection() {
    stop_ = true;
    cv_.notify_all();
    thread_.join();
  }
  uint16_t port() const { return listener_.port; }

  // Runs task on the connection thread and waits for it.
  void Do(std::function<void(int fd)> task) {
    // The flag is shared with the queued task because Do can give up waiting before the task runs;
    // a local flag would be gone by then. A task must not call Do itself, since it would wait for
    // a thread that is busy running it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back([task, done](int fd) {
        task(fd);
        *done = true;
      });
    }
    cv_.notify_all();
    ASSERT_TRUE(WaitFor([&] { return done->load(); }));
  }
  // Runs task on the connection thread without waiting.
  void Post(std::function<void(int fd)> task) {
    // Returns before the task has run, so whatever the task captured by reference must live until
    // it has. Callers wait for a result of their own, such as an atomic the task sets.
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }

  // Filled in before the login is answered, so they are set by the time the client has its bind
  // answer.
  std::string user, password;
  uint32_t login_value = 0, bind_command = 0;
  unsigned char login_byte = 0;
  std::atomic<bool> logged_in{false};
  std::atomic<bool> ended{false};
  // Only the number; the descriptor is owned by Run and closed when Run returns. It stays -1 until
  // a client has been accepted.
  std::atomic<int> fd{-1};

 private:
  void Run() {
    platform::UniqueFd conn = plugin_testing::AcceptWithin(listener_.fd.get(), 10000);
    if (!conn) return;
    fd = conn.get();
    char u[MORDAX_LOGIN_TEXT_SIZE] = "", p[MORDAX_LOGIN_TEXT_SIZE] = "";
    if (!Plugin().SMPPServerWaitForLogin(conn.get(), nullptr, 10, u, p, &login_value, &bind_command,
                                         &login_byte))
      return;
    user = u;
    password = p;
    // A refusal ends the thread, which closes the connection, so tasks given to a refusing server
    // do not run.
    if (!accept_) {
      Plugin().SMPPServerRejectLogin(conn.get(), nullptr, login_value, bind_command);
      logged_in = true;
      return;
    }
    Plugin().SMPPServerAcceptLogin(conn.get(), nullptr, login_value, bind_command, login_byte);
    logged_in = true;
    // The loop goes on after the session has ended, so a test can still run tasks to inspect what
    // the end left behind. The end flag is fresh in each round, while ended stays true once set.
    while (!stop_) {
      int32_t end = 0;
      Plugin().SMPPServerYield(conn.get(), nullptr, 0, user.c_str(), &end);
      if (end) ended = true;
      std::deque<std::function<void(int)>> tasks;
      {
        std::unique_lock lock(mutex_);
        // Waits at most 5 ms, so that the socket is yielded for regularly even when no task
        // arrives; a new task or the stop only cuts the wait short.
        cv_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !tasks_.empty() || stop_; });
        // The whole queue is taken under the lock and run after its release, so a task may call
        // Post and the test can queue more while tasks run.
        tasks.swap(tasks_);
      }
      for (auto& t : tasks) t(conn.get());
    }
  }

  // Listening begins when this member is constructed, before the thread starts, so port() is valid
  // as soon as the constructor returns and a client can connect without waiting for Run.
  plugin_testing::Listener listener_ = plugin_testing::Listen();
  bool accept_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void(int)>> tasks_;
};

class MordaxServerTest : public ::testing::Test {
 protected:
  // Recorders and callbacks are shared by the whole process. The records are cleared and the
  // default answer restored before the callbacks are installed, so nothing of the previous test is
  // counted.
  void SetUp() override {
    ServerRecorder& r = ServerRecorder::Get();
    {
      std::lock_guard lock(r.mutex);
      r.submissions.clear();
      r.activity.clear();
      r.answer = 0;
      r.message_id = "Q0001";
    }
    Plugin().SMPPServerSetReceiveMessageCallback(&ServerRecorder::Callback);
    Plugin().SMPPServerSetActivityCallback(&ServerRecorder::Activity);
    ClientRecorder::Get().Reset();
    Plugin().SMPPSetReceiveMessageCallback(&ClientRecorder::Callback);
  }
  void TearDown() override {
    Plugin().SMPPServerSetReceiveMessageCallback(nullptr);
    Plugin().SMPPServerSetActivityCallback(nullptr);
    Plugin().SMPPSetReceiveMessageCallback(nullptr);
  }
};

// The raw PDUs a client writes itself.
mordax::Pdu BindPdu() {
  // Takes sequence number 1, so the submissions that follow it in the tests start from 2. 0x34
  // stands for protocol version 3.4.
  mordax::Pdu bind;
  bind.command_id = mordax::kBindTransmitter;
  bind.sequence_number = 1;
  bind.system_id = "alice";
  bind.password = "pw";
  bind.interface_version = 0x34;
  return bind;
}

mordax::Pdu SubmitPdu(uint32_t sequence, const std::string& text) {
  mordax::Pdu submit;
  submit.command_id = mordax::kSubmitSm;
  submit.sequence_number = sequence;
  submit.source_addr = "12345";
  submit.destination_addr = "447700900456";
  submit.short_message = text;
  return submit;
}

// Waits for the client's answer and returns its status, or a plug-in status such as
// MORDAX_STATUS_LINK_FAILED. Whoever plays the client must therefore be able to read while this
// runs.
int Deliver(int fd, const char* text, unsigned flags = 0, const char* receipt_id = "") {
  return Plugin().SMPPServerSubmitMessage(fd, nullptr, "alice", "447700900123", "12345", 0, 0, "",
                                          text, flags, 0, receipt_id, 0, "ServiceType=WAP");
}

TEST_F(MordaxServerTest, LoginIsHandedToTheHostAndAcceptedOrRefused) {
  {
    ServerConnection server;
    ClientLink client(server.port());
    ASSERT_EQ(client.Bind(MORDAX_BIND_TRANSCEIVER, 0x34, "alice", "Secret1", "TST"), 0);
    EXPECT_EQ(server.user, "alice");
    EXPECT_EQ(server.password, "Secret1");
    EXPECT_EQ(server.bind_command, unsigned(MORDAX_BIND_TRANSCEIVER));
    EXPECT_EQ(server.login_byte, 0x34);
    EXPECT_EQ(client.LinkStatus(), 1);
    // Asked on the connection thread, so the check does not run at the same time as that thread's
    // yields.
    server.Do([](int fd) { EXPECT_EQ(Plugin().SMPPCheckLinkStatus(fd, nullptr, "alice"), 1); });
  }
  {
    // The refusing server still reports what the client asked for: the command and the version
    // byte 0x33 must arrive unchanged even though the bind fails.
    ServerConnection server(false);
    ClientLink client(server.port());
    EXPECT_EQ(client.Bind(MORDAX_BIND_TRANSMITTER, 0x33, "mallory", "guess"),
              int(mordax::kBindFailed));
    EXPECT_EQ(server.bind_command, unsigned(MORDAX_BIND_TRANSMITTER));
    EXPECT_EQ(server.login_byte, 0x33);
  }
  {
    // No bind in time: nothing is answered.
    plugin_testing::Listener l = plugin_testing::Listen();
    platform::UniqueFd client = plugin_testing::Connect(l.port);
    platform::UniqueFd conn = plugin_testing::AcceptWithin(l.fd.get(), 5000);
    char u[MORDAX_LOGIN_TEXT_SIZE], p[MORDAX_LOGIN_TEXT_SIZE];
    uint32_t value = 0, command = 0;
    unsigned char byte = 0;
    // The client is connected but silent, and the wait is 0 instead of the usual 10, so the call
    // comes back without a login and returns 0.
    EXPECT_EQ(
        Plugin().SMPPServerWaitForLogin(conn.get(), nullptr, 0, u, p, &value, &command, &byte), 0);
  }
}

TEST_F(MordaxServerTest, SubmissionsReachTheCallbackAndItsAnswerGoesBack) {
  ServerConnection server;
  ClientLink client(server.port());
  ASSERT_EQ(client.Bind(MORDAX_BIND_TRANSMITTER, 0x34, "alice", "pw"), 0);
  std::string id;
  // The euro sign and the optional parameter make the round trip: both must reach the callback as
  // they were written here, while the sender loses its plus.
  ASSERT_EQ(client.Submit("+447700900123", "447700900456", "Hello €", &id,
                          "ServiceType=ABC; SMPPOption_user_message_reference=9", 0, "", 0,
                          mordax::kFlagReceiptRequested),
            0);
  EXPECT_EQ(id, "Q0001");
  // No waiting is needed, because Submit returns only after the answer has come back, and that
  // answer is made from the callback's result.
  ASSERT_EQ(ServerRecorder::Get().Count(), 1u);
  Submission s = ServerRecorder::Get().submissions[0];
  EXPECT_EQ(s.client_address, "127.0.0.1");
  EXPECT_EQ(s.user, "alice");
  EXPECT_EQ(s.sender, "447700900123");
  EXPECT_EQ(s.recipient, "447700900456");
  EXPECT_EQ(s.message, "Hello €");
  EXPECT_EQ(s.binary, 0);
  EXPECT_EQ(s.flags, mordax::kFlagReceiptRequested);
  EXPECT_EQ(s.extra, "ServiceType=ABC; SMPPOption_user_message_reference=9");

  // A long text arrives as its segments, each with its header, for the host to queue.
  std::string text(200, 'x');
  // 200 characters exceed the 160 of a single message. With a header each segment holds at most
  // 153, so they go as 153 and 47: two more submissions after the first, three in all.
  ASSERT_EQ(client.Submit("1", "2", text.c_str()), 0);
  ASSERT_EQ(ServerRecorder::Get().Count(), 3u);
  // The header starts with its length 05, then element 00 for concatenation and that element's
  // length 03. The reference and part numbers follow and are not compared.
  EXPECT_EQ(ServerRecorder::Get().submissions[1].udh.substr(0, 6), "050003");
  EXPECT_EQ(ServerRecorder::Get().submissions[1].binary, 1);

  {
    // The lock has to be released before the next Submit. The callback takes the same mutex on the
    // connection thread, and Submit waits for its answer, so holding it across the call would
    // block both.
    std::lock_guard lock(ServerRecorder::Get().mutex);
    ServerRecorder::Get().answer = mordax::kThrottled;
  }
  EXPECT_EQ(client.Submit("1", "2", "x"), 0x58);
  // The session kept the activity of its client.
  std::lock_guard lock(ServerRecorder::Get().mutex);
  // The lock is declared last and so is released first, before the server's destructor joins a
  // thread that may be waiting for this mutex in a callback.
  EXPECT_FALSE(ServerRecorder::Get().activity.empty());
}

// A client that sends its bind and its first submission in one write gets the bind answered
// first and the submission taken, in that order.
TEST_F(MordaxServerTest, BindAndSubmissionInOneWriteAreAnsweredInOrder) {
  ServerConnection server;
  // A raw socket replaces ClientLink here, because ClientLink::Bind waits for its answer and so
  // could not put a submission into the same write.
  platform::UniqueFd client = plugin_testing::Connect(server.port());
  ASSERT_TRUE(client);
  std::string bytes, more;
  ASSERT_TRUE(mordax::EncodePdu(BindPdu(), bytes));
  ASSERT_TRUE(mordax::EncodePdu(SubmitPdu(2, "together"), more));
  bytes += more;
  ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  mordax::PduReader reader;
  std::vector<mordax::Pdu> answers;
  // The answers may come in one read or several. The reader keeps an incomplete PDU between feeds,
  // and the inner loop takes out every complete one before the next read.
  ASSERT_TRUE(WaitFor([&] {
    char buf[4096];
    const ssize_t n = ::recv(client.get(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) reader.Feed(std::string_view(buf, size_t(n)));
    for (;;) {
      mordax::Pdu pdu;
      if (reader.Next(pdu).status != mordax::DecodeStatus::kPdu) break;
      answers.push_back(pdu);
    }
    return answers.size() >= 2;
  }));
  // An answer carries the request's command with the response bit added, so comparing the commands
  // proves the order as well as the kind.
  EXPECT_EQ(answers[0].command_id, mordax::kBindTransmitter | mordax::kResponseBit);
  EXPECT_EQ(answers[0].command_status, 0u);
  EXPECT_EQ(answers[1].command_id, mordax::kSubmitSm | mordax::kResponseBit);
  EXPECT_EQ(answers[1].command_status, 0u);
  EXPECT_EQ(answers[1].message_id, "Q0001");
  ASSERT_EQ(ServerRecorder::Get().Count(), 1u);
  EXPECT_EQ(ServerRecorder::Get().submissions[0].message, "together");
}

TEST_F(MordaxServerTest, DeliveriesReachTheClientSynchronously) {
  ServerConnection server;
  ClientLink client(server.port());
  ASSERT_EQ(client.Bind(MORDAX_BIND_TRANSCEIVER, 0x34, "alice", "pw"), 0);
  // The client must read to answer; it yields on this thread while the server delivers.
  std::atomic<int> result{1};
  // Posted and not run through Do: Do would block this thread, the one that has to yield for the
  // client, and the delivery would get no answer. The initial 1 in result means "not finished
  // yet".
  server.Post([&](int fd) { result = Deliver(fd, "to you"); });
  ASSERT_TRUE(WaitFor([&] {
    client.Yield(10);
    return result.load() != 1;
  }));
  EXPECT_EQ(result.load(), 0);
  auto got = ClientRecorder::Get().Messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, "to you");
  EXPECT_EQ(got[0].sender, "447700900123");
  EXPECT_EQ(got[0].extra, "ServiceType=WAP");

  // Back to the unfinished mark before the next delivery; the 0 left by the first one would end
  // the wait below at once.
  result = 1;
  server.Post([&](int fd) {
    result = Deliver(fd, "id:Q9 stat:DELIVRD",
                     mordax::kFlagIsReceipt | mordax::kFlagReceiptDelivered, "Q9");
  });
  ASSERT_TRUE(WaitFor([&] {
    client.Yield(10);
    return result.load() != 1;
  }));
  EXPECT_EQ(result.load(), 0);
  got = ClientRecorder::Get().Messages();
  ASSERT_EQ(got.size(), 2u);
  // The receipt flags and the id given to Deliver must come out on the client side as flags and
  // message id, apart from the text, which names Q9 as well.
  EXPECT_EQ(got[1].flags, mordax::kFlagIsReceipt | mordax::kFlagReceiptDelivered);
  EXPECT_EQ(got[1].smsc_message_id, "Q9");

  // A client that does not take it answers with its status.
  ClientRecorder::Get().Reset(0);
  result = 1;
  server.Post([&](int fd) { result = Deliver(fd, "refused"); });
  ASSERT_TRUE(WaitFor([&] {
    client.Yield(10);
    return result.load() != 1;
  }));
  // Reset(0) made the client's callback return 0, meaning that the message was not taken. The
  // client turns that into this status and the server side hands it to the host.
  EXPECT_EQ(result.load(), int(mordax::kReceiverTemporaryError));
}

TEST_F(MordaxServerTest, TransmitterClientsGetNoDeliveries) {
  ServerConnection server;
  ClientLink client(server.port());
  ASSERT_EQ(client.Bind(MORDAX_BIND_TRANSMITTER, 0x34, "alice", "pw"), 0);
  // Do can be used although this thread is not yielding: the session is bound for sending only, so
  // the delivery fails without waiting for any answer from the client.
  server.Do([](int fd) { EXPECT_EQ(Deliver(fd, "x"), MORDAX_STATUS_LINK_FAILED); });
}

// The block of memory a windowed delivery reports through. Its fields are 32-bit values at fixed
// offsets, copied with memcpy so that the byte array is never read as another type. Starting from
// zero means neither done nor cancelled.
struct ServerEntry {
  alignas(8) uint8_t bytes[MORDAX_SERVER_ASYNC_ENTRY_SIZE] = {};
  int32_t Get(size_t offset) const {
    int32_t v;
    std::memcpy(&v, bytes + offset, sizeof v);
    return v;
  }
  void Set(size_t offset, int32_t v) { std::memcpy(bytes + offset, &v, sizeof v); }
  bool done() const { return Get(MORDAX_SERVER_ASYNC_DONE) != 0; }
  int32_t result() const { return Get(MORDAX_SERVER_ASYNC_RESULT); }
};

// A return of 0 says only that the delivery was taken on; its outcome is written into the entry
// later, during yields. The entry must stay alive at the same address until done() is true.
int DeliverAsync(int fd, ServerEntry& entry, const char* text) {
  return Plugin().SMPPServerSubmitMessageNew(fd, nullptr, "alice", "1", "2", 0, 0, "", text, 0, 0,
                                             "", 0, "", entry.bytes);
}

TEST_F(MordaxServerTest, WindowedDeliveriesCompleteAndCancelledOnesToo) {
  ServerConnection server;
  ClientLink client(server.port());
  ASSERT_EQ(client.Bind(MORDAX_BIND_RECEIVER, 0x34, "alice", "pw"), 0);
  std::vector<std::unique_ptr<ServerEntry>> entries;
  // Each entry is allocated on its own, so its address stays fixed even if the vector moves its
  // elements.
  for (int i = 0; i < 3; ++i) entries.push_back(std::make_unique<ServerEntry>());
  // Do works here, unlike with Deliver, because queueing returns without waiting for the client's
  // answer.
  server.Do([&](int fd) {
    for (auto& e : entries) EXPECT_EQ(DeliverAsync(fd, *e, "windowed"), 0);
  });
  ASSERT_TRUE(WaitFor([&] {
    client.Yield(10);
    bool all = true;
    // Entries are read on the connection thread, the one whose yields complete them, so no read
    // overlaps a write. In each round the client yields first, which lets it answer, and then all
    // three entries are checked.
    server.Do([&](int) {
      for (auto& e : entries) all = all && e->done();
    });
    return all;
  }));
  server.Do([&](int) {
    for (auto& e : entries) EXPECT_EQ(e->result(), 0);
  });
  EXPECT_EQ(ClientRecorder::Get().Count(), 3u);

  // The client stops reading; the host cancels at the session end and keeps yielding.
  ServerEntry pending;
  // From here on the client is not yielded for, so no answer can complete this delivery. Setting
  // the cancelled field is the host's whole part; the yields of the connection loop then have to
  // finish the entry.
  server.Do([&](int fd) {
    ASSERT_EQ(DeliverAsync(fd, pending, "never answered"), 0);
    pending.Set(MORDAX_SERVER_ASYNC_CANCELLED, 1);
  });
  bool done = false;
  ASSERT_TRUE(WaitFor(
      [&] {
        server.Do([&](int) { done = pending.done(); });
        return done;
      },
      std::chrono::seconds(5)));
  // A cancelled delivery ends with the timeout status, which tells it apart from one the client
  // answered with 0.
  server.Do([&](int) { EXPECT_EQ(pending.result(), MORDAX_STATUS_TIMEOUT); });
}

TEST_F(MordaxServerTest, ClientDisconnectEndsTheSessionAndCompletesEntries) {
  ServerConnection server;
  auto client = std::make_unique<ClientLink>(server.port());
  ASSERT_EQ(client->Bind(MORDAX_BIND_TRANSCEIVER, 0x34, "alice", "pw"), 0);
  ServerEntry entry;
  // The client has no yield after this, so the delivery is still open when the connection goes
  // away.
  server.Do([&](int fd) { ASSERT_EQ(DeliverAsync(fd, entry, "in flight"), 0); });
  client.reset();  // unbinds and closes
  // The session's end shows up in the connection thread's yields. Its loop keeps running
  // afterwards, so the Do below still works.
  ASSERT_TRUE(WaitFor([&] { return server.ended.load(); }));
  server.Do([&](int fd) {
    EXPECT_TRUE(entry.done());
    // The exact status is left open; what counts is that an entry without an answer does not stay
    // pending and is not reported as delivered.
    EXPECT_NE(entry.result(), 0);
    EXPECT_EQ(Plugin().SMPPCheckLinkStatus(fd, nullptr, "alice"), 0);
  });
  EXPECT_TRUE(ServerRecorder::Get().Closed(server.fd));
}

// A session lives as long as its connection: the host's close frees it, and a socket number
// that was closed without it and handed out again never meets the old, bound session.
TEST_F(MordaxServerTest, SessionsEndWithTheirConnectionAndReusedNumbersStartAfresh) {
  plugin_testing::Listener l = plugin_testing::Listen();
  ClientLink client(l.port);
  ASSERT_TRUE(client.connected());
  platform::UniqueFd conn = plugin_testing::AcceptWithin(l.fd.get(), 5000);
  ASSERT_TRUE(conn);
  // The login needs a thread of its own, because Bind on this one blocks until the server side has
  // accepted.
  std::thread server([&] {
    char u[MORDAX_LOGIN_TEXT_SIZE], p[MORDAX_LOGIN_TEXT_SIZE];
    uint32_t value = 0, command = 0;
    unsigned char byte = 0;
    ASSERT_EQ(
        Plugin().SMPPServerWaitForLogin(conn.get(), nullptr, 10, u, p, &value, &command, &byte), 1);
    Plugin().SMPPServerAcceptLogin(conn.get(), nullptr, value, command, byte);
  });
  EXPECT_EQ(client.Bind(MORDAX_BIND_TRANSCEIVER), 0);
  server.join();
  // Kept because conn gives up its number when it is reset, and the rest of the test is about that
  // number.
  const int number = conn.get();
  EXPECT_EQ(Plugin().SMPPCheckLinkStatus(number, nullptr, "alice"), 1);
  // Earlier tests' connections, ended without the host's close, may still be listed until
  // their numbers come back; counts are taken from here.
  const size_t bound = mordax_testing::SessionCount();

  // Closed without a word to the plug-in; the number now names another connection that never
  // bound.
  conn.reset();
  platform::UniqueFd other_client = plugin_testing::Connect(l.port);
  platform::UniqueFd accepted = plugin_testing::AcceptWithin(l.fd.get(), 5000);
  ASSERT_TRUE(accepted);
  ASSERT_EQ(::dup2(accepted.get(), number), number);
  platform::UniqueFd reused(number);
  accepted.reset();
  EXPECT_EQ(Plugin().SMPPCheckLinkStatus(number, nullptr, "alice"), 0);
  // The old session was bound under this number, so a lookup by number alone would send the text
  // to a client that never logged in.
  EXPECT_EQ(Deliver(number, "not for this connection"), MORDAX_STATUS_LINK_FAILED);
  int32_t end = 0;
  Plugin().SMPPServerYield(number, nullptr, 0, "alice", &end);
  // Yielding for a number without a session of its own reports the end, so a host loop stops and
  // does not go on yielding.
  EXPECT_EQ(end, 1);
  // One fewer: the old server session was freed once its number was seen to belong to another
  // connection. The client's own session is still counted.
  EXPECT_EQ(mordax_testing::SessionCount(), bound - 1);
  EXPECT_FALSE(ServerRecorder::Get().Closed(number)) << "the new connection was reported closed";

  // A login wait starts a session of its own; the host's close frees it.
  char u[MORDAX_LOGIN_TEXT_SIZE], p[MORDAX_LOGIN_TEXT_SIZE];
  uint32_t value = 0, command = 0;
  unsigned char byte = 0;
  // No bind arrives and the wait is 0, so there is no login, yet the session created for the wait
  // remains. That brings the count back to its starting value until the host closes it.
  EXPECT_EQ(Plugin().SMPPServerWaitForLogin(number, nullptr, 0, u, p, &value, &command, &byte), 0);
  EXPECT_EQ(mordax_testing::SessionCount(), bound);
  Plugin().SMPPServerCloseSession(number, nullptr);
  EXPECT_EQ(mordax_testing::SessionCount(), bound - 1);
  EXPECT_EQ(Plugin().SMPPCheckLinkStatus(number, nullptr, "alice"), 0);

  client.Unbind();
  // The count covers client sessions too: with the server's session already gone, the client's
  // unbind takes away the second of the two.
  EXPECT_EQ(mordax_testing::SessionCount(), bound - 2);
}

}  // namespace

namespace {

// Holds every submission for the host to answer later, naming them M1, M2, ...
std::atomic<int> g_held_count{0};
int HoldSubmission(const char*, const char*, const char*, const char*, unsigned char, unsigned char,
                   const char*, const char*, unsigned, int, const char*, char* message_id,
                   const char*) {
  // The increment returns the new value, so the ids follow the order of arrival: the first
  // submission is M1. The id matters because SMPPServerAnswerSubmission later uses it to find the
  // submission.
  std::snprintf(message_id, MORDAX_SERVER_MESSAGE_ID_SIZE, "M%d", ++g_held_count);
  return MORDAX_SERVER_ANSWER_LATER;
}

// One record of a packet socket (one write of the other side), or empty when none waits.
std::string ReceiveRecord(int fd) {
  char buf[4096];
  // On a packet socket one recv takes one record, and whatever does not fit into the buffer is
  // lost, so the buffer must exceed the largest write expected. A closed socket or an error gives
  // an empty string as well.
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

}  // namespace

// Answers the host gives out of order wait for the earlier ones; those due together, and an
// unbind held behind them, go to the client in one write, in arrival order. A packet socket
// keeps each write a record of its own, so the test sees the writes.
TEST_F(MordaxServerTest, HeldAnswersDueTogetherGoOutInOneWriteInArrivalOrder) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
  platform::UniqueFd server(pair[0]), client(pair[1]);
  platform::UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  ASSERT_TRUE(wake);
  // The counter outlives a test run, and the ids below are fixed as M1 to M3, so it has to start
  // from zero.
  g_held_count = 0;
  Plugin().SMPPServerSetReceiveMessageCallback(&HoldSubmission);

  // All the PDUs go out in a single send and so form one record, which lets the server side
  // receive the three submissions and the unbind together.
  auto send_pdus = [&](std::vector<mordax::Pdu> pdus) {
    std::string bytes, one;
    for (const mordax::Pdu& p : pdus) {
      ASSERT_TRUE(mordax::EncodePdu(p, one));
      bytes += one;
    }
    ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              ssize_t(bytes.size()));
  };
  // Client and server share this thread, so the bind is sent first and already waits in the socket
  // when the login call looks for it.
  send_pdus({BindPdu()});
  char u[MORDAX_LOGIN_TEXT_SIZE], p[MORDAX_LOGIN_TEXT_SIZE];
  uint32_t value = 0, command = 0;
  unsigned char byte = 0;
  ASSERT_EQ(
      Plugin().SMPPServerWaitForLogin(server.get(), nullptr, 10, u, p, &value, &command, &byte), 1);
  ASSERT_EQ(Plugin().SMPPServerAcceptLogin(server.get(), nullptr, value, command, byte), 0);
  // Takes the bind answer off the socket, so that any record read later belongs to the
  // submissions.
  ASSERT_FALSE(ReceiveRecord(client.get()).empty()) << "no bind answer";
  ASSERT_EQ(Plugin().SMPPServerSetWakeDescriptor(server.get(), nullptr, wake.get()), 0);

  std::vector<mordax::Pdu> window;
  // Sequence numbers 2, 3 and 4 continue from the bind's 1 and will be held as M1, M2 and M3.
  for (uint32_t sequence = 2; sequence <= 4; ++sequence)
    window.push_back(SubmitPdu(sequence, "held"));
  mordax::Pdu unbind;
  unbind.command_id = mordax::kUnbind;
  unbind.sequence_number = 5;
  window.push_back(unbind);
  send_pdus(window);
  int32_t end = 0;
  ASSERT_TRUE(WaitFor([&] {
    Plugin().SMPPServerYield(server.get(), nullptr, 0, "alice", &end);
    return g_held_count.load() == 3;
  }));
  // The unbind came in the same record but sits behind three unanswered submissions, so it must
  // not end the session yet.
  EXPECT_EQ(end, 0);

  // Both calls return 0 because the answers are accepted, but they cannot be sent: M1 arrived
  // earlier and is still open.
  EXPECT_EQ(Plugin().SMPPServerAnswerSubmission(server.get(), nullptr, "M3", 0), 0);
  EXPECT_EQ(Plugin().SMPPServerAnswerSubmission(server.get(), nullptr, "M2", mordax::kThrottled),
            0);
  EXPECT_TRUE(ReceiveRecord(client.get()).empty()) << "answered before the first submission";
  // This closes the gap, so everything waiting behind M1 becomes due. The record is read without
  // another yield, which means that the write happens within this call.
  EXPECT_EQ(Plugin().SMPPServerAnswerSubmission(server.get(), nullptr, "M1", 0), 0);

  mordax::PduReader reader;
  reader.Feed(ReceiveRecord(client.get()));
  std::vector<mordax::Pdu> answers;
  // Splits the record into its PDUs, stopping at the first result that is not a complete one.
  for (mordax::Pdu pdu; reader.Next(pdu).status == mordax::DecodeStatus::kPdu;)
    answers.push_back(pdu);
  EXPECT_TRUE(ReceiveRecord(client.get()).empty()) << "answers sent in more than one write";
  ASSERT_EQ(answers.size(), 4u);
  // Entry i belongs to sequence i + 2: 2 succeeds as M1, 3 is throttled with 0x58 and 4 succeeds
  // as M3. The refused one carries no message id, although the host named it M2.
  const std::vector<std::pair<uint32_t, std::string>> expected = {{0, "M1"}, {0x58, ""}, {0, "M3"}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(answers[i].command_id, mordax::kSubmitSm | mordax::kResponseBit) << i;
    EXPECT_EQ(answers[i].sequence_number, uint32_t(i + 2)) << i;
    EXPECT_EQ(answers[i].command_status, expected[i].first) << i;
    EXPECT_EQ(answers[i].message_id, expected[i].second) << i;
  }
  // The fourth answer belongs to the unbind, sequence 5, which shares the write with the three
  // submissions instead of following in one of its own.
  EXPECT_EQ(answers[3].command_id, mordax::kUnbind | mordax::kResponseBit);
  EXPECT_EQ(answers[3].sequence_number, 5u);
  // With its answer sent, the unbind takes effect and the next yield reports the end to the host.
  Plugin().SMPPServerYield(server.get(), nullptr, 0, "alice", &end);
  EXPECT_EQ(end, 1) << "the unbind did not end the session";
  // The session is closed while the descriptor is still open; the UniqueFd closes the number only
  // when the test returns.
  Plugin().SMPPServerCloseSession(server.get(), nullptr);
}
