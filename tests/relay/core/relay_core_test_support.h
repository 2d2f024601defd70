// A relay data root for the relay/core tests: TOLVEX.INI and PARLEN.INI in a temporary
// directory, the debug log on, and the relay settings record read again whenever the test
// rewrites TOLVEX.INI.
#pragma once

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "plugins/plugin_test_support.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "relay/core/address_match.h"
#include "relay/core/recipient_routing.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_settings.h"
#include "runtime/plugin_binding.h"
#include "runtime/vasp_accounts.h"
#include "support/web_test_support.h"

namespace relay_testing {

class RelayHome {
 public:
  RelayHome() {
    ForgetKeptRelaySettings();
    TolvexIniSetFilename(home_.dir() / "TOLVEX.INI");
    SMSIniSetFilename(home_.dir() / "PARLEN.INI");
    WriteTolvexIni("[TOLVEX]\r\n");
  }
  ~RelayHome() {
    quendal::IniFlushCache();
    RelaySettingsRecord() = RelaySettings{};
  }
  // Replaces TOLVEX.INI and reads the start-up settings of this folder again.
  void WriteTolvexIni(const std::string& text) {
    testing_support::WriteFile(path("TOLVEX.INI"), text);
    quendal::IniFlushCache();
    ReadRelaySettings(RelaySettingsRecord(), false);
  }
  void WriteParlenIni(const std::string& text) {
    testing_support::WriteFile(path("PARLEN.INI"), text);
    quendal::IniFlushCache();
  }
  std::string path(const std::string& name) const { return home_.dir() / name; }
  std::string dir() const { return home_.dir().path() + "/"; }
  std::string Log() const { return home_.Log(); }

 private:
  web_testing::DebugHome home_;
};

// Adds or replaces a VASP account (a 512-byte record) in the account store of the current data
// root, binding the SQL plug-in of the build first.
inline void StoreVaspAccount(const unsigned char* record) {
  ::setenv("ZORVAT_PROGRAM_DIR", plugin_testing::BinDir().c_str(), 1);
  if (!LoadSqlLibrary()) {
    ResetPluginBindingsForTests();
    ASSERT_NE(LoadSqlLibrary(), nullptr);
  }
  ASSERT_TRUE(WriteVaspAccount(record));
}

}  // namespace relay_testing
