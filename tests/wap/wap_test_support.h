// Fixtures of the WAP tests: bytes written as spaced hex, a readable hex dump for failures, a
// PARLEN.INI of the test's own with the debug log on, and Debian's wbxml2xml as a child process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "support/test_support.h"

namespace wap_testing {

// "01 AE 'abc'" -> the bytes: hex pairs, and text between single quotes as its characters.
inline std::vector<uint8_t> Bytes(std::string_view spec) {
  return testing_support::BytesFromSpec(spec);
}

// Spaced upper-case hex, so a failing comparison shows where the bytes part.
inline std::string Hex(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// A data root and PARLEN.INI of the test's own, with Debug on so the debug lines can be read.
class WapSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    Settings().debug = true;
    SMSIniSetFilename(home_ / "PARLEN.INI");
    WriteIni("");
    ResetDebugLogForTests();
  }
  void TearDown() override {
    ResetDebugLogForTests();
    Settings() = saved_;
    SMSIniFlushCache();
  }
  // Replaces PARLEN.INI with [PARLEN] and the given lines.
  void WriteIni(const std::string& lines) {
    testing_support::WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n" + lines);
    SMSIniFlushCache();
  }
  std::string DebugLogText() { return testing_support::ReadFile(home_ / "SMSDEBUG.LOG"); }

  testing_support::TempDir home_;
  testing_support::ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  GatewaySettings saved_;
};

// The XML wbxml2xml makes of a WBXML document, compact (-m 0), or "" when it failed or is not
// installed (scripts/ensure-deps.sh installs libwbxml2-utils). language forces its -l choice
// for documents without a registered public identifier.
inline std::string DecodeWithWbxml2xml(const testing_support::TempDir& dir,
                                       const std::vector<uint8_t>& wbxml,
                                       const std::string& language = "") {
  const std::string in = dir / "in.wbxml";
  const std::string out = dir / "out.xml";
  testing_support::WriteFile(in, std::string(wbxml.begin(), wbxml.end()));
  ::unlink(out.c_str());
  int exit_code = -1;
  std::vector<std::string> command = {"wbxml2xml", "-m", "0", "-o", out};
  if (!language.empty()) command.insert(command.end(), {"-l", language});
  command.push_back(in);
  if (!platform::RunProcess(command, {}, 20000, &exit_code) ||
      exit_code != 0) {
    return "";
  }
  return testing_support::ReadFile(out);
}

}  // namespace wap_testing
