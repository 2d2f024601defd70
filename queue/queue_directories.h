// The outbound queue directory of a message (delay queue, route queues, splits) and the rotating
// subdirectories of the inbound queues.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// A delayed message's time; year 0 means not scheduled.
struct ScheduledTime {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day_of_week = 0;  // ignored
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t millisecond = 0;
};
// True when year..minute, compared in that order, are later than the local time now.
bool IsScheduledTimeInFuture(const ScheduledTime* time);

// The outbound queue directory of a message: the delay queue, per-route queues, per-user
// subdirectories and the split of very large queues. Creates the delay directories.
std::string GetQueueDirectory(std::string_view route_name, std::string_view subdirectory,
                              uint32_t queue_count, const ScheduledTime* scheduled);
// SMS-IN, rotated into numbered subdirectories while the inbound queues are very large.
std::string GetSmsInQueueDirectory();
std::string GetUserBulkQueueDirectory(std::string_view user);
// Clears both rotation counters. Tests only.
void ResetInboundRotationForTests();
