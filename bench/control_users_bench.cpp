// The SMS Users page over a store of 100,000 accounts: the first page of rows, a jump to the
// last row and a type-ahead find, each timed from a freshly opened page (target: 100 ms each).
// build/bin/control_users_bench [accounts].
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/model/sms_users_page.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "support/test_support.h"

namespace {

double Millis(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
      .count();
}

// Padding to six digits makes text order equal number order up to user999999. The row checks in
// main rely on this: row 777 has to be user000777.
std::string Name(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "user%06d", i);
  return name;
}

// The accounts go in through SQLite in one transaction: the store's own add commits each one,
// which only makes the set-up slow.
bool FillStore(const std::string& path, int count) {
  // The insert needs the users table to be there already, which is why main opens and closes the
  // store once before calling this.
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO users(name, record) VALUES(?, ?)", -1, &insert,
                     nullptr);
  for (int i = 0; i < count; ++i) {
    // Zeroed first because the whole struct is stored as raw bytes, including whatever the two
    // texts do not fill.
    SMSUserRecord r{};
    const std::string name = Name(i);
    SetRecordText(r.user_name, sizeof r.user_name, name);
    SetRecordText(r.full_name, sizeof r.full_name, "Full name of " + name);
    // SQLITE_TRANSIENT has SQLite take its own copy at once; name and r are gone at the end of
    // each pass.
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, &r, sizeof r, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    // A statement that has been stepped must be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  // Finalized before the close, since sqlite3_close refuses a connection that still has
  // statements.
  sqlite3_finalize(insert);
  const bool ok = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::atoi(argv[1]) : 100000;
  constexpr int kPageRows = 25;
  testing_support::TempDir home;
  setenv("ZORVAT_HOME", home.path().c_str(), 1);
  SMSIniSetFilename(home / "PARLEN.INI");
  {
    UserStoreHandle* store = nullptr;  // creates the table
    if (!SMSOpenUserFile(&store, kUserStoreRead | kUserStoreWrite)) return 1;
    SMSCloseUserFile(store);
  }
  if (!FillStore(GetProgramDataDirectory() + "SMSUSERS.DB", count)) {
    std::fprintf(stderr, "the store could not be filled\n");
    return 1;
  }

  control::ProgramSetup setup;
  setup.parlen_ini = home / "PARLEN.INI";
  bool all_within = true;
  auto report = [&](const char* what, double ms) {
    std::printf("%-34s %8.2f ms\n", what, ms);
    // One step over the limit keeps this false for the rest of the run. It changes only the
    // closing message, not the exit code.
    all_within = all_within && ms <= 100.0;
  };

  // The clock starts before the constructor, so building the page, Create and the first 25 rows
  // all count.
  auto start = std::chrono::steady_clock::now();
  control::SmsUsersPage page(setup);
  page.Create();
  std::string sink;
  for (int row = 0; row < kPageRows; ++row) {
    sink += page.RowText(row, control::SmsUsersPage::kUserNameColumn);
    sink += page.RowText(row, control::SmsUsersPage::kFullNameColumn);
  }
  report("open and first page", Millis(start));
  // Checked after the time is reported, so the check costs the figure nothing.
  if (page.row_count() != count) {
    std::fprintf(stderr, "%d rows listed, %d expected\n", page.row_count(), count);
    return 1;
  }

  start = std::chrono::steady_clock::now();
  // With 100,000 accounts this reads rows 99975 to 99999, on the page opened above.
  for (int row = count - kPageRows; row < count; ++row) {
    sink += page.RowText(row, control::SmsUsersPage::kUserNameColumn);
    sink += page.RowText(row, control::SmsUsersPage::kFullNameColumn);
  }
  report("jump to the last page", Millis(start));
  if (page.RowText(count - 1, control::SmsUsersPage::kUserNameColumn) != Name(count - 1)) return 1;

  start = std::chrono::steady_clock::now();
  int found = -1;
  // Each text extends the one before, as typing would. The first name starting with user0007 is
  // row 700, with user00077 row 770, and the full name is row 777. Only the last answer is kept
  // and checked, so the store needs at least 778 accounts.
  for (const char* typed :
       {"u", "us", "user0", "user00", "user000", "user0007", "user00077", "user000777"})
    found = page.FindRow(typed);
  report("type-ahead find (8 keys)", Millis(start));
  if (found != 777) {
    std::fprintf(stderr, "type-ahead found row %d\n", found);
    return 1;
  }
  std::printf("%d accounts, %s\n", count, all_within ? "all within 100 ms" : "SLOWER than 100 ms");
  // Using sink here gives the row texts read above a visible use.
  return sink.empty() ? 1 : 0;
}
