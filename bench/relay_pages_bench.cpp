// The relay's user administration page with a large user store: the time of /ADMIN/USERS (the
// first group, a later group, a search) and the records each page read.
// build/bin/relay_pages_bench [users [pages]].
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "relay/core/relay_accounts.h"
#include "relay/core/relay_settings.h"
#include "relay/front/relay_connection.h"
#include "relay/pages/admin_pages.h"
#include "runtime/plugin_binding.h"
#include "support/test_support.h"
#include "text/password_scrambler.h"
#include "text/text_encodings.h"

namespace {

// One request through the connection handler; the answer's length.
size_t Exchange(const std::string& request) {
  // A connected pair of local sockets stands in for a network connection: the handler serves one
  // end on its own thread while this function plays the client on the other. No port is needed,
  // and 0 is returned if the pair cannot be made.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  std::thread handler([fd = fds[1]] { ThreadProcessConnection(fd, nullptr); });
  ::send(fds[0], request.data(), request.size(), MSG_NOSIGNAL);
  // The answer is discarded and only its length kept. Reading goes on until the handler ends its
  // side, so the requests must be ones after which it does not keep the connection open.
  size_t total = 0;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(fds[0], buffer, sizeof buffer, 0)) > 0) total += static_cast<size_t>(n);
  // The handler's graceful close waits for this side to close.
  ::close(fds[0]);
  // The join has to follow the close: the handler would otherwise wait for this side while this
  // side waited for the handler.
  handler.join();
  return total;
}

// An empty body becomes a GET for the first group, anything else a form POST with its length. The
// credentials must match the AdminUser and AdminPassword that main writes.
std::string Request(const std::string& body) {
  const std::string auth = "Authorization: Basic " + Base64Encode("admin:pw") + "\r\n";
  if (body.empty()) return "GET /ADMIN/USERS HTTP/1.0\r\n" + auth + "\r\n";
  return "POST /ADMIN/USERS HTTP/1.0\r\n" + auth +
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned users = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 100000;
  const int pages = argc > 2 ? std::atoi(argv[2]) : 20;
  testing_support::TempDir home;
  setenv("ZORVAT_HOME", home.path().c_str(), 1);
  TolvexIniSetFilename(home / "TOLVEX.INI");
  SMSIniSetFilename(home / "PARLEN.INI");
  // The password is stored scrambled, while the requests send the plain "pw" that it is made from.
  testing_support::WriteFile(home / "TOLVEX.INI",
                             "[TOLVEX]\r\nAdminUser=admin\r\nAdminPassword=" +
                                 ScramblePassword(GetPasswordScramblerKey(), "pw") + "\r\n");
  quendal::IniFlushCache();
  ReadRelaySettings(RelaySettingsRecord(), false);
  // The plug-in has to be loaded before Sarvoq() is used below to fill the store.
  if (!LoadSqlLibrary()) {
    std::fprintf(stderr, "the SQL plug-in is missing\n");
    return 1;
  }
  RelayFrontHandlers handlers;
  handlers.admin = relay_pages::ProcessAdminRequest;
  SetRelayFrontHandlers(handlers);

  auto start = std::chrono::steady_clock::now();
  // The records lie end to end in one buffer, record i at i * kRecordSize. The cast makes the
  // product a size_t, so a large user count does not wrap in 32 bits.
  std::vector<unsigned char> records(static_cast<size_t>(users) * relay_accounts::kRecordSize);
  for (unsigned i = 0; i < users; ++i) {
    // Numbers follow the index: user 5 is +447000000005. The search case below relies on this to
    // ask for a user that exists.
    relay_accounts::BuildUserRecord(records.data() + static_cast<size_t>(i) * relay_accounts::kRecordSize,
                                    "+44" + std::to_string(7000000000u + i), "",
                                    "", "User " + std::to_string(i), 0, 0);
  }
  if (!Sarvoq().sqlTolvexMigrateUserDB(records.data(), users)) {
    std::fprintf(stderr, "seeding the user store failed\n");
    return 1;
  }
  // The time covers building the records as well as storing them.
  std::printf("%u users stored in %.2f s\n", users,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

  // With 100000 users the last group starts at 99999 / 1000 * 1000 = 99000, and the search asks
  // for user 50000, +447000050000. The plus is sent as %2B because a bare + in a form body means a
  // space.
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"first group", ""},
      {"last group", "UserGroup=" + std::to_string((users - 1) / 1000 * 1000)},
      {"search", "FindUser=1&FindUserText=%2B44" + std::to_string(7000000000u + users / 2)},
  };
  for (const Case& c : cases) {
    size_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    // The time is averaged over the requests, while bytes keeps the length of the last answer.
    // Every request goes through a new socket pair and handler thread, whose cost is part of the
    // figure.
    for (int i = 0; i < pages; ++i) bytes = Exchange(Request(c.body));
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / pages;
    if (c.body.rfind("FindUser", 0) == 0) {
      // A found user shows the edit page: one lookup by key, no listing.
      std::printf("/ADMIN/USERS %-12s %8.2f ms per page, %zu bytes\n", c.name, ms, bytes);
    } else {
      std::printf("/ADMIN/USERS %-12s %8.2f ms per page, %zu bytes, %u records read\n", c.name,
                  ms, bytes, relay_pages::LastUserListReadsForTests());
    }
  }
  // Takes the page handler out again before the temporary home goes out of scope.
  SetRelayFrontHandlers({});
  return 0;
}
