// A gateway data root for the routing tests: PARLEN.INI written by the test, the start-up
// tables built from it, and the process settings restored afterwards.
#pragma once

#include <string>

#include "gateway/common/startup_tables.h"
#include "quendal/ini_access.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"

namespace smsc_testing {

class GatewayHome {
 public:
  GatewayHome() : saved_settings_(Settings()) { SMSIniSetFilename(home_ / "PARLEN.INI"); }
  ~GatewayHome() {
    Settings() = saved_settings_;
    FreeStartupTables(GetStartupTables());
    SMSIniFlushCache();
  }
  GatewayHome(const GatewayHome&) = delete;
  GatewayHome& operator=(const GatewayHome&) = delete;

  // Writes PARLEN.INI ("\n" becomes CR LF) and rebuilds the route and preferred-sender tables.
  void WriteIni(const std::string& text) {
    std::string crlf;
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    testing_support::WriteFile(home_ / "PARLEN.INI", crlf);
    SMSIniFlushCache();
    StartupTables& tables = GetStartupTables();
    BuildRouteTable(tables);
    BuildPreferredSenderTable(tables);
  }

  // The data root, with trailing "/".
  std::string dir() const { return home_.dir(); }
  // The outbound queue directory (the default QDir), created.
  std::string QueueDir() const {
    std::string q = home_.dir() + "Q/";
    std::filesystem::create_directories(q);
    return q;
  }

 private:
  testing_support::TempDir home_;
  testing_support::ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_settings_;
};

}  // namespace smsc_testing
