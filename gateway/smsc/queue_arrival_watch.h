// Wakes idle interface threads when a file arrives in the outbound queue folders: one inotify
// watch per process on the queue folder and its subfolders, which also sees files that other
// programs drop there (written elsewhere, then renamed in). A thread notes the watch's count
// before it lists the queue and waits only while nothing arrived since.
#pragma once

#include <string>

// Before the listing of the queue at base (the queue folder, with trailing "/"): the arrivals
// counted so far, so a file that comes during the walk still ends the wait after it.
void NoteQueueArrivalsBeforeScan(const std::string& base);

enum class QueueWaitEnd { kArrival, kSocket, kStop, kTimeout };

// Waits up to timeout_ms until a file arrived since the note, socket (when not negative) is
// readable or the stop flag is set. Without a watch (the folder is not there yet, or inotify
// refused) it simply waits the time out, so a caller's bound stays its latency.
QueueWaitEnd WaitForQueueArrival(int socket, int timeout_ms);

// Arrivals counted since the process started. Tests only.
uint64_t QueueArrivalsForTests();
