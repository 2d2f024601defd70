// The submission journal: a ring of checksummed records in a preallocated file, one sync per
// batch, a marker rename per batch, a syncfs checkpoint now and then, and the recovery that
// rebuilds lost files at the next start.
#include "queue/queue_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>

#include "platform/clock.h"
#include "platform/data_root.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/unique_fd.h"
#include "queue/queue_pool.h"
#include "runtime/debug_log.h"
#include "runtime/thread_frame.h"

namespace queue_journal {
namespace {

constexpr char kTag[] = "QueueJournal";
constexpr int kSlots = 16;
constexpr uint64_t kJournalSize = 16ull << 20;
constexpr uint64_t kHeaderSize = 4096;
constexpr uint32_t kHeaderMagic = 0x4A515A48;  // "HZQJ"
constexpr uint32_t kRecordMagic = 0x52515A31;  // "1ZQR"
constexpr uint32_t kWrapMagic = 0x57515A31;    // "1ZQW"
constexpr uint16_t kFlagReplace = 1;
// The path is relative to the data root, so a data root mounted elsewhere after a crash is
// replayed where it now is.
constexpr uint16_t kFlagInDataRoot = 2;
// A new run numbers its records far past every record an old run can have left in the ring.
constexpr uint64_t kSequenceGap = 1ull << 24;

std::atomic<int> g_crash_point{0};
std::atomic<bool> g_fail_next_write{false};
std::atomic<int64_t> g_checkpoint_interval_ms{2000};

struct Header {
  uint32_t magic;
  uint32_t version;
  uint64_t tail;
  uint64_t tail_seq;
  uint32_t crc;
  uint32_t reserved;
};

struct RecordHeader {
  uint32_t magic;
  uint32_t crc;  // of everything after this field, to the end of the record's bytes
  uint64_t seq;
  uint32_t length;  // whole record, a multiple of 8
  uint32_t content_length;
  uint16_t path_length;
  uint16_t flags;
  uint32_t reserved;
};
static_assert(sizeof(RecordHeader) == 32);

uint32_t Crc32(const void* data, size_t size, uint32_t crc = 0) {
  static uint32_t table[256];
  static const bool ready = [] {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      table[i] = c;
    }
    return true;
  }();
  (void)ready;
  const auto* p = static_cast<const uint8_t*>(data);
  crc = ~crc;
  for (size_t i = 0; i < size; ++i) crc = table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

uint32_t HeaderCrc(const Header& h) {
  return Crc32(&h, offsetof(Header, crc));
}

// The system start a journal was written in, beside its header: only within the same start are
// the names the marker covers sure to be there (the page cache holds them). After a new start
// (a power loss) the marker is trusted no more, as the file system need not have written the
// queue folders before the data root (ext4 without a journal orders no metadata writes).
constexpr uint32_t kBootMagic = 0x42515A31;  // "1ZQB"
constexpr uint64_t kBootOffset = 64;
struct BootStamp {
  uint32_t magic;
  uint32_t crc;
  char id[40];
};

std::mutex g_boot_lock;
std::string g_boot_id_for_tests;

std::string BootId() {
  {
    std::lock_guard<std::mutex> held(g_boot_lock);
    if (!g_boot_id_for_tests.empty()) return g_boot_id_for_tests;
  }
  static const std::string id = [] {
    std::string text;
    if (!platform::ReadWholeFile("/proc/sys/kernel/random/boot_id", text, 256)) return text;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }();
  return id;
}

BootStamp MakeBootStamp() {
  BootStamp b{};
  b.magic = kBootMagic;
  const std::string id = BootId();
  std::memcpy(b.id, id.data(), std::min(id.size(), sizeof b.id));
  b.crc = Crc32(b.id, sizeof b.id);
  return b;
}

uint32_t RecordCrc(const char* record, size_t length) {
  return Crc32(record + 8, length - 8);
}

size_t RecordLength(size_t path, size_t content) {
  return (sizeof(RecordHeader) + path + content + 7) & ~size_t(7);
}

std::string SlotPath(int slot) {
  return platform::DataRoot() + "QUEUE-JOURNAL-" + std::to_string(slot) + ".DAT";
}

std::string MarkerPrefix(int slot) {
  return "QUEUE-JOURNAL-" + std::to_string(slot) + ".M";
}

std::string MarkerPath(int slot, uint64_t seq) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%016llX", static_cast<unsigned long long>(seq));
  return platform::DataRoot() + MarkerPrefix(slot) + hex;
}

// The marker of a slot with the highest sequence number; the others are removed.
uint64_t FindMarker(int slot, std::string* path) {
  const std::string prefix = MarkerPrefix(slot);
  uint64_t best = 0;
  std::string best_path;
  for (const platform::DirEntry& e : platform::ListDirectory(platform::DataRoot(), prefix + "*")) {
    if (e.is_dir || e.name.size() != prefix.size() + 16) continue;
    const uint64_t seq = std::strtoull(e.name.c_str() + prefix.size(), nullptr, 16);
    const std::string full = platform::DataRoot() + e.name;
    if (best_path.empty() || seq > best) {
      if (!best_path.empty()) ::unlink(best_path.c_str());
      best = seq;
      best_path = full;
    } else {
      ::unlink(full.c_str());
    }
  }
  if (path) *path = best_path;
  return best;
}

bool PwriteAll(int fd, const char* data, size_t size, uint64_t offset) {
  while (size > 0) {
    const ssize_t n = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

// One record found by recovery.
struct Found {
  uint64_t seq = 0;
  std::string content;
  bool replace = false;
};

// Writes content under path again, whole, without a sync (the caller syncs the file system).
bool Rebuild(const std::string& path, const Found& f, bool exists) {
  // A name that reached the disk without its bytes is written over where it is: that needs no
  // new inode, which a full file system (the state many power cuts find) may not have.
  if (exists) {
    platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    if (fd && platform::WriteWithRetry(fd.get(), f.content.data(), f.content.size()).ok)
      return true;
  }
  platform::MakeDirectories(platform::DirectoryOf(path));
  platform::WholeFileOptions options;
  options.sync = false;
  options.replace_existing = true;
  int error = 0;
  if (platform::WriteWholeFile(path, f.content, options, &error)) return true;
  DebugLogF(kTag, "Error %d rebuilding %s: %s", error, path.c_str(), std::strerror(error));
  return false;
}

// True when the file at path begins with content. A file whose name reached the disk but not
// its bytes is short, or (written into a recycled inode) still holds an older message's bytes;
// one that begins with its record is whole, and may have had its retry block added since.
bool StartsWithRecord(const std::string& path, const std::string& content) {
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  std::string data(content.size(), '\0');
  platform::IoResult r = platform::ReadWithRetry(fd.get(), data.data(), data.size());
  return r.ok && r.bytes == content.size() && data == content;
}

// Replays the journal open on fd (locked by the caller): returns the files rebuilt; *next_seq
// gets a sequence number past every record of the file. *complete is false when a file could
// not be rebuilt: the journal must then be kept as it is, for a later start to try again.
size_t Recover(int fd, int slot, uint64_t* next_seq, bool* complete) {
  *next_seq = 1;
  *complete = true;
  std::string data;
  struct stat st;
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) < kHeaderSize) return 0;
  data.resize(static_cast<size_t>(st.st_size));
  platform::IoResult r = platform::ReadWithRetry(fd, data.data(), data.size());
  if (!r.ok) return 0;
  data.resize(r.bytes);
  Header h;
  std::memcpy(&h, data.data(), sizeof h);
  if (h.magic != kHeaderMagic || h.crc != HeaderCrc(h) || h.tail < kHeaderSize ||
      h.tail >= data.size())
    return 0;
  BootStamp boot;
  std::memcpy(&boot, data.data() + kBootOffset, sizeof boot);
  const BootStamp now = MakeBootStamp();
  const bool same_start = boot.magic == kBootMagic && boot.crc == Crc32(boot.id, sizeof boot.id) &&
                          now.id[0] != '\0' && std::memcmp(boot.id, now.id, sizeof boot.id) == 0;
  const uint64_t size = data.size();
  uint64_t pos = h.tail;
  uint64_t expected = h.tail_seq;
  uint64_t walked = 0;
  // The last record of each path wins: a segment file written twice keeps its later content.
  std::map<std::string, Found> records;
  while (walked < size) {
    if (size - pos < sizeof(RecordHeader)) {
      walked += size - pos;
      pos = kHeaderSize;
      continue;
    }
    RecordHeader rh;
    std::memcpy(&rh, data.data() + pos, sizeof rh);
    if (rh.seq != expected) break;
    if (rh.magic == kWrapMagic && rh.length == sizeof rh &&
        rh.crc == RecordCrc(data.data() + pos, sizeof rh)) {
      walked += size - pos;
      pos = kHeaderSize;
      ++expected;
      continue;
    }
    if (rh.magic != kRecordMagic || rh.length < sizeof rh || rh.length > size - pos ||
        RecordLength(rh.path_length, rh.content_length) != rh.length ||
        rh.crc != RecordCrc(data.data() + pos, rh.length))
      break;
    const char* body = data.data() + pos + sizeof rh;
    std::string path(body, rh.path_length);
    if (rh.flags & kFlagInDataRoot) path.insert(0, platform::DataRoot());
    Found& f = records[path];
    f.seq = rh.seq;
    f.content.assign(body + rh.path_length, rh.content_length);
    f.replace = (rh.flags & kFlagReplace) != 0;
    pos += rh.length;
    walked += rh.length;
    ++expected;
  }
  *next_seq = expected + kSequenceGap;
  if (records.empty()) return 0;

  // Within one system start, names placed before the marker are there (or were taken by their
  // consumer): such a missing file stays gone. A name after it may have been lost, so a missing
  // file comes back; after a new start every missing one does.
  uint64_t marker = FindMarker(slot, nullptr);
  if (!same_start) {
    marker = 0;
    DebugLogF(kTag,
              "Journal %d was written before the system last started: every missing file"
              " of its %zu records is rebuilt",
              slot, records.size());
  }
  size_t rebuilt = 0;
  size_t failed = 0;
  for (const auto& [path, f] : records) {
    const platform::FileInfo info = platform::StatPath(path);
    bool rebuild = false;
    if (info.exists)
      rebuild = !info.is_dir && !StartsWithRecord(path, f.content);  // the name came, its data not
    else
      rebuild = f.seq > marker;
    if (!rebuild) continue;
    if (Rebuild(path, f, info.exists))
      ++rebuilt;
    else
      ++failed;
  }
  if (!platform::SyncFileSystemOf(platform::DataRoot())) {
    DebugLogF(kTag, "Error %d syncing rebuilt queue files", errno);
    *complete = false;
  }
  if (failed) {
    DebugLogF(kTag, "%zu queue files of journal %d could not be rebuilt: the journal is kept for"
              " the next start", failed, slot);
    *complete = false;
  }
  if (rebuilt)
    DebugLogF(kTag, "Rebuilt %zu queue files from journal %d (%zu records)", rebuilt, slot,
              records.size());
  return rebuilt;
}

bool WriteHeaderAt(int fd, uint64_t tail, uint64_t tail_seq) {
  Header h{};
  h.magic = kHeaderMagic;
  h.version = 1;
  h.tail = tail;
  h.tail_seq = tail_seq;
  h.crc = HeaderCrc(h);
  char block[kBootOffset + sizeof(BootStamp)] = {};
  static_assert(sizeof(Header) <= kBootOffset);
  std::memcpy(block, &h, sizeof h);
  const BootStamp boot = MakeBootStamp();
  std::memcpy(block + kBootOffset, &boot, sizeof boot);
  return PwriteAll(fd, block, sizeof block, 0) && ::fdatasync(fd) == 0;
}

// Opens and locks a slot; an invalid descriptor when another process holds it.
platform::UniqueFd LockSlot(int slot) {
  platform::UniqueFd fd(::open(SlotPath(slot).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660));
  if (!fd) return fd;
  if (!platform::LockFile(fd.get(), true, false)) return platform::UniqueFd();
  return fd;
}

}  // namespace

