// Interface names to serial devices, as both programs map them, and modems found by their udev
// names.
#include "runtime/serial_device_name.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "support/test_support.h"

namespace {

TEST(SerialDeviceNameTest, ComPortsMapThroughTheirSettingAndPathsStayAsGiven) {
  testing_support::TempDir home;
  // The INI file name is shared by the whole process, so it is kept here and put back at the end
  // for later tests.
  const std::string previous = SMSIniGetFilename();
  // The temporary stream closes at the end of this statement, so the setting is on disk before any
  // lookup reads it.
  std::ofstream(home / "PARLEN.INI") << "[PARLEN]\nCOM12Device=/dev/ttyUSB0\n";
  SMSIniSetFilename(home / "PARLEN.INI");
  quendal::IniFlushCache();
  const struct {
    const char* name;
    const char* device;
  } cases[] = {
      {"COM1:", "/dev/ttyS0"},
      {"com3:", "/dev/ttyS2"},
      {"COM12:", "/dev/ttyUSB0"},
      {"/dev/ttyACM1", "/dev/ttyACM1"},
      {"COM3", ""},
      {"COM:", ""},
      {"COM3a:", ""},
      {"IPModem - 127.0.0.1:1", ""},
      {"Some USB Modem", ""},
      {"COM0:", "/dev/ttyS0"},
  };
  // Without a setting, the device number is one below the port's: COM3: gives ttyS2. COM0: stops
  // at ttyS0 instead of going negative.
  for (const auto& c : cases) EXPECT_EQ(SerialDeviceOfName(c.name), c.device) << c.name;
  EXPECT_TRUE(IsComPortName("COM3:"));
  EXPECT_FALSE(IsComPortName("COM3"));
  SMSIniSetFilename(previous);
  quendal::IniFlushCache();
}

TEST(SerialDeviceNameTest, ModemsAreFoundByTheirUdevNamesInAnyCase) {
  testing_support::TempDir dir;
  namespace fs = std::filesystem;
  std::ofstream(dir / "ttyUSB7") << "";
  fs::create_symlink(dir / "ttyUSB7", dir / "usb-Acme_GSM_Modem_123-if00-port0");
  // A link left behind by a modem that is gone.
  fs::create_symlink(dir / "ttyUSB9", dir / "usb-Gone_Modem-if00");
  std::string port = "stale";
  EXPECT_TRUE(FindModemComPort("USB-ACME_GSM_MODEM_123-IF00-PORT0", &port, dir.path()));
  // Compared in canonical form because the temporary folder's own path may contain links.
  EXPECT_EQ(port, fs::canonical(dir / "ttyUSB7").string());
  // A full path to the link works as well as its bare name.
  EXPECT_TRUE(FindModemComPort(dir / "usb-Acme_GSM_Modem_123-if00-port0", &port, dir.path()));
  EXPECT_EQ(port, fs::canonical(dir / "ttyUSB7").string());
  // port still holds the ttyUSB7 path here, so the empty string below proves that a failed search
  // clears it.
  EXPECT_FALSE(FindModemComPort("usb-Gone_Modem-if00", &port, dir.path()));
  EXPECT_EQ(port, "");
  EXPECT_FALSE(FindModemComPort("Other Modem", &port, dir.path()));
  EXPECT_FALSE(FindModemComPort("x", &port, dir / "missing"));
  EXPECT_EQ(port, "");
}

}  // namespace
