// The damage test of libSarvoq.so, run on every tracking database at gateway start.
#include <string>

#include "platform/file_io.h"
#include "plugins/sarvoq/sarvoq_api.h"
#include "plugins/sarvoq/sarvoq_db_internal.h"

namespace sarvoq {
namespace {

constexpr int kCheckBusyTimeoutMs = 10000;

bool IsDamageCode(int rc) {
  int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

}  // namespace
}  // namespace sarvoq

using namespace sarvoq;

extern "C" int sqlTestDatabaseOK(const char* path) {
  std::string file(TextArg(path));
  // Nothing there is nothing to repair.
  if (file.empty() || !platform::StatPath(file).exists) return 1;
  sqlite3* db = nullptr;
  // Read and write so that a database in WAL mode can be read with its -wal file; never create.
  int rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(db);
    return IsDamageCode(rc) ? 0 : 1;
  }
  sqlite3_busy_timeout(db, kCheckBusyTimeoutMs);
  sqlite3_stmt* stmt = nullptr;
  int result = 1;
  rc = sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    result = IsDamageCode(sqlite3_extended_errcode(db)) ? 0 : 1;
  } else {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      // Only a single "ok" row means sound; anything else lists damage.
      result = text && std::string(reinterpret_cast<const char*>(text)) == "ok" &&
                       sqlite3_step(stmt) == SQLITE_DONE
                   ? 1
                   : 0;
    } else {
      result = IsDamageCode(rc) ? 0 : 1;
    }
  }
  if (result == 0) LogError("sqlTestDatabaseOK", file + ": damaged");
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return result;
}
