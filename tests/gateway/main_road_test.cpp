// The main roads through the real gateway program: an HTTP submission leaves over SMPP to a
// Net::SMPP SMSC, and a message that SMSC delivers back is filed and handled; the accounting
// server follows one message under one id; an IP modem sends and receives.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gateway/gateway_main.h"
#include "support/modem_emulator.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "quendal/user_store.h"
#include "runtime/shared_blocks.h"
#include "support/gateway_process.h"
#include "support/smsc_sink.h"
#include "support/test_support.h"
#include "support/web_test_support.h"

namespace {
using namespace testing_support;
using namespace std::chrono_literals;

std::string Field(const std::string& line, const std::string& key) {
  return SinkField(line, key);
}

std::string Hex(const std::string& text) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// An accounting server on 127.0.0.1:0 that answers every GET with an empty 200 and keeps the
// request lines; connections may stay open for more requests.
class AccountingServer {
 public:
  AccountingServer() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listener_.get(), 16) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    stop_read_.reset(fds[0]);
    stop_write_.reset(fds[1]);
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }
  ~AccountingServer() {
    if (stop_write_) (void)!::write(stop_write_.get(), "x", 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::thread& t : workers_) t.join();
  }
  uint16_t port() const { return port_; }
  // The query strings received so far.
  std::vector<std::string> Queries() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return queries_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, fd] { Serve(fd); });
    }
  }
  void Serve(int fd) {
    platform::UniqueFd sock(fd);
    std::string buffer;
    char chunk[4096];
    for (;;) {
      const size_t end = buffer.find("\r\n\r\n");
      if (end == std::string::npos) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 || p[1].revents) return;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<size_t>(n));
        continue;
      }
      const std::string line = buffer.substr(0, buffer.find("\r\n"));
      buffer.erase(0, end + 4);
      const size_t query = line.find('?');
      const size_t version = line.rfind(" HTTP/");
      {
        std::lock_guard<std::mutex> lock(mutex_);
        queries_.push_back(query == std::string::npos || version == std::string::npos
                               ? line
                               : line.substr(query + 1, version - query - 1));
      }
      static constexpr char kAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
      if (::send(fd, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL) < 0) return;
    }
  }

  platform::UniqueFd listener_;
  platform::UniqueFd stop_read_;
  platform::UniqueFd stop_write_;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<std::string> queries_;
};

// The value of one item of a query string ("" when absent).
std::string QueryItem(const std::string& query, const std::string& key) {
  const std::string wanted = key + "=";
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string::npos) end = query.size();
    if (query.compare(pos, wanted.size(), wanted) == 0)
      return query.substr(pos + wanted.size(), end - pos - wanted.size());
    pos = end + 1;
  }
  return {};
}

// The line of text holding needle (without its line end), or "" when none does.
std::string LineWith(const std::string& text, const std::string& needle) {
  const size_t at = text.find(needle);
  if (at == std::string::npos) return {};
  const size_t start = text.rfind('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return text.substr(from, text.find_first_of("\r\n", at) - from);
}

// curl's answer body, or empty when it failed.
std::string Curl(const TempDir& dir, const std::string& url) {
  const std::string body = dir / "curl.out";
  platform::SpawnOptions spawn;
  int code = -1;
  if (!platform::RunProcess({"curl", "-s", "-o", body, url}, spawn, 20000, &code) || code != 0)
    return {};
  return ReadFile(body);
}

// The text of every file below root whose name starts with prefix.
std::string FilesStartingWith(const std::string& root, const std::string& prefix) {
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file() && it->path().filename().string().rfind(prefix, 0) == 0)
      all += ReadFile(it->path().string());
  }
  return all;
}

// Files below root in a directory named dir_name whose name ends in extension.
size_t CountFiles(const std::string& root, const std::string& dir_name,
                  const std::string& extension) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file() && it->path().parent_path().filename() == dir_name &&
        name.size() >= extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
      ++n;
  }
  return n;
}

