// The relay user store of libSarvoq.so: 512-byte user records kept whole, keyed by phone number
// and alias, with listings in phone order that survive concurrent changes.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "plugins/sarvoq/sarvoq_api.h"
#include "plugins/sarvoq/sarvoq_db_internal.h"

namespace sarvoq {
namespace {

// One file holds both the users and the VASP accounts, in separate tables.
constexpr char kUserFile[] = "TOLVEXUSERS.DB";
constexpr size_t kPhoneOffset = 0;
constexpr size_t kPhoneWidth = 51;
// The alias starts right after the phone field: bytes 0 to 50 are the phone, 51 to 101 the alias,
// each with room for 50 characters and a NUL.
constexpr size_t kAliasOffset = 51;
constexpr size_t kAliasWidth = 51;
constexpr size_t kRecordSize = SARVOQ_USER_RECORD_SIZE;

// phone and alias repeat fields of the record blob so that SQL can search and sort by them; a
// write that changes these fields must change the columns too. The alias index skips empty
// aliases, so many users may have none while a real alias, compared without ASCII case, belongs to
// one user.
constexpr char kUserSchema[] =
    "CREATE TABLE IF NOT EXISTS users("
    " phone TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, alias TEXT NOT NULL COLLATE NOCASE,"
    " record BLOB NOT NULL) WITHOUT ROWID;"
    "CREATE UNIQUE INDEX IF NOT EXISTS users_alias ON users(alias) WHERE alias <> '';"
    "CREATE TABLE IF NOT EXISTS vasps("
    " name TEXT PRIMARY KEY NOT NULL COLLATE NOCASE, record BLOB NOT NULL) WITHOUT ROWID;";

// Only a phone conflict turns into an update; an alias conflict with another row still fails the
// statement. phone is set as well, because a match may differ in letter case and the column should
// follow the new record.
constexpr char kUpsertSql[] =
    "INSERT INTO users(phone, alias, record) VALUES(?1, ?2, ?3)"
    " ON CONFLICT(phone) DO UPDATE SET phone = excluded.phone, alias = excluded.alias,"
    " record = excluded.record";

std::string UserStorePath() {
  return DataRootDirectory() + kUserFile;
}

Lease UserStore() {
  return AcquireConnection(UserStorePath(), kUserSchema);
}

// A text field of a record: the bytes before its NUL. False when the field has no NUL.
bool FieldText(const unsigned char* record, size_t offset, size_t width, std::string* out) {
  // The search is bounded by the field's width, so an unterminated field is refused instead of
  // running on into its neighbour.
  const void* end = std::memchr(record + offset, '\0', width);
  if (!end) return false;
  out->assign(reinterpret_cast<const char*>(record + offset),
              static_cast<const unsigned char*>(end) - (record + offset));
  return true;
}

// Extracts the keys and validates them: the phone must be terminated and not empty, while the
// alias may be empty but must be terminated.
bool RecordKeys(const void* record, std::string* phone, std::string* alias) {
  if (!record) return false;
  auto* bytes = static_cast<const unsigned char*>(record);
  return FieldText(bytes, kPhoneOffset, kPhoneWidth, phone) && !phone->empty() &&
         FieldText(bytes, kAliasOffset, kAliasWidth, alias);
}

// Copies a stored record out whole; a short blob (never written by us) is zero-filled.
void CopyRecord(std::string_view blob, void* record) {
  // A null record is allowed, which turns the find functions into plain existence tests.
  if (!record) return;
  // A blob longer than 512 bytes is cut, so the caller's buffer is never overrun.
  size_t n = blob.size() < kRecordSize ? blob.size() : kRecordSize;
  if (n > 0) std::memcpy(record, blob.data(), n);
  std::memset(static_cast<char*>(record) + n, 0, kRecordSize - n);
}

// stored: a record whose password is already hashed (HashRecordPassword), which takes long
// enough that it is never done under the writer lock.
bool Upsert(Connection& db, const unsigned char* stored) {
  // The key columns are read from the very record being stored, so they cannot disagree with the
  // blob. The caller provides the writer lock or the transaction.
  std::string phone, alias;
  if (!RecordKeys(stored, &phone, &alias)) return false;
  Statement upsert = db.Prepare(kUpsertSql);
  return upsert && upsert.BindText(1, phone) && upsert.BindText(2, alias) &&
         upsert.BindBlob(3, stored, kRecordSize) && upsert.Step() == SQLITE_DONE;
}

// Position of one listing. last_index and last_phone describe the same row, the last one returned,
// and mean nothing until has_last is set. The lease is held for the listing's whole life.
struct UserListing {
  Lease db;
  bool has_last = false;
  unsigned last_index = 0;
  std::string last_phone;
};

}  // namespace

// Compare and swap on the whole record: the row changes only if its blob still equals old byte for
// byte. The phone, alias and name columns are not updated, so updated must carry the same keys as
// old.
bool ReplaceStoredRecord(bool vasp, const char* key, const unsigned char* old,
                         const unsigned char* updated) {
  Lease db = UserStore();
  if (!db) return false;
  Statement update =
      db->Prepare(vasp ? "UPDATE vasps SET record = ?2 WHERE name = ?1 AND record = ?3"
                       : "UPDATE users SET record = ?2 WHERE phone = ?1 AND record = ?3");
  std::lock_guard writer(WriterMutex(db->path()));
  if (!update || !update.BindText(1, TextArg(key)) || !update.BindBlob(2, updated, kRecordSize) ||
      !update.BindBlob(3, old, kRecordSize) || update.Step() != SQLITE_DONE) {
    LogError("ReplaceStoredRecord", db->path() + ": " + db->ErrorText());
    return false;
  }
  // A row that was changed or deleted meanwhile matches nothing, which gives 0 changes and false
  // without a log entry.
  return db->Changes() == 1;
}

}  // namespace sarvoq

