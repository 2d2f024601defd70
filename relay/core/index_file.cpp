// Index files: see index_file.h. .D2A = a 16-byte header and the records; .D2I = a 32-byte
// header, the sorted run of (key, record number) entries and an unsorted tail of at most
// newer entries, which the next writer to open folds into the sorted run once it holds kTailMax.
#include "relay/core/index_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/modes.h"

namespace {

constexpr char kDataMagic[4] = {'D', '2', 'A', '1'};
constexpr char kIndexMagic[4] = {'D', '2', 'I', '1'};
// Each header is larger than the fields written to it: 12 of the 16 bytes are used in .D2A and 24
// of the 32 in .D2I. The rest stays zero.
constexpr off_t kDataHeader = 16;
constexpr off_t kIndexHeader = 32;
// Only opening for writing checks this limit, not an insert, so a tail can grow past it while one
// writer stays open. FindInIndex reads the whole tail on every lookup, so a higher limit makes
// lookups slower.
constexpr uint32_t kTailMax = 512;
// Checked on create and again on open, so a damaged header cannot ask for huge buffers.
// RebuildIndex holds 256 records at a time, which is 256 MiB at this size.
constexpr uint32_t kMaxRecordSize = 1u << 20;

// The sum of sorted and tail must equal covered, or ReadIndexHeader refuses the index. With 600
// records at the last fold and 20 inserted since, covered is 620, sorted 600 and tail 20.
struct IndexHeader {
  uint32_t key_length = 0;
  uint32_t record_size = 0;
  uint32_t covered = 0;  // records of the .D2A file this index holds
  uint32_t sorted = 0;
  uint32_t tail = 0;
};

// Numbers are stored low byte first whatever the machine's byte order: 0x0201 becomes 01 02 00 00.
void PutU32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}
uint32_t GetU32(const char* at) {
  uint32_t v = 0;
  // The cast to unsigned char keeps bytes of 0x80 and above from being sign-extended into the
  // higher bits.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(at[i]);
  return v;
}

