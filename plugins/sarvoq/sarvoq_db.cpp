// The SQLite layer of libSarvoq.so: opening in WAL mode, cached statements, the pool.
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/data_root.h"
#include "platform/file_io.h"
#include "platform/modes.h"
#include "plugins/sarvoq/sarvoq_db_internal.h"

namespace sarvoq {
namespace {

constexpr int kBusyTimeoutMs = 10000;
constexpr size_t kMaxIdleConnections = 32;

bool IsBusy(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// SQLite would create the file 0644; its -wal and -shm files take the database file's mode.
void CreateWithGroupMode(const std::string& path) {
  if (platform::StatPath(path).exists) return;
  platform::WholeFileOptions options;
  options.mode = platform::kFileMode;
  options.replace_existing = false;  // another process may have made it meanwhile
  platform::WriteWholeFile(path, "", options);
}

// Setup SQL may meet a lock of another process without consulting the busy handler (the first
// switch to WAL, the first schema creation), so it is retried for the busy time.
int ExecRetryingBusy(sqlite3* db, const char* sql) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (;;) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (!IsBusy(rc) || std::chrono::steady_clock::now() >= deadline) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Counts the forks of this process as their children see them, so the pool tells a child from
// its parent without asking the kernel for the process id at every look-up.
std::atomic<uint64_t> g_forks{0};

// False when the count cannot be kept: the pool then asks for the process id.
bool WatchingForks() {
  static const bool watching =
      ::pthread_atfork(nullptr, nullptr, [] { g_forks.fetch_add(1); }) == 0;
  return watching;
}

uint64_t ForksSeen() {
  return WatchingForks() ? g_forks.load(std::memory_order_relaxed) : 0;
}

struct Pool {
  std::mutex mutex;
  pid_t owner = ::getpid();
  uint64_t owner_forks = ForksSeen();
  uint64_t generation = 1;
  std::vector<std::unique_ptr<Connection>> idle;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> writers;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> prunes;
};

Pool& ThePool() {
  static Pool* pool = new Pool;  // used by threads that may outlive static destruction
  return *pool;
}

}  // namespace

void LogError(std::string_view where, std::string_view detail) {
  std::fprintf(stderr, "Sarvoq %.*s: %.*s\n", static_cast<int>(where.size()), where.data(),
               static_cast<int>(detail.size()), detail.data());
}

int64_t WallClockMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string DataRootDirectory() {
  return platform::DataRoot();
}

std::string SharedStoreDirectory() {
  std::string dir = platform::DataRoot() + "SMPPData/";
  // Made again at most once a second on a thread: each use would cost two looks at the disk,
  // while a store already open keeps working whatever becomes of its folder.
  thread_local std::string made;
  thread_local uint64_t made_ms = 0;
  const uint64_t now = platform::SteadyMillis();
  if (dir != made || now - made_ms >= 1000) {
    made = platform::MakeDirectories(dir) ? dir : std::string();
    made_ms = now;
  }
  return dir;
}

void CopyOut(char* out, size_t out_size, std::string_view value) {
  if (!out || out_size == 0) return;
  size_t n = value.size() < out_size - 1 ? value.size() : out_size - 1;
  if (n > 0) std::memmove(out, value.data(), n);  // the value may be in the output's buffer
  out[n] = '\0';
}

// ---- Statement ----

Statement::~Statement() {
  if (!stmt_) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool Statement::BindText(int index, std::string_view text) {
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                             SQLITE_UTF8) == SQLITE_OK;
}

bool Statement::BindBlob(int index, const void* data, size_t size) {
  return sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT) == SQLITE_OK;
}

bool Statement::BindInt64(int index, int64_t value) {
  return sqlite3_bind_int64(stmt_, index, value) == SQLITE_OK;
}

bool Statement::BindNull(int index) {
  return sqlite3_bind_null(stmt_, index) == SQLITE_OK;
}

int Statement::Step() {
  return sqlite3_step(stmt_);
}

std::string_view Statement::ColumnText(int column) {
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

bool Statement::ColumnIsNull(int column) {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// ---- Connection ----

std::unique_ptr<Connection> Connection::Open(const std::string& path, const char* schema) {
  CreateWithGroupMode(path);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    LogError("open", path + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
    sqlite3_close_v2(db);
    return nullptr;
  }
  std::unique_ptr<Connection> connection(new Connection(db, path));
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  sqlite3_extended_result_codes(db, 1);
  for (const char* sql : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", schema}) {
    if (!sql || !*sql) continue;
    if (ExecRetryingBusy(db, sql) != SQLITE_OK) {
      LogError("open", path + ": " + sqlite3_errmsg(db));
      return nullptr;
    }
  }
  return connection;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

Statement Connection::Prepare(const char* sql) {
  auto it = statements_.find(sql);
  if (it != statements_.end()) return Statement(it->second);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
    LogError("prepare", path_ + ": " + sqlite3_errmsg(db_));
    return Statement();
  }
  statements_.emplace(sql, stmt);
  return Statement(stmt);
}

bool Connection::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) return true;
  LogError("exec", path_ + ": " + sqlite3_errmsg(db_));
  return false;
}

int Connection::Changes() const {
  return sqlite3_changes(db_);
}

const char* Connection::ErrorText() const {
  return sqlite3_errmsg(db_);
}

// ---- Lease and pool ----

Lease::Lease(Lease&& other) noexcept
    : connection_(std::move(other.connection_)), generation_(other.generation_) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    Return();
    connection_ = std::move(other.connection_);
    generation_ = other.generation_;
  }
  return *this;
}

