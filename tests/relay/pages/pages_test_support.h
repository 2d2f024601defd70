// The relay's pages in-process behind the real connection handler on 127.0.0.1:0, with a data
// root of their own, the SQL plug-in's user store, the shipped templates and a stub gateway.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "plugins/plugin_test_support.h"
#include "relay/core/relay_accounts.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/front/relay_connection.h"
#include "relay/pages/admin_pages.h"
#include "relay/pages/page_store.h"
#include "relay/pages/page_templates.h"
#include "relay/pages/provisioning.h"
#include "relay/pages/signup_pages.h"
#include "relay/pages/user_pages.h"
#include "runtime/plugin_binding.h"
#include "support/web_test_support.h"
#include "text/password_scrambler.h"
#include "text/text_encodings.h"

namespace pages_testing {

using testing_support::ScopedEnv;

// Encodes each byte that is not alphanumeric as % and two capital hex digits. The loop variable is
// unsigned because std::isalnum is undefined for negative values and the shift needs a value of 0
// to 255. For example '+' is 0x2B: 0x2B >> 4 gives '2' and 0x2B & 15 gives 11, hence 'B', so the
// result is %2B.
inline std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Http connects to port_, AcceptLoop takes the connection and gives it a worker thread of its own,
// and that thread runs the connection handler with the page functions registered in SetUp. Tests
// therefore see complete HTTP answers, while User and AddUser reach the same user store directly.
class PagesTest : public ::testing::Test {
 protected:
  // The variable is set before the load and stays set only as long as dir lives, so the library
  // has to be loaded inside this function.
  static void SetUpTestSuite() {
    ScopedEnv dir("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir());
    ASSERT_NE(LoadSqlLibrary(), nullptr);
    relay_pages::SetFailedLoginDelayUnitForTests(2);
  }

  // The data root, settings, template folder and handlers are all in place before the acceptor
  // thread starts, so no connection can meet a half-prepared relay.
  void SetUp() override {
    home_ = std::make_unique<relay_testing::RelayHome>();
    WriteTolvex("");
    relay_pages::SetPagesRootForTests(plugin_testing::BinDir());
    RelayFrontHandlers h;
    h.admin = relay_pages::ProcessAdminRequest;
    h.provision = relay_pages::ProcessProvisionRequest;
    h.signup = relay_pages::ProcessSignupRequest;
    h.user = relay_pages::ProcessUserRequest;
    h.password = relay_pages::ProcessPasswordRequest;
    SetRelayFrontHandlers(h);
    listener_ = web_testing::ListenLoopback(port_);
    ASSERT_TRUE(listener_.valid());
    acceptor_ = std::thread([this] { AcceptLoop(); });
  }

  // The order matters: once the acceptor has been joined nobody appends to workers_, so the list
  // can be walked without a lock. The handlers are cleared only after the workers end, as a worker
  // may still be calling one.
  void TearDown() override {
    stopping_ = true;
    acceptor_.join();
    for (std::thread& t : workers_) t.join();
    SetRelayFrontHandlers({});
    relay_pages::SetPagesRootForTests("");
  }

  // TOLVEX.INI with the administrator admin / "pw" and more lines.
  void WriteTolvex(const std::string& more) {
    home_->WriteTolvexIni("[TOLVEX]\r\nAdminUser=admin\r\nAdminPassword=" +
                          ScramblePassword(GetPasswordScramblerKey(), "pw") + "\r\n" + more);
  }

  // One request over a new connection; everything answered up to the close.
  std::string Http(const std::string& method, const std::string& target,
                   const std::string& login = "", const std::string& body = "") {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return "";
    // The Host value is fixed and differs from port_ on purpose of the checks: tests compare
    // redirects with relay.test:8080, which shows that Location follows this header.
    std::string request = method + " " + target + " HTTP/1.0\r\nHost: relay.test:8080\r\n";
    if (!login.empty()) request += "Authorization: Basic " + Base64Encode(login) + "\r\n";
    // The body is sent as given, so callers must pass it form-encoded already; Content-Length
    // counts those encoded bytes.
    if (method == "POST") {
      request += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n";
    }
    request += "\r\n" + body;
    web_testing::WriteAll(fd.get(), request);
    // Generous: each password set costs a strong hash, and a loaded machine runs many at once.
    return web_testing::ReadUntilClosed(fd.get(), 120000);
  }
  std::string Get(const std::string& target, const std::string& login = "") {
    return Http("GET", target, login);
  }
  std::string Post(const std::string& target, const std::string& body,
                   const std::string& login = "") {
    return Http("POST", target, login, body);
  }
  // An empty body selects GET, so an empty POST has to go through Post instead.
  std::string Admin(const std::string& target, const std::string& body = "") {
    return body.empty() ? Get(target, "admin:pw") : Post(target, body, "admin:pw");
  }

  static relay_pages::UserRecord Record(const std::string& phone, const std::string& alias,
                                        const std::string& password,
                                        const std::string& full_name = "") {
    relay_pages::UserRecord r;
    relay_accounts::BuildUserRecord(r.data(), phone, alias, password, full_name, 0, 0);
    return r;
  }
  // ASSERT_TRUE leaves only this helper when storing fails; the calling test is marked failed but
  // carries on.
  static void AddUser(const std::string& phone, const std::string& alias,
                      const std::string& password, const std::string& full_name = "") {
    ASSERT_TRUE(relay_pages::StoreUser(Record(phone, alias, password, full_name)));
  }
  // An unknown number gives empty fields, which is why tests check for a missing account by
  // comparing phone with "".
  static relay_pages::UserFields User(const std::string& phone) {
    relay_pages::UserRecord r;
    if (!relay_pages::FindUser(phone, r)) return {};
    return relay_pages::FieldsOf(r);
  }

  std::unique_ptr<relay_testing::RelayHome> home_;

 private:
  void AcceptLoop() {
    while (!stopping_) {
      pollfd p{listener_.get(), POLLIN, 0};
      // The 50 ms timeout lets the loop notice stopping_; a blocking accept would leave TearDown
      // waiting in join. A timeout or a poll error just goes round again.
      if (::poll(&p, 1, 50) != 1) continue;
      int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The descriptor passes to the worker and is not closed here. Threads stay in workers_ until
      // TearDown joins them, even when long finished.
      workers_.emplace_back([fd] { ThreadProcessConnection(fd, nullptr); });
    }
  }

  platform::UniqueFd listener_;
  uint16_t port_ = 0;
  // Atomic because the test thread sets it while the acceptor thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

// Advances one character after each hit, so overlapping matches count: "aa" occurs twice in "aaa".
inline size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace pages_testing
