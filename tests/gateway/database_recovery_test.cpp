// Start-up recovery of damaged message-id databases with the real libSarvoq.so and sqlite3.
#include "gateway/database_recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "platform/process.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// Fixed here and set in each database made below, so that the byte offset of a page can be worked
// out from its number.
constexpr int kPageSize = 4096;

std::string BinDir() {
  return testing_support::TestBinDir();
}

using Rows = std::map<int64_t, std::string>;

// A table with an index, filled with texts that carry quotes and semicolons.
Rows MakeDatabase(const std::string& path, int count) {
  Rows rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The page size takes effect only if it is set before the first table is created. All inserts
  // share one transaction, which spares a disk sync for each row.
  std::string sql = "PRAGMA page_size=" + std::to_string(kPageSize) +
                    ";CREATE TABLE ids(id INTEGER PRIMARY KEY, v TEXT);"
                    "CREATE INDEX ids_v ON ids(v);BEGIN;";
  for (int i = 1; i <= count; ++i) {
    std::string value = "it's \"row\" " + std::to_string(i) + "; DROP TABLE ids; --";
    rows[i] = value;
    // %Q adds the outer quotes and doubles the inner ones, so the quote in "it's" survives. The
    // text comes from SQLite's allocator and must go back through sqlite3_free.
    char* quoted = sqlite3_mprintf("%Q", value.c_str());
    sql += "INSERT INTO ids VALUES(" + std::to_string(i) + "," + quoted + ");";
    sqlite3_free(quoted);
  }
  sql += "COMMIT;";
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  return rows;
}

// Every row SQLite can still read, scanning by rowid around unreadable pages.
Rows ReadRows(const std::string& path) {
  Rows rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, v FROM ids ORDER BY id", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      // The loop ends at the first step that yields no row, whether that is the end of the table
      // or an error. The rows collected up to then are still returned.
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows[sqlite3_column_int64(stmt, 0)] =
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      }
    }
    sqlite3_finalize(stmt);
  }
  // SQLite normally hands out a connection even when opening fails, so it is closed on both paths.
  sqlite3_close(db);
  return rows;
}

// Result of a query of one integer (page numbers and cell counts of the b-trees).
std::vector<std::pair<int64_t, int64_t>> Pages(const std::string& path, const char* sql) {
  std::vector<std::pair<int64_t, int64_t>> pages;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // Each row gives a pair from its first two columns; a caller that needs one number selects 0 as
  // the second. A query that cannot be prepared leaves the list empty, which the callers catch by
  // checking its size.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW)
      pages.emplace_back(sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return pages;
}

void OverwritePage(const std::string& path, int64_t page) {
  std::string data = ReadFile(path);
  ASSERT_GE(data.size(), static_cast<size_t>(page * kPageSize));
  // SQLite numbers pages from 1, so page 3 starts at 2 * 4096 = 8192. The byte 0xa5 is no valid
  // b-tree page type, so SQLite reports the page as corrupt. The file keeps its length, and the
  // other pages are untouched.
  std::fill_n(data.begin() + (page - 1) * kPageSize, kPageSize, '\xa5');
  WriteFile(path, data);
}

// What `sqlite3 <path> "PRAGMA integrity_check"` prints.
std::string ToolIntegrityCheck(const TempDir& scratch, const std::string& path) {
  std::string out = scratch / "check.out";
  platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions options;
  options.stdout_fd = fd.get();
  int exit_code = -1;
  EXPECT_TRUE(platform::RunProcess({"sqlite3", path, "PRAGMA integrity_check"}, options, 30000,
                                   &exit_code));
  // The descriptor is no longer needed once the tool has ended; the verdict is then read from the
  // file, where a sound database gives just "ok" and a line end.
  fd.reset();
  return ReadFile(out);
}

// Names in dir that are name + a 14-digit time + ".damaged".
std::vector<std::string> DamagedCopies(const std::string& dir, const std::string& name) {
  const std::string suffix = ".damaged";
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string file = entry.path().filename().string();
    // The exact length is checked first, which makes the offsets used afterwards valid. For
    // "MSGIDS.DB" it is 9 + 14 + 8 = 31 characters.
    if (file.size() != name.size() + 14 + suffix.size() || file.rfind(name, 0) != 0 ||
        file.compare(name.size() + 14, suffix.size(), suffix) != 0) {
      continue;
    }
    bool digits = true;
    for (size_t i = name.size(); i < name.size() + 14; ++i) digits = digits && isdigit(file[i]);
    if (digits) found.push_back(file);
  }
  return found;
}