// All or nothing for the caller: short reads are continued, and reaching the end of the file early
// counts as failure.
bool ReadAt(int fd, void* buf, size_t count, off_t offset) {
  char* p = static_cast<char*>(buf);
  while (count > 0) {
    ssize_t n = pread(fd, p, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// A failure can leave part of the data in the file, so callers must write whatever makes the data
// count, the index header, last.
bool WriteAt(int fd, const void* buf, size_t count, off_t offset) {
  const char* p = static_cast<const char*>(buf);
  while (count > 0) {
    ssize_t n = pwrite(fd, p, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

// Blocks until the lock is granted; a signal during the wait only restarts it.
bool Lock(int fd, int how) {
  while (flock(fd, how) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Close-on-exec matters for the lock too: a child process that inherited the descriptor would keep
// the flock held after this process closed its own. The fchmod gives a new file its full mode,
// which the umask may have reduced in open.
int OpenFile(const std::string& path, int flags) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, platform::kFileMode);
  if (fd >= 0 && (flags & O_CREAT)) fchmod(fd, platform::kFileMode);
  return fd;
}

// The record size is the test because a zeroed handle holds descriptor 0, which is a valid
// descriptor number.
bool IsOpen(const IndexFileHandle* h) {
  return h && h->record_size != 0;
}

// An entry is the padded key followed by a 4-byte record number, so a key length of 20 gives 24
// bytes.
size_t EntrySize(const IndexFileHandle* h) {
  return h->key_length + 4u;
}

// The key as stored: key_length bytes, NUL-padded.
std::string PaddedKey(const char* key, uint32_t key_length) {
  // A search key longer than key_length is cut, so with a length of 8 "ABCDEFGHIJ" finds the
  // record stored under "ABCDEFGH".
  std::string padded(key_length, '\0');
  size_t n = strnlen(key, key_length);
  memcpy(padded.data(), key, n);
  return padded;
}

// Must pad exactly as PaddedKey does, since the two results are compared byte for byte. Bytes
// after the first NUL are replaced by NULs, so leftovers in a record's key field do not make keys
// differ.
std::string KeyOfRecord(const char* record, uint32_t key_length) {
  std::string padded(key_length, '\0');
  size_t n = strnlen(record, key_length);
  memcpy(padded.data(), record, n);
  return padded;
}

// Counted from the file size and rounded down, so a record that was only partly written is not
// included.
uint32_t RecordCount(const IndexFileHandle* h) {
  struct stat st {};
  if (fstat(h->data_fd, &st) != 0 || st.st_size < kDataHeader) return 0;
  return static_cast<uint32_t>((st.st_size - kDataHeader) / h->record_size);
}

// Returns true only for an index that is consistent in itself. Whether it also covers every record
// is for the caller to check, by comparing covered with RecordCount.
bool ReadIndexHeader(const IndexFileHandle* h, IndexHeader& out) {
  if (h->index_fd < 0) return false;
  char raw[kIndexHeader];
  if (!ReadAt(h->index_fd, raw, sizeof raw, 0) || memcmp(raw, kIndexMagic, 4) != 0) return false;
  out.key_length = GetU32(raw + 4);
  out.record_size = GetU32(raw + 8);
  out.covered = GetU32(raw + 12);
  out.sorted = GetU32(raw + 16);
  out.tail = GetU32(raw + 20);
  if (out.key_length != h->key_length || out.record_size != h->record_size) return false;
  // Added in 64 bits, so that a damaged header cannot pass by wrapping around.
  if (static_cast<uint64_t>(out.sorted) + out.tail != out.covered) return false;
  struct stat st {};
  if (fstat(h->index_fd, &st) != 0) return false;
  // The exact size shows an insert that stopped between its entry and its header: the file is then
  // longer than covered says.
  return static_cast<uint64_t>(st.st_size) ==
         kIndexHeader + static_cast<uint64_t>(out.covered) * EntrySize(h);
}

void EncodeIndexHeader(const IndexHeader& header, char* raw) {
  memset(raw, 0, kIndexHeader);
  memcpy(raw, kIndexMagic, 4);
  PutU32(raw + 4, header.key_length);
  PutU32(raw + 8, header.record_size);
  PutU32(raw + 12, header.covered);
  PutU32(raw + 16, header.sorted);
  PutU32(raw + 20, header.tail);
}

std::string IndexPathOf(const std::string& base) {
  return base + ".D2I";
}
std::string DataPathOf(const std::string& base) {
  return base + ".D2A";
}

// The writer's repair and fold: a new .D2I with every record's key sorted (record numbers
// ascending among equal keys), put in place whole.
bool RebuildIndex(IndexFileHandle* h, const std::string& index_path) {
  const uint32_t count = RecordCount(h);
  const size_t entry = EntrySize(h);
  std::vector<std::pair<std::string, uint32_t>> keys;
  keys.reserve(count);
  std::vector<char> chunk(static_cast<size_t>(h->record_size) * 256);
  for (uint32_t at = 0; at < count;) {
    uint32_t n = std::min<uint32_t>(256, count - at);
    if (!ReadAt(h->data_fd, chunk.data(), static_cast<size_t>(n) * h->record_size,
                kDataHeader + static_cast<off_t>(at) * h->record_size))
      return false;
    for (uint32_t i = 0; i < n; ++i)
      keys.emplace_back(
          KeyOfRecord(chunk.data() + static_cast<size_t>(i) * h->record_size, h->key_length),
          at + i);
    at += n;
  }
  // The keys were collected in record order and the sort is stable, so the newest of several equal
  // keys comes last. FindInIndex relies on this.
  std::stable_sort(keys.begin(), keys.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string file(kIndexHeader + keys.size() * entry, '\0');
  IndexHeader header{h->key_length, h->record_size, count, count, 0};
  EncodeIndexHeader(header, file.data());
  char* p = file.data() + kIndexHeader;
  for (const auto& [key, recno] : keys) {
    memcpy(p, key.data(), h->key_length);
    PutU32(p + h->key_length, recno);
    p += entry;
  }
  // The records are the truth: the index needs no sync of its own, a lost one is rebuilt.
  platform::WholeFileOptions options;
  options.sync = false;
  if (!platform::WriteWholeFile(index_path, file, options)) return false;
  // The handle's old descriptor may still refer to the file that was replaced, so the new one is
  // opened and swapped in. The old one is closed only once that has worked.
  int fd = OpenFile(index_path, O_RDWR);
  if (fd < 0) return false;
  if (h->index_fd >= 0) close(h->index_fd);
  h->index_fd = fd;
  return true;
}

// Entry number at of the index.
bool ReadEntry(const IndexFileHandle* h, uint32_t at, std::string& key, uint32_t& recno) {
  std::string raw(EntrySize(h), '\0');
  if (!ReadAt(h->index_fd, raw.data(), raw.size(),
              kIndexHeader + static_cast<off_t>(at) * static_cast<off_t>(raw.size())))
    return false;
  key.assign(raw.data(), h->key_length);
  recno = GetU32(raw.data() + h->key_length);
  return true;
}

bool CopyRecordIfKey(const IndexFileHandle* h, uint32_t recno, const std::string& key,
                     void* record) {
  // Read into a buffer of its own first, so the caller's record stays untouched when the read
  // fails or the key differs.
  std::vector<char> buf(h->record_size);
  if (!ReadAt(h->data_fd, buf.data(), buf.size(),
              kDataHeader + static_cast<off_t>(recno) * h->record_size))
    return false;
  if (KeyOfRecord(buf.data(), h->key_length) != key) return false;
  memcpy(record, buf.data(), buf.size());
  return true;
}

// Without a usable index (a reader after a writer's crash) the records are read newest first.
bool ScanRecords(const IndexFileHandle* h, const std::string& key, void* record) {
  // Reads one record at a time, so the cost grows with the file. Going backwards makes the newest
  // record with the key win, as in FindInIndex.
  for (uint32_t n = RecordCount(h); n > 0; --n)
    if (CopyRecordIfKey(h, n - 1, key, record)) return true;
  return false;
}

// The answer is the newest record only if the index covers all records, which the caller must have
// checked.
bool FindInIndex(const IndexFileHandle* h, const IndexHeader& header, const std::string& key,
                 uint32_t& found) {
  const size_t entry = EntrySize(h);
  // The tail holds the newest records: its last match wins.
  if (header.tail > 0) {
    std::string tail(static_cast<size_t>(header.tail) * entry, '\0');
    if (!ReadAt(h->index_fd, tail.data(), tail.size(),
                kIndexHeader + static_cast<off_t>(header.sorted) * static_cast<off_t>(entry)))
      return false;
    for (uint32_t i = header.tail; i > 0; --i) {
      const char* e = tail.data() + static_cast<size_t>(i - 1) * entry;
      if (memcmp(e, key.data(), h->key_length) == 0) {
        found = GetU32(e + h->key_length);
        return true;
      }
    }
  }
  // The sorted run: the last entry not above the key.
  uint32_t lo = 0, hi = header.sorted;
  std::string probe;
  uint32_t recno = 0;
  // Ends with lo just past the last entry not above the key. For entries A(0), B(1), B(4), C(2)
  // and key B, mid 2 moves lo to 3, mid 3 moves hi to 3, and entry 2 gives record 4, the newer B.
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (!ReadEntry(h, mid, probe, recno)) return false;
    if (probe <= key)
      lo = mid + 1;
    else
      hi = mid;
  }
  // A lo of 0 means that the run is empty or that its keys are all above the one sought.
  if (lo == 0 || !ReadEntry(h, lo - 1, probe, recno) || probe != key) return false;
  found = recno;
  return true;
}

}  // namespace

extern "C" {

int IndexFileCreate(const char* base_path, uint32_t record_size, uint32_t key_length,
                    IndexFileHandle* handle) {
  if (!base_path || !handle || record_size == 0 || record_size > kMaxRecordSize ||
      key_length == 0 || key_length > record_size)
    return 0;
  const std::string base = base_path;
  IndexFileHandle h{-1, -1, record_size, key_length, 1};
  // O_EXCL makes an existing data file fail here, before the cleanup below could unlink a file
  // this call did not create.
  h.data_fd = OpenFile(DataPathOf(base), O_RDWR | O_CREAT | O_EXCL);
  if (h.data_fd < 0) return 0;
  char header[kDataHeader] = {};
  memcpy(header, kDataMagic, 4);
  PutU32(header + 4, record_size);
  PutU32(header + 8, key_length);
  // The lock is taken before the header is written. An .D2I file already there fails the call and
  // is left alone; otherwise RebuildIndex writes an index with no entries.
  bool ok = Lock(h.data_fd, LOCK_EX) && WriteAt(h.data_fd, header, sizeof header, 0) &&
            access(IndexPathOf(base).c_str(), F_OK) != 0 && RebuildIndex(&h, IndexPathOf(base));
  if (!ok) {
    if (h.index_fd >= 0) close(h.index_fd);
    close(h.data_fd);
    unlink(DataPathOf(base).c_str());
    return 0;
  }
  *handle = h;
  return 1;
}

int IndexFileOpen(const char* base_path, IndexFileHandle* handle, int access_mode) {
  if (!base_path || !handle) return 0;
  const std::string base = base_path;
  const bool writable = access_mode == INDEX_FILE_READ_WRITE;
  IndexFileHandle h{-1, -1, 0, 0, writable ? 1 : 0};
  h.data_fd = OpenFile(DataPathOf(base), writable ? O_RDWR : O_RDONLY);
  if (h.data_fd < 0) return 0;
  char header[kDataHeader];
  struct stat st {};
  // The lock comes before any content is read, so a reader does not see a writer's insert half
  // done. It stays with data_fd until that is closed.
  bool ok = fstat(h.data_fd, &st) == 0 && S_ISREG(st.st_mode) &&
            Lock(h.data_fd, writable ? LOCK_EX : LOCK_SH) &&
            ReadAt(h.data_fd, header, sizeof header, 0) && memcmp(header, kDataMagic, 4) == 0;
  if (ok) {
    h.record_size = GetU32(header + 4);
    h.key_length = GetU32(header + 8);
    ok = h.record_size > 0 && h.record_size <= kMaxRecordSize && h.key_length > 0 &&
         h.key_length <= h.record_size;
  }
  if (ok) {
    // A missing index is no error: a writer rebuilds it, and a reader keeps index_fd at -1 and
    // scans the records.
    h.index_fd = OpenFile(IndexPathOf(base), writable ? O_RDWR : O_RDONLY);
    // The size is taken again because another writer may have appended during the wait for the
    // lock. With 100-byte records, a file of 266 bytes holds two records and 50 stray bytes, and
    // is cut to 216.
    if (writable) {
      // A record cut by a crash is dropped; an index that misses records is rebuilt.
      if (fstat(h.data_fd, &st) == 0 &&
          (st.st_size - kDataHeader) % static_cast<off_t>(h.record_size) != 0)
        ok = ftruncate(h.data_fd,
                       kDataHeader + static_cast<off_t>(RecordCount(&h)) * h.record_size) == 0;
      IndexHeader ih;
      // A full tail is folded into the sorted run here, where the path is known.
      if (ok && (!ReadIndexHeader(&h, ih) || ih.covered != RecordCount(&h) || ih.tail >= kTailMax))
        ok = RebuildIndex(&h, IndexPathOf(base));
    }
  }
  if (!ok) {
    if (h.index_fd >= 0) close(h.index_fd);
    close(h.data_fd);
    return 0;
  }
  *handle = h;
  return 1;
}

// The order is record, entry, header. If it stops at any point, the index no longer matches the
// records, so readers scan and the next writer to open rebuilds. Equal keys are not looked for;
// the new record is simply found first.
int IndexFileInsertRecord(IndexFileHandle* handle, const void* record) {
  if (!IsOpen(handle) || !handle->writable || !record) return 0;
  IndexFileHandle* h = handle;
  IndexHeader header;
  if (!ReadIndexHeader(h, header)) return 0;
  const uint32_t recno = RecordCount(h);
  // The entry is placed by record number, so the index must cover exactly the records before this
  // one. The last possible number is refused because covered could not hold the count after it.
  if (recno != header.covered || recno == UINT32_MAX) return 0;
  // One write of the whole record at the end: a crash leaves it whole or cut, never mixed.
  if (!WriteAt(h->data_fd, record, h->record_size,
               kDataHeader + static_cast<off_t>(recno) * h->record_size))
    return 0;
  std::string entry = KeyOfRecord(static_cast<const char*>(record), h->key_length);
  entry.resize(EntrySize(h));
  PutU32(entry.data() + h->key_length, recno);
  if (!WriteAt(h->index_fd, entry.data(), entry.size(),
               kIndexHeader + static_cast<off_t>(recno) * static_cast<off_t>(entry.size())))
    return 0;
  header.covered = recno + 1;
  header.tail += 1;
  char raw[kIndexHeader];
  EncodeIndexHeader(header, raw);
  if (!WriteAt(h->index_fd, raw, sizeof raw, 0)) return 0;
  return 1;
}

// Works on handles opened either way, so a writer finds what it has just inserted.
int IndexFileFindRecord(IndexFileHandle* handle, const char* key, void* record) {
  if (!IsOpen(handle) || !key || !record) return 0;
  const std::string padded = PaddedKey(key, handle->key_length);
  IndexHeader header;
  if (!ReadIndexHeader(handle, header) || header.covered != RecordCount(handle))
    return ScanRecords(handle, padded, record) ? 1 : 0;
  uint32_t recno = 0;
  // The key is compared again with the record itself, so an entry pointing at the wrong record
  // gives no match instead of wrong data.
  if (FindInIndex(handle, header, padded, recno) && CopyRecordIfKey(handle, recno, padded, record))
    return 1;
  return 0;
}

// The reset at the end makes a second close do nothing, so descriptor numbers reused in the
// meantime are not closed by mistake.
void IndexFileClose(IndexFileHandle* handle) {
  if (!IsOpen(handle)) return;
  if (handle->index_fd >= 0) close(handle->index_fd);
  if (handle->data_fd >= 0) close(handle->data_fd);  // releases the lock
  *handle = IndexFileHandle{-1, -1, 0, 0, 0};
}
}