bool Writer::Open() {
  root_ = platform::DataRoot();
  for (int slot = 0; slot < kSlots; ++slot) {
    platform::UniqueFd fd = LockSlot(slot);
    if (!fd) continue;
    queue_pool::RemoveLeftovers(root_, slot);  // inodes for the rebuilt files, on a full disk
    uint64_t next_seq = 1;
    bool complete = true;
    Recover(fd.get(), slot, &next_seq, &complete);
    if (!complete) continue;  // kept whole for a later start; another slot serves this one
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) continue;
    if (static_cast<uint64_t>(st.st_size) < kJournalSize) {
      // Written out, not just allocated: an overwrite then changes no metadata, so the
      // fdatasync of a batch is a data write and a cache flush.
      std::string zeros(1 << 20, '\0');
      bool ok = true;
      for (uint64_t at = 0; ok && at < kJournalSize; at += zeros.size())
        ok = PwriteAll(fd.get(), zeros.data(), zeros.size(), at);
      if (!ok || ::fsync(fd.get()) != 0) {
        DebugLogF(kTag, "Error %d preparing %s", errno, SlotPath(slot).c_str());
        continue;
      }
    }
    if (!in_place_.Prepare(fd.get(), kJournalSize, root_))
      DebugLogF(kTag, "Journal %d is synced with fdatasync: its file system cannot sync it in place",
                slot);
    if (!WriteHeaderAt(fd.get(), kHeaderSize, next_seq)) continue;
    std::string old_marker;
    FindMarker(slot, &old_marker);
    marker_ = MarkerPath(slot, next_seq - 1);
    if (old_marker.empty() || ::rename(old_marker.c_str(), marker_.c_str()) != 0) {
      platform::UniqueFd m(::open(marker_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660));
    }
    platform::SyncDirectory(platform::DataRoot());
    device_ = platform::StatFd(fd.get()).dev;
    queue_pool::Open(root_, slot, device_);
    fd_ = fd.release();
    slot_ = slot;
    size_ = kJournalSize;
    head_ = tail_ = kHeaderSize;
    head_seq_ = tail_seq_ = next_seq;
    placed_seq_ = next_seq - 1;
    last_checkpoint_ms_ = static_cast<int64_t>(platform::SteadyMillis());
    return true;
  }
  DebugLog(kTag, "No journal slot free: queue files are synced one by one");
  return false;
}

