// Records of queued MMS notifications in SQLite, pruned of entries older than thirty days.
#include "quendal/mms_notifications.h"

#include <mutex>
#include <string>

#include "quendal/directories.h"
#include "quendal/sqlite_db_internal.h"

namespace {

// Keeps one table row for each interface and content location pair, with the time it was added.
// Both functions lease a pooled connection to the same path; only MMSNotificationAdd takes that
// path's writer mutex, and when a prune is due it deletes expired rows before its insert. The
// lease is declared first in each function, so statements and mutex are released before the
// connection goes back to the pool.
constexpr char kStore[] = "MMSNOTIFY";
constexpr char kFileName[] = "MMSNOTIFY.DB";
// The pair is the primary key and the rows live in its tree, so a lookup searches one tree; the
// index on added_ms spares the prune a full scan.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS notifications("
    " interface TEXT NOT NULL,"
    " content_location TEXT NOT NULL,"
    " added_ms INTEGER NOT NULL,"
    " PRIMARY KEY(interface, content_location)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS notifications_added ON notifications(added_ms)";

// LL makes the product 64-bit: 2,592,000,000 does not fit a signed 32-bit int.
constexpr int64_t kKeepMillis = 30LL * 24 * 3600 * 1000;

std::string StorePath() {
  return GetPrivateDataDirectory() + kFileName;
}

}  // namespace

// Returns 0 for a store failure too. Age is not tested, so an expired row still counts until a
// prune deletes it.
int MMSNotificationExist(std::string_view interface_name, std::string_view content_location) {
  std::string path = StorePath();
  quendal::db::Lease db = quendal::db::AcquireConnection(path, kStore, kSchema);
  if (!db) return 0;
  quendal::db::Statement stmt =
      db->Prepare("SELECT 1 FROM notifications WHERE interface = ?1 AND content_location = ?2");
  if (!stmt || !stmt.BindText(1, interface_name) || !stmt.BindText(2, content_location)) return 0;
  int rc = stmt.Step();
  if (rc == SQLITE_ROW) return 1;
  if (rc != SQLITE_DONE) {
    quendal::db::LogStoreError("MMSNotificationExist", path + ": " + db->ErrorText());
  }
  return 0;
}

int MMSNotificationAdd(std::string_view interface_name, std::string_view content_location) {
  std::string path = StorePath();
  quendal::db::Lease db = quendal::db::AcquireConnection(path, kStore, kSchema);
  if (!db) return 0;
  std::lock_guard writer(quendal::db::WriterMutex(path));
  if (quendal::db::PruneDue(path)) {
    // Notifications arrive a few at a time, so one delete of everything expired is short.
    quendal::db::Statement prune = db->Prepare("DELETE FROM notifications WHERE added_ms < ?1");
    if (prune && prune.BindInt64(1, quendal::db::WallClockMillis() - kKeepMillis) &&
        prune.Step() != SQLITE_DONE) {
      quendal::db::LogStoreError("MMSNotificationAdd", path + ": prune: " + db->ErrorText());
    }
  }
  // Adding a known pair again replaces its row, which restarts its thirty days.
  quendal::db::Statement stmt = db->Prepare(
      "INSERT OR REPLACE INTO notifications(interface, content_location, added_ms)"
      " VALUES(?1, ?2, ?3)");
  if (!stmt || !stmt.BindText(1, interface_name) || !stmt.BindText(2, content_location) ||
      !stmt.BindInt64(3, quendal::db::WallClockMillis())) {
    return 0;
  }
  if (stmt.Step() != SQLITE_DONE) {
    quendal::db::LogStoreError("MMSNotificationAdd", path + ": " + db->ErrorText());
    return 0;
  }
  return 1;
}
