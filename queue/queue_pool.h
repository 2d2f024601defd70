// Spare inodes for new queue files. Creating a file costs ext4 an inode allocation (on a file
// system without a journal it walks past every recently freed inode), and deleting one frees
// it again; instead a sent file is moved into a hidden folder of the data root and the next new
// queue file is written into it and linked into place by the commit.
//
// A file moved in is handed out again only after a sync of the directories it left
// and of the pool's own, made after the move: until its old name is gone on the disk, a power
// loss could bring that name back with the new message's bytes in it. A thread of its own makes
// those syncs in batches, and new spares when the pool runs low.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace queue_pool {

// Starts the pool of a journal slot this process holds, on the journal's file system: its
// folder made and emptied of what an earlier run left. The first call of the process opens the
// pool; later ones (its other journals) leave it as it is.
void Open(const std::string& root, int slot, dev_t device);
// Starts the pool's thread now, which first makes the pool's first spares (a service at its
// start, before it takes submissions); otherwise it starts with the first file linked into place
// or sent, so a process that writes a few files makes none.
void StartSpares();
// Removes what an earlier run left in the pool of a slot no live process holds.
void RemoveLeftovers(const std::string& root, int slot);
// A forked child does not share the parent's pool.
void AbandonAfterFork();

// A spare file for a new file in directory (same file system as the pool), open for writing at
// offset 0, with the length of an earlier message (old_size bytes, zeros now), or a new empty
// one made ahead by a thread of the pool (making an inode here can cost more than the rest of
// a commit). False when none is ready.
struct Spare {
  platform::UniqueFd fd;
  std::string path;
  uint64_t old_size = 0;
  ino_t ino = 0;
};
bool Take(const std::string& directory, Spare* spare);

// Moves the sent file at path (claimed on fd) into the pool and closes fd. False when the pool
// is not open or full, or the move failed: the caller deletes the file as before.
bool Recycle(const std::string& path, platform::UniqueFd& fd);
// The same for a name no writer replaces (a unique one): linked into the pool and unlinked, as
// the pool's thread moves them, so no move between folders waits for the file system's one
// rename lock.
bool RecycleUnique(const std::string& path, platform::UniqueFd& fd);

// Recycle on a thread of the pool, for a sender that must not wait for the moves: takes fd
// and returns at once; the file leaves its queue soon after (deleted, else emptied, when the
// pool cannot take it) and stays claimed until then. Only for a name no writer replaces: the
// name is removed later, and a file put there meanwhile would go with it. False (fd kept) when
// too many wait: the caller removes the file itself.
bool RecycleSoon(const std::string& path, platform::UniqueFd& fd);
// A file handed to RecycleSoon waits for the pool's thread only a few milliseconds: past that
// the next call of RecycleSoon or MoveOverdue moves the waiting files on the caller's thread,
// so a sent file does not stay in its queue (to be sent again after a kill) while a busy
// machine leaves that thread unscheduled. MoveOverdue is cheap when nothing is overdue; a
// sender calls it between its files.
void MoveOverdue();
// Holds the pool's thread back from moving sent files, or lets it go on (tests).
void PauseMoverForTests(bool paused);
// Returns once every file handed to RecycleSoon has left its queue.
void FinishRecycling();
// True while the file at path, handed to RecycleSoon, has not yet left its queue (it is still
// claimed then, so a claim of it could only fail).
bool IsLeaving(const std::string& path);

// A spare's own name (Spare::path). The commit links a spare into place, which leaves its
// pool name behind; ReleaseSpareName hands that over to the pool's thread to remove a little
// later (until then the file has two names, and a restart removes the pool's). A file sent
// meanwhile goes back into the pool under that name: Recycle and RecycleUnique then only unlink
// its queue name (RecycleUnique), or remove the pool name first (Recycle). ino: the file's
// inode (Spare::ino), 0 when not known.
bool IsSparePath(const std::string& path);
void ReleaseSpareName(std::string path, ino_t ino);
// The same for the spares of a whole batch, under one take of the pool's lock, once all are
// linked; names is left empty. A file of the batch sent before that goes into the pool under a
// new name, and the one released later is removed as any other.
struct LinkedSpare {
  std::string path;
  ino_t ino = 0;
};
void ReleaseSpareNames(std::vector<LinkedSpare>& names);

// Files moved in, handed out, and syncs made for them (for the bench).
struct Stats {
  uint64_t recycled = 0;
  uint64_t taken = 0;
  uint64_t syncs = 0;
  uint64_t sync_ns = 0;
};
Stats GetStats();

}  // namespace queue_pool