void Writer::Abandon() {
  fd_ = -1;  // the descriptor and its lock belong to the parent process
  slot_ = -1;
}

bool Writer::Reserve(size_t bytes) {
  const uint64_t capacity = size_ - kHeaderSize;
  const uint64_t used = head_ >= tail_ ? head_ - tail_ : (size_ - tail_) + (head_ - kHeaderSize);
  // Room for the records, a wrap record and some slack, so the head never meets the tail.
  if (used + bytes + 2 * sizeof(RecordHeader) + 64 < capacity) return true;
  return Checkpoint() && bytes + 2 * sizeof(RecordHeader) + 64 < capacity;
}

bool Writer::Append(const std::vector<Record>& records) {
  const std::string& root = root_;
  // The path as recorded: below the data root without it.
  auto recorded = [&root](const std::string& path) {
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0
               ? std::string_view(path).substr(root.size())
               : std::string_view(path);
  };
  size_t total = 0;
  for (const Record& r : records)
    total += RecordLength(recorded(*r.path).size(), r.content->size());
  if (gap_) {
    if (!Checkpoint()) return false;
    gap_ = false;
  }
  if (!Reserve(total)) {
    errno = ENOSPC;
    return false;
  }
  buffer_.clear();
  uint64_t start = head_;
  auto flush = [&]() {
    bool ok = true;
    if (!buffer_.empty() && g_fail_next_write.exchange(false)) {
      errno = EIO;
      ok = false;
    } else if (!buffer_.empty()) {
      ok = PwriteAll(fd_, buffer_.data(), buffer_.size(), start);
    }
    buffer_.clear();
    if (!ok) gap_ = true;
    return ok;
  };
  auto wrap = [&]() -> bool {
    if (size_ - head_ >= sizeof(RecordHeader)) {
      RecordHeader rh{};
      rh.magic = kWrapMagic;
      rh.seq = head_seq_++;
      rh.length = sizeof rh;
      char bytes[sizeof rh];
      std::memcpy(bytes, &rh, sizeof rh);
      rh.crc = RecordCrc(bytes, sizeof rh);
      buffer_.append(reinterpret_cast<const char*>(&rh), sizeof rh);
    }
    if (!flush()) return false;
    head_ = start = kHeaderSize;
    return true;
  };
  for (const Record& r : records) {
    const std::string_view path = recorded(*r.path);
    const size_t length = RecordLength(path.size(), r.content->size());
    if (head_ + length > size_ && !wrap()) return false;
    RecordHeader rh{};
    rh.magic = kRecordMagic;
    rh.seq = head_seq_++;
    rh.length = static_cast<uint32_t>(length);
    rh.content_length = static_cast<uint32_t>(r.content->size());
    rh.path_length = static_cast<uint16_t>(path.size());
    rh.flags = static_cast<uint16_t>((r.replace ? kFlagReplace : 0) |
                                     (path.size() != r.path->size() ? kFlagInDataRoot : 0));
    const size_t at = buffer_.size();
    buffer_.append(reinterpret_cast<const char*>(&rh), sizeof rh);
    buffer_.append(path);
    buffer_.append(*r.content);
    buffer_.append(length - sizeof rh - path.size() - r.content->size(), '\0');
    const uint32_t crc = RecordCrc(buffer_.data() + at, length);
    std::memcpy(buffer_.data() + at + offsetof(RecordHeader, crc), &crc, sizeof crc);
    head_ += length;
  }
  if (!flush()) return false;
  CrashIfAt(CrashPoint::kJournalWritten);
  if (in_place_.ready() ? in_place_.Sync(fd_) : ::fdatasync(fd_) == 0) return true;
  gap_ = true;  // what reached the disk is unknown
  return false;
}