void Lease::Return() {
  if (!connection_) return;
  Pool& pool = ThePool();
  std::unique_ptr<Connection> closing;
  {
    std::lock_guard lock(pool.mutex);
    if (generation_ == pool.generation && pool.idle.size() < kMaxIdleConnections) {
      pool.idle.push_back(std::move(connection_));
    } else {
      closing = std::move(connection_);
    }
  }
}

Lease AcquireConnection(const std::string& path, const char* schema) {
  Pool& pool = ThePool();
  Lease lease;
  {
    std::lock_guard lock(pool.mutex);
    if (WatchingForks() ? pool.owner_forks != ForksSeen() : pool.owner != ::getpid()) {
      // A forked child must not touch its parent's connections (their locks stayed with the
      // parent), nor close them: they are abandoned.
      for (auto& connection : pool.idle) (void)connection.release();
      pool.idle.clear();
      ++pool.generation;
      pool.owner = ::getpid();
      pool.owner_forks = ForksSeen();
    }
    lease.generation_ = pool.generation;
    for (auto it = pool.idle.begin(); it != pool.idle.end(); ++it) {
      if ((*it)->path() == path) {
        lease.connection_ = std::move(*it);
        pool.idle.erase(it);
        return lease;
      }
    }
  }
  lease.connection_ = Connection::Open(path, schema);
  return lease;
}

void CloseAllConnections() {
  Pool& pool = ThePool();
  std::vector<std::unique_ptr<Connection>> closing;
  {
    std::lock_guard lock(pool.mutex);
    ++pool.generation;
    closing.swap(pool.idle);
  }
}

std::mutex& WriterMutex(const std::string& path) {
  Pool& pool = ThePool();
  std::lock_guard lock(pool.mutex);
  auto& slot = pool.writers[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

bool PruneDue(const std::string& key) {
  Pool& pool = ThePool();
  auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(pool.mutex);
  auto [it, inserted] = pool.prunes.try_emplace(key, now);
  if (inserted) return true;
  if (now - it->second < std::chrono::hours(1)) return false;
  it->second = now;
  return true;
}

// ---- WriteTransaction ----

WriteTransaction::WriteTransaction(Connection& connection)
    : connection_(connection), lock_(WriterMutex(connection.path())) {
  begun_ = connection_.Exec("BEGIN IMMEDIATE");
}

WriteTransaction::~WriteTransaction() {
  if (begun_) sqlite3_exec(connection_.db(), "ROLLBACK", nullptr, nullptr, nullptr);
}

bool WriteTransaction::Commit() {
  if (!begun_) return false;
  if (!connection_.Exec("COMMIT")) return false;  // the destructor rolls back
  begun_ = false;
  return true;
}

}  // namespace sarvoq
