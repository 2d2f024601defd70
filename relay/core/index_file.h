// Index files: fixed-size records kept in <base>.D2A (appended whole, in arrival order) and
// their keys, sorted, in <base>.D2I. The key of a record is its first key-length bytes, up to
// the first NUL. Writers hold an exclusive lock on the .D2A file, readers a shared one; the
// .D2A file is the truth, and an index that does not cover it (a crash between the two writes)
// is rebuilt from it by the next writer. libTolvexDLL.so exports the same calls.
#pragma once

#include <cstdint>

extern "C" {

// Caller-owned; zero it before IndexFileCreate or IndexFileOpen.
struct IndexFileHandle {
  int data_fd;   // <base>.D2A, the records
  int index_fd;  // <base>.D2I, the sorted keys
  uint32_t record_size;
  uint32_t key_length;
  int writable;
};

#define INDEX_FILE_READ 1
#define INDEX_FILE_READ_WRITE 3

// Creates a new empty index (both files, which must not exist yet) and leaves it open for
// reading and writing. Non-zero when created.
int IndexFileCreate(const char* base_path, uint32_t record_size, uint32_t key_length,
                    IndexFileHandle* handle);
// Opens an existing index with INDEX_FILE_READ or INDEX_FILE_READ_WRITE; waits for the lock.
// Non-zero when open.
int IndexFileOpen(const char* base_path, IndexFileHandle* handle, int access);
// Appends record (record_size bytes) and indexes its key; a key stored before is shadowed by the
// newer record. Non-zero when inserted.
int IndexFileInsertRecord(IndexFileHandle* handle, const void* record);
// Copies the newest record whose key is key (NUL-terminated, compared byte for byte) to record.
// Non-zero when found; record is untouched otherwise.
int IndexFileFindRecord(IndexFileHandle* handle, const char* key, void* record);
// Releases the lock and closes both files; the handle may be opened again.
void IndexFileClose(IndexFileHandle* handle);
}
