// The SMS user store in SQLite: one row per account, keyed by name without case.
#include "quendal/user_store.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "quendal/directories.h"
#include "quendal/sqlite_db_internal.h"

namespace {

constexpr char kStore[] = "SMSUSERS";
constexpr char kFileName[] = "SMSUSERS.DB";
// The whole record is kept as a blob, so bytes no caller knows keep their values.
constexpr char kSchema[] =
    "CREATE TABLE IF NOT EXISTS users("
    " name TEXT NOT NULL PRIMARY KEY COLLATE NOCASE,"
    " record BLOB NOT NULL) WITHOUT ROWID";

unsigned char FoldCase(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// The order of SQLite's NOCASE collation (ASCII letters folded to lower case, then bytes), so
// that the cached list and the table agree.
int CompareNoCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = FoldCase(static_cast<unsigned char>(a[i]));
    unsigned char y = FoldCase(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && CompareNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

// A stored blob of another size (never written by us) is cut or zero-filled to the record.
void CopyRecord(std::string_view blob, SMSUserRecord* record) {
  if (!record) return;
  std::memset(record, 0, sizeof(*record));
  std::memcpy(record, blob.data(), std::min(blob.size(), sizeof(*record)));
}

std::string NameOf(const SMSUserRecord& record) {
  return GetRecordText(record.user_name, sizeof(record.user_name));
}

}  // namespace

struct UserStoreHandle {
  bool writable = false;
  quendal::db::Lease connection;
  // Every account's name in store order, loaded on the first index access and reloaded when any
  // connection committed a change since (data version) or this handle wrote. Records are read
  // by name when asked for, so a long store costs no copy of every record to show one page.
  std::vector<std::string> names;
  bool cache_valid = false;
  int64_t cached_version = -1;
};

namespace {

bool RefreshCache(UserStoreHandle* handle) {
  int64_t version = handle->connection->DataVersion();
  if (handle->cache_valid && version >= 0 && version == handle->cached_version) return true;
  handle->names.clear();
  handle->cache_valid = false;
  quendal::db::Statement stmt =
      handle->connection->Prepare("SELECT name FROM users ORDER BY name");
  if (!stmt) return false;
  int rc;
  while ((rc = stmt.Step()) == SQLITE_ROW) handle->names.emplace_back(stmt.ColumnText(0));
  if (rc != SQLITE_DONE) {
    quendal::db::LogStoreError("SMSGetUserRecord",
                               handle->connection->path() + ": " + handle->connection->ErrorText());
    handle->names.clear();
    return false;
  }
  handle->cache_valid = true;
  handle->cached_version = version;
  return true;
}

bool CheckWritable(UserStoreHandle* handle, const char* where) {
  if (!handle || !handle->connection) return false;
  if (handle->writable) return true;
  quendal::db::LogStoreError(where, "user store opened for reading only");
  return false;
}

}  // namespace

int SMSOpenUserFile(UserStoreHandle** handle, uint32_t access) {
  if (!handle) return 0;
  *handle = nullptr;
  std::string path = GetProgramDataDirectory() + kFileName;
  quendal::db::Lease connection = quendal::db::AcquireConnection(path, kStore, kSchema);
  if (!connection) return 0;
  auto opened = std::make_unique<UserStoreHandle>();
  opened->writable = (access & kUserStoreWrite) != 0;
  opened->connection = std::move(connection);
  *handle = opened.release();
  return 1;
}

void SMSCloseUserFile(UserStoreHandle* handle) {
  delete handle;
}

int SMSGetRecordCount(UserStoreHandle* handle) {
  if (!handle || !RefreshCache(handle)) return 0;
  return static_cast<int>(handle->names.size());
}

int SMSGetUserRecord(UserStoreHandle* handle, int index, SMSUserRecord* record) {
  if (!handle || index < 0 || !RefreshCache(handle)) return 0;
  if (static_cast<size_t>(index) >= handle->names.size()) return 0;
  SMSUserRecord found;
  if (!SMSFindUserRecord(handle, handle->names[index], &found)) return 0;
  if (record) *record = found;
  return 1;
}

int SMSFindUserRecord(UserStoreHandle* handle, std::string_view user_name, SMSUserRecord* record) {
  if (!handle) return 0;
  // Straight to the table: the web server looks one name up per request.
  quendal::db::Statement stmt =
      handle->connection->Prepare("SELECT record FROM users WHERE name = ?1");
  if (!stmt || !stmt.BindText(1, user_name)) return 0;
  int rc = stmt.Step();
  if (rc == SQLITE_ROW) {
    CopyRecord(stmt.ColumnBlob(0), record);
    return 1;
  }
  if (rc != SQLITE_DONE) {
    quendal::db::LogStoreError("SMSFindUserRecord",
                               handle->connection->path() + ": " + handle->connection->ErrorText());
  }
  return 0;
}

int SMSFindFirstUserRecord(UserStoreHandle* handle, std::string_view prefix,
                           SMSUserRecord* record) {
  if (!handle || !RefreshCache(handle)) return -1;
  // Names with the prefix form one run in this order, starting at the first name not below it.
  auto it = std::lower_bound(
      handle->names.begin(), handle->names.end(), prefix,
      [](const std::string& name, std::string_view key) { return CompareNoCase(name, key) < 0; });
  if (it == handle->names.end() || !StartsWithNoCase(*it, prefix)) return -1;
  size_t index = static_cast<size_t>(it - handle->names.begin());
  if (record && !SMSFindUserRecord(handle, *it, record)) return -1;
  return static_cast<int>(index);
}

namespace {

// One insert of the record; sql is the statement for it. SQLITE_DONE, or the failing code
// (logged unless it is the unique key's conflict).
int InsertRecord(UserStoreHandle* handle, const SMSUserRecord& record, const char* sql,
                 const char* where) {
  if (!CheckWritable(handle, where)) return SQLITE_MISUSE;
  std::string name = NameOf(record);
  if (name.empty()) {
    quendal::db::LogStoreError(where, "record without a user name");
    return SQLITE_MISUSE;
  }
  const std::string& path = handle->connection->path();
  std::lock_guard writer(quendal::db::WriterMutex(path));
  quendal::db::Statement stmt = handle->connection->Prepare(sql);
  if (!stmt || !stmt.BindText(1, name) || !stmt.BindBlob(2, &record, sizeof(record))) {
    return SQLITE_ERROR;
  }
  handle->cache_valid = false;
  int rc = stmt.Step();
  if (rc != SQLITE_DONE && (rc & 0xFF) != SQLITE_CONSTRAINT) {
    quendal::db::LogStoreError(where, path + ": " + handle->connection->ErrorText());
  }
  return rc;
}

}  // namespace

int SMSAddUser(UserStoreHandle* handle, const SMSUserRecord& record) {
  // The conflict clause drops the old row of that name in any letter case; the new one keeps
  // the spelling of this record.
  return InsertRecord(handle, record, "INSERT OR REPLACE INTO users(name, record) VALUES(?1, ?2)",
                      "SMSAddUser") == SQLITE_DONE
             ? 1
             : 0;
}

int SMSAddNewUser(UserStoreHandle* handle, const SMSUserRecord& record) {
  // The name is the table's key without case: of two adds of one name, in any process, the
  // second meets the key's conflict instead of replacing the first.
  int rc = InsertRecord(handle, record, "INSERT INTO users(name, record) VALUES(?1, ?2)",
                        "SMSAddNewUser");
  if (rc == SQLITE_DONE) return 1;
  return (rc & 0xFF) == SQLITE_CONSTRAINT ? kUserAlreadyDefined : 0;
}

int SMSDeleteUser(UserStoreHandle* handle, std::string_view user_name) {
  if (!CheckWritable(handle, "SMSDeleteUser")) return 0;
  const std::string& path = handle->connection->path();
  std::lock_guard writer(quendal::db::WriterMutex(path));
  quendal::db::Statement stmt = handle->connection->Prepare("DELETE FROM users WHERE name = ?1");
  if (!stmt || !stmt.BindText(1, user_name)) return 0;
  handle->cache_valid = false;
  if (stmt.Step() != SQLITE_DONE) {
    quendal::db::LogStoreError("SMSDeleteUser", path + ": " + handle->connection->ErrorText());
    return 0;
  }
  return handle->connection->Changes() > 0 ? 1 : 0;
}

void SetRecordText(char* field, size_t width, std::string_view text) {
  if (!field || width == 0) return;
  size_t n = std::min(text.size(), width - 1);
  std::memcpy(field, text.data(), n);
  std::memset(field + n, 0, width - n);
}

std::string GetRecordText(const char* field, size_t width) {
  if (!field) return {};
  return std::string(field, strnlen(field, width));
}
