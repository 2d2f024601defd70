// The submission journal behind CommitQueueFile: every queue file committed is first appended
// to a preallocated journal in the data root (one sync per batch of files, an overwrite, so no
// metadata has to reach the disk), then put in place without a sync of its own. A
// periodic checkpoint (one syncfs) makes the files themselves durable, after which their
// journal space is reused. Recovery at the next start rebuilds from the journal every file a
// power loss took, before any walk of the queue.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/in_place_sync.h"

namespace queue_journal {

// One file of a batch: its final path and its whole content.
struct Record {
  const std::string* path = nullptr;
  const std::string* content = nullptr;
  bool replace = false;  // segment files replace an earlier file of the same name
};

// Largest file the journal carries; bigger ones are synced one by one.
constexpr size_t kMaxRecordContent = 256 * 1024;

// The journal this process writes. One thread (the flusher) uses it.
class Writer {
 public:
  // Takes the first journal slot of the data root no other process holds, recovers what it
  // holds and starts it afresh. False when there is none (the caller syncs files itself).
  bool Open();
  bool is_open() const { return fd_ >= 0; }
  // The file system the journal covers: files elsewhere cannot be rebuilt in order with it.
  dev_t device() const { return device_; }
  // Appends the records and makes them durable with one fdatasync. False with errno set.
  bool Append(const std::vector<Record>& records);
  // Once the batch's files are in place: a rename in the data root, so recovery within the
  // same system start knows their names are there (after a new start it is not trusted: a
  // file system without a journal may have written it before their names).
  void MarkPlaced();
  // A checkpoint when one is due (time, or the journal half full), or always with force. When
  // due, its sync of the file system runs on a thread of its own while batches go on; a later
  // call moves the journal's tail once that sync is done.
  void MaybeCheckpoint(bool force);
  // Forgets the slot without touching it (a forked child).
  void Abandon();

 private:
  bool Reserve(size_t bytes);
  bool Checkpoint();
  bool WriteHeader();
  void StartSweep();
  void FinishSweep();

  // The background sync of a checkpoint: records before head/seq are covered once it is done.
  struct Sweep {
    std::mutex lock;
    std::condition_variable wake;
    bool started = false;  // the thread
    bool busy = false;     // requested, not yet applied
    bool done = false;
    bool ok = false;
    uint64_t head = 0;
    uint64_t seq = 0;
  };
  std::shared_ptr<Sweep> sweep_ = std::make_shared<Sweep>();

  int fd_ = -1;
  int slot_ = -1;
  dev_t device_ = 0;
  uint64_t size_ = 0;
  uint64_t head_ = 0;      // where the next record goes
  uint64_t head_seq_ = 0;  // its sequence number
  uint64_t tail_ = 0;      // oldest record not yet covered by a checkpoint
  uint64_t tail_seq_ = 0;
  uint64_t placed_seq_ = 0;  // last sequence number whose file is in place
  std::string marker_;       // current marker path
  std::string root_;         // the data root the journal lies in; records name paths below it
  int64_t last_checkpoint_ms_ = 0;
  std::string buffer_;
  // The records' pages written out and the disk's cache flushed, without the inode.
  platform::InPlaceSync in_place_;
  // A failed append may have left a gap that ends the replay's walk: the next append first
  // moves the tail past it, or the records after it could not be replayed.
  bool gap_ = false;
};

// Recovers every journal slot of the data root that no live process holds: rebuilds the
// missing or short files its records name, makes them durable and empties the journal.
// Returns the number of files rebuilt.
size_t RecoverAll();

// Steps of a commit at which a test can end the process (the fault-injection seam).
enum class CrashPoint {
  kNone = 0,
  kFileWritten,     // the hidden file is written, nothing handed over yet
  kJournalWritten,  // records written, not yet synced
  kJournalSynced,   // records durable, files not yet in place
  kFilesPlaced,     // files in place, marker not yet moved
  kMarkerMoved,     // marker moved, writers not yet told
};
void SetCrashPointForTests(CrashPoint point);
// Ends the process with exit code 86 when point is the one set.
void CrashIfAt(CrashPoint point);
// Checkpoint interval in milliseconds (tests set it long, to keep records in the journal).
void SetCheckpointIntervalForTests(int64_t ms);
// The system start journals are written in and recovered after (empty: the real one), so a
// test can show a recovery after a power loss, which the next start tells by a new one.
void SetBootIdForTests(const std::string& id);
// The next write of journal records fails with EIO, as a failing disk would.
void FailNextJournalWriteForTests();

}  // namespace queue_journal
