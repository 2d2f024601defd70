// Small SQLite layer shared by the stores: pooled connections in WAL mode, cached statements.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quendal::db {

// One line about a failed store operation (stderr; this library has no log file of its own).
void LogStoreError(std::string_view where, std::string_view detail);

// A cached prepared statement in use. Reset and unbound when it goes out of scope, so the
// connection never keeps a read transaction open between calls.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  ~Statement() { Release(); }

  explicit operator bool() const { return stmt_ != nullptr; }
  // Parameters count from 1. Texts and blobs are copied by SQLite.
  bool BindText(int index, std::string_view text);
  bool BindBlob(int index, const void* data, size_t size);
  bool BindInt64(int index, int64_t value);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  // Column values of the current row (columns count from 0); valid until the next Step.
  std::string_view ColumnText(int column);
  std::string_view ColumnBlob(int column);
  int64_t ColumnInt64(int column);

 private:
  void Release();
  sqlite3_stmt* stmt_ = nullptr;
};

// One open database in WAL mode with synchronous=NORMAL and a busy timeout. Used by one
// thread at a time.
class Connection {
 public:
  // Opens path (created with the group file mode when missing) and runs schema (idempotent
  // SQL). Null on failure, with the reason logged.
  static std::unique_ptr<Connection> Open(const std::string& path, const char* schema);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The statement for sql, prepared on first use and kept for the connection's life. sql is a
  // string literal: the cache is keyed by its address. Empty on failure (logged).
  Statement Prepare(const char* sql);
  // Runs fixed SQL without results. False on failure (logged).
  bool Exec(const char* sql);
  // Changes when another connection committed since the last call (PRAGMA data_version).
  // -1 on failure.
  int64_t DataVersion();
  // Rows changed by the last statement.
  int Changes() const;
  const char* ErrorText() const;
  const std::string& path() const { return path_; }

 private:
  Connection(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  sqlite3* db_;
  std::string path_;
  std::unordered_map<const char*, sqlite3_stmt*> statements_;
};

class ConnectionPool;

// A connection leased from the pool; returned (or closed, after CloseStoreConnections) when
// the lease ends.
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
  friend class ConnectionPool;
  void Return();
  std::unique_ptr<Connection> connection_;
  uint64_t generation_ = 0;
  const char* store_ = nullptr;
  int owner_pid_ = 0;  // a lease carried across fork is abandoned, not reused
};

// Leases an idle connection to path, opening a new one when none is idle. store names the
// kind of store (a string literal) for CloseStoreConnections; schema as for Connection::Open.
// Costs a mutex and a map lookup when a connection is idle. Any thread.
Lease AcquireConnection(const std::string& path, const char* store, const char* schema);

// Closes every idle connection of that store kind; leased ones close when returned.
void CloseStoreConnections(const char* store);

// Serialises the writers of one database inside this process, so that they queue on a mutex
// instead of sleeping in SQLite's busy handler. Other processes still meet the busy timeout.
std::mutex& WriterMutex(const std::string& path);

// Milliseconds since 1970 (wall clock), the time stamp kept with records that expire.
int64_t WallClockMillis();

// True at the first call of the process for path and then once an hour (again at once when the
// wall clock went back): when a store should prune its old rows. Any thread.
bool PruneDue(const std::string& path);

}  // namespace quendal::db