using namespace sarvoq;

// Imports count consecutive 512-byte records. Existing users with the same phone are overwritten
// and other users stay. Within one batch a later record replaces an earlier one with the same
// phone. A count of 0 succeeds even with null records.
extern "C" int sqlTolvexMigrateUserDB(const void* records, unsigned count) {
  if (!records && count > 0) return 0;
  auto* bytes = static_cast<const unsigned char*>(records);
  // The count is widened before multiplying: 10,000,000 records need 5,120,000,000 bytes, which
  // would wrap in 32 bits.
  std::vector<unsigned char> hashed(static_cast<size_t>(count) * kRecordSize);
  for (unsigned i = 0; i < count; ++i) {
    const size_t at = static_cast<size_t>(i) * kRecordSize;
    // Hashing finishes for the whole batch before the transaction opens, so other writers wait
    // only for the inserts, and a hashing failure leaves the store untouched.
    if (!HashRecordPassword(bytes + at, hashed.data() + at, kUserPasswordOffset)) return 0;
  }
  Lease db = UserStore();
  if (!db) return 0;
  WriteTransaction transaction(*db);
  if (!transaction.ok()) return 0;
  for (unsigned i = 0; i < count; ++i) {
    const unsigned char* record = hashed.data() + static_cast<size_t>(i) * kRecordSize;
    std::string phone, alias;
    // Upsert checks the keys again; they are read here so the log can tell a bad record from a
    // database error.
    bool keys = RecordKeys(record, &phone, &alias);
    if (!keys || !Upsert(*db, record)) {
      LogError("sqlTolvexMigrateUserDB", UserStorePath() + ": record " + std::to_string(i) + ": " +
                                             (keys ? db->ErrorText() : "no phone number"));
      return 0;  // all or nothing
    }
  }
  return transaction.Commit() ? 1 : 0;
}

// The password comes out in its stored form. Such a record can be written back as it is, because
// HashRecordPassword keeps a value that is already hashed.
extern "C" int sqlTolvexFindUserRecord(const char* phone, void* record) {
  Lease db = UserStore();
  if (!db) return 0;
  Statement query = db->Prepare("SELECT record FROM users WHERE phone = ?1");
  if (!query || !query.BindText(1, TextArg(phone)) || query.Step() != SQLITE_ROW) return 0;
  CopyRecord(query.ColumnBlob(0), record);
  return 1;
}

extern "C" int sqlTolvexFindAlias(const char* alias, char* phone, size_t phone_size) {
  if (TextArg(alias).empty()) return 0;
  Lease db = UserStore();
  if (!db) return 0;
  // The extra alias <> '' looks redundant after the check above, but SQLite uses the partial index
  // only when the query implies the index's own condition.
  Statement query = db->Prepare("SELECT phone FROM users WHERE alias = ?1 AND alias <> ''");
  if (!query || !query.BindText(1, TextArg(alias)) || query.Step() != SQLITE_ROW) return 0;
  CopyOut(phone, phone_size, query.ColumnText(0));
  return 1;
}

