// The IP notification queue: real entries in the queue folder, real datagrams on 127.0.0.2,
// time given to each pass.
#include "relay/core/ip_notify_queue.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/dir_walk.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "quendal/ini_file.h"
#include "runtime/data_directories.h"
#include "relay/core/recipient_status.h"
#include "relay/core/relay_core_test_support.h"
#include "support/test_support.h"

namespace {

using relay_testing::RelayHome;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WriteFile;

constexpr const char* kStoreId = "20261227/05/ABCDEF01";

// A UDP socket bound to address port 0: the phone.
struct Phone {
  int sock = -1;
  uint16_t port = 0;
  // Port 0 lets the kernel pick a free port. getsockname then overwrites the address with the one
  // really bound, and only after that does sin_port hold a usable number, in network byte order.
  explicit Phone(const char* address) {
    sock = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(sock, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Phone() { close(sock); }
  // The next datagram within ms, with the sender's port; empty when none came.
  std::string Receive(int ms, uint16_t* from_port = nullptr) {
    pollfd p = {sock, POLLIN, 0};
    // A timeout gives 0 and an error -1, and both come back as an empty string. Tests use a short
    // wait, 200 ms, to show that nothing was sent, and a long one, 5000 ms, where a datagram must
    // come.
    if (poll(&p, 1, ms) != 1) return {};
    char buf[4096];
    sockaddr_in from = {};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return {};
    if (from_port) *from_port = ntohs(from.sin_port);
    // Built with its length, because push data is binary and may hold zero octets.
    return std::string(buf, static_cast<size_t>(n));
  }
};

// A UDP port nobody holds at the moment, for the sending side.
uint16_t FreeUdpPort() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  // Closing gives the port up again, so that the code under test can bind it as its source port.
  close(s);
  return ntohs(a.sin_port);
}

// All times fall on one fixed day, so the expected stamps can be written out in full: At(10, 3)
// appears in an entry as 20261227100300.
SystemTime At(int hour, int minute, int second = 0) {
  SystemTime t;
  t.year = 2026;
  t.month = 12;
  t.day = 27;
  t.hour = static_cast<uint16_t>(hour);
  t.minute = static_cast<uint16_t>(minute);
  t.second = static_cast<uint16_t>(second);
  return t;
}

// Going through Unix seconds carries minutes over hours and days, in both directions: 13:00 on the
// 27th plus -1441 minutes is 12:59 on the 26th.
SystemTime Plus(const SystemTime& t, int minutes) {
  return SystemTimeFromUnix(SystemTimeToUnix(t) + minutes * 60);
}

class IPNotifyQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.WriteTolvexIni("[TOLVEX]\r\n[IPNotify]\r\n+447700900001=127.0.0.2\r\n");
    // The local port is the one datagrams must come from, the remote one where they go. The phone
    // is a member and so is already bound when this runs.
    ports_.local = FreeUdpPort();
    ports_.remote = phone_.port;
    dir_ = GetIPNotifyQueueDirectory();
  }
  void WriteRecord(const std::string& status) {
    std::string path = StoredMessageRecordPath(kStoreId);
    // The store id has folders in it, so the path's parents may have to be made first. Folders
    // that already exist are no error, which lets a test write the record again with another
    // status.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, "[Recipient Status]\r\n+447700900001=" + status + "\r\n");
    // As another program's write, seen once the settings cache has looked again.
    quendal::IniFlushCache();
  }
  // Writes an entry in the key order the tests look for later. Without with_id there is no
  // MessageID, which makes it a report with no stored status to ask for. The tail follows the
  // MessageID line and lets a test start with retry keys already in place.
  std::string WriteEntry(const std::string& name, const std::string& push, bool with_id = true,
                         const std::string& tail = "") {
    std::string text =
        "[IPNotify]\r\nPhoneNumber=+447700900001/TYPE=PLMN\r\nOriginalRecipient=+447700900001\r\n"
        "PushData=" +
        push + "\r\n";
    if (with_id) text += std::string("MessageID=") + kStoreId + "\r\n";
    text += tail;
    WriteFile(dir_ + name, text);
    return dir_ + name;
  }
  void Pass(const SystemTime& now) { ProcessIPNotifyQueueOnce(now, ports_); }

  RelayHome home_;
  Phone phone_{"127.0.0.2"};
  IPNotifyPorts ports_;
  std::string dir_;
};