TEST(MainRoad, HttpSubmissionLeavesOverSmppAndAReceivedMessageIsFiled) {
  TempDir home;
  SinkSmsc smsc;
  ASSERT_TRUE(smsc.Start(home / "smsc.txt", {"--mo", "1"})) << smsc.Output();
  const uint16_t web_port = FreePort();
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(home / "PARLEN.INI", "[PARLEN]\r\nWebPort=" + std::to_string(web_port) + "\r\nModem1=" +
                                     name + "\r\nReceiveSMS=Yes\r\nInitRetryDelay=0\r\n[" + name +
                                     "]\r\nRoute1=*\r\nUserName=gw\r\nPassword=pw\r\n"
                                     "SenderAddress=4400\r\nReceive=Yes\r\n");
  ProgramRun gateway("Parlens", home.path(), TestInstance("road"));
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(web_port); })) << gateway.Stderr();

  const std::string page = Curl(home, "http://127.0.0.1:" + std::to_string(web_port) +
                                          "/?PhoneNumber=4477001&Text=Hello%20road");
  ASSERT_NE(page.find("Message Submitted"), std::string::npos) << page;

  // Out over SMPP with the text, and logged with the SMSC's message id.
  ASSERT_TRUE(WaitFor([&] { return smsc.Lines("SUBMIT").size() == 1; }, 30s)) << smsc.Output();
  const std::string submit = smsc.Lines("SUBMIT")[0];
  EXPECT_EQ(Field(submit, "dst"), "4477001");
  EXPECT_EQ(Field(submit, "src"), "4400");
  EXPECT_EQ(Field(submit, "sm"), Hex("Hello road"));
  ASSERT_TRUE(WaitFor([&] {
    return FilesStartingWith(home.path(), "SMSOUT").find("OK -- " + name) != std::string::npos;
  })) << FilesStartingWith(home.path(), "SMSOUT");
  EXPECT_NE(FilesStartingWith(home.path(), "SMSOUT").find(Field(submit, "id")), std::string::npos);

  // The SMSC's own message on the receiver session: logged, filed and, with no 2-way command,
  // left in SMS-IN in the unhandled form.
  ASSERT_TRUE(WaitFor(
      [&] {
        return FilesStartingWith(home.path(), "SMSIN").find("MO test 1") != std::string::npos;
      },
      30s))
      << smsc.Output();
  EXPECT_TRUE(WaitFor([&] { return CountFiles(home.path(), "SMS-IN", ".SMS") == 1; }, 30s));

  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
  EXPECT_EQ(smsc.Lines("UNBIND").size(), smsc.Lines("BIND").size()) << smsc.Output();
  EXPECT_NE(FilesStartingWith(home.path(), "SMSWEB").find("127.0.0.1"), std::string::npos);
}

// A ring tone in Smart Messaging form leaves as one binary message with its port header: the
// converter runs from the installation directory.
TEST(MainRoad, NokiaRingToneLeavesOverSmppWithItsHeader) {
  TempDir home;
  SinkSmsc smsc;
  ASSERT_TRUE(smsc.Start(home / "smsc.txt", {})) << smsc.Output();
  const uint16_t web_port = FreePort();
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(home / "PARLEN.INI", "[PARLEN]\r\nWebPort=" + std::to_string(web_port) + "\r\nModem1=" +
                                     name + "\r\nInitRetryDelay=0\r\n[" + name +
                                     "]\r\nRoute1=*\r\nUserName=gw\r\nPassword=pw\r\n");
  ProgramRun gateway("Parlens", home.path(), TestInstance("tone"));
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(web_port); })) << gateway.Stderr();
  const std::string page =
      Curl(home, "http://127.0.0.1:" + std::to_string(web_port) +
                     "/?PhoneNumber=447700900001&RingToneDataText=Tune:d=4,o=5,b=120:c,e,g"
                     "&RingToneOut=Nokia");
  ASSERT_NE(page.find("Message Submitted"), std::string::npos) << page;
  ASSERT_TRUE(WaitFor([&] { return smsc.Lines("SUBMIT").size() == 1; }, 30s)) << smsc.Output();
  const std::string submit = smsc.Lines("SUBMIT")[0];
  EXPECT_EQ(Field(submit, "dst"), "447700900001");
  EXPECT_EQ(std::atoi(Field(submit, "esm").c_str()) & 0x40, 0x40);  // UDHI
  EXPECT_EQ(Field(submit, "dcs"), "245");
  EXPECT_EQ(Field(submit, "sm").substr(0, 20), "06050415811581024A3A");
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
}