extern "C" int sqlTolvexGetUserCount(void) {
  Lease db = UserStore();
  // -1 marks a failure, since 0 is a valid count for an empty store.
  if (!db) return -1;
  Statement query = db->Prepare("SELECT count(*) FROM users");
  if (!query || query.Step() != SQLITE_ROW) return -1;
  int64_t count = query.ColumnInt64(0);
  return count > INT_MAX ? INT_MAX : static_cast<int>(count);
}

// The caller owns the returned handle and must pass it to sqlTolvexCloseUserDB, which also ends
// its database lease.
extern "C" void* sqlTolvexOpenUserDB(void) {
  auto listing = std::make_unique<UserListing>();
  listing->db = UserStore();
  if (!listing->db) return nullptr;
  return listing.release();
}

// Returns 0 past the last user as well as on errors. The call updates the handle without a lock,
// so one handle must not be used by two threads at once.
extern "C" int sqlTolvexGetUserRecord(void* handle, unsigned index, void* record) {
  auto* listing = static_cast<UserListing*>(handle);
  if (!listing || !listing->db) return 0;
  Connection& db = *listing->db;
  // Walking on from the previous phone number is cheap and stays in order while users are
  // added or removed, and so is a jump forward (rows counted from there: a page of groups reads
  // a group's rows, not the store's); a jump back counts rows from the start.
  bool forward = listing->has_last && index > listing->last_index;
  Statement query =
      forward ? db.Prepare("SELECT phone, record FROM users WHERE phone > ?1 ORDER BY phone LIMIT 1"
                           " OFFSET ?2")
              : db.Prepare("SELECT phone, record FROM users ORDER BY phone LIMIT 1 OFFSET ?1");
  if (!query) return 0;
  bool bound = forward ? query.BindText(1, listing->last_phone) &&
                             query.BindInt64(2, index - listing->last_index - 1)
                       : query.BindInt64(1, index);
  // A miss leaves the position as it was, so the walk can go on from the last row that was
  // returned.
  if (!bound || query.Step() != SQLITE_ROW) return 0;
  // Kept as an own copy, because the statement's row is gone once this call returns.
  listing->last_phone = std::string(query.ColumnText(0));
  listing->last_index = index;
  listing->has_last = true;
  CopyRecord(query.ColumnBlob(1), record);
  return 1;
}

extern "C" void sqlTolvexCloseUserDB(void* handle) {
  delete static_cast<UserListing*>(handle);
}

extern "C" int sqlTolvexDeleteUser(const char* phone) {
  Lease db = UserStore();
  if (!db) return 0;
  Statement remove = db->Prepare("DELETE FROM users WHERE phone = ?1");
  std::lock_guard writer(WriterMutex(db->path()));
  if (!remove || !remove.BindText(1, TextArg(phone)) || remove.Step() != SQLITE_DONE) return 0;
  return db->Changes() > 0 ? 1 : 0;
}

// Adds a new user only. The keys are checked first, so a record without a usable phone is refused
// before the slow hash.
extern "C" int sqlTolvexAddUser(const void* record) {
  std::string phone, alias;
  if (!RecordKeys(record, &phone, &alias)) return 0;
  unsigned char stored[kRecordSize];
  if (!HashRecordPassword(record, stored, kUserPasswordOffset)) return 0;
  Lease db = UserStore();
  if (!db) return 0;
  // Neither the phone number nor the alias may belong to anyone yet.
  Statement insert = db->Prepare(
      "INSERT INTO users(phone, alias, record) VALUES(?1, ?2, ?3) ON CONFLICT DO NOTHING");
  std::lock_guard writer(WriterMutex(db->path()));
  if (!insert || !insert.BindText(1, phone) || !insert.BindText(2, alias) ||
      !insert.BindBlob(3, stored, kRecordSize) || insert.Step() != SQLITE_DONE) {
    LogError("sqlTolvexAddUser", db->path() + ": " + db->ErrorText());
    return 0;
  }
  // A conflict on phone or alias is not an SQL error here: the insert finishes with 0 changes, so
  // 0 is returned and nothing is logged.
  return db->Changes() == 1 ? 1 : 0;
}