class DatabaseRecoveryTest : public ::testing::Test {
 protected:
  // The log, the plug-in bindings and the stop flag are state of the process, so each test starts
  // them afresh, after the settings and the INI path point to its own directory.
  void SetUp() override {
    saved_ = Settings();
    Settings().debug = true;
    SMSIniSetFilename(home_ / "PARLEN.INI");
    ResetDebugLogForTests();
    ResetPluginBindingsForTests();
    ResetStopFlagForTests();
    std::filesystem::create_directories(tracking_);
  }
  void TearDown() override {
    ResetStopFlagForTests();
    ResetPluginBindingsForTests();
    ResetDebugLogForTests();
    Settings() = saved_;
  }

  // Members are built in the order they are declared, and the environment variable and the
  // tracking path below are made from this directory, so it has to stay ahead of them.
  TempDir home_;
  TempDir scratch_;
  ScopedEnv home_env_{"ZORVAT_HOME", home_.path()};
  ScopedEnv program_env_{"ZORVAT_PROGRAM_DIR", BinDir()};
  std::string tracking_ = home_ / "SMPPData/";
  GatewaySettings saved_;
};

TEST_F(DatabaseRecoveryTest, DamagedIndexIsRebuiltWithEveryRow) {
  std::string path = tracking_ + "MSGIDS.DB";
  Rows rows = MakeDatabase(path, 500);
  // A second, undamaged database serves as the control: recovery must leave its rows alone and set
  // no copy of it aside.
  std::string sound = tracking_ + "SOUND.DB";
  Rows sound_rows = MakeDatabase(sound, 20);
  // Only the root page of the index is overwritten. The table pages stay readable, which is why
  // all 500 rows can be expected back.
  auto index = Pages(path, "SELECT rootpage, 0 FROM sqlite_master WHERE name = 'ids_v'");
  ASSERT_EQ(index.size(), 1u);
  OverwritePage(path, index[0].first);
  // The tool must find the damage first; otherwise the checks below would also pass if recovery
  // did nothing.
  ASSERT_NE(ToolIntegrityCheck(scratch_, path), "ok\n");

  RecoverDamagedDatabases();

  EXPECT_EQ(ToolIntegrityCheck(scratch_, path), "ok\n");
  EXPECT_EQ(ReadRows(path), rows);
  // The damaged original is kept under a new name beside the rebuilt file, and the temporary file
  // of the rebuild is gone.
  EXPECT_EQ(DamagedCopies(tracking_, "MSGIDS.DB").size(), 1u);
  EXPECT_FALSE(Exists(path + ".tmp"));
  EXPECT_EQ(ReadRows(sound), sound_rows);
  EXPECT_TRUE(DamagedCopies(tracking_, "SOUND.DB").empty());
  std::string log = ReadFile(home_ / "SMSDEBUG.LOG");
  EXPECT_NE(log.find("DatabaseIsCorrupt:  " + path), std::string::npos) << log;
}

TEST_F(DatabaseRecoveryTest, UnreadablePageLosesOnlyItsOwnRowsInSubdirectories) {
  std::string dir = tracking_ + "SMPP - a/";
  std::filesystem::create_directories(dir);
  std::string path = dir + "IDS.db";  // matched without case
  Rows rows = MakeDatabase(path, 2000);
  // dbstat lists each page of the table with its number of cells. In a leaf page of a table one
  // cell is one row, so ncell tells how many rows are lost with that page.
  auto leaves = Pages(path,
                      "SELECT pageno, ncell FROM dbstat WHERE name = 'ids' AND pagetype = 'leaf'"
                      " ORDER BY pageno");
  // Several leaves are needed so that losing one still leaves rows both before and after the gap.
  ASSERT_GT(leaves.size(), 3u);
  auto [page, cells] = leaves[1];
  OverwritePage(path, page);

  RecoverDamagedDatabases();

  EXPECT_EQ(ToolIntegrityCheck(scratch_, path), "ok\n");
  Rows restored = ReadRows(path);
  // The shell ends a dump that met a bad page with a rollback; every other row must survive.
  EXPECT_EQ(restored.size(), rows.size() - static_cast<size_t>(cells));
  // Indexing rows with an id that was never inserted creates an empty text, so an invented row
  // would fail this comparison too.
  for (const auto& [id, value] : restored) EXPECT_EQ(rows[id], value) << id;
  EXPECT_EQ(DamagedCopies(dir, "IDS.db").size(), 1u);
}

