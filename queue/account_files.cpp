/*
 * Locks, reads and writes small account files that several processes share. A caller takes the
 * flock with LockAccountFileWithin, gives the same descriptor to an AccountFileLockHold for the
 * release, and reads or writes the balance in between; the balance functions take no lock
 * themselves. The balance starts at offset 0, whatever the file position was before.
 */
#include "queue/account_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/clock.h"
#include "platform/file_lock.h"
#include "runtime/file_retry.h"

bool LockAccountFileWithin(int fd, bool exclusive, uint32_t budget_ms) {
  const uint64_t deadline = platform::SteadyMillis() + budget_ms;
  auto pause = std::chrono::microseconds(50);
  for (;;) {
    if (platform::LockFile(fd, exclusive, /*blocking=*/false)) return true;
    // Any other errno means the lock call itself failed, so waiting longer would not help.
    if (errno != EWOULDBLOCK) return false;
    if (platform::SteadyMillis() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    // The pauses run 50, 100, 200 and so on to 3200 microseconds, then stay at 5000.
    pause = std::min(pause * 2, std::chrono::microseconds(5000));
  }
}

AccountFileLockHold::~AccountFileLockHold() {
  platform::UnlockFile(fd_);
}

ssize_t ReadAccountFileFromStart(int fd, void* buffer, size_t size) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return -1;
  size_t done = 0;
  if (!ReadFileWithRetry(fd, buffer, size, &done)) return -1;
  return static_cast<ssize_t>(done);
}

namespace {

int64_t DecodeLittleEndian(const uint8_t* bytes, size_t size) {
  uint64_t value = 0;
  for (size_t i = size; i > 0; --i) value = value << 8 | bytes[i - 1];
  // Narrowing to 32 bits first keeps the sign: FF FF FF FF becomes -1, not 4294967295.
  if (size == 4) return static_cast<int32_t>(static_cast<uint32_t>(value));
  return static_cast<int64_t>(value);
}

}  // namespace

bool ReadCreditBalance(int fd, int64_t* balance) {
  uint8_t bytes[8];
  const ssize_t got = ReadAccountFileFromStart(fd, bytes, sizeof bytes);
  if (got < 0) return false;
  if (got == 8) {
    *balance = DecodeLittleEndian(bytes, 8);
  } else if (got == 4) {
    *balance = DecodeLittleEndian(bytes, 4) * 1000;
  } else {
    *balance = 0;
  }
  return true;
}

bool WriteCreditBalance(int fd, int64_t balance) {
  uint8_t bytes[8];
  uint64_t value = static_cast<uint64_t>(balance);
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(value);
    value >>= 8;
  }
  if (::pwrite(fd, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes)) return true;
  size_t done = 0;
  return ::lseek(fd, 0, SEEK_SET) == 0 && WriteFileWithRetry(fd, bytes, sizeof bytes, &done) &&
         done == sizeof bytes;
}
