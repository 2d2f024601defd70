// Message-id stores of libSarvoq.so: SMSC message ids per tracking directory, with runs of
// adds, and the MMS local and remote message ids.
#include <cstdio>
#include <string>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "plugins/sarvoq/sarvoq_api.h"
#include "plugins/sarvoq/sarvoq_db_internal.h"

namespace sarvoq {
namespace {

// Receipts come within the validity period of a message; older mappings only take room.
constexpr int64_t kSmscIdRetainMs = 15LL * 86400 * 1000;
// MMS delivery and read reports may follow much later than SMS receipts.
constexpr int64_t kMmsIdRetainMs = 30LL * 86400 * 1000;

constexpr char kSmscIdFile[] = "SMSCIDS.DB";
constexpr char kMmsIdFile[] = "MMSIDS.DB";

// The primary key is the pair of interface and smsc_id, so two interfaces may use the same id
// without clashing. Interface names match without regard to ASCII case, while ids must match
// exactly. The index on added_ms lets pruning find old rows without reading the whole table.
constexpr char kSmscSchema[] =
    "CREATE TABLE IF NOT EXISTS smsc_ids("
    " interface TEXT NOT NULL COLLATE NOCASE, smsc_id TEXT NOT NULL,"
    " gateway_id TEXT NOT NULL, submit_user TEXT NOT NULL, sender TEXT NOT NULL,"
    " recipient TEXT NOT NULL, submit_time TEXT NOT NULL, added_ms INTEGER NOT NULL,"
    " PRIMARY KEY(interface, smsc_id)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS smsc_ids_added ON smsc_ids(added_ms);";

// Only route may be NULL, which keeps "no route given" apart from an empty route. Both tables sit
// in one file, so they share one writer mutex and one pruning schedule.
constexpr char kMmsSchema[] =
    "CREATE TABLE IF NOT EXISTS local_ids("
    " message_id TEXT PRIMARY KEY NOT NULL, sender TEXT NOT NULL, route TEXT,"
    " added_ms INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS local_ids_added ON local_ids(added_ms);"
    "CREATE TABLE IF NOT EXISTS remote_ids("
    " remote_id TEXT PRIMARY KEY NOT NULL, local_id TEXT NOT NULL,"
    " added_ms INTEGER NOT NULL) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS remote_ids_added ON remote_ids(added_ms);";

// The calling thread's run of adds: one connection per database, kept until the run ends.
struct AddRun {
  // Begin calls may nest: depth counts them, and the leases, keyed by database path, are kept
  // until the outermost End brings it back to 0.
  int depth = 0;
  std::unordered_map<std::string, Lease> leases;
};
// Being per thread, the run needs no lock, but Begin, the adds and End must come from the same
// thread to share it.
thread_local AddRun t_run;

// Builds the database path and creates its directory, for lookups as well as adds. "/data/x"
// becomes "/data/x/SMSCIDS.DB", and so does "/data/x/".
std::string SmscStorePath(const char* directory) {
  std::string dir(TextArg(directory));
  // The fallback has to come before the slash test, since back() on an empty string is undefined.
  if (dir.empty()) dir = SharedStoreDirectory();
  if (dir.back() != '/') dir += '/';
  platform::MakeDirectories(dir);
  return dir + kSmscIdFile;
}

std::string MmsStorePath() {
  // No separator is added, so the shared directory must already end in a slash.
  return SharedStoreDirectory() + kMmsIdFile;
}

// A connection for path: the run's own while a run is open on this thread, else a pooled one
// in *scratch.
Connection* ConnectionFor(const std::string& path, const char* schema, Lease* scratch) {
  if (t_run.depth > 0) {
    // The first use of a path in a run creates an empty lease here. If acquiring fails it stays
    // empty, and the next call tries again.
    Lease& lease = t_run.leases[path];
    if (!lease) lease = AcquireConnection(path, schema);
    // The pointer stays good until the run clears its leases, because an unordered_map does not
    // move its elements when it grows.
    return lease ? &*lease : nullptr;
  }
  *scratch = AcquireConnection(path, schema);
  // This pointer lasts only as long as the caller's scratch lease, so scratch must be declared
  // outside the use of the connection.
  return *scratch ? &**scratch : nullptr;
}

// Takes the writer mutex itself, so the add calls it before locking for its own insert. A failure
// is logged and nothing more: the add goes on with old rows still in place.
void PruneSmscIds(Connection& db) {
  Statement prune = db.Prepare("DELETE FROM smsc_ids WHERE added_ms < ?1");
  std::lock_guard writer(WriterMutex(db.path()));
  // The comparison is strict: a row added exactly 1,296,000,000 ms (15 days) ago stays, one a
  // millisecond older goes.
  if (!prune || !prune.BindInt64(1, WallClockMillis() - kSmscIdRetainMs) ||
      prune.Step() != SQLITE_DONE) {
    LogError("sqlSMSCMessageIdAdd", db.path() + ": prune: " + db.ErrorText());
  }
}

// Clears both tables under one hold of the writer mutex. Each delete is prepared and logged on its
// own, so a failure in local_ids does not keep remote_ids from being pruned.
void PruneMmsIds(Connection& db) {
  std::lock_guard writer(WriterMutex(db.path()));
  for (const char* sql : {"DELETE FROM local_ids WHERE added_ms < ?1",
                          "DELETE FROM remote_ids WHERE added_ms < ?1"}) {
    Statement prune = db.Prepare(sql);
    if (!prune || !prune.BindInt64(1, WallClockMillis() - kMmsIdRetainMs) ||
        prune.Step() != SQLITE_DONE) {
      LogError("sqlMMSIDAdd", db.path() + ": prune: " + db.ErrorText());
    }
  }
}

}  // namespace
}  // namespace sarvoq