// The text of every file below root/SMS-IN whose name ends in extension.
std::string SmsInFiles(const std::string& root, const std::string& extension) {
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root + "/SMS-IN", ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (it->is_regular_file() && name.size() >= extension.size() &&
        name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
      all += ReadFile(it->path().string());
  }
  return all;
}

TEST(MainRoad, AReceivedCommandIsAnsweredAndAReceiptFindsItsMessage) {
  TempDir home;
  SinkSmsc smsc;
  ASSERT_TRUE(smsc.Start(home / "smsc.txt", {"--mo", "1", "--dlr"})) << smsc.Output();
  web_testing::ScriptedHttpServer command_server([](const std::string&, int) {
    return web_testing::Reply{web_testing::OkResponse("thanks"), true, false};
  });
  const uint16_t web_port = FreePort();
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(home / "PARLEN.INI",
            "[PARLEN]\r\nWebPort=" + std::to_string(web_port) + "\r\nModem1=" + name +
                "\r\nReceiveSMS=Yes\r\nInitRetryDelay=0\r\nReceiveSMSCommand1=MO\t" +
                command_server.base() + "/c?f=@@SENDER@@&t=@@FULLSMS@@\tYes\r\n[" + name +
                "]\r\nRoute1=*\r\nUserName=gw\r\nPassword=pw\r\nSenderAddress=4400\r\n"
                "Receive=Yes\r\n");
  ProgramRun gateway("Parlens", home.path(), TestInstance("road-2way"));
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(web_port); })) << gateway.Stderr();

  // The SMSC's message runs the command; its answer goes back to the sender over SMPP.
  ASSERT_TRUE(WaitFor([&] { return command_server.requests().size() == 1; }, 30s))
      << gateway.Stderr() << smsc.Output() << SmsInFiles(home.path(), "");
  EXPECT_EQ(command_server.requests()[0].rfind("GET /c?f=46700000001&t=MO%20test%201 ", 0), 0u)
      << command_server.requests()[0];
  ASSERT_TRUE(WaitFor([&] { return smsc.Lines("SUBMIT").size() == 1; }, 30s)) << smsc.Output();
  const std::string reply = smsc.Lines("SUBMIT")[0];
  EXPECT_EQ(Field(reply, "dst"), "46700000001");
  EXPECT_EQ(Field(reply, "sm"), Hex("thanks"));

  // A submission asking for a receipt: the SMSC's receipt names its own id, which the receipt
  // worker maps back to the gateway's; no command takes it, so it is set aside as .SMS.
  const std::string page =
      Curl(home, "http://127.0.0.1:" + std::to_string(web_port) +
                     "/?PhoneNumber=4477001&Text=Report%20back&ReceiptRequested=Yes");
  ASSERT_NE(page.find("Message Submitted"), std::string::npos) << page;
  ASSERT_TRUE(WaitFor([&] { return smsc.Lines("SUBMIT").size() == 2; }, 30s)) << smsc.Output();
  const std::string smsc_id = Field(smsc.Lines("SUBMIT")[1], "id");
  ASSERT_TRUE(WaitFor(
      [&] {
        return SmsInFiles(home.path(), ".SMS").find("ReceiptMessageId=") != std::string::npos;
      },
      30s))
      << gateway.Stderr();
  const std::string receipt = SmsInFiles(home.path(), ".SMS");
  const size_t at = receipt.find("ReceiptMessageId=");
  const std::string gateway_id = receipt.substr(at + 17, receipt.find('\r', at) - at - 17);
  EXPECT_NE(gateway_id, smsc_id);
  EXPECT_NE(receipt.find("Data=id:" + gateway_id + " sub:001"), std::string::npos) << receipt;
  const std::string out_log = FilesStartingWith(home.path(), "SMSOUT");
  EXPECT_NE(out_log.find(gateway_id + ".", 0), std::string::npos) << out_log;
  EXPECT_NE(FilesStartingWith(home.path(), "SMSIN").find(gateway_id), std::string::npos);

  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
}

