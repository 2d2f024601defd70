// The bulk queue expanders, which turn bulk jobs (message templates and recipient blocks) into
// queue files a block at a time, and the delay queue release, which moves each minute's
// scheduled files into the outbound queue once that minute has come.
#pragma once

#include <string>

#include "platform/clock.h"

// Thread bodies (argument ignored), run framed as "ThreadProcessBulkQ" (three of them) and
// "ThreadProcessDelayQ" (one): a pass, then a pause of 1 s, until the stop flag.
void ThreadProcessBulkQ();
void ThreadProcessDelayQ();

// One pass over the bulk queue directory at the local time now: every job that is due and not
// claimed by another expander is expanded (up to 20 sweeps over its blocks), and finished jobs
// are removed. Blocks while the queue subdirectory of a block is still half full.
void ProcessBulkQueuePass(const platform::LocalTime& now);
// One pass over the delay queue at the local time now: the files of every due minute move into
// the outbound queue (never replacing a file there); emptied directories are removed.
void ProcessDelayQueuePass(const platform::LocalTime& now);

// Moves the 1 s pauses (between passes and while a queue subdirectory drains). Tests only.
void SetBulkQueuePauseForTests(int milliseconds);

// Called before each queue file the expander writes; a non-zero result fails that write with
// that errno. Null (the default) writes every file. Tests only.
void SetBulkQueueWriteFaultForTests(int (*fault)(const std::string& path));

// Steps of a block's expansion at which a test can end the process with exit code 86: the
// staged files durable, the block's marker written, the block rewritten, one file moved into
// the queue. Tests only.
enum class BulkCrashStep { kNone = 0, kFilesStaged, kMarkerWritten, kBlockRewritten, kFileMoved };
void SetBulkQueueCrashStepForTests(BulkCrashStep step);
