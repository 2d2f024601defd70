// Remote-to-local message-id index: one index file per local calendar month,
// VASPOUT/ID<YYYYMM>.D2A/.D2I below the VASP configuration folder. Route steps record a pair
// after a send; report handlers look a remote id up in this month's and last month's index.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/clock.h"

// Stores the pair (each cut to 255 bytes), durable when it returns: concurrent recorders share
// one sync of the month's records. The first recording of a new month (and the first after
// start) deletes the ID<6 digits> indexes older than last month. Non-zero when stored. Blocks.
int AddMM7MessageIDTracking(std::string_view remote_id, std::string_view local_id);
// Syncs the recordings made so far have taken (for tests and the bench).
uint64_t GetMessageIdTrackingSyncCount();
// 1 and local_id set when remote_id is in this or last month's index; else 0, local_id
// untouched.
int FindMM7MessageIDTracking(std::string_view remote_id, std::string& local_id);
// A remote centre's message id replaced by the relay's own: the SQL plug-in's answer when it
// has one, else this index's; a miss (or an empty id) leaves it.
void MapRemoteMessageId(std::string& id);

// Tests: the local clock the calls read (nullptr: the real one), and forgetting the remembered
// month as at start.
void SetMessageIdTrackingClockForTest(std::function<platform::LocalTime()> clock);
