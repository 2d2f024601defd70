// The SQLite layer of the stores: opening in WAL mode, cached statements, the connection pool.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <thread>

#include "platform/file_io.h"
#include "platform/modes.h"
#include "platform/unique_fd.h"
#include "quendal/sqlite_db_internal.h"

namespace quendal::db {
namespace {

// Hands the stores pooled SQLite connections with cached statements. A caller gets a Lease from
// AcquireConnection and prepares statements through it; when the Lease ends, the pool keeps the
// connection for the next caller with the same store and path, or closes it. A Connection owns its
// prepared statements and a Statement only borrows one, so a Statement must end before its Lease.
// One mutex guards the pool's state, while databases are opened and closed outside it because both
// can be slow. Process ids and generation counters show which returned connections must not be
// reused.
constexpr int kBusyTimeoutMs = 10000;
// Idle connections kept over all stores; each holds two or three descriptors.
constexpr size_t kMaxIdleConnections = 64;

// Extended codes carry the primary code in their low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
// 0xff is 5, SQLITE_BUSY.
bool IsBusy(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Creates the file with the group mode, because SQLite would create it 0644; its WAL and shared
// memory files take the mode of the database file.
void CreateWithGroupMode(const std::string& path) {
  if (platform::StatPath(path).exists) return;
  // When another process creates the file first, O_EXCL makes this open fail, which does no harm
  // as the file then exists. Any other failure is left for sqlite3_open_v2 to meet. An empty file
  // is a valid new database.
  platform::UniqueFd fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, platform::kFileMode));
  (void)fd;
}

// Runs setup SQL, retrying while another process holds the lock it needs (a journal-mode change
// or the first schema creation can report busy without consulting the busy handler).
int ExecRetryingBusy(sqlite3* db, const char* sql, std::string* result) {
  // The steady clock keeps the limit true when the wall clock is set. A try begun just before the
  // deadline still runs to its end, so the total wait can exceed ten seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    char* error = nullptr;
    auto collect = [](void* out, int columns, char** values, char**) {
      // Keeps the first column of the last row that has a value there; a null result discards the
      // rows.
      if (out && columns > 0 && values[0]) *static_cast<std::string*>(out) = values[0];
      return 0;
    };
    int rc = sqlite3_exec(db, sql, collect, result, &error);
    sqlite3_free(error);
    if (!IsBusy(rc) || std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

void LogStoreError(std::string_view where, std::string_view detail) {
  std::fprintf(stderr, "Quendal %.*s: %.*s\n", static_cast<int>(where.size()), where.data(),
               static_cast<int>(detail.size()), detail.data());
}

int64_t WallClockMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool PruneDue(const std::string& path) {
  constexpr int64_t kPruneEveryMillis = 3600LL * 1000;
  static std::mutex mutex;
  static auto* last_prune = new std::unordered_map<std::string, int64_t>;
  int64_t now = WallClockMillis();
  std::lock_guard lock(mutex);
  // The time is stored before the caller prunes, so a failed prune is not tried again until the
  // next hour. With 5,000,000 stored, 8,599,999 gives false and 8,600,000 gives true.
  auto [it, inserted] = last_prune->try_emplace(path, now);
  if (inserted) return true;
  if (now >= it->second && now - it->second < kPruneEveryMillis) return false;
  it->second = now;
  return true;
}

// ---- Statement ----

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Release();
    stmt_ = other.stmt_;
    other.stmt_ = nullptr;
  }
  return *this;
}

// Hands the statement back to the connection's cache: it is reset, which ends its read, and not
// finalized, since the Connection does that.
void Statement::Release() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  stmt_ = nullptr;
}

bool Statement::BindText(int index, std::string_view text) {
  // A non-null pointer even for "" so the value binds as an empty text, not NULL.
  return sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                             SQLITE_TRANSIENT, SQLITE_UTF8) == SQLITE_OK;
}