void Writer::MarkPlaced() {
  placed_seq_ = head_seq_ - 1;
  const std::string next = MarkerPath(slot_, placed_seq_);
  if (::rename(marker_.c_str(), next.c_str()) == 0) {
    marker_ = next;
    return;
  }
  // A marker removed by hand: start a new one (recovery then rebuilds a little more).
  platform::UniqueFd m(::open(next.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0660));
  if (m) marker_ = next;
}

bool Writer::Checkpoint() {
  // Every record before the head has its file in place (the flusher calls this between
  // batches), so one sync of the file system makes them all durable on their own.
  if (::syncfs(fd_) != 0) {
    DebugLogF(kTag, "Error %d syncing the queue file system: %s", errno, std::strerror(errno));
    return false;
  }
  if (!WriteHeaderAt(fd_, head_, head_seq_)) {
    DebugLogF(kTag, "Error %d writing the journal header: %s", errno, std::strerror(errno));
    return false;
  }
  tail_ = head_;
  tail_seq_ = head_seq_;
  last_checkpoint_ms_ = static_cast<int64_t>(platform::SteadyMillis());
  return true;
}

void Writer::MaybeCheckpoint(bool force) {
  if (fd_ < 0) return;
  FinishSweep();
  if (head_seq_ == tail_seq_) return;
  if (force) {
    Checkpoint();
    return;
  }
  const uint64_t used = head_ >= tail_ ? head_ - tail_ : (size_ - tail_) + (head_ - kHeaderSize);
  const int64_t now = static_cast<int64_t>(platform::SteadyMillis());
  if (used > (size_ - kHeaderSize) / 2 ||
      now - last_checkpoint_ms_ >= g_checkpoint_interval_ms.load())
    StartSweep();
}

