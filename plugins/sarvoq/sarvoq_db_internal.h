// The SQLite layer of libSarvoq.so: connections in WAL mode with a busy timeout, cached
// statements with bound parameters, a small pool, and the helpers its stores share.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sarvoq {

// One line about a failed store operation on stderr (the plug-in has no log of its own).
void LogError(std::string_view where, std::string_view detail);

// Milliseconds since 1970 (wall clock), kept with rows that expire.
int64_t WallClockMillis();

// <data root>SMPPData/, created when missing; ends in "/".
std::string SharedStoreDirectory();
// <data root>, ends in "/".
std::string DataRootDirectory();

// Copies value into an output buffer (cut to fit, with its NUL); nothing when null or size 0.
void CopyOut(char* out, size_t out_size, std::string_view value);
// A caller's text, "" for null.
inline std::string_view TextArg(const char* text) {
  return text ? std::string_view(text) : "";
}

// A cached statement in use; reset and unbound when it goes out of scope, so no read
// transaction stays open between calls.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  ~Statement();

  explicit operator bool() const { return stmt_ != nullptr; }
  // Parameters count from 1; SQLite copies the values.
  bool BindText(int index, std::string_view text);
  bool BindBlob(int index, const void* data, size_t size);
  bool BindInt64(int index, int64_t value);
  bool BindNull(int index);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  // Columns count from 0; valid until the next Step.
  std::string_view ColumnText(int column);
  std::string_view ColumnBlob(int column);
  int64_t ColumnInt64(int column);
  bool ColumnIsNull(int column);

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// One open database: WAL, synchronous=NORMAL, busy timeout. One thread at a time.
class Connection {
 public:
  // Opens path (created with the group mode when missing) and runs schema (idempotent SQL).
  // Null on failure (logged).
  static std::unique_ptr<Connection> Open(const std::string& path, const char* schema);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The statement for sql (a string literal: cached by its address). Empty on failure (logged).
  Statement Prepare(const char* sql);
  // Fixed SQL without results; false on failure (logged).
  bool Exec(const char* sql);
  int Changes() const;
  const char* ErrorText() const;
  sqlite3* db() const { return db_; }
  const std::string& path() const { return path_; }

 private:
  Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_;
  std::string path_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

// A pooled connection in use; goes back to the pool (or is closed after CloseAllConnections)
// when the lease ends.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { Return(); }

  explicit operator bool() const { return connection_ != nullptr; }
  Connection* operator->() const { return connection_.get(); }
  Connection& operator*() const { return *connection_; }

 private:
  friend Lease AcquireConnection(const std::string& path, const char* schema);
  void Return();
  std::unique_ptr<Connection> connection_;
  uint64_t generation_ = 0;
};

// An idle connection to path, or a new one. Any thread.
Lease AcquireConnection(const std::string& path, const char* schema);
// Closes every idle connection; leased ones close when returned.
void CloseAllConnections();

// Serialises this process's writers of one database, so they queue on a mutex rather than in
// SQLite's busy handler. Other processes still meet the busy timeout.
std::mutex& WriterMutex(const std::string& path);

// BEGIN IMMEDIATE ... COMMIT under the writer mutex; rolls back unless Commit() succeeded.
class WriteTransaction {
 public:
  explicit WriteTransaction(Connection& connection);
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  ~WriteTransaction();
  bool ok() const { return begun_; }
  bool Commit();

 private:
  Connection& connection_;
  std::unique_lock<std::mutex> lock_;
  bool begun_ = false;
};

// True once an hour (and at the first call) per key in this process: for pruning old rows.
bool PruneDue(const std::string& key);

// Where the 51-byte password field sits in a user record and in a VASP account record.
constexpr size_t kUserPasswordOffset = 102;
constexpr size_t kVaspPasswordOffset = 51;

// Copies a record (512 bytes) with its password field at offset hashed (see
// sqlTolvexVerifyPassword). False when no hash could be made.
bool HashRecordPassword(const void* in, unsigned char* out, size_t offset);
// Replaces the stored record of a user (phone key) or VASP account (name key) with updated,
// only while the row still holds exactly old. False when it did not (changed meanwhile, gone,
// or a store error).
bool ReplaceStoredRecord(bool vasp, const char* key, const unsigned char* old,
                         const unsigned char* updated);

}  // namespace sarvoq