TEST_F(DatabaseRecoveryTest, ACustomTrackingDirectoryLeavesNoStoreOutside) {
  // The SMSC id store follows MessageIDTrackingDir; the plug-in's other stores stay in SMPPData.
  TempDir custom;
  WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\nMessageIDTrackingDir=" + custom.path() + "/\r\n");
  // Cached INI values are dropped so that the recovery sees the directory just written.
  SMSIniFlushCache();
  std::filesystem::create_directories(custom / "SMPP - a");
  std::filesystem::create_directories(tracking_ + "sub");
  std::map<std::string, Rows> damaged;
  // Both roots are covered, each with one database at the top and one in a subdirectory. Only
  // index pages are damaged, so every row must return.
  for (const std::string& path : {custom / "SMSCIDS.DB", custom / "SMPP - a/SMSCIDS.DB",
                                  tracking_ + "SARIDS.DB", tracking_ + "sub/OTHER.DB"}) {
    damaged[path] = MakeDatabase(path, 200);
    auto index = Pages(path, "SELECT rootpage, 0 FROM sqlite_master WHERE name = 'ids_v'");
    ASSERT_EQ(index.size(), 1u);
    OverwritePage(path, index[0].first);
    ASSERT_NE(ToolIntegrityCheck(scratch_, path), "ok\n") << path;
  }

  RecoverDamagedDatabases();

  for (const auto& [path, rows] : damaged) {
    EXPECT_EQ(ToolIntegrityCheck(scratch_, path), "ok\n") << path;
    EXPECT_EQ(ReadRows(path), rows) << path;
    const std::filesystem::path p(path);
    EXPECT_EQ(DamagedCopies(p.parent_path().string(), p.filename().string()).size(), 1u) << path;
  }
}

TEST_F(DatabaseRecoveryTest, WithoutTheToolTheDamagedFileStaysAsideAndRecoveryStops) {
  TempDir empty_path;
  // With an empty directory as the whole PATH, the sqlite3 command cannot be found and no dump can
  // be made.
  ScopedEnv path_env("PATH", empty_path.path());
  WriteFile(tracking_ + "A.DB", std::string(8192, 'x'));  // not a database at all
  WriteFile(tracking_ + "B.DB", std::string(8192, 'y'));

  RecoverDamagedDatabases();

  // The damaged file is moved aside before the rebuild is tried, and it is not moved back when
  // that fails. Its content must still be intact in the copy.
  EXPECT_FALSE(Exists(tracking_ + "A.DB"));
  ASSERT_EQ(DamagedCopies(tracking_, "A.DB").size(), 1u);
  EXPECT_EQ(ReadFile(tracking_ + DamagedCopies(tracking_, "A.DB")[0]), std::string(8192, 'x'));
  EXPECT_FALSE(Exists(tracking_ + "A.DB.tmp"));
  // The walk ended at the first damaged file.
  EXPECT_EQ(ReadFile(tracking_ + "B.DB"), std::string(8192, 'y'));
}

TEST_F(DatabaseRecoveryTest, NothingHappensWhenStoppingOrWithoutThePlugin) {
  WriteFile(tracking_ + "A.DB", std::string(8192, 'x'));
  // With the stop flag set beforehand, the damaged file must not even be renamed.
  SetStopFlag();
  RecoverDamagedDatabases();
  EXPECT_TRUE(Exists(tracking_ + "A.DB"));
  // The flag is cleared so that the second half depends on the missing plug-in alone.
  ResetStopFlagForTests();

  TempDir no_plugins;
  ScopedEnv program_env("ZORVAT_PROGRAM_DIR", no_plugins.path());
  // A plug-in bound earlier would stay in use, so the binding is dropped after the program
  // directory has changed.
  ResetPluginBindingsForTests();
  RecoverDamagedDatabases();
  EXPECT_TRUE(Exists(tracking_ + "A.DB"));
  EXPECT_TRUE(DamagedCopies(tracking_, "A.DB").empty());
}

}  // namespace