// The wait after each send grows with the number of sends: one minute after the first, two after
// the second. Starting at 10:00, the sends therefore fall at 10:00, 10:01 and 10:03. The passes at
// 10:00:59 and 10:02:59 come one second too early and must stay silent.
TEST_F(IPNotifyQueueTest, PendingEntryIsSentAtOnceThenAfterOneAndTwoMinutes) {
  WriteRecord("Pending");
  std::string path = WriteEntry("a.ipn", "01060322ae");
  SystemTime t0 = At(10, 0);
  Pass(t0);
  uint16_t from = 0;
  EXPECT_EQ(phone_.Receive(5000, &from), std::string("\x01\x06\x03\x22\xae", 5));
  EXPECT_EQ(from, ports_.local);
  std::string text = ReadFile(path);
  // MessageID still follows PushData directly, so the rewrite kept the entry's own lines and their
  // order and put the retry keys after them.
  EXPECT_NE(text.find("PushData=01060322ae\r\nMessageID="), std::string::npos);
  EXPECT_NE(text.find("RetryCount=1\r\nLastRetryTime=20261227100000\r\n"
                      "FirstAttemptTime=20261227100000\r\n"),
            std::string::npos)
      << text;

  Pass(At(10, 0, 59));  // not due yet
  EXPECT_EQ(phone_.Receive(200), "");
  Pass(At(10, 1));
  EXPECT_EQ(phone_.Receive(5000).size(), 5u);
  Pass(At(10, 2, 59));
  EXPECT_EQ(phone_.Receive(200), "");
  Pass(At(10, 3));
  EXPECT_EQ(phone_.Receive(5000).size(), 5u);
  // The last retry time moves with each send, while the first attempt time must keep its first
  // value, since the age of the entry is measured from it.
  text = ReadFile(path);
  EXPECT_NE(text.find("RetryCount=3\r\nLastRetryTime=20261227100300\r\n"
                      "FirstAttemptTime=20261227100000\r\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("RetryCount=2"), std::string::npos);  // the old block was replaced

  // With three sends recorded and the last at 10:03, the entry is next due at 10:06.
  WriteRecord("Delivrd");  // fetched: the next due pass ends it unsent
  Pass(At(10, 6));
  EXPECT_EQ(phone_.Receive(200), "");
  EXPECT_FALSE(Exists(path));
}

TEST_F(IPNotifyQueueTest, FetchedOrUnknownMessagesAreDeletedUnsent) {
  struct Case {
    const char* status;  // nullptr: no record
  } cases[] = {{"Delivrd"}, {"Retrieved"}, {nullptr}};
  for (const Case& c : cases) {
    // Clears the record of the round before, so that the nullptr case really has none. Removing a
    // file that isn't there only returns false, which covers the first round.
    std::filesystem::remove(StoredMessageRecordPath(kStoreId));
    if (c.status) WriteRecord(c.status);
    std::string path = WriteEntry("b.ipn", "C0FFEE");
    Pass(At(11, 0));
    EXPECT_EQ(phone_.Receive(200), "") << (c.status ? c.status : "no record");
    EXPECT_FALSE(Exists(path)) << (c.status ? c.status : "no record");
  }
}

TEST_F(IPNotifyQueueTest, ReportWithoutMessageIdIsSentOnce) {
  // The upper-case suffix shows that entry names are matched without case. Decoding stops at the
  // Z, so three octets go out and the digits after it are dropped.
  std::string path = WriteEntry("r.IPN", "C0FFEEZ12", false);
  Pass(At(12, 0));
  EXPECT_EQ(phone_.Receive(5000), "\xC0\xFF\xEE");
  EXPECT_TRUE(Exists(path));
  Pass(At(12, 0, 30));  // not due: kept
  EXPECT_TRUE(Exists(path));
  // One minute after its single send the report is due again. With no message id there is nothing
  // to wait for, so this pass deletes it instead of sending it a second time.
  Pass(At(12, 1));
  EXPECT_EQ(phone_.Receive(200), "");
  EXPECT_FALSE(Exists(path));
}

TEST_F(IPNotifyQueueTest, NumberWithoutTargetIsRecordedAsSent) {
  // The settings now give the number no address. The attempt is still counted and stamped, so the
  // entry follows the same retry times as one that was really sent.
  home_.WriteTolvexIni("[TOLVEX]\r\n");
  WriteRecord("Pending");
  std::string path = WriteEntry("n.ipn", "0102");
  Pass(At(9, 30));
  EXPECT_EQ(phone_.Receive(200), "");
  EXPECT_NE(ReadFile(path).find("RetryCount=1\r\nLastRetryTime=20261227093000\r\n"),
            std::string::npos);
}

TEST_F(IPNotifyQueueTest, DayOldEntryEndsUnsentButUnreadableFirstTimeNeverAges) {
  WriteRecord("Pending");
  SystemTime now = At(13, 0);
  std::string old =
      WriteEntry("old.ipn", "01", true,
                 "RetryCount=12\r\nLastRetryTime=" + FormatQueueTimestamp(Plus(now, -10)) +
                     "\r\nFirstAttemptTime=" + FormatQueueTimestamp(Plus(now, -1441)) + "\r\n");
  std::string odd =
      WriteEntry("odd.ipn", "02", true,
                 "RetryCount=12\r\nLastRetryTime=" + FormatQueueTimestamp(Plus(now, -10)) +
                     "\r\nFirstAttemptTime=garbage\r\n");
  Pass(now);
  EXPECT_FALSE(Exists(old));
  // Each entry has its own octet, so one 02 followed by silence shows that the old entry was
  // dropped without a send.
  EXPECT_EQ(phone_.Receive(5000), "\x02");
  EXPECT_EQ(phone_.Receive(200), "");
  // The unreadable time is replaced by the start of the year 2000, and the entry was sent all the
  // same.
  EXPECT_NE(ReadFile(odd).find("RetryCount=13\r\nLastRetryTime=20261227130000\r\n"
                               "FirstAttemptTime=20000101000000\r\n"),
            std::string::npos)
      << ReadFile(odd);
}

TEST_F(IPNotifyQueueTest, EntryHeldByItsWriterIsSkipped) {
  WriteRecord("Pending");
  std::string path = WriteEntry("held.ipn", "0102");
  {
    // The claim lasts until the inner block ends. After that the pass at the very same time may
    // take the entry, as the skipped pass recorded no attempt that would make it wait.
    platform::UniqueFd held = platform::ClaimQueueFile(path);
    ASSERT_TRUE(held.valid());
    Pass(At(14, 0));
    EXPECT_EQ(phone_.Receive(200), "");
    EXPECT_EQ(ReadFile(path).find("RetryCount="), std::string::npos);
  }
  Pass(At(14, 0));
  EXPECT_EQ(phone_.Receive(5000), "\x01\x02");
}

// A relay killed with SIGKILL in the middle of passes loses no entry and leaves none torn: each
// is its old or its rewritten self. At most the send in flight is repeated by the next pass.
TEST_F(IPNotifyQueueTest, KillNineDuringPassesLosesNoEntry) {
  WriteRecord("Pending");
  constexpr int kEntries = 300;
  for (int i = 0; i < kEntries; ++i) WriteEntry("k" + std::to_string(i) + ".ipn", "0102");
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child works on the same folder and never leaves this loop, so it can't run on into the
  // parent's checks. Steps of ten minutes are enough because no entry waits longer than that.
  if (child == 0) {
    // Every pass is due: each minute later than the one before.
    for (int minute = 0;; minute += 10) Pass(Plus(At(0, 0), minute));
  }
  // RetryCount=2 in an entry means that a second pass has begun, so the kill lands among rewrites
  // and not before the first one.
  ASSERT_TRUE(testing_support::WaitFor(
      [&] { return ReadFile(dir_ + "k" + std::to_string(kEntries - 1) + ".ipn").find(
                       "RetryCount=2") != std::string::npos; },
      std::chrono::seconds(60)));
  ::kill(child, SIGKILL);
  // Waiting for the child makes sure it is gone before the folder is read; until then files could
  // still change under the checks.
  int status = 0;
  ::waitpid(child, &status, 0);
  int count = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    const std::string name = e.path().filename().string();
    if (name[0] == '.') continue;  // a rewrite in progress, never an entry
    std::string text = ReadFile(e.path().string());
    // The first line, the middle and the final newline are checked separately, so a file cut short
    // or overwritten at any of these places is noticed. The count catches entries that are missing
    // altogether.
    EXPECT_EQ(text.rfind("[IPNotify]\r\nPhoneNumber=+447700900001/TYPE=PLMN\r\n", 0), 0u) << name;
    EXPECT_NE(text.find("PushData=0102\r\nMessageID="), std::string::npos) << name;
    EXPECT_EQ(text.back(), '\n') << name;
    ++count;
  }
  EXPECT_EQ(count, kEntries);
  // The queue goes on from where it was.
  Pass(Plus(At(0, 0), 100000));
  EXPECT_EQ(phone_.Receive(5000), "\x01\x02");
}

// Aimed at 127.0.0.1, the datagram reaches the gateway's own UDP push receiver (run as a peer
// program on a free port), which files it as an inbound WAP push SMS.
TEST_F(IPNotifyQueueTest, TheGatewaysReceiverFilesTheDatagram) {
  // The helper programs are built beside the test programs.
  const std::string helpers = testing_support::TestHelperDir();
  const std::string out = home_.path("peer.out");
  // The program's output goes to a file that the test can read again and again while it waits.
  // O_CLOEXEC keeps this descriptor itself from being inherited across exec; the child gets it as
  // its stdout through the spawn options.
  platform::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0660));
  platform::SpawnOptions spawn;
  spawn.stdout_fd = out_fd.get();
  pid_t peer = 0;
  ASSERT_TRUE(platform::SpawnProcess({helpers + "/wap_push_udp_peer"}, spawn, &peer));
  uint16_t port = 0;
  ASSERT_TRUE(testing_support::WaitFor([&] {
    const std::string text = ReadFile(out);
    // Until the newline is there the line may be half written, and the port read from it could
    // lack digits.
    if (text.find('\n') == std::string::npos) return false;
    // Ten characters of text stand before the port number on that line.
    port = static_cast<uint16_t>(std::atoi(text.c_str() + 10));
    return true;
  }));
  home_.WriteTolvexIni("[TOLVEX]\r\n[IPNotify]\r\n+447700900001=127.0.0.1\r\n");
  WriteRecord("Pending");
  WriteEntry("gw.ipn", "0106032F1FB4C0FFEE");
  // Sends to the peer program in place of the phone's socket.
  ports_.remote = port;
  Pass(At(15, 0));
  std::string filed;
  const bool got = testing_support::WaitFor([&] {
    for (const platform::DirEntry& e : platform::ListDirectory(GetSmsInDirectory(), "*.in")) {
      // A file that is still empty leaves filed empty, so the wait goes on until there is content
      // to check.
      if (!e.is_dir) filed = ReadFile(GetSmsInDirectory() + e.name);
    }
    return !filed.empty();
  });
  // The peer is stopped before the assertion, which would otherwise leave it running when nothing
  // was filed.
  platform::KillProcessTree(peer);
  ASSERT_TRUE(got);
  EXPECT_NE(filed.find("Sender=IPNotify\r\n"), std::string::npos) << filed;
  EXPECT_NE(filed.find("UDH=0605040B8423F0\r\n"), std::string::npos) << filed;
  EXPECT_NE(filed.find("Data=0106032F1FB4C0FFEE\r\n"), std::string::npos) << filed;
}

