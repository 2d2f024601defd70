// Keeping the segments of one long message on one interface and in order: the lock file beside
// the segments, the segment order tests and the delayed removal of finished lock files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

// What an interface thread knows of a segment's lock between its claim and its release, so that
// neither asks the file system again. Optional for both calls.
struct SegmentLockKnowledge {
  std::string directory;  // the segment's queue directory with its "/"; empty: looked up
  // Set by the claim: the lock text it read, held shared since (no one can change it then).
  bool text_known = false;
  bool text_names_owner = false;  // the text is the interface's name, not a pending claim
  // Set by a release after a send: the first later segment of the message still queued.
  std::string next_segment;
};

// Claims the long message of a segment file for interface_name. True when this interface may
// send the file: always for names that are not segments and when [PARLEN]
// DisableLongMessageSMSCCheck is Yes (lock stays none); otherwise lock holds the message's lock
// file until ReleaseLongMessageLock. False when another interface owns the message or won the
// race. Any thread; does not wait.
bool ClaimLongMessageLock(std::string_view file_name, std::string_view subdirectory,
                          std::string_view interface_name, platform::UniqueFd& lock,
                          SegmentLockKnowledge* known = nullptr);
// Settles a claim once the segment was sent or failed for good (failed = false: the interface
// becomes the message's owner for good) or rewritten for a retry (failed = true). Closes lock
// and, when no segment of the message is queued any more (after a send: no later one), lists the
// lock file for removal.
void ReleaseLongMessageLock(std::string_view file_name, std::string_view subdirectory,
                            std::string_view interface_name, bool failed, platform::UniqueFd& lock,
                            SegmentLockKnowledge* known = nullptr);

// Lists a lock file to be removed once no file matches segment_pattern (a full path pattern).
void AddPendingLockCleanup(const std::string& segment_pattern, const std::string& lock_path);
// Removes listed lock files whose segments are gone, looking at each entry 15 s after it was
// listed or last looked at (every entry at once with force). The main loop, once a second, and
// once with force after every thread stopped.
void ProcessPendingLockCleanup(bool force);
// The same at a given millisecond tick (tests).
void ProcessPendingLockCleanupAt(bool force, uint32_t now_tick);
// Entries still listed (tests and status).
size_t PendingLockCleanupCount();
// Deletes the lock files in the queue directory and its subdirectories whose message has no
// segment queued and that no claimer holds: what a gateway that was killed, or stopped before
// their clean-up was due, left behind. Once at start-up, before the interface threads scan.
// Returns the number deleted.
size_t RemoveLeftOverLongMessageLocks();

// Takes the sent segment file at path (claimed on fd) out of the queue on a thread of its own, so
// the sender goes on at once: into the queue pool, else deleted, else emptied, claimed until
// then. Until it is gone the file still shows in the queue, so the order test holds a later
// segment back as before; the lock release counts it as gone. False (fd kept) when too many
// wait: the caller removes it itself.
bool RemoveSentSegmentSoon(const std::string& path, platform::UniqueFd& fd);
// Returns once every segment handed to RemoveSentSegmentSoon has left the queue.
void FinishSentSegmentRemovals();
// Holds the removals back while paused (tests: a removal kept in flight).
void PauseSentSegmentRemovalsForTests(bool paused);

// False when an earlier segment of the same message is still queued in queue_directory.
bool ArePreviousSegmentsSent(const std::string& queue_directory, std::string_view file_name);
// True when the name is a segment that is not its message's last (nothing is looked up).
bool IsSegmentWithLaterOnes(std::string_view file_name);
// True when a later segment of the same message is still queued; file_name becomes the name of
// the first such segment. known_next: that name as a release just found it (nothing is looked up).
bool CheckAdditionalLongMessageSegments(const std::string& queue_directory, std::string& file_name,
                                        std::string_view known_next = {});

// The lock file of a segment file in directory, empty when the name is not a segment.
std::string LongMessageLockPath(const std::string& directory, std::string_view file_name);
