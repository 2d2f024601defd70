// Whole-file advisory locks, the queue-file claim, the move of a claimed file and deletion of
// unused flag files.
#pragma once

#include <cstdint>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// flock on an open descriptor. Never fcntl locks: two threads of one process must not both win.
// blocking=false fails at once with EWOULDBLOCK when another holder exists.
bool LockFile(int fd, bool exclusive, bool blocking);
bool UnlockFile(int fd);

// True when path still names the file open on fd (not unlinked or replaced since); *size gets
// the file's size from the same look.
bool PathStillNames(int fd, const std::string& path, uint64_t* size = nullptr);

// Moves the claimed file at path (open on fd) to the free name to, on the same file system,
// and checks that the file moved is fd's: a writer that replaces files at path (a segment's
// fixed name) may have put a new one there since the caller's last look. Such a later file
// goes back under path, synced in, or is removed when a still later one has taken path
// meanwhile (that one replaced it). kMoved: fd's file is at to. kReplaced: fd's file had
// already left path, nothing of it moved. kFailed: errno set, nothing moved. kStranded: as
// kReplaced, but the later file could not go back and is still at to (errno set).
enum class ClaimedMove { kMoved, kReplaced, kFailed, kStranded };
ClaimedMove MoveClaimedFile(int fd, const std::string& path, const std::string& to);

// Claims a queue file for sending: opens it read-write, takes an exclusive non-blocking lock and
// checks that the path still names the locked file (not deleted or replaced meanwhile).
// Returns the locked descriptor, or none when another claimer holds it, it vanished, or it
// cannot be opened (errno in *error). The claim lasts until the descriptor is closed.
// *size gets the claimed file's size from the claim's own check, so a reader need not ask again
// (no one else writes a claimed file).
UniqueFd ClaimQueueFile(const std::string& path, int* error = nullptr, uint64_t* size = nullptr);
// The same for the file name of the directory open on directory (from OpenQueueDirectory): a
// scan that claims many files of one directory saves the walk down to it at each look.
UniqueFd ClaimQueueFileAt(int directory, const std::string& name, int* error = nullptr,
                          uint64_t* size = nullptr);
// A handle of directory for ClaimQueueFileAt (it reads nothing through it); none when it cannot
// be opened.
UniqueFd OpenQueueDirectory(const std::string& directory);

// Opens (creating with the group mode when create is set) and holds a shared lock on a file,
// as owners of flag and lock files do for their lifetime; none on failure.
UniqueFd OpenAndHold(const std::string& path, bool create);

// Deletes path only when no one holds a lock on it (the "cannot delete an open file" rule).
// True when the file was deleted.
bool TryDeleteIfUnused(const std::string& path);

}  // namespace platform
