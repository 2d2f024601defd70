// The SMSC message-id store in SQLite, pruned of entries older than ten days.
#include "quendal/message_id_store.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "quendal/directories.h"
#include "quendal/sqlite_db_internal.h"

namespace {

constexpr char kStore[] = "SMSCMSGID";
constexpr char kFileName[] = "SMSCMSGID.DB";
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS message_ids("
    " interface TEXT NOT NULL,"
    " smsc_id TEXT NOT NULL,"
    " message_id TEXT NOT NULL,"
    " submit_user TEXT NOT NULL,"
    " sender TEXT NOT NULL,"
    " recipient TEXT NOT NULL,"
    " added_ms INTEGER NOT NULL,"
    " PRIMARY KEY(interface, smsc_id)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS message_ids_added ON message_ids(added_ms)";

constexpr int64_t kKeepMillis = 10LL * 24 * 3600 * 1000;
// Rows deleted per transaction, so a large prune never holds the write lock for long.
constexpr int kPruneBatch = 2000;

std::string StorePath() {
  return GetPrivateDataDirectory() + kFileName;
}

void Prune(quendal::db::Connection& db) {
  int64_t cutoff = quendal::db::WallClockMillis() - kKeepMillis;
  for (;;) {
    std::lock_guard writer(quendal::db::WriterMutex(db.path()));
    quendal::db::Statement stmt = db.Prepare(
        "DELETE FROM message_ids WHERE (interface, smsc_id) IN"
        " (SELECT interface, smsc_id FROM message_ids WHERE added_ms < ?1 LIMIT ?2)");
    if (!stmt || !stmt.BindInt64(1, cutoff) || !stmt.BindInt64(2, kPruneBatch)) return;
    if (stmt.Step() != SQLITE_DONE) {
      quendal::db::LogStoreError("SMSCMessageIdAdd", db.path() + ": prune: " + db.ErrorText());
      return;
    }
    if (db.Changes() < kPruneBatch) return;
  }
}

void SetIfGiven(std::string* out, std::string_view value) {
  if (out) out->assign(value);
}

// One add waiting for its batch; the texts stay valid because the caller waits.
struct PendingAdd {
  std::string_view interface_name, smsc_message_id, gateway_message_id, submit_user, sender,
      recipient;
  int64_t added_ms = 0;
  bool done = false;
  int result = 0;
  // Own wake-up, so a finished batch wakes its adds and no one else.
  std::condition_variable wake;
};

// The adds of one database waiting for the thread that writes them.
struct AddQueue {
  explicit AddQueue(std::string p) : path(std::move(p)) {}
  const std::string path;
  std::mutex mutex;
  std::deque<PendingAdd*> pending;
  bool leading = false;
};

// Adds per transaction; enough to carry the sending threads of a busy gateway.
constexpr size_t kMaxBatch = 512;
// Batches a leader writes for others after its own add is done.
constexpr int kLeaderExtraBatches = 16;

AddQueue& QueueFor(const std::string& path) {
  // The data root rarely moves, so most adds skip the shared map.
  thread_local AddQueue* last = nullptr;
  if (last && last->path == path) return *last;
  static std::mutex mutex;
  static auto* queues = new std::unordered_map<std::string, std::unique_ptr<AddQueue>>;
  std::lock_guard lock(mutex);
  auto& slot = (*queues)[path];
  if (!slot) slot = std::make_unique<AddQueue>(path);
  last = slot.get();
  return *slot;
}

// Writes the batch in one transaction and sets each add's result.
void WriteBatch(quendal::db::Connection& db, const std::vector<PendingAdd*>& batch) {
  std::lock_guard writer(quendal::db::WriterMutex(db.path()));
  if (!db.Exec("BEGIN IMMEDIATE")) return;
  for (PendingAdd* add : batch) {
    quendal::db::Statement stmt = db.Prepare(
        "INSERT OR REPLACE INTO message_ids"
        "(interface, smsc_id, message_id, submit_user, sender, recipient, added_ms)"
        " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    if (!stmt || !stmt.BindText(1, add->interface_name) ||
        !stmt.BindText(2, add->smsc_message_id) || !stmt.BindText(3, add->gateway_message_id) ||
        !stmt.BindText(4, add->submit_user) || !stmt.BindText(5, add->sender) ||
        !stmt.BindText(6, add->recipient) || !stmt.BindInt64(7, add->added_ms)) {
      continue;
    }
    if (stmt.Step() == SQLITE_DONE) {
      add->result = 1;
    } else {
      quendal::db::LogStoreError("SMSCMessageIdAdd", db.path() + ": " + db.ErrorText());
    }
  }
  if (!db.Exec("COMMIT")) {
    db.Exec("ROLLBACK");
    for (PendingAdd* add : batch) add->result = 0;
  }
}

}  // namespace

int SMSCMessageIdAdd(std::string_view interface_name, std::string_view smsc_message_id,
                     std::string_view gateway_message_id, std::string_view submit_user,
                     std::string_view sender, std::string_view recipient) {
  PendingAdd add;
  add.interface_name = interface_name;
  add.smsc_message_id = smsc_message_id;
  add.gateway_message_id = gateway_message_id;
  add.submit_user = submit_user;
  add.sender = sender;
  add.recipient = recipient;
  add.added_ms = quendal::db::WallClockMillis();
  AddQueue& queue = QueueFor(StorePath());

  // Group commit: one thread (the leader) writes what is queued, a batch per transaction,
  // while the others wait. It goes on while adds keep coming, a few batches past its own, so
  // the writes never wait for a new leader to wake; when it stops it hands over to the first
  // add still queued.
  std::unique_lock lock(queue.mutex);
  queue.pending.push_back(&add);
  add.wake.wait(lock, [&] { return add.done || !queue.leading; });
  if (add.done) return add.result;
  queue.leading = true;
  lock.unlock();
  quendal::db::Lease db = quendal::db::AcquireConnection(queue.path, kStore, kSchema);
  lock.lock();
  std::vector<PendingAdd*> batch;
  for (int extra = 0; !queue.pending.empty() && (!add.done || extra < kLeaderExtraBatches);
       extra += add.done ? 1 : 0) {
    size_t n = std::min(queue.pending.size(), kMaxBatch);
    batch.assign(queue.pending.begin(), queue.pending.begin() + n);
    queue.pending.erase(queue.pending.begin(), queue.pending.begin() + n);
    bool prune = quendal::db::PruneDue(queue.path);
    lock.unlock();
    if (db) {
      if (prune) Prune(*db);
      WriteBatch(*db, batch);
    }
    lock.lock();
    // Woken under the mutex: a waiter cannot return and drop its entry before this is done.
    for (PendingAdd* done : batch) {
      done->done = true;
      if (done != &add) done->wake.notify_one();
    }
  }
  queue.leading = false;
  if (!queue.pending.empty()) queue.pending.front()->wake.notify_one();
  lock.unlock();
  return add.result;
}

int SMSCMessageIdGet2(std::string_view interface_name, std::string_view smsc_message_id,
                      std::string* gateway_message_id, std::string* submit_user,
                      std::string* recipient, std::string* sender,
                      platform::LocalTime* submit_time) {
  std::string path = StorePath();
  quendal::db::Lease db = quendal::db::AcquireConnection(path, kStore, kSchema);
  if (!db) return 0;
  quendal::db::Statement stmt = db->Prepare(
      "SELECT message_id, submit_user, recipient, sender, added_ms FROM message_ids"
      " WHERE interface = ?1 AND smsc_id = ?2");
  if (!stmt || !stmt.BindText(1, interface_name) || !stmt.BindText(2, smsc_message_id)) return 0;
  int rc = stmt.Step();
  if (rc != SQLITE_ROW) {
    if (rc != SQLITE_DONE) {
      quendal::db::LogStoreError("SMSCMessageIdGet", path + ": " + db->ErrorText());
    }
    return 0;
  }
  SetIfGiven(gateway_message_id, stmt.ColumnText(0));
  SetIfGiven(submit_user, stmt.ColumnText(1));
  SetIfGiven(recipient, stmt.ColumnText(2));
  SetIfGiven(sender, stmt.ColumnText(3));
  if (submit_time) {
    int64_t added_ms = stmt.ColumnInt64(4);
    *submit_time = platform::ToLocalTime(static_cast<time_t>(added_ms / 1000));
    submit_time->millisecond = static_cast<int>(added_ms % 1000);
  }
  return 1;
}

int SMSCMessageIdGet(std::string_view interface_name, std::string_view smsc_message_id,
                     std::string* gateway_message_id, std::string* submit_user,
                     std::string* recipient, std::string* sender) {
  return SMSCMessageIdGet2(interface_name, smsc_message_id, gateway_message_id, submit_user,
                           recipient, sender, nullptr);
}

void SMSCMessageIdCloseStore() {
  quendal::db::CloseStoreConnections(kStore);
}
