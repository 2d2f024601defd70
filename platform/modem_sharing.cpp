// Modem sharing over flock'ed request and grant files (see modem_sharing.h).
#include "platform/modem_sharing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/data_root.h"
#include "platform/file_lock.h"
#include "platform/modes.h"

namespace platform {

namespace {

constexpr int kPollMs = 50;

std::string ShareDirectory() {
  return DataRoot() + "MODEMSHARE/";
}

// Modem names compare without case ("COM3:" and "com3:" are one modem); every byte that is no
// letter or digit becomes %XX, so a name can never leave the directory.
std::string FileKey(const std::string& modem) {
  std::string key;
  for (unsigned char c : modem) {
    if (std::isalnum(c)) {
      key += static_cast<char>(std::tolower(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      key += hex;
    }
  }
  return key;
}

UniqueFd OpenShareFile(const std::string& modem, const char* suffix) {
  const std::string dir = ShareDirectory();
  ::mkdir(dir.c_str(), kDirMode);
  const std::string path = dir + FileKey(modem) + suffix;
  return UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode));
}

// Takes an exclusive lock on fd, polling until the deadline or stop.
bool LockUntil(int fd, std::chrono::steady_clock::time_point deadline,
               const std::function<bool()>& stop) {
  for (;;) {
    if (LockFile(fd, /*exclusive=*/true, /*blocking=*/false)) return true;
    if ((stop && stop()) || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
  }
}

}  // namespace

std::string ModemGrantPath(const std::string& modem) {
  return ShareDirectory() + FileKey(modem) + ".GRANT";
}

bool AcquireModem(const std::string& modem, int wait_ms, const std::function<bool()>& stop,
                  ModemHold* hold) {
  ReleaseModem(hold);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  // The request is held only while waiting: the holder sees it and hands over, and a second
  // waiter queues behind it instead of racing for the grant.
  UniqueFd request = OpenShareFile(modem, ".REQUEST");
  UniqueFd grant = OpenShareFile(modem, ".GRANT");
  if (!request || !grant) return false;
  if (!LockUntil(request.get(), deadline, stop)) return false;
  if (!LockUntil(grant.get(), deadline, stop)) return false;
  // Who holds it, for whoever looks at the file.
  const std::string holder = std::to_string(::getpid()) + "\n";
  if (::ftruncate(grant.get(), 0) == 0)
    (void)!::pwrite(grant.get(), holder.data(), holder.size(), 0);
  hold->modem = modem;
  hold->grant = std::move(grant);
  return true;  // the request ends here, so the next waiter's shows
}

bool ModemWanted(const ModemHold& hold) {
  if (!hold.grant) return false;
  UniqueFd request = OpenShareFile(hold.modem, ".REQUEST");
  if (!request) return false;
  // A shared probe conflicts only with a waiter's exclusive lock, never with another probe.
  return !LockFile(request.get(), /*exclusive=*/false, /*blocking=*/false);
}

void ReleaseModem(ModemHold* hold) {
  if (!hold->grant) return;
  UnlockFile(hold->grant.get());
  hold->grant.reset();
  hold->modem.clear();
}

}  // namespace platform