// An IP modem: the HTTP submission leaves as an SMS-SUBMIT through AT+CMGS, and a message the
// modem holds in its storage is read, filed and deleted.
TEST(MainRoad, HttpSubmissionLeavesThroughAnIpModemThatAlsoReceives) {
  TempDir home;
  smsc_testing::AtModemEmulator modem(smsc_testing::AtModemEmulator::Kind::kTcp);
  // SMS-DELIVER from +447700900555: "Hi" in 7 bits.
  modem.StoreMessage(2,
                     "00040C91447700095055000062217211500000"
                     "02C834");
  const uint16_t web_port = FreePort();
  const std::string name = modem.ip_modem_name();
  WriteFile(home / "PARLEN.INI",
            "[PARLEN]\r\nWebPort=" + std::to_string(web_port) + "\r\nModem1=" + name +
                "\r\nReceiveSMS=Yes\r\nInitRetryDelay=0\r\n[" + name + "]\r\nRoute1=*\r\n");
  ProgramRun gateway("Parlens", home.path(), TestInstance("modem"));
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(web_port); })) << gateway.Stderr();
  const std::string page = Curl(home, "http://127.0.0.1:" + std::to_string(web_port) +
                                          "/?PhoneNumber=%2B447700900123&Text=Hello%20modem");
  ASSERT_NE(page.find("Message Submitted"), std::string::npos) << page;
  ASSERT_TRUE(WaitFor(
      [&] {
        return FilesStartingWith(home.path(), "SMSOUT").find("OK -- " + name) != std::string::npos;
      },
      60s))
      << FilesStartingWith(home.path(), "SMSOUT");
  ASSERT_EQ(modem.bodies().size(), 1u);
  // Destination +447700900123 and the packed text in the PDU.
  EXPECT_NE(modem.bodies()[0].find("0C91447700091032"), std::string::npos) << modem.bodies()[0];
  EXPECT_TRUE(WaitFor([&] { return modem.StoredCount() == 0; }, 30s));
  EXPECT_TRUE(WaitFor(
      [&] {
        return FilesStartingWith(home.path(), "SMSIN").find("+447700900555") != std::string::npos;
      },
      30s))
      << FilesStartingWith(home.path(), "SMSIN");
  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(60000), 0) << gateway.Stderr();
}

TEST(MainRoad, TheAccountingServerKnowsAMessageByOneIdFromSubmissionToSend) {
  TempDir home;
  SinkSmsc smsc;
  ASSERT_TRUE(smsc.Start(home / "smsc.txt", {})) << smsc.Output();
  AccountingServer accounting;
  ASSERT_NE(accounting.port(), 0);
  {
    ScopedEnv root("ZORVAT_HOME", home.path());
    UserStoreHandle* store = nullptr;
    ASSERT_TRUE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite));
    SMSUserRecord record{};
    SetRecordText(record.user_name, sizeof record.user_name, "alice");
    SetRecordText(record.password, sizeof record.password, "pw");
    ASSERT_TRUE(SMSAddUser(store, record));
    SMSCloseUserFile(store);
  }
  const uint16_t web_port = FreePort();
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(
      home / "PARLEN.INI",
      "[PARLEN]\r\nWebPort=" + std::to_string(web_port) + "\r\nModem1=" + name +
          "\r\nInitRetryDelay=0\r\nDebug=Yes\r\nWebAuth=Yes\r\nSMSAccountingURL=http://127.0.0.1:" +
          std::to_string(accounting.port()) + "/acct\r\n[" + name +
          "]\r\nRoute1=*\r\nUserName=gw\r\nPassword=pw\r\nSenderAddress=4400\r\n");
  ProgramRun gateway("Parlens", home.path(), TestInstance("road-acct"));
  ASSERT_TRUE(gateway.Start());
  ASSERT_TRUE(WaitFor([&] { return CanConnect(web_port); })) << gateway.Stderr();

  const std::string page =
      Curl(home, "http://127.0.0.1:" + std::to_string(web_port) +
                     "/?PhoneNumber=4477002&Text=Counted&User=alice&Password=pw");
  ASSERT_NE(page.find("Message Submitted"), std::string::npos) << page;
  auto notification = [&](const std::string& type) {
    for (const std::string& q : accounting.Queries())
      if (QueryItem(q, "Type") == type && QueryItem(q, "PreAuth").empty()) return q;
    return std::string();
  };
  ASSERT_TRUE(WaitFor([&] { return !notification("SMSOut").empty(); }, 30s)) << gateway.Stderr();
  const std::string sent = notification("SMSSend");
  const std::string out = notification("SMSOut");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(QueryItem(out, "Status"), "OK");
  const std::string id = QueryItem(sent, "MessageID");
  ASSERT_FALSE(id.empty()) << sent;
  EXPECT_EQ(QueryItem(out, "MessageID"), id) << sent << "\n" << out;
  // The same name as the first column of the SMSOUT line.
  const std::string logged = LineWith(FilesStartingWith(home.path(), "SMSOUT"), "," + id + ",");
  EXPECT_NE(logged.find(",4477002,OK -- " + name), std::string::npos) << logged;
  // With Debug=Yes the message log lines are echoed at once, not when the program ends.
  EXPECT_NE(gateway.Stderr().find(logged), std::string::npos) << gateway.Stderr();

  gateway.Signal(SIGTERM);
  EXPECT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
}