TEST(IPNotifyPushData, DecodesDigitPairsUpToTheFirstOtherCharacter) {
  struct Case {
    std::string hex;
    std::string octets;
  } cases[] = {
      {"0A1", std::string("\x0A\x01", 2)},
      {"C0FFEEZ12", "\xC0\xFF\xEE"},
      {"c0ffee", "\xC0\xFF\xEE"},
      {"", ""},
      {"G1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeIPNotifyPushData(c.hex), c.octets) << c.hex;
  // 4100 digits would make 2050 octets; the result is capped at 2000.
  EXPECT_EQ(DecodeIPNotifyPushData(std::string(4100, 'A')).size(), 2000u);
}

TEST(IPNotifyRetry, DueAfterMinCountTenMinutes) {
  SystemTime last = At(8, 0);
  struct Case {
    uint32_t count;
    int minutes_later;
    // The wait in minutes is the send count, up to ten: count 3 is not due after two minutes but
    // is after three, and count 25 needs ten, not 25. An entry never sent is due even when its
    // last time lies five minutes ahead.
    bool due;
  } cases[] = {{0, -5, true}, {1, 0, false},  {1, 1, true},   {3, 2, false},
               {3, 3, true},  {10, 10, true}, {25, 9, false}, {25, 10, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(IsIPNotifyRetryDue(c.count, last, Plus(last, c.minutes_later)), c.due)
        << c.count << " " << c.minutes_later;
  }
  EXPECT_TRUE(IsIPNotifyRetryDue(4, SystemTime{}, last));  // no last time
}

TEST(IPNotifyEntry, ReadsKeysWithoutCaseUpToTheFirstBlankLine) {
  // Of two PushData lines the later one wins, whatever the case of the key. Spaces after the
  // equals sign are dropped. The line of three spaces counts as blank, so the MessageID behind it
  // is not read.
  IPNotifyQEntry e = ParseIPNotifyQEntry(
      "[IPNotify]\r\nphonenumber=  +1\r\nPUSHDATA=AB\r\nPushData=CD\r\nRetryCount=7\r\n"
      "   \r\nMessageID=x\r\n");
  EXPECT_EQ(e.phone_number, "+1");
  EXPECT_EQ(e.push_data, "CD");
  EXPECT_EQ(e.retry_count, 7u);
  EXPECT_EQ(e.message_id, "");
  // Year 0 stands for a time that was not given, which the retry check takes as due.
  EXPECT_EQ(e.last_retry_time.year, 0);
}

TEST(StoredRecipientStatus, StoreIdsThatLeaveTheDataFolderAreRefused) {
  RelayHome home;
  EXPECT_NE(StoredMessageRecordPath("20261227/05/ABCDEF01"), "");
  // Climbing out, an absolute path, a space and a backslash are each refused with an empty path.
  // Such an id also counts as having a final status, so nobody goes on waiting for a record that
  // can't be read.
  for (const char* id : {"../x", "/etc/passwd", "a/../../b", "a b", "a\\b"}) {
    EXPECT_EQ(StoredMessageRecordPath(id), "") << id;
    EXPECT_TRUE(IsRecipientStatusFinal("+1", id)) << id;
  }
}

}  // namespace
