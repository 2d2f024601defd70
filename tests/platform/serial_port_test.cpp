// Serial devices on a pseudo-terminal: raw bytes both ways, speeds, and the failures of devices
// that are no terminals or not there.
#include "platform/serial_port.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace {

std::string ReadWithin(int fd, size_t want, int ms) {
  std::string out;
  while (out.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) break;
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
  }
  return out;
}

TEST(SerialPortTest, PseudoTerminalCarriesRawBytes) {
  platform::UniqueFd controller;
  platform::UniqueFd device;
  std::string path;
  ASSERT_TRUE(platform::OpenPseudoTerminal(&controller, &path, &device));
  int error = 0;
  platform::UniqueFd port = platform::OpenSerialPort(path, &error);
  ASSERT_TRUE(port) << error;
  // No echo and no line discipline: CR, NUL and Ctrl-Z arrive as sent.
  const std::string command("AT\r\0\x1a", 5);
  ASSERT_EQ(::write(port.get(), command.data(), command.size()), 5);
  EXPECT_EQ(ReadWithin(controller.get(), 5, 2000), command);
  ASSERT_EQ(::write(controller.get(), "\r\nOK\r\n", 6), 6);
  EXPECT_EQ(ReadWithin(port.get(), 6, 2000), "\r\nOK\r\n");

  EXPECT_TRUE(platform::SetSerialSpeed(port.get(), 9600));
  EXPECT_TRUE(platform::SetSerialSpeed(port.get(), 460800));
  EXPECT_FALSE(platform::SetSerialSpeed(port.get(), 12345));
  platform::ClearSerialPort(port.get());
}

TEST(SerialPortTest, MissingAndNonTerminalDevicesFail) {
  int error = 0;
  EXPECT_FALSE(platform::OpenSerialPort("/nonexistent/ttyS9", &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(platform::OpenSerialPort("/dev/null", &error));
  EXPECT_EQ(error, ENOTTY);
}

}  // namespace
