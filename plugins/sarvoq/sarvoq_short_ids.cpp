// Short stores of libSarvoq.so: short-link codes with their targets, and the reference numbers
// that keep the segments of one long message together.
#include <string>

#include "plugins/sarvoq/sarvoq_api.h"
#include "plugins/sarvoq/sarvoq_db_internal.h"

namespace sarvoq {
namespace {

// Short links point at stored MMS content, which the relay keeps for weeks at most.
constexpr int64_t kShortUrlRetainMs = 30LL * 86400 * 1000;
// The segments of one message arrive within minutes; a day is ample and keeps a reused
// reference number from joining an old message.
constexpr int64_t kSegmentGroupRetainMs = 86400LL * 1000;

constexpr char kShortUrlFile[] = "SHORTURL.DB";
constexpr char kSegmentFile[] = "SARIDS.DB";

constexpr char kShortUrlSchema[] =
    "CREATE TABLE IF NOT EXISTS short_urls("
    " code TEXT PRIMARY KEY NOT NULL, target TEXT NOT NULL, added_ms INTEGER NOT NULL)"
    " WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS short_urls_added ON short_urls(added_ms);";

// One group per message: the number chosen for it and the sequences that have asked for it.
constexpr char kSegmentSchema[] =
    "CREATE TABLE IF NOT EXISTS sar_groups("
    " id INTEGER PRIMARY KEY, user TEXT NOT NULL, recipient TEXT NOT NULL,"
    " reference INTEGER NOT NULL, total INTEGER NOT NULL, number INTEGER NOT NULL,"
    " added_ms INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS sar_groups_key ON sar_groups(user, recipient, reference, total);"
    "CREATE INDEX IF NOT EXISTS sar_groups_added ON sar_groups(added_ms);"
    "CREATE TABLE IF NOT EXISTS sar_parts("
    " group_id INTEGER NOT NULL REFERENCES sar_groups(id) ON DELETE CASCADE,"
    " sequence INTEGER NOT NULL, PRIMARY KEY(group_id, sequence)) WITHOUT ROWID;"
    "PRAGMA foreign_keys=ON;";

std::string ShortUrlPath() {
  return SharedStoreDirectory() + kShortUrlFile;
}
std::string SegmentPath() {
  return SharedStoreDirectory() + kSegmentFile;
}

}  // namespace
}  // namespace sarvoq

using namespace sarvoq;

extern "C" int sqlShortURLAdd(const char* code, const char* target) {
  if (TextArg(code).empty()) return 0;
  std::string path = ShortUrlPath();
  Lease db = AcquireConnection(path, kShortUrlSchema);
  if (!db) return 0;
  // A code already taken stays with its first target.
  Statement insert = db->Prepare(
      "INSERT INTO short_urls(code, target, added_ms) VALUES(?1, ?2, ?3)"
      " ON CONFLICT(code) DO NOTHING");
  if (!insert) return 0;
  std::lock_guard writer(WriterMutex(path));
  if (!insert.BindText(1, TextArg(code)) || !insert.BindText(2, TextArg(target)) ||
      !insert.BindInt64(3, WallClockMillis()) || insert.Step() != SQLITE_DONE) {
    LogError("sqlShortURLAdd", path + ": " + db->ErrorText());
    return 0;
  }
  return db->Changes() == 1 ? 1 : 0;
}

extern "C" int sqlShortURLGet(const char* code, char* target, size_t target_size) {
  std::string path = ShortUrlPath();
  Lease db = AcquireConnection(path, kShortUrlSchema);
  if (!db) return 0;
  Statement query = db->Prepare("SELECT target FROM short_urls WHERE code = ?1");
  // The code is copied when bound, so the target may overwrite the caller's buffer.
  if (!query || !query.BindText(1, TextArg(code)) || query.Step() != SQLITE_ROW) return 0;
  CopyOut(target, target_size, query.ColumnText(0));
  return 1;
}

