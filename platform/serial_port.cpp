// Serial devices and pseudo-terminals over termios.
#include "platform/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

namespace platform {

namespace {

// Termios takes coded speeds rather than plain numbers, so only an exact table match passes: 9600
// gives B9600, while 14400 returns false and leaves *speed unset.
bool SpeedConstant(unsigned rate, speed_t* speed) {
  struct Entry {
    unsigned rate;
    speed_t speed;
  };
  static constexpr Entry kRates[] = {
      {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600}, {115200, B115200}, {230400, B230400}, {460800, B460800},
  };
  for (const Entry& e : kRates) {
    if (e.rate == rate) {
      *speed = e.speed;
      return true;
    }
  }
  return false;
}

bool MakeRaw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  // CLOCAL ignores the carrier line, so a modem without carrier does not hang up the port; CREAD
  // enables the receiver.
  tio.c_cflag |= CLOCAL | CREAD;
  // cfmakeraw leaves stop bits and hardware flow control alone, so values from an earlier user are
  // cleared here.
  tio.c_cflag &= ~(CSTOPB | PARENB | CRTSCTS);
  // With both at zero, a read returns at once even when no byte is waiting.
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

UniqueFd OpenSerialPort(const std::string& path, int* error) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  // The lock comes before any setting, so a held port's line is left as its holder set it.
  const bool ok = fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && MakeRaw(fd.get()) &&
                  SetSerialSpeed(fd.get(), 115200) && ::ioctl(fd.get(), TIOCEXCL) == 0;
  if (!ok) {
    // The && chain stops at the first failing step, so errno is that step's; returning then closes
    // fd, which also drops the flock.
    const int failure = errno;
    if (error) *error = failure;
    return UniqueFd();
  }
  return fd;
}

void CloseSerialPort(UniqueFd& port) {
  if (port) ::ioctl(port.get(), TIOCNXCL);
  port.reset();
}

bool IsSerialPortBusy(int error) {
  return error == EWOULDBLOCK || error == EBUSY || error == EACCES;
}

bool SetSerialSpeed(int fd, unsigned bits_per_second) {
  speed_t speed;
  termios tio{};
  // The rate is looked up first, so an unknown one leaves the device untouched.
  if (!SpeedConstant(bits_per_second, &speed) || ::tcgetattr(fd, &tio) != 0) return false;
  ::cfsetispeed(&tio, speed);
  ::cfsetospeed(&tio, speed);
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

bool SetSerialDtr(int fd, bool raised) {
  // TIOCMBIS and TIOCMBIC change only the bits in this mask, so RTS keeps its state.
  int bits = TIOCM_DTR;
  return ::ioctl(fd, raised ? TIOCMBIS : TIOCMBIC, &bits) == 0;
}

void ClearSerialPort(int fd) {
  ::tcflush(fd, TCIOFLUSH);
}

bool OpenPseudoTerminal(UniqueFd* controller, std::string* device_path, UniqueFd* device_out) {
  int master = -1;
  int device = -1;
  char name[256] = {};
  if (::openpty(&master, &device, name, nullptr, nullptr) != 0) return false;
  // Owned from here on, both ends close if MakeRaw fails, and the caller's outputs stay unchanged.
  UniqueFd held_master(master);
  UniqueFd held_device(device);
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  ::fcntl(device, F_SETFD, FD_CLOEXEC);
  if (!MakeRaw(device)) return false;
  *controller = std::move(held_master);
  *device_path = name;
  // Without device_out the device end closes on return, and the controller sees a hang-up until
  // something opens the path.
  if (device_out) *device_out = std::move(held_device);
  return true;
}

}  // namespace platform
