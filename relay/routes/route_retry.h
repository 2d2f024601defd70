// Retry schedules of the route queue: when an entry may be tried again, when it is too old,
// how long a route pauses after connection failures, and the status-code list test.
#pragma once
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "queue/queue_file.h"

namespace routes {

// A retry-schedule key of [TOLVEX] in TOLVEX.INI, else of [PARLEN] in PARLEN.INI when absent or
// empty there; empty when neither has it.
std::string ReadRetryKey(std::string_view key);

// True when attempt n (the entry's RetryCount) may be made now after the last failed attempt.
bool IsRetryDue(uint32_t attempts, const SystemTime& last_retry_time);
// True when the file open on fd was made more than RetryMaxAge minutes ago. False when its times
// cannot be read.
bool IsRetryMaxAgeExceeded(int fd);
// When the file open on fd was made (seconds since 1970, DataFileMadeNs). 0 when its times
// cannot be read.
time_t GetQueueFileCreationTime(int fd);
// Seconds since 1970 before which a route that failed to connect f times in a row must not try
// again.
time_t GetInitRetryTime(uint32_t consecutive_failures);
// True when an item of the comma list equals value without case; blanks after a comma are
// skipped, blanks before one belong to the item.
bool IsInCommaList(std::string_view list, std::string_view value);
// The retry limit: [TOLVEX] RetryMaxAttempts, [TOLVEX] VASPQRetryMaxAttempts, [PARLEN]
// RetryMaxAttempts, the first that is not 0; else 20.
uint32_t ReadRouteRetryLimit();

}  // namespace routes