// A sync of the whole file system can wait long for other writers' data (a shared disk), so the
// flusher hands it to a thread and goes on with the next batches. Called between batches: every
// record before the head has its file in place.
void Writer::StartSweep() {
  Sweep& sweep = *sweep_;
  std::lock_guard<std::mutex> held(sweep.lock);
  if (sweep.busy) return;
  sweep.busy = true;
  sweep.done = false;
  sweep.head = head_;
  sweep.seq = head_seq_;
  last_checkpoint_ms_ = static_cast<int64_t>(platform::SteadyMillis());
  if (!sweep.started) {
    sweep.started = true;
    const int fd = fd_;
    std::shared_ptr<Sweep> shared = sweep_;
    std::thread([shared, fd] {
      RunInThreadFrame("ThreadQueueCheckpoint", [shared, fd] {
        std::unique_lock<std::mutex> held(shared->lock);
        for (;;) {
          shared->wake.wait(held, [&] { return shared->busy && !shared->done; });
          held.unlock();
          const bool ok = ::syncfs(fd) == 0;
          const int err = errno;
          if (!ok)
            DebugLogF(kTag, "Error %d syncing the queue file system: %s", err, std::strerror(err));
          held.lock();
          shared->ok = ok;
          shared->done = true;
        }
      });
    }).detach();
  }
  sweep.wake.notify_one();
}

