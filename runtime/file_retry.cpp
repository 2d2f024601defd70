// Retrying reads and writes with the debug line that records resource-shortage retries.
#include "runtime/file_retry.h"

#include "platform/file_io.h"
#include "runtime/debug_log.h"

namespace {

// Passes descriptor reads and writes to the platform retry calls and returns their success flag,
// with at most one debug line per call and none when the first try sufficed.
void ReportRetries(std::string_view tag, const platform::IoResult& result) {
  if (result.retries == 0) return;
  if (result.ok) {
    DebugLogF(tag, "Debug:  ERROR_NO_SYSTEM_RESOURCES triggered %u retry attempt%s", result.retries,
              result.retries == 1 ? "" : "s");
  } else {
    DebugLog(tag, "Debug:  ERROR_NO_SYSTEM_RESOURCES failed");
  }
}

}  // namespace

bool ReadFileWithRetry(int fd, void* buf, size_t count, size_t* done) {
  platform::IoResult result = platform::ReadWithRetry(fd, buf, count);
  // Set before success is tested, so a failed call still reports the bytes moved; done may be
  // null.
  if (done) *done = result.bytes;
  ReportRetries("ReadFileWithRetry", result);
  return result.ok;
}

bool WriteFileWithRetry(int fd, const void* buf, size_t count, size_t* done) {
  platform::IoResult result = platform::WriteWithRetry(fd, buf, count);
  if (done) *done = result.bytes;
  ReportRetries("WriteFileWithRetry", result);
  return result.ok;
}

size_t WriteFileText(int fd, std::string_view text) {
  size_t done = 0;
  // A failure after a partial write also gives 0, as the count in done is dropped.
  if (!WriteFileWithRetry(fd, text.data(), text.size(), &done)) return 0;
  return done;
}