// The long-message lock files below the queue directory.
size_t LockFilesBelow(const std::string& queue) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(queue, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".LCK") == 0) ++n;
  }
  return n;
}

// Per recipient, the concatenation sequence numbers the sink received (the sixth octet of the
// 8-bit reference header that starts each segment), in the order they came.
std::map<std::string, std::vector<std::string>> SegmentsByRecipient(const SinkSmsc& smsc) {
  std::map<std::string, std::vector<std::string>> out;
  for (const std::string& line : smsc.Lines("SUBMIT")) {
    const std::string sm = Field(line, "sm");
    if (sm.rfind("050003", 0) == 0 && sm.size() >= 12)
      out[Field(line, "dst")].push_back(sm.substr(10, 2));
  }
  return out;
}

// Two-segment messages through a windowed link, then through a synchronous one whose gateway is
// killed in the middle and started again: every message arrives, and no lock file outlives its
// message.
TEST(MainRoad, LongMessageLocksGoOnceTheirMessageIsSentAlsoAfterAKill) {
  TempDir home;
  SinkSmsc smsc;
  ASSERT_TRUE(smsc.Start(home / "smsc.txt", {})) << smsc.Output();
  const uint16_t web_port = FreePort();
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  auto configure = [&](const std::string& link_lines) {
    ASSERT_TRUE(platform::WriteWholeFile(
        home / "PARLEN.INI", "[PARLEN]\r\nWebPort=" + std::to_string(web_port) +
                                 "\r\nModem1=" + name + "\r\nInitRetryDelay=0\r\n[" + name +
                                 "]\r\nRoute1=*\r\nUserName=gw\r\nPassword=pw\r\n"
                                 "SenderAddress=4400\r\n" +
                                 link_lines));
  };
  const std::string text(200, 'L');
  auto submit = [&](int first, int count) {
    for (int i = first; i < first + count; ++i) {
      const std::string page =
          Curl(home, "http://127.0.0.1:" + std::to_string(web_port) + "/?PhoneNumber=44770" +
                         std::to_string(10000 + i) + "&Text=" + text);
      ASSERT_NE(page.find("Message Submitted"), std::string::npos) << page;
    }
  };
  auto all_arrived = [&](int first, int count) {
    const auto got = SegmentsByRecipient(smsc);
    for (int i = first; i < first + count; ++i) {
      auto it = got.find("44770" + std::to_string(10000 + i));
      if (it == got.end() ||
          std::set<std::string>(it->second.begin(), it->second.end()) !=
              std::set<std::string>{"01", "02"})
        return false;
    }
    return true;
  };
  const std::string queue = home / "Q";
  const std::string instance = TestInstance("locks");

  // Windowed: each completion settles its segment's lock.
  configure("WindowSize=10\r\n");
  {
    ProgramRun gateway("Parlens", home.path(), instance);
    ASSERT_TRUE(gateway.Start("windowed.stderr"));
    ASSERT_TRUE(WaitFor([&] { return CanConnect(web_port); })) << gateway.Stderr();
    submit(0, 20);
    ASSERT_TRUE(WaitFor([&] { return all_arrived(0, 20); }, 60s)) << smsc.Output();
    // Each segment once, in order.
    for (const auto& [recipient, order] : SegmentsByRecipient(smsc))
      EXPECT_EQ(order, (std::vector<std::string>{"01", "02"})) << recipient;
    EXPECT_TRUE(WaitFor([&] { return LockFilesBelow(queue) == 0; }, 30s))
        << LockFilesBelow(queue) << " lock files left by the windowed link";
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(30000), 0) << gateway.Stderr();
  }

  // Synchronous and paced, so the kill comes with messages sent and messages still queued.
  configure("WindowSize=0\r\nSMSCSendLimit=10\r\n");
  const size_t submits_before = smsc.Lines("SUBMIT").size();
  {
    ProgramRun killed("Parlens", home.path(), instance + "k");
    ASSERT_TRUE(killed.Start("killed.stderr"));
    ASSERT_TRUE(WaitFor([&] { return CanConnect(web_port); })) << killed.Stderr();
    submit(20, 20);
    ASSERT_TRUE(WaitFor([&] { return smsc.Lines("SUBMIT").size() >= submits_before + 10; }, 60s))
        << smsc.Output();
    killed.KillHard();
    // The block of a killed instance would stay in /dev/shm: its owner can no longer remove it.
    ::shm_unlink(("/" + std::string(kGatewaySharedBlockName) + "_" + instance + "k").c_str());
  }
  ASSERT_FALSE(all_arrived(20, 20)) << "the kill came too late to leave messages queued";
  ProgramRun restarted("Parlens", home.path(), instance + "r");
  ASSERT_TRUE(restarted.Start("restarted.stderr"));
  ASSERT_TRUE(WaitFor([&] { return all_arrived(20, 20); }, 60s)) << smsc.Output();
  EXPECT_TRUE(WaitFor([&] { return LockFilesBelow(queue) == 0; }, 30s))
      << LockFilesBelow(queue) << " lock files left after the restart";
  EXPECT_TRUE(all_arrived(0, 40));
  restarted.Signal(SIGTERM);
  EXPECT_EQ(restarted.Wait(30000), 0) << restarted.Stderr();
}

