// Serial devices on a pseudo-terminal: raw bytes both ways, speeds, and the failures of devices
// that are no terminals or not there.
#include "platform/serial_port.h"

#include <errno.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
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

// A port is held by one opener at a time, whoever asks (the tests run as root, whom the
// terminal's exclusive mode does not stop, so the lock must), and is free again once closed.
TEST(SerialPortTest, ASecondOpenIsRefusedUntilTheFirstCloses) {
  platform::UniqueFd controller;
  platform::UniqueFd device;
  std::string path;
  ASSERT_TRUE(platform::OpenPseudoTerminal(&controller, &path, &device));
  int error = 0;
  platform::UniqueFd first = platform::OpenSerialPort(path, &error);
  ASSERT_TRUE(first) << error;
  error = 0;
  EXPECT_FALSE(platform::OpenSerialPort(path, &error));
  EXPECT_TRUE(platform::IsSerialPortBusy(error)) << error;
  // Another process is refused the same way.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int child_error = 0;
    const bool opened = static_cast<bool>(platform::OpenSerialPort(path, &child_error));
    ::_exit(!opened && platform::IsSerialPortBusy(child_error) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  platform::CloseSerialPort(first);
  EXPECT_FALSE(first);
  platform::UniqueFd again = platform::OpenSerialPort(path, &error);
  EXPECT_TRUE(again) << error;
  // A port closed without the release is free to the lock as well.
  again.reset();
  EXPECT_TRUE(platform::OpenSerialPort(path, &error)) << error;
}

// The release gives back the terminal's exclusive mode, so a user without root's rights can open
// a pseudo-terminal again whose other side stayed open.
TEST(SerialPortTest, ReleaseEndsTheTerminalsExclusiveMode) {
  platform::UniqueFd controller;
  platform::UniqueFd device;
  std::string path;
  ASSERT_TRUE(platform::OpenPseudoTerminal(&controller, &path, &device));
  platform::UniqueFd port = platform::OpenSerialPort(path);
  ASSERT_TRUE(port);
  // TIOCEXCL is read back through TIOCGEXCL.
  int exclusive = 0;
  ASSERT_EQ(::ioctl(device.get(), TIOCGEXCL, &exclusive), 0);
  EXPECT_NE(exclusive, 0);
  platform::CloseSerialPort(port);
  ASSERT_EQ(::ioctl(device.get(), TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
}

}  // namespace