extern "C" void sqlShortURLCleanUp(void) {
  std::string path = ShortUrlPath();
  Lease db = AcquireConnection(path, kShortUrlSchema);
  if (!db) return;
  Statement prune = db->Prepare("DELETE FROM short_urls WHERE added_ms < ?1");
  std::lock_guard writer(WriterMutex(path));
  if (!prune || !prune.BindInt64(1, WallClockMillis() - kShortUrlRetainMs) ||
      prune.Step() != SQLITE_DONE) {
    LogError("sqlShortURLCleanUp", path + ": " + db->ErrorText());
  }
}

extern "C" int sqlSARIDGet(const char* user, const char* recipient, unsigned reference,
                           unsigned total, unsigned sequence, unsigned* number) {
  std::string path = SegmentPath();
  Lease db = AcquireConnection(path, kSegmentSchema);
  if (!db) return 0;
  WriteTransaction transaction(*db);
  if (!transaction.ok()) return 0;
  int64_t group = 0;
  unsigned found = 0;
  {
    // The oldest open group of this message that has not seen this sequence yet: a repeated
    // sequence means a new message that reuses the reference number.
    Statement query = db->Prepare(
        "SELECT g.id, g.number FROM sar_groups g"
        " WHERE g.user = ?1 AND g.recipient = ?2 AND g.reference = ?3 AND g.total = ?4"
        " AND g.added_ms >= ?5 AND NOT EXISTS (SELECT 1 FROM sar_parts p"
        " WHERE p.group_id = g.id AND p.sequence = ?6) ORDER BY g.id LIMIT 1");
    if (!query || !query.BindText(1, TextArg(user)) || !query.BindText(2, TextArg(recipient)) ||
        !query.BindInt64(3, reference) || !query.BindInt64(4, total) ||
        !query.BindInt64(5, WallClockMillis() - kSegmentGroupRetainMs) ||
        !query.BindInt64(6, sequence) || query.Step() != SQLITE_ROW) {
      return 0;
    }
    group = query.ColumnInt64(0);
    found = static_cast<unsigned>(query.ColumnInt64(1));
  }  // the read ends before the commit
  Statement mark = db->Prepare("INSERT INTO sar_parts(group_id, sequence) VALUES(?1, ?2)");
  if (!mark || !mark.BindInt64(1, group) || !mark.BindInt64(2, sequence) ||
      mark.Step() != SQLITE_DONE || !transaction.Commit()) {
    LogError("sqlSARIDGet", path + ": " + db->ErrorText());
    return 0;
  }
  if (number) *number = found;
  return 1;
}

extern "C" int sqlSARIDAdd(const char* user, const char* recipient, unsigned reference,
                           unsigned total, unsigned sequence, unsigned number) {
  std::string path = SegmentPath();
  Lease db = AcquireConnection(path, kSegmentSchema);
  if (!db) return 0;
  WriteTransaction transaction(*db);
  if (!transaction.ok()) return 0;
  if (PruneDue(path)) {
    Statement prune = db->Prepare("DELETE FROM sar_groups WHERE added_ms < ?1");
    if (!prune || !prune.BindInt64(1, WallClockMillis() - kSegmentGroupRetainMs) ||
        prune.Step() != SQLITE_DONE) {
      LogError("sqlSARIDAdd", path + ": prune: " + db->ErrorText());
    }
  }
  Statement group = db->Prepare(
      "INSERT INTO sar_groups(user, recipient, reference, total, number, added_ms)"
      " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
  bool ok = group && group.BindText(1, TextArg(user)) && group.BindText(2, TextArg(recipient)) &&
            group.BindInt64(3, reference) && group.BindInt64(4, total) &&
            group.BindInt64(5, number) && group.BindInt64(6, WallClockMillis()) &&
            group.Step() == SQLITE_DONE;
  if (ok) {
    int64_t id = sqlite3_last_insert_rowid(db->db());
    Statement part = db->Prepare("INSERT INTO sar_parts(group_id, sequence) VALUES(?1, ?2)");
    ok = part && part.BindInt64(1, id) && part.BindInt64(2, sequence) &&
         part.Step() == SQLITE_DONE && transaction.Commit();
  }
  if (!ok) LogError("sqlSARIDAdd", path + ": " + db->ErrorText());
  return ok ? 1 : 0;
}