extern "C" int sqlTolvexAddOrModifyUser(const void* record) {
  unsigned char stored[kRecordSize];
  // The null test must come first, since HashRecordPassword copies 512 bytes from the record at
  // once.
  if (!record || !HashRecordPassword(record, stored, kUserPasswordOffset)) return 0;
  Lease db = UserStore();
  if (!db) return 0;
  std::lock_guard writer(WriterMutex(db->path()));
  // An alias held by another user makes the upsert fail on the unique index.
  return Upsert(*db, stored) ? 1 : 0;
}

// Gives the zero-based position of a phone in the order sqlTolvexGetUserRecord lists from the
// start. It holds only until users are added or removed.
extern "C" int sqlTolvexFindUserRecordNumber(const char* phone, unsigned* index) {
  Lease db = UserStore();
  if (!db) return 0;
  {
    // Without this test an unknown phone would get a number too: with 100, 200 and 300 stored, 200
    // gives 1, but 250 would give 2, the place of 300.
    Statement exists = db->Prepare("SELECT 1 FROM users WHERE phone = ?1");
    if (!exists || !exists.BindText(1, TextArg(phone)) || exists.Step() != SQLITE_ROW) return 0;
  }
  Statement before = db->Prepare("SELECT count(*) FROM users WHERE phone < ?1");
  if (!before || !before.BindText(1, TextArg(phone)) || before.Step() != SQLITE_ROW) return 0;
  if (index) *index = static_cast<unsigned>(before.ColumnInt64(0));
  return 1;
}

// VASP accounts: 512-byte records keyed by the account name (without case) at offset 0, their
// password at 51 kept hashed like the users'.
extern "C" int sqlTolvexVaspFindRecord(const char* name, void* record) {
  if (TextArg(name).empty()) return 0;
  Lease db = UserStore();
  if (!db) return 0;
  Statement query = db->Prepare("SELECT record FROM vasps WHERE name = ?1");
  if (!query || !query.BindText(1, TextArg(name)) || query.Step() != SQLITE_ROW) return 0;
  CopyRecord(query.ColumnBlob(0), record);
  return 1;
}

extern "C" int sqlTolvexVaspAddOrModify(const void* record) {
  std::string name;
  // The name field has the same width as a phone, so a name has at most 50 characters before its
  // NUL.
  if (!record || !FieldText(static_cast<const unsigned char*>(record), 0, kPhoneWidth, &name) ||
      name.empty()) {
    return 0;
  }
  unsigned char stored[kRecordSize];
  if (!HashRecordPassword(record, stored, kVaspPasswordOffset)) return 0;
  Lease db = UserStore();
  if (!db) return 0;
  // A name differing only in ASCII case hits the same row, and excluded.name then replaces the
  // stored spelling.
  Statement upsert = db->Prepare(
      "INSERT INTO vasps(name, record) VALUES(?1, ?2)"
      " ON CONFLICT(name) DO UPDATE SET name = excluded.name, record = excluded.record");
  std::lock_guard writer(WriterMutex(db->path()));
  if (!upsert || !upsert.BindText(1, name) || !upsert.BindBlob(2, stored, kRecordSize) ||
      upsert.Step() != SQLITE_DONE) {
    LogError("sqlTolvexVaspAddOrModify", db->path() + ": " + db->ErrorText());
    return 0;
  }
  return 1;
}

extern "C" int sqlTolvexVaspDelete(const char* name) {
  Lease db = UserStore();
  if (!db) return 0;
  Statement remove = db->Prepare("DELETE FROM vasps WHERE name = ?1");
  std::lock_guard writer(WriterMutex(db->path()));
  if (!remove || !remove.BindText(1, TextArg(name)) || remove.Step() != SQLITE_DONE) return 0;
  // Deleting an account that does not exist gives 0, the same answer as a database error.
  return db->Changes() > 0 ? 1 : 0;
}

// Keeps no position between calls: each one counts index rows from the first name, so an account
// added or deleted during a walk shifts those after it, and one may be skipped or seen twice.
extern "C" int sqlTolvexVaspGetRecord(unsigned index, void* record) {
  Lease db = UserStore();
  if (!db) return 0;
  Statement query = db->Prepare("SELECT record FROM vasps ORDER BY name LIMIT 1 OFFSET ?1");
  if (!query || !query.BindInt64(1, index) || query.Step() != SQLITE_ROW) return 0;
  CopyRecord(query.ColumnBlob(0), record);
  return 1;
}