using namespace sarvoq;

// Returns 1 once the mapping is stored and 0 for an empty SMSC id or a database failure. Inside a
// run it reuses the thread's connection, yet each row still commits by itself, so rows stored
// before a failure remain.
extern "C" int sqlSMSCMessageIdAdd(const char* directory, const char* interface_name,
                                   const char* smsc_message_id, const char* gateway_message_id,
                                   const char* submit_user, const char* sender,
                                   const char* recipient) {
  if (TextArg(smsc_message_id).empty()) return 0;
  std::string path = SmscStorePath(directory);
  Lease scratch;
  Connection* db = ConnectionFor(path, kSmscSchema, &scratch);
  if (!db) return 0;
  if (PruneDue(path)) PruneSmscIds(*db);
  // REPLACE swaps the whole row when the same interface reports an id again: the newest gateway id
  // wins, and its retention starts anew from the new added_ms.
  Statement insert = db->Prepare(
      "INSERT OR REPLACE INTO smsc_ids(interface, smsc_id, gateway_id, submit_user, sender,"
      " recipient, submit_time, added_ms) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!insert) return 0;
  // Declared last, so it is released first on return; then the statement is finalized, and only
  // after that does a scratch lease end.
  std::lock_guard writer(WriterMutex(path));
  // The && chain stops at the first failed bind, so the insert never steps with a parameter
  // missing. Time is stored twice: as local text handed back by the lookup, and as milliseconds
  // for pruning.
  bool ok = insert.BindText(1, TextArg(interface_name)) &&
            insert.BindText(2, TextArg(smsc_message_id)) &&
            insert.BindText(3, TextArg(gateway_message_id)) &&
            insert.BindText(4, TextArg(submit_user)) && insert.BindText(5, TextArg(sender)) &&
            insert.BindText(6, TextArg(recipient)) &&
            insert.BindText(7, platform::FormatTimeStamp(platform::LocalTimeNow())) &&
            insert.BindInt64(8, WallClockMillis()) && insert.Step() == SQLITE_DONE;
  if (!ok) LogError("sqlSMSCMessageIdAdd", path + ": " + db->ErrorText());
  return ok ? 1 : 0;
}

// Reading does not consume the mapping, so several receipts can resolve the same id. Age is not
// tested here: a row past its retention is still found until an add prunes it. On a 0 return the
// output buffers are left untouched.
extern "C" int sqlSMSCMessageIdGet2(const char* directory, const char* interface_name,
                                    const char* smsc_message_id, char* gateway_message_id,
                                    size_t gateway_message_id_size, char* submit_user,
                                    size_t submit_user_size, char* recipient, size_t recipient_size,
                                    char* sender, size_t sender_size, char* submit_time,
                                    size_t submit_time_size) {
  std::string path = SmscStorePath(directory);
  Lease scratch;
  Connection* db = ConnectionFor(path, kSmscSchema, &scratch);
  if (!db) return 0;
  Statement query = db->Prepare(
      "SELECT gateway_id, submit_user, recipient, sender, submit_time FROM smsc_ids"
      " WHERE interface = ?1 AND smsc_id = ?2");
  if (!query || !query.BindText(1, TextArg(interface_name)) ||
      !query.BindText(2, TextArg(smsc_message_id))) {
    return 0;
  }
  int rc = query.Step();
  if (rc != SQLITE_ROW) {
    // SQLITE_DONE is an ordinary miss and stays silent; other results are real errors and are
    // logged.
    if (rc != SQLITE_DONE) LogError("sqlSMSCMessageIdGet2", path + ": " + db->ErrorText());
    return 0;
  }
  CopyOut(gateway_message_id, gateway_message_id_size, query.ColumnText(0));
  CopyOut(submit_user, submit_user_size, query.ColumnText(1));
  CopyOut(recipient, recipient_size, query.ColumnText(2));
  CopyOut(sender, sender_size, query.ColumnText(3));
  CopyOut(submit_time, submit_time_size, query.ColumnText(4));
  return 1;
}

// Opens no database yet; the first add or lookup of the run does that through ConnectionFor.
extern "C" void sqlSMSCMessageIdAddBegin(void) {
  ++t_run.depth;
}

extern "C" void sqlSMSCMessageIdAddEnd(void) {
  // An End without a Begin is ignored, which keeps depth from going negative. With Begin, Begin,
  // End, End, the connections are given back at the last End.
  if (t_run.depth == 0) return;
  if (--t_run.depth == 0) t_run.leases.clear();
}

// Keeps the run and its connections open. Outside a run the map is empty and this does nothing.
extern "C" void sqlSMSCMessageIdYield(void) {
  // Adds commit one by one (cheap in WAL mode); what a long run lets pile up is the WAL.
  for (auto& [path, lease] : t_run.leases) {
    if (lease) {
      // PASSIVE moves what it can from the WAL into the database without waiting for readers or
      // writers. The result is ignored because a later checkpoint can pick up what was left.
      sqlite3_wal_checkpoint_v2(lease->db(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  }
}

extern "C" void sqlSMSCMessageIdCloseAll(void) {
  // t_run is not touched here: leases held by an open run stay with it until its End.
  CloseAllConnections();
}

// Takes a pooled connection for each call; the add runs above serve only the SMSC functions.
extern "C" int sqlMMSLocalIDAdd(const char* message_id, const char* sender, const char* route) {
  if (TextArg(message_id).empty()) return 0;
  std::string path = MmsStorePath();
  Lease db = AcquireConnection(path, kMmsSchema);
  if (!db) return 0;
  // Either kind of MMS add prunes both tables, so one table ages out even when only the other
  // receives new rows.
  if (PruneDue(path)) PruneMmsIds(*db);
  Statement insert = db->Prepare(
      "INSERT OR REPLACE INTO local_ids(message_id, sender, route, added_ms)"
      " VALUES(?1, ?2, ?3, ?4)");
  if (!insert) return 0;
  std::lock_guard writer(WriterMutex(path));
  bool ok = insert.BindText(1, TextArg(message_id)) && insert.BindText(2, TextArg(sender)) &&
            (route ? insert.BindText(3, route) : insert.BindNull(3)) &&
            insert.BindInt64(4, WallClockMillis()) && insert.Step() == SQLITE_DONE;
  if (!ok) LogError("sqlMMSLocalIDAdd", path + ": " + db->ErrorText());
  return ok ? 1 : 0;
}

extern "C" int sqlMMSLocalIDGet(const char* message_id, char* sender, size_t sender_size,
                                char* route, size_t route_size) {
  std::string path = MmsStorePath();
  Lease db = AcquireConnection(path, kMmsSchema);
  if (!db) return 0;
  Statement query = db->Prepare("SELECT sender, route FROM local_ids WHERE message_id = ?1");
  // A missing id and a database error both give 0 here, with no log entry and the caller's buffers
  // unchanged.
  if (!query || !query.BindText(1, TextArg(message_id)) || query.Step() != SQLITE_ROW) return 0;
  CopyOut(sender, sender_size, query.ColumnText(0));
  CopyOut(route, route_size, query.ColumnText(1));
  return 1;
}

// Several remote ids may point at one local id, since only remote_id is unique. Whether local_id
// exists in local_ids is not checked, so the two adds may come in either order.
extern "C" int sqlMMSRemoteIDAdd(const char* remote_id, const char* local_id) {
  if (TextArg(remote_id).empty()) return 0;
  std::string path = MmsStorePath();
  Lease db = AcquireConnection(path, kMmsSchema);
  if (!db) return 0;
  if (PruneDue(path)) PruneMmsIds(*db);
  Statement insert = db->Prepare(
      "INSERT OR REPLACE INTO remote_ids(remote_id, local_id, added_ms) VALUES(?1, ?2, ?3)");
  if (!insert) return 0;
  std::lock_guard writer(WriterMutex(path));
  bool ok = insert.BindText(1, TextArg(remote_id)) && insert.BindText(2, TextArg(local_id)) &&
            insert.BindInt64(3, WallClockMillis()) && insert.Step() == SQLITE_DONE;
  if (!ok) LogError("sqlMMSRemoteIDAdd", path + ": " + db->ErrorText());
  return ok ? 1 : 0;
}

extern "C" int sqlMMSRemoteIDGet(const char* remote_id, char* local_id, size_t local_id_size) {
  std::string path = MmsStorePath();
  Lease db = AcquireConnection(path, kMmsSchema);
  if (!db) return 0;
  Statement query = db->Prepare("SELECT local_id FROM remote_ids WHERE remote_id = ?1");
  // BindText copies the key, so the answer may overwrite the caller's buffer.
  if (!query || !query.BindText(1, TextArg(remote_id)) || query.Step() != SQLITE_ROW) return 0;
  CopyOut(local_id, local_id_size, query.ColumnText(0));
  return 1;
}