// One HTTP request on a fresh connection; the answer, or empty when the gateway is gone.
std::string HttpGet(uint16_t port, const std::string& target) {
  platform::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(s.get(), request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
    return {};
  std::string answer;
  char buf[4096];
  for (ssize_t n; (n = ::recv(s.get(), buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  return answer;
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Under full HTTP intake the gateway is killed with SIGKILL three times and started again:
// every submission it acknowledged reaches the SMSC, and none whose answer came well before a
// kill is sent again (the answer is on the loopback at once, the file leaves the queue soon
// after).
TEST(MainRoad, EveryAcknowledgedSubmissionSurvivesThreeKillsUnderLoad) {
  TempDir home;
  SinkSmsc smsc;
  ASSERT_TRUE(smsc.Start(home / "smsc.txt", {"--stamp"})) << smsc.Output();
  const uint16_t web_port = FreePort();
  const std::string name = "SMPP - 127.0.0.1:" + std::to_string(smsc.port());
  WriteFile(home / "PARLEN.INI", "[PARLEN]\r\nWebPort=" + std::to_string(web_port) +
                                     "\r\nModem1=" + name + "\r\nInitRetryDelay=0\r\n[" + name +
                                     "]\r\nRoute1=*\r\nUserName=gw\r\nPassword=pw\r\n"
                                     "SenderAddress=4400\r\nWindowSize=10\r\n");
  std::mutex lock;
  std::set<int> acknowledged;
  std::atomic<int> next{0};
  std::vector<std::pair<double, double>> kills;  // when each kill began and ended
  auto start = [&](ProgramRun& gateway) {
    // A start right after a kill may still find the old instance's block held for a moment.
    for (int attempt = 0; attempt < 40; ++attempt) {
      if (!gateway.Start()) return false;
      if (WaitFor([&] { return CanConnect(web_port) || !gateway.Running(); }, 20s) &&
          CanConnect(web_port))
        return true;
      gateway.Wait(5000);
      std::this_thread::sleep_for(250ms);
    }
    return false;
  };
  for (int round = 0; round < 3; ++round) {
    ProgramRun gateway("Parlens", home.path(), TestInstance("crash"));
    ASSERT_TRUE(start(gateway)) << gateway.Stderr();
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
      clients.emplace_back([&] {
        while (!stop) {
          const int n = next++;
          const std::string answer =
              HttpGet(web_port, "/?PhoneNumber=4477" + std::to_string(100000 + n) + "&Text=crash-" +
                                    std::to_string(n));
          if (answer.find("MessageID=") != std::string::npos) {
            std::lock_guard<std::mutex> held(lock);
            acknowledged.insert(n);
          }
        }
      });
    }
    const size_t before = acknowledged.size();
    WaitFor(
        [&] {
          std::lock_guard<std::mutex> held(lock);
          return acknowledged.size() >= before + 300;
        },
        30s);
    // An answer sent while the kill is under way may never have been read.
    kills.push_back({WallSeconds(), 0});
    gateway.KillHard();  // while the clients are still submitting
    kills.back().second = WallSeconds();
    stop = true;
    for (std::thread& t : clients) t.join();
  }
  // A last run delivers what the killed ones left in the queue.
  ProgramRun drain("Parlens", home.path(), TestInstance("crash"));
  ASSERT_TRUE(start(drain)) << drain.Stderr();
  std::map<std::string, int> seen;
  std::map<std::string, double> first_answer;
  auto all_seen = [&] {
    seen.clear();
    first_answer.clear();
    for (const std::string& line : smsc.Lines("SUBMIT")) {
      const std::string sm = Field(line, "sm");
      if (seen[sm]++ == 0) first_answer[sm] = std::atof(Field(line, "at").c_str());
    }
    for (int n : acknowledged)
      if (seen.find(Hex("crash-" + std::to_string(n))) == seen.end()) return false;
    return true;
  };
  EXPECT_TRUE(WaitFor(all_seen, 120s));
  drain.Signal(SIGTERM);
  EXPECT_EQ(drain.Wait(30000), 0) << drain.Stderr();
  int missing = 0, twice = 0;
  // Per kill: the messages answered before it and sent again, and the oldest such answer.
  std::vector<int> twice_per_kill(kills.size(), 0);
  std::vector<double> oldest_ms(kills.size(), 0);
  for (int n : acknowledged) {
    const std::string sm = Hex("crash-" + std::to_string(n));
    auto it = seen.find(sm);
    if (it == seen.end()) {
      ++missing;
      continue;
    }
    if (it->second == 1) continue;
    ++twice;
    const double answered = first_answer[sm];
    for (size_t k = 0; k < kills.size(); ++k) {
      if (kills[k].second < answered) continue;
      ++twice_per_kill[k];
      oldest_ms[k] = std::max(oldest_ms[k], (kills[k].first - answered) * 1000);
      break;
    }
  }
  EXPECT_EQ(missing, 0);
  ::testing::Test::RecordProperty("acknowledged", int(acknowledged.size()));
  ::testing::Test::RecordProperty("sent_twice", twice);
  std::printf("acknowledged %zu, missing %d, sent twice %d\n", acknowledged.size(), missing, twice);
  for (size_t k = 0; k < kills.size(); ++k) {
    std::printf("kill %zu: %d sent twice, oldest answer %.1f ms before the kill\n", k + 1,
                twice_per_kill[k], oldest_ms[k]);
    EXPECT_LE(oldest_ms[k], 100.0) << "kill " << k + 1;
  }
  // A loaded machine may leave the gateway's threads unscheduled for a while at one kill; a
  // file waiting for a thread of its own past that would show at every one.
  EXPECT_LE(std::count_if(oldest_ms.begin(), oldest_ms.end(), [](double ms) { return ms > 20.0; }),
            1);
  EXPECT_GE(acknowledged.size(), 900u);
}

}  // namespace
