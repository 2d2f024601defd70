// A gateway data root for the inbound tests: PARLEN.INI written by the test, accounts in the user
// store, and the logs, caches and process settings reset around each test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "gateway/inbound/local_user_routing.h"
#include "logs/message_logs.h"
#include "logs/user_message_log.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "runtime/data_directories.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"

namespace inbound_testing {

class InboundHome {
 public:
  InboundHome() : saved_settings_(Settings()) { Reset(); }
  ~InboundHome() {
    Settings() = saved_settings_;
    Reset();
  }
  InboundHome(const InboundHome&) = delete;
  InboundHome& operator=(const InboundHome&) = delete;

  // Writes PARLEN.INI; "\n" becomes CR LF.
  void WriteIni(const std::string& text) {
    std::string crlf;
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    testing_support::WriteFile(home_ / "PARLEN.INI", crlf);
    SMSIniFlushCache();
    ResetInboundRoutingCacheForTests();
  }

  // An account in the user store, with RECV.FLG when it receives.
  void AddAccount(const std::string& name, bool receives) {
    UserStoreHandle* store = nullptr;
    ASSERT_NE(SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite), 0);
    SMSUserRecord record{};
    SetRecordText(record.user_name, sizeof record.user_name, name);
    EXPECT_NE(SMSAddUser(store, record), 0);
    SMSCloseUserFile(store);
    if (receives) {
      std::filesystem::create_directories(GetUsersDirectory(name));
      testing_support::WriteFile(GetUsersDirectory(name) + "RECV.FLG", "");
    }
  }

  std::string dir() const { return home_.dir(); }

 private:
  void Reset() {
    CloseOutLog();
    CloseInLog();
    CloseUserSmsLog();
    SMSIniSetFilename(home_ / "PARLEN.INI");
    SMSIniFlushCache();
    ResetInboundRoutingCacheForTests();
  }

  testing_support::TempDir home_;
  testing_support::ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_settings_;
};

// Regular files below dir (subdirectories included) whose names end with suffix (no case).
inline std::vector<std::string> FilesIn(const std::string& dir, const std::string& suffix = "") {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (!e.is_regular_file()) continue;
    const std::string name = e.path().filename().string();
    if (!name.empty() && name[0] == '.') continue;
    if (name.size() < suffix.size()) continue;
    std::string tail = name.substr(name.size() - suffix.size());
    bool same = true;
    for (size_t i = 0; i < tail.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(tail[i])) !=
          std::tolower(static_cast<unsigned char>(suffix[i])))
        same = false;
    }
    if (same) names.push_back(e.path().string());
  }
  return names;
}

// The lines of a queue file without their CR LF.
inline std::vector<std::string> Lines(const std::string& content) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < content.size()) {
    size_t end = content.find("\r\n", pos);
    if (end == std::string::npos) end = content.size();
    lines.push_back(content.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

}  // namespace inbound_testing
