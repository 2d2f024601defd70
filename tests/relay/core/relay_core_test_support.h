// A relay data root for the relay/core tests: TOLVEX.INI and PARLEN.INI in a temporary
// directory, the debug log on, and the settings of address matching and routing read again
// whenever the test rewrites the file.
#pragma once

#include <string>

#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "relay/core/address_match.h"
#include "relay/core/recipient_routing.h"
#include "support/web_test_support.h"

namespace relay_testing {

class RelayHome {
 public:
  RelayHome() {
    TolvexIniSetFilename(home_.dir() / "TOLVEX.INI");
    SMSIniSetFilename(home_.dir() / "PARLEN.INI");
    WriteTolvexIni("[TOLVEX]\r\n");
  }
  ~RelayHome() {
    testing_support::WriteFile(home_.dir() / "TOLVEX.INI", "");
    quendal::IniFlushCache();
    ReadAddressSettings();
    ReadRoutingSettings();
  }
  // Replaces TOLVEX.INI and reads the start-up settings of this folder again.
  void WriteTolvexIni(const std::string& text) {
    testing_support::WriteFile(path("TOLVEX.INI"), text);
    quendal::IniFlushCache();
    ReadAddressSettings();
    ReadRoutingSettings();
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

}  // namespace relay_testing
