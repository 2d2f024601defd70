// The account files the gateway and the relay share: the flock both take on quota and credit
// files (exclusive to count or debit, shared to check), and the credit balance of SMS.CTR.
#pragma once

#include <sys/types.h>
#include <cstddef>
#include <cstdint>

// Takes the file's flock, polling with growing pauses until budget_ms has passed. False when
// it could not be had in time or the lock failed otherwise. Blocks.
bool LockAccountFileWithin(int fd, bool exclusive, uint32_t budget_ms);
// Releases the flock when it goes out of scope.
class AccountFileLockHold {
 public:
  explicit AccountFileLockHold(int fd) : fd_(fd) {}
  ~AccountFileLockHold();
  AccountFileLockHold(const AccountFileLockHold&) = delete;
  AccountFileLockHold& operator=(const AccountFileLockHold&) = delete;

 private:
  int fd_;
};

// Reads up to size bytes from the start of the file; the count read, or -1 on failure.
ssize_t ReadAccountFileFromStart(int fd, void* buffer, size_t size);
// The stored balance in thousandths: 8 bytes (signed 64-bit little-endian) as they stand, the
// older 4-byte form (signed 32-bit whole credits) times 1000, any other length 0. False when
// the file cannot be read.
bool ReadCreditBalance(int fd, int64_t* balance);
// Writes the 8-byte form over the start of the file (an older 4-byte file becomes 8 bytes).
bool WriteCreditBalance(int fd, int64_t balance);