// Moves the tail past the records a finished background sync covers.
void Writer::FinishSweep() {
  Sweep& sweep = *sweep_;
  uint64_t head = 0, seq = 0;
  {
    std::lock_guard<std::mutex> held(sweep.lock);
    if (!sweep.busy || !sweep.done) return;
    sweep.busy = false;
    if (!sweep.ok) return;
    head = sweep.head;
    seq = sweep.seq;
  }
  if (seq <= tail_seq_) return;  // a checkpoint of its own went further meanwhile
  if (!WriteHeaderAt(fd_, head, seq)) {
    DebugLogF(kTag, "Error %d writing the journal header: %s", errno, std::strerror(errno));
    return;
  }
  tail_ = head;
  tail_seq_ = seq;
}

size_t RecoverAll() {
  size_t rebuilt = 0;
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!platform::StatPath(SlotPath(slot)).exists) continue;
    platform::UniqueFd fd = LockSlot(slot);
    if (!fd) continue;  // a live process writes it
    // The pool's spares first: the inodes they free may be what the rebuilt files need.
    queue_pool::RemoveLeftovers(platform::DataRoot(), slot);
    uint64_t next_seq = 1;
    bool complete = true;
    rebuilt += Recover(fd.get(), slot, &next_seq, &complete);
    // Covered now: the next owner starts it empty. Otherwise kept for the next start.
    if (complete) WriteHeaderAt(fd.get(), kHeaderSize, next_seq);
  }
  return rebuilt;
}

void SetCrashPointForTests(CrashPoint point) {
  g_crash_point = static_cast<int>(point);
}

void CrashIfAt(CrashPoint point) {
  if (g_crash_point.load(std::memory_order_relaxed) == static_cast<int>(point)) ::_exit(86);
}

void SetCheckpointIntervalForTests(int64_t ms) {
  g_checkpoint_interval_ms = ms;
}

void FailNextJournalWriteForTests() {
  g_fail_next_write = true;
}

void SetBootIdForTests(const std::string& id) {
  std::lock_guard<std::mutex> held(g_boot_lock);
  g_boot_id_for_tests = id;
}

}  // namespace queue_journal