// Null data binds as SQL NULL, unlike an empty text in BindText.
bool Statement::BindBlob(int index, const void* data, size_t size) {
  return sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT) == SQLITE_OK;
}

bool Statement::BindInt64(int index, int64_t value) {
  return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

int Statement::Step() {
  return sqlite3_step(stmt_);
}

std::string_view Statement::ColumnText(int column) {
  // The text is fetched before its size because the fetch may convert the value, and the size must
  // be that of the converted form. NULL and empty text both give an empty view.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (!text || size <= 0) return {};
  return {reinterpret_cast<const char*>(text), static_cast<size_t>(size)};
}

std::string_view Statement::ColumnBlob(int column) {
  const void* data = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (!data || size <= 0) return {};
  return {static_cast<const char*>(data), static_cast<size_t>(size)};
}

int64_t Statement::ColumnInt64(int column) {
  return sqlite3_column_int64(stmt_, column);
}

// ---- Connection ----

std::unique_ptr<Connection> Connection::Open(const std::string& path, const char* schema) {
  CreateWithGroupMode(path);
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must never share one
  // Lease.
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite usually gives a handle even when opening fails; it carries the error text and still has
  // to be closed.
  if (rc != SQLITE_OK) {
    LogStoreError("open", path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close_v2(db);
    return nullptr;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  std::string mode;
  rc = ExecRetryingBusy(db, "PRAGMA journal_mode=WAL", &mode);
  if (rc != SQLITE_OK) {
    LogStoreError("open", path + ": journal mode: " + sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return nullptr;
  }
  // A file system without shared memory keeps the old journal; slower, still correct.
  if (mode != "wal") LogStoreError("open", path + ": journal mode is " + mode);
  // WAL mode is stored in the database file, but synchronous belongs to the connection and is set
  // at every open.
  if (ExecRetryingBusy(db, "PRAGMA synchronous=NORMAL", nullptr) != SQLITE_OK ||
      ExecRetryingBusy(db, schema, nullptr) != SQLITE_OK) {
    LogStoreError("open", path + ": " + sqlite3_errmsg(db));
    sqlite3_close_v2(db);
    return nullptr;
  }
  return std::unique_ptr<Connection>(new Connection(db, path));
}

Connection::~Connection() {
  // Statements go first: with one left unfinalized, sqlite3_close_v2 would keep the database open.
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

// Two live Statements for the same sql on one connection would share a single sqlite3_stmt, and
// the end of one would reset the other.
Statement Connection::Prepare(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return Statement(it->second);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK || !stmt) {
    LogStoreError("prepare", path_ + ": " + sqlite3_errmsg(db_));
    sqlite3_finalize(stmt);
    return Statement();
  }
  statements_.emplace(sql, stmt);
  return Statement(stmt);
}

bool Connection::Exec(const char* sql) {
  Statement stmt = Prepare(sql);
  if (!stmt) return false;
  int rc;
  while ((rc = stmt.Step()) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) {
    LogStoreError("exec", path_ + ": " + sqlite3_errmsg(db_));
    return false;
  }
  return true;
}

// Values compare only within one connection, so a number read through another lease may say
// nothing about changes.
int64_t Connection::DataVersion() {
  Statement stmt = Prepare("PRAGMA data_version");
  if (!stmt || stmt.Step() != SQLITE_ROW) return -1;
  return stmt.ColumnInt64(0);
}

int Connection::Changes() const {
  return sqlite3_changes(db_);
}

const char* Connection::ErrorText() const {
  return sqlite3_errmsg(db_);
}

// ---- Pool ----

class ConnectionPool {
 public:
  Lease Acquire(const std::string& path, const char* store, const char* schema) {
    Lease lease;
    lease.store_ = store;
    lease.owner_pid_ = ::getpid();
    {
      std::lock_guard lock(mutex_);
      ForgetAfterFork();
      // Read before the open, so that a CloseStore running meanwhile still marks this lease as
      // outdated.
      lease.generation_ = generations_[store];
      // Most recently returned first: its pages are likeliest still cached.
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if (it->store == store && it->connection->path() == path) {
          lease.connection_ = std::move(it->connection);
          // A reverse iterator's base is one element further on, so next(it).base() points at the
          // element that it refers to.
          idle_.erase(std::next(it).base());
          return lease;
        }
      }
    }
    // Opening can wait for seconds on a busy database, so the lock is not held. A failed open
    // leaves the lease empty, which callers must test.
    lease.connection_ = Connection::Open(path, schema);
    return lease;
  }

  void Return(std::unique_ptr<Connection> connection, const char* store, uint64_t generation,
              pid_t owner_pid) {
    // Declared outside the locked block, so an evicted connection closes after the mutex is
    // released.
    std::unique_ptr<Connection> evicted;
    {
      std::lock_guard lock(mutex_);
      if (owner_pid != ::getpid()) {
        // Opened by the parent before a fork: SQLite must not use or close it here.
        (void)connection.release();
        ForgetAfterFork();
        return;
      }
      // A lease taken at generation 0 and returned after one CloseStore meets 1 and is not pooled.
      if (generations_[store] != generation) return;  // closed below, outside the lock
      idle_.push_back({store, std::move(connection)});
      // The front was returned longest ago, so the 65th idle connection pushes that one out.
      if (idle_.size() > kMaxIdleConnections) {
        evicted = std::move(idle_.front().connection);
        idle_.pop_front();
      }
    }
  }

  void CloseStore(const char* store) {
    // Outlives the lock, so the connections moved here close without blocking other threads.
    std::deque<Idle> closing;
    {
      std::lock_guard lock(mutex_);
      ForgetAfterFork();
      ++generations_[store];
      for (auto it = idle_.begin(); it != idle_.end();) {
        if (it->store == store) {
          closing.push_back(std::move(*it));
          it = idle_.erase(it);
        } else {
          ++it;
        }
      }
    }
  }

  // Entries are never removed, so the reference stays valid after the lock is dropped.
  std::mutex& WriterMutex(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto& slot = writers_[path];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
  }

 private:
  struct Idle {
    std::string store;
    std::unique_ptr<Connection> connection;
  };

  // A child of fork inherits the parent's connections; they are abandoned, never closed, since
  // closing them could checkpoint or remove files the parent is using.
  void ForgetAfterFork() {
    pid_t now = ::getpid();
    if (pid_ == now) return;
    for (auto& idle : idle_) (void)idle.connection.release();
    idle_.clear();
    pid_ = now;
  }

  std::mutex mutex_;
  pid_t pid_ = ::getpid();
  // Ordered by time of return, oldest at the front.
  std::deque<Idle> idle_;
  // Counts the CloseStore calls for each store; a lease carries the value it started with.
  std::unordered_map<std::string, uint64_t> generations_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> writers_;
};

namespace {
// Never destroyed: threads still running at exit may return leases after static destruction.
ConnectionPool& Pool() {
  static ConnectionPool* pool = new ConnectionPool;
  return *pool;
}
}  // namespace

// The source is left without a connection, so its destructor returns nothing.
Lease::Lease(Lease&& other) noexcept
    : connection_(std::move(other.connection_)),
      generation_(other.generation_),
      store_(other.store_),
      owner_pid_(other.owner_pid_) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // The connection held so far goes back first, under its own store and generation, before these
    // are overwritten.
    Return();
    connection_ = std::move(other.connection_);
    generation_ = other.generation_;
    store_ = other.store_;
    owner_pid_ = other.owner_pid_;
  }
  return *this;
}

void Lease::Return() {
  if (connection_) Pool().Return(std::move(connection_), store_, generation_, owner_pid_);
}

Lease AcquireConnection(const std::string& path, const char* store, const char* schema) {
  return Pool().Acquire(path, store, schema);
}

void CloseStoreConnections(const char* store) {
  Pool().CloseStore(store);
}

std::mutex& WriterMutex(const std::string& path) {
  return Pool().WriterMutex(path);
}

}  // namespace quendal::db
