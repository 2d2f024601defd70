/*
 * Keeps a prepaid message balance per account in a small file, MMS.CTR, and charges messages
 * against it. A charge opens the file under an exclusive lock, reads the balance, subtracts,
 * writes the rest back and only then lets go of the lock, so charges that take this lock cannot
 * lose each other's update. A mere check takes a shared lock and writes nothing. An account
 * without the file has no credit control, whereas a file that exists but cannot be used refuses
 * the message. Exceeded credit raises an alert that a marker file in the same directory holds to
 * one per local day.
 */
#include "relay/routes/vasp_credit.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "logs/alert_mail.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/modes.h"
#include "relay/core/relay_alerts.h"
#include "runtime/debug_log.h"
#include "text/value_rules.h"
#include "runtime/vasp_directories.h"

namespace {

constexpr int kDefaultRetryMs = 30000;
std::atomic<int> retry_ms{0};

// The account becomes part of a path, so callers check it with IsSingleFolderName before they use
// the result on disk.
std::string AccountDirectory(std::string_view account) {
  return GetVaspConfigDirectory() + "VASPIN/" + std::string(account) + "/";
}

// Opens the file and takes the lock, retrying every 100 ms while another holder keeps it.
int OpenLocked(const std::string& path, bool exclusive) {
  // Zero or a negative override falls back to the 30 second default, which is also how a test
  // restores it.
  const int limit = retry_ms.load() > 0 ? retry_ms.load() : kDefaultRetryMs;
  const uint64_t deadline = platform::SteadyMillis() + static_cast<uint64_t>(limit);
  int fd = open(path.c_str(), (exclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return -1;
  for (;;) {
    // The lock belongs to the returned descriptor and ends when the caller closes it. The
    // non-blocking form is what lets the deadline apply; at least one attempt is made before it is
    // checked.
    if (flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return fd;
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    if (platform::SteadyMillis() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  close(fd);
  return -1;
}

bool ReadBalance(int fd, int32_t& balance) {
  unsigned char raw[4] = {};
  ssize_t n;
  do n = pread(fd, raw, sizeof raw, 0);
  while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  if (n < 4) {
    balance = 0;  // a short file holds no credit
    return true;
  }
  // The file holds the balance with its lowest byte first: 2C 01 00 00 is 1 * 256 + 44 = 300.
  // WriteBalance must keep the same order.
  uint32_t v = raw[0] | (raw[1] << 8) | (raw[2] << 16) | (static_cast<uint32_t>(raw[3]) << 24);
  balance = static_cast<int32_t>(v);
  // A negative stored balance counts as no credit, so a later charge starts from 0.
  if (balance < 0) balance = 0;
  return true;
}

bool WriteBalance(int fd, int32_t balance) {
  const uint32_t v = static_cast<uint32_t>(balance);
  const unsigned char raw[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16),
                                static_cast<unsigned char>(v >> 24)};
  ssize_t n;
  do n = pwrite(fd, raw, sizeof raw, 0);
  while (n < 0 && errno == EINTR);
  // The balance is money: on disk before the message is taken.
  return n == 4 && fdatasync(fd) == 0;
}

// Compares calendar days, not 24 hours: 23:59 and 00:01 two minutes later are different days.
bool SameLocalDay(int64_t write_time_ns) {
  const platform::LocalTime then =
      platform::ToLocalTime(static_cast<time_t>(write_time_ns / 1000000000));
  const platform::LocalTime now = platform::LocalTimeNow();
  return then.year == now.year && then.month == now.month && then.day == now.day;
}

}  // namespace

void SetVaspCreditRetryForTest(int milliseconds) {
  retry_ms = milliseconds;
}

// Creates the account's directory as a side effect, even when the answer is false.
bool HasVaspCreditFile(std::string_view account) {
  if (!IsSingleFolderName(account)) return false;
  const std::string dir = AccountDirectory(account);
  platform::MakeDirectories(dir);
  const platform::FileInfo info = platform::StatPath(dir + "MMS.CTR");
  return info.exists && !info.is_dir;
}

int CheckVaspCredit(std::string_view account, std::string* message, int n, bool check_only) {
  // The length test comes first because the view need not be null-terminated and a longer name
  // must not match by its prefix.
  if (account.size() == 11 && strncasecmp(account.data(), "localsystem", 11) == 0)
    return kVaspCreditLocalSystem;
  if (!IsSingleFolderName(account)) return kVaspCreditUnavailable;
  const std::string path = AccountDirectory(account) + "MMS.CTR";
  // Every message of the account is refused until the file is usable again: say so.
  auto unusable = [&] {
    RaiseHourlyAccountAlert("VASP:" + std::string(account),
                            "VASP Account " + std::string(account) + ":  credit file " + path +
                                " cannot be used; its messages are refused.");
    return kVaspCreditUnavailable;
  };
  if (!HasVaspCreditFile(account)) {
    // Something other than a file under that name is no absent credit file.
    return platform::StatPath(path).exists ? unusable() : kVaspNoCreditControl;
  }
  const int fd = OpenLocked(path, !check_only);
  if (fd < 0) {
    if (!platform::StatPath(path).exists) return kVaspNoCreditControl;  // removed meanwhile
    DebugLog("CheckVaspCredit", "Credit file busy or unreadable: " + path);
    return unusable();
  }
  int32_t balance = 0;
  if (!ReadBalance(fd, balance)) {
    close(fd);
    DebugLog("CheckVaspCredit", "Cannot read " + path);
    return unusable();
  }
  // With a balance of 10 and n = 3 the rest 7 is written and returned. With a balance of 5 and n =
  // 8 the result is -3 and the file keeps 5.
  const int64_t rest = static_cast<int64_t>(balance) - n;
  int result = rest < INT_MIN + 1 ? INT_MIN + 1 : rest > INT_MAX ? INT_MAX : static_cast<int>(rest);
  // A caller that passes no message still gets the negative result, but no alert is raised.
  if (rest < 0 && message) {
    *message = "VASP Account " + std::string(account) + ":  credit limit exceeded.";
    RaiseVaspAccountAlert(account, *message);
  }
  // A charge that did not reach the disk must not count as paid, so the failure replaces the
  // computed rest.
  if (!check_only && rest >= 0 && n != 0 && !WriteBalance(fd, static_cast<int32_t>(rest))) {
    DebugLog("CheckVaspCredit", "Cannot write " + path);
    result = unusable();
  }
  close(fd);
  return result;
}

void RaiseVaspAccountAlert(std::string_view account, std::string_view text) {
  if (account.size() >= 5 && strncasecmp(account.data(), "VASP:", 5) == 0) account.remove_prefix(5);
  if (!IsSingleFolderName(account)) return;
  const std::string dir = AccountDirectory(account);
  platform::MakeDirectories(dir);
  const std::string marker = dir + "QUOTA.ERR";
  const platform::FileInfo info = platform::StatPath(marker);
  // A marker from an earlier day has to go first, or the exclusive create below would fail and
  // today's alert would be lost.
  if (info.exists && !SameLocalDay(info.write_time_ns)) unlink(marker.c_str());
  // Only the thread that makes today's marker sends the alert.
  int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, platform::kFileMode);
  if (fd < 0) return;
  // Sets the mode again because the umask may have reduced the one given to open.
  fchmod(fd, platform::kFileMode);
  close(fd);
  RaiseAlert(kAlertWarning, text);
}
