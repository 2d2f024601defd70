// Start-up recovery of damaged SQLite stores with the real libSarvoq.so and sqlite3.
#include "runtime/database_recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_io.h"
#include "platform/process.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "quendal/message_id_store.h"
#include "quendal/mms_notifications.h"
#include "quendal/user_store.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "support/free_port.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

// Page n starts at byte (n - 1) * 4096. MakeDatabase sets this size itself, while Damage applies
// it to stores made by the program's own routines, so those need the same page size for the
// offsets to fall on page borders.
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
  std::string sql = "PRAGMA page_size=" + std::to_string(kPageSize) +
                    ";CREATE TABLE ids(id INTEGER PRIMARY KEY, v TEXT);"
                    "CREATE INDEX ids_v ON ids(v);BEGIN;";
  for (int i = 1; i <= count; ++i) {
    // A rebuild that splits the dumped SQL at semicolons or quotes the texts wrongly would change
    // or lose these values.
    std::string value = "it's \"row\" " + std::to_string(i) + "; DROP TABLE ids; --";
    rows[i] = value;
    // %Q puts the text in single quotes and doubles the ones inside, so it's becomes 'it''s. The
    // result belongs to SQLite's allocator and must go back through sqlite3_free.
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
  // Read-only, so that looking at a store can neither create a missing file nor change the one
  // under test.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT id, v FROM ids ORDER BY id", -1, &stmt, nullptr) ==
        SQLITE_OK) {
      // A step that fails ends the loop just as the last row does, so the rows read up to then are
      // returned.
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        // The column must not be NULL, because a string cannot be assigned from a null pointer;
        // MakeDatabase writes a text in each row.
        rows[sqlite3_column_int64(stmt, 0)] =
            reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
      }
    }
    // The statement has to be finalized before the close, since sqlite3_close refuses a connection
    // that still has one. After a failed prepare the pointer is null and finalizing it does
    // nothing.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rows;
}

// Result of a query of one integer (page numbers and cell counts of the b-trees).
std::vector<std::pair<int64_t, int64_t>> Pages(const std::string& path, const char* sql) {
  std::vector<std::pair<int64_t, int64_t>> pages;
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  // A query that cannot be prepared, such as one on dbstat where SQLite was built without it,
  // gives an empty list; the callers' size assertions catch that.
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW)
      pages.emplace_back(sqlite3_column_int64(stmt, 0), sqlite3_column_int64(stmt, 1));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return pages;
}

// Pages count from 1, so page 3 covers bytes 8192 to 12287. The file keeps its length, and 0xa5 is
// no valid b-tree page type, so SQLite rejects the page once it reads it.
void OverwritePage(const std::string& path, int64_t page) {
  std::string data = ReadFile(path);
  // A failed ASSERT leaves only this helper; the test that called it goes on.
  ASSERT_GE(data.size(), static_cast<size_t>(page * kPageSize));
  std::fill_n(data.begin() + (page - 1) * kPageSize, kPageSize, '\xa5');
  WriteFile(path, data);
}

// What `sqlite3 <path> "PRAGMA integrity_check"` prints.
std::string ToolIntegrityCheck(const TempDir& scratch, const std::string& path) {
  std::string out = scratch / "check.out";
  // O_TRUNC drops the text of an earlier call, since one test checks several stores with the same
  // output file.
  platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions options;
  options.stdout_fd = fd.get();
  int exit_code = -1;
  // The exit code is collected but not compared. Callers judge by the printed text, which is
  // exactly "ok" and a line feed for a sound store.
  EXPECT_TRUE(platform::RunProcess({"sqlite3", path, "PRAGMA integrity_check"}, options, 30000,
                                   &exit_code));
  fd.reset();
  return ReadFile(out);
}

// Names in dir that are name + a 14-digit time + ".damaged".
std::vector<std::string> DamagedCopies(const std::string& dir, const std::string& name) {
  const std::string suffix = ".damaged";
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string file = entry.path().filename().string();
    // The length is compared first, so the offsets used afterwards lie inside the name. For
    // MSGIDS.DB it must be 9 + 14 + 8 = 31 characters.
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

// Gives each test an empty data root and sets the process-wide state anew: settings, ini file
// name, debug log, plug-in bindings and stop flag. Without that a test would start with what the
// one before it left behind.
class DatabaseRecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = Settings();
    // The debug log is written only while this is on, and the first test looks for its line there.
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

  // Members are built in this order, so home_ must stand before home_env_ and tracking_, which use
  // its path. They end in reverse, so the variable stops naming the directory before the directory
  // object ends.
  TempDir home_;
  // Kept apart from the data root, so that the output of the check does not lie among the files
  // recovery walks through.
  TempDir scratch_;
  ScopedEnv home_env_{"ZORVAT_HOME", home_.path()};
  ScopedEnv program_env_{"ZORVAT_PROGRAM_DIR", BinDir()};
  std::string tracking_ = home_ / "SMPPData/";
  GatewaySettings saved_;
};

// Only the index is destroyed, so the table still holds all 500 rows and none may be missing
// afterwards. The sound store beside it must come through without a damaged copy, which shows that
// only stores failing the check are replaced.
TEST_F(DatabaseRecoveryTest, DamagedIndexIsRebuiltWithEveryRow) {
  std::string path = tracking_ + "MSGIDS.DB";
  Rows rows = MakeDatabase(path, 500);
  std::string sound = tracking_ + "SOUND.DB";
  Rows sound_rows = MakeDatabase(sound, 20);
  // The root page has to be looked up while the file is still whole. The constant 0 fills the
  // second column that Pages reads.
  auto index = Pages(path, "SELECT rootpage, 0 FROM sqlite_master WHERE name = 'ids_v'");
  ASSERT_EQ(index.size(), 1u);
  OverwritePage(path, index[0].first);
  // Guards the set-up: if the tool did not notice the damage, the checks after recovery would
  // prove nothing.
  ASSERT_NE(ToolIntegrityCheck(scratch_, path), "ok\n");

  // The empty list names no store of the data root; the files here are found by walking the
  // tracking directory.
  RecoverDamagedDatabases({}, nullptr);

  EXPECT_EQ(ToolIntegrityCheck(scratch_, path), "ok\n");
  EXPECT_EQ(ReadRows(path), rows);
  EXPECT_EQ(DamagedCopies(tracking_, "MSGIDS.DB").size(), 1u);
  EXPECT_FALSE(Exists(path + ".tmp"));
  EXPECT_EQ(ReadRows(sound), sound_rows);
  EXPECT_TRUE(DamagedCopies(tracking_, "SOUND.DB").empty());
  std::string log = ReadFile(home_ / "SMSDEBUG.LOG");
  EXPECT_NE(log.find("DatabaseIsCorrupt:  " + path), std::string::npos) << log;
}

// Destroys one leaf page of the table. Each cell of such a leaf is one row, so ncell tells exactly
// how many rows may be missing: the restored store must hold 2000 minus that number.
TEST_F(DatabaseRecoveryTest, UnreadablePageLosesOnlyItsOwnRowsInSubdirectories) {
  std::string dir = tracking_ + "SMPP - a/";
  std::filesystem::create_directories(dir);
  std::string path = dir + "IDS.db";  // matched without case
  Rows rows = MakeDatabase(path, 2000);
  auto leaves = Pages(path,
                      "SELECT pageno, ncell FROM dbstat WHERE name = 'ids' AND pagetype = 'leaf'"
                      " ORDER BY pageno");
  // With more than three leaves, leaves[1] has neighbours on both sides, so the rows behind the
  // gap show that the dump goes on past it.
  ASSERT_GT(leaves.size(), 3u);
  auto [page, cells] = leaves[1];
  OverwritePage(path, page);

  RecoverDamagedDatabases({}, nullptr);

  EXPECT_EQ(ToolIntegrityCheck(scratch_, path), "ok\n");
  Rows restored = ReadRows(path);
  // The shell ends a dump that met a bad page with a rollback; every other row must survive.
  EXPECT_EQ(restored.size(), rows.size() - static_cast<size_t>(cells));
  // For an id that was never written rows[id] gives an empty text, so an invented row fails here
  // too.
  for (const auto& [id, value] : restored) EXPECT_EQ(rows[id], value) << id;
  EXPECT_EQ(DamagedCopies(dir, "IDS.db").size(), 1u);
}

// Both directory trees hold one store at the top and one in a subdirectory, and all four must be
// repaired. OTHER.DB shows that a store is picked by its extension and needs no known name.
TEST_F(DatabaseRecoveryTest, ACustomTrackingDirectoryLeavesNoStoreOutside) {
  // The SMSC id store follows MessageIDTrackingDir; the plug-in's other stores stay in SMPPData.
  TempDir custom;
  WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\nMessageIDTrackingDir=" + custom.path() + "/\r\n");
  // Values cached from the ini file before this write would hide the new directory.
  SMSIniFlushCache();
  std::filesystem::create_directories(custom / "SMPP - a");
  std::filesystem::create_directories(tracking_ + "sub");
  std::map<std::string, Rows> damaged;
  for (const std::string& path : {custom / "SMSCIDS.DB", custom / "SMPP - a/SMSCIDS.DB",
                                  tracking_ + "SARIDS.DB", tracking_ + "sub/OTHER.DB"}) {
    damaged[path] = MakeDatabase(path, 200);
    auto index = Pages(path, "SELECT rootpage, 0 FROM sqlite_master WHERE name = 'ids_v'");
    ASSERT_EQ(index.size(), 1u);
    OverwritePage(path, index[0].first);
    ASSERT_NE(ToolIntegrityCheck(scratch_, path), "ok\n") << path;
  }

  RecoverDamagedDatabases({}, nullptr);

  for (const auto& [path, rows] : damaged) {
    EXPECT_EQ(ToolIntegrityCheck(scratch_, path), "ok\n") << path;
    EXPECT_EQ(ReadRows(path), rows) << path;
    const std::filesystem::path p(path);
    EXPECT_EQ(DamagedCopies(p.parent_path().string(), p.filename().string()).size(), 1u) << path;
  }
}

// With PATH set to an empty directory the sqlite3 program cannot be found. The damaged file is
// then kept under its new name with its bytes unchanged, and no empty store takes its place.
TEST_F(DatabaseRecoveryTest, WithoutTheToolTheDamagedFileStaysAsideAndRecoveryStops) {
  TempDir empty_path;
  ScopedEnv path_env("PATH", empty_path.path());
  WriteFile(tracking_ + "A.DB", std::string(8192, 'x'));  // not a database at all
  // This file is just as damaged, so finding it untouched means the walk did not get to it. The
  // test therefore depends on A.DB being visited first.
  WriteFile(tracking_ + "B.DB", std::string(8192, 'y'));

  RecoverDamagedDatabases({}, nullptr);

  EXPECT_FALSE(Exists(tracking_ + "A.DB"));
  ASSERT_EQ(DamagedCopies(tracking_, "A.DB").size(), 1u);
  EXPECT_EQ(ReadFile(tracking_ + DamagedCopies(tracking_, "A.DB")[0]), std::string(8192, 'x'));
  EXPECT_FALSE(Exists(tracking_ + "A.DB.tmp"));
  // The walk ended at the first damaged file.
  EXPECT_EQ(ReadFile(tracking_ + "B.DB"), std::string(8192, 'y'));
}

TEST_F(DatabaseRecoveryTest, NothingHappensWhenStoppingOrWithoutThePlugin) {
  // A file that recovery would move aside if it ran, so its presence after both calls shows that
  // nothing was done.
  WriteFile(tracking_ + "A.DB", std::string(8192, 'x'));
  SetStopFlag();
  RecoverDamagedDatabases({}, nullptr);
  EXPECT_TRUE(Exists(tracking_ + "A.DB"));
  // Cleared so that the second half is held back by the missing plug-in alone.
  ResetStopFlagForTests();

  TempDir no_plugins;
  ScopedEnv program_env("ZORVAT_PROGRAM_DIR", no_plugins.path());
  // Drops a binding made earlier, so that the plug-in is looked up again, now in the empty
  // directory.
  ResetPluginBindingsForTests();
  RecoverDamagedDatabases({}, nullptr);
  EXPECT_TRUE(Exists(tracking_ + "A.DB"));
  EXPECT_TRUE(DamagedCopies(tracking_, "A.DB").empty());
}

// The stores of the data root, written and read through their own routines.
struct RootStore {
  const char* file;
  // The user and message id pairs derive further fields from the key, so their lookups also notice
  // a row whose contents have changed.
  bool (*add)(const std::string& key);
  bool (*has)(const std::string& key);
};

// Opens and closes the store within the call, on failure of the insert too, so no handle outlives
// the data root it belongs to.
bool AddUser(const std::string& key) {
  UserStoreHandle* handle = nullptr;
  if (!SMSOpenUserFile(&handle, kUserStoreRead | kUserStoreWrite)) return false;
  SMSUserRecord record{};
  SetRecordText(record.user_name, sizeof record.user_name, key);
  SetRecordText(record.full_name, sizeof record.full_name, "name of " + key);
  const bool ok = SMSAddUser(handle, record) != 0;
  SMSCloseUserFile(handle);
  return ok;
}
bool HasUser(const std::string& key) {
  UserStoreHandle* handle = nullptr;
  if (!SMSOpenUserFile(&handle, kUserStoreRead)) return false;
  SMSUserRecord record{};
  // A row found by its key but with another full name counts as missing.
  const bool ok = SMSFindUserRecord(handle, key, &record) != 0 &&
                  GetRecordText(record.full_name, sizeof record.full_name) == "name of " + key;
  SMSCloseUserFile(handle);
  return ok;
}
bool AddMessageId(const std::string& key) {
  return SMSCMessageIdAdd("SMPP - a", key, "GW" + key, "user", "sender", "4477") != 0;
}
bool HasMessageId(const std::string& key) {
  std::string id;
  return SMSCMessageIdGet("SMPP - a", key, &id, nullptr, nullptr, nullptr) != 0 && id == "GW" + key;
}
bool AddNotification(const std::string& key) {
  return MMSNotificationAdd("Modem - a", "http://mmsc/" + key) != 0;
}
bool HasNotification(const std::string& key) {
  return MMSNotificationExist("Modem - a", "http://mmsc/" + key) != 0;
}
bool AddRelayUser(const std::string& key) {
  char record[512] = {};
  // At most 50 characters of the key are copied, and the rest of the record stays zero.
  std::snprintf(record, 51, "%s", key.c_str());
  // The order matters: the plug-in's function may be called only after the library has loaded.
  return LoadSqlLibrary() && Sarvoq().sqlTolvexAddUser(record) != 0;
}
bool HasRelayUser(const std::string& key) {
  char record[512] = {};
  return LoadSqlLibrary() && Sarvoq().sqlTolvexFindUserRecord(key.c_str(), record) != 0 &&
         std::string(record) == key;
}

constexpr RootStore kUsers = {"SMSUSERS.DB", AddUser, HasUser};
constexpr RootStore kMessageIds = {"SMSCMSGID.DB", AddMessageId, HasMessageId};
constexpr RootStore kNotifications = {"MMSNOTIFY.DB", AddNotification, HasNotification};
constexpr RootStore kRelayUsers = {"TOLVEXUSERS.DB", AddRelayUser, HasRelayUser};

// Zero padding gives the keys one length, so 7 becomes k00007; no key is the beginning of another,
// and they sort by number.
std::string Key(int n) {
  char key[16];
  std::snprintf(key, sizeof key, "k%05d", n);
  return key;
}

// Has to be large enough for each store to pass the check for more than four pages in Damage.
constexpr int kRows = 600;

// The stores filled with kRows rows each by another process, as by the program's earlier run,
// and folded into their main files.
void FillInAnotherProcess(std::initializer_list<RootStore> stores) {
  // Since a child fills the stores, the test process holds no connection or cached page of them
  // from the filling when it damages the files.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (const RootStore& store : stores) {
      for (int n = 0; n < kRows; ++n) {
        // _exit skips the exit handlers and stream buffers copied from the parent, which would
        // otherwise run or be written twice.
        if (!store.add(Key(n))) _exit(1);
      }
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (const RootStore& store : stores) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((GetProgramDataDirectory() + store.file).c_str(), &db), SQLITE_OK);
    // Moves pages still in the write-ahead log into the main file and empties the log. Left there,
    // intact copies could cover the damage done to the main file afterwards.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
}

// What a crash or a full disk leaves: a page overwritten, the file cut inside a page, the file
// cut inside its first page.
enum class Harm { kPage, kCutMidPage, kCutInFirstPage };
void Damage(const std::string& path, Harm harm) {
  std::string data = ReadFile(path);
  const size_t pages = data.size() / kPageSize;
  // Keeps the middle page clear of the first and the last. With 9 pages, kPage overwrites page 5,
  // and kCutMidPage keeps four whole pages and 1365 bytes of the fifth.
  ASSERT_GT(pages, 4u) << path;
  switch (harm) {
    case Harm::kPage:
      OverwritePage(path, static_cast<int64_t>(pages / 2 + 1));
      break;
    case Harm::kCutMidPage:
      WriteFile(path, data.substr(0, (pages / 2) * kPageSize + kPageSize / 3));
      break;
    case Harm::kCutInFirstPage:
      // The SQLite file header alone takes 100 bytes, so 50 leave neither schema nor rows.
      WriteFile(path, data.substr(0, 50));
      break;
  }
}

int CountRows(const RootStore& store) {
  int found = 0;
  // Asks the store's own lookup for each key instead of counting in SQL, so a row counts only if
  // the program itself can find it.
  for (int n = 0; n < kRows; ++n) found += store.has(Key(n)) ? 1 : 0;
  return found;
}

// NoteLoss receives nothing but the text, so the list it fills is global; each round empties it
// before recovery starts.
std::vector<std::string> g_losses;
void NoteLoss(const std::string& text) {
  g_losses.push_back(text);
}

// Each store of the data root, damaged as a crash or a full disk leaves it (a page overwritten,
// the file cut inside a page, the file cut inside its first page), is repaired before its first
// reader: the rows that survive are found by the store's own lookup and the store takes new
// rows; a store left without any row starts empty and the loss is reported.
TEST_F(DatabaseRecoveryTest, DataRootStoresAreRecoveredBeforeTheirFirstReader) {
  const std::initializer_list<RootStore> stores = {kUsers, kMessageIds, kNotifications,
                                                    kRelayUsers};
  const struct {
    const char* name;
    Harm damage;
  } damages[] = {{"page overwritten", Harm::kPage},
                 {"cut inside a page", Harm::kCutMidPage},
                 {"cut inside the first page", Harm::kCutInFirstPage}};
  for (const auto& d : damages) {
    SCOPED_TRACE(d.name);
    TempDir home;
    // Must be set before the stores are filled: the child inherits it and so writes to this
    // round's home, not the fixture's.
    ScopedEnv env("ZORVAT_HOME", home.path());
    FillInAnotherProcess(stores);
    for (const RootStore& store : stores) Damage(home / store.file, d.damage);

    g_losses.clear();
    RecoverDamagedDatabases({"SMSUSERS.DB", "SMSCMSGID.DB", "MMSNOTIFY.DB", "TOLVEXUSERS.DB"},
                            NoteLoss);

    for (const RootStore& store : stores) {
      SCOPED_TRACE(store.file);
      const std::string path = home / store.file;
      EXPECT_EQ(DamagedCopies(home.path(), store.file).size(), 1u);
      const int found = CountRows(store);
      // A cut that takes the pages leading to the rows leaves none the dump can reach.
      const bool reported = std::any_of(g_losses.begin(), g_losses.end(), [&](const auto& text) {
        // The blanks around the path keep it from matching a longer one, such as the path with the
        // 14-digit time of a damaged copy behind it.
        return text.find(" " + path + " ") != std::string::npos;
      });
      // A report is due exactly when no row came back; a store that kept even one row must not be
      // reported as lost.
      EXPECT_EQ(reported, found == 0) << found;
      if (d.damage == Harm::kPage) {
        // More than 150 of the 600 rows. How many survive depends on which page lies in the
        // middle, so only a lower bound is checked.
        EXPECT_GT(found, kRows / 4);
      }
      if (d.damage == Harm::kCutInFirstPage) {
        EXPECT_EQ(found, 0);
      }
      // Not of the k00000 form, so it cannot be one of the rows filled in before.
      EXPECT_TRUE(store.add("new row"));
      EXPECT_TRUE(store.has("new row"));
      EXPECT_EQ(ToolIntegrityCheck(scratch_, path), "ok\n");
    }
    // Closes the message id store before the next round names another data root and this round's
    // directory goes.
    SMSCMessageIdCloseStore();
  }
}

// Each program repairs the stores it opens before its listeners serve: started on a store with
// an overwritten page and one cut inside its first page, it comes up, keeps the rows the damage
// spared and reports the store that starts empty to the event log (and the gateway, whose alert
// mails no relay takes here, in a mail file).
TEST_F(DatabaseRecoveryTest, EachProgramStartsWithItsDamagedStoresRepaired) {
  const struct {
    const char* program;
    const char* ini;
    RootStore damaged;
    // For the relay this is the same store as damaged; one_store below picks out that case.
    RootStore lost;
  } programs[] = {{"Parlens", "PARLEN.INI", kUsers, kNotifications},
                  {"Tolvex", "TOLVEX.INI", kRelayUsers, kRelayUsers}};
  for (const auto& p : programs) {
    SCOPED_TRACE(p.program);
    TempDir home;
    ScopedEnv env("ZORVAT_HOME", home.path());
    // Also the sign that the program is up: the test waits until this port accepts a connection.
    const uint16_t port = testing_support::FreeTcpPort();
    // The relay's alert mails go to a closed loopback port, never to the outside.
    const std::string parlen = "[PARLEN]\r\nDebug=Yes\r\nAlertEMailRecip=ops@example.org\r\n";
    if (std::string(p.program) == "Parlens") {
      WriteFile(home / "PARLEN.INI", parlen + "WebPort=" + std::to_string(port) + "\r\n");
    } else {
      WriteFile(home / "PARLEN.INI", parlen);
      WriteFile(home / "TOLVEX.INI",
                "[TOLVEX]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port) +
                    "\r\nSMTPPort=" + std::to_string(testing_support::FreeTcpPort()) +
                    "\r\nPOP3Port=" + std::to_string(testing_support::FreeTcpPort()) +
                    "\r\nRelayHost=127.0.0.1:" + std::to_string(testing_support::FreeTcpPort()) +
                    "\r\n");
    }
    // The std::string on the left makes this compare the texts and not the two pointers.
    const bool one_store = std::string(p.damaged.file) == p.lost.file;
    // One file can show only one of the two harms. The total loss is chosen, and the checks for
    // spared rows are skipped.
    if (one_store) {
      FillInAnotherProcess({p.damaged});
      Damage(home / p.lost.file, Harm::kCutInFirstPage);
    } else {
      FillInAnotherProcess({p.damaged, p.lost});
      Damage(home / p.damaged.file, Harm::kPage);
      Damage(home / p.lost.file, Harm::kCutInFirstPage);
    }

    testing_support::ProgramRun run(p.program, home.path(),
                                    testing_support::TestInstance(std::string("db") + p.program));
    ASSERT_TRUE(run.Start());
    // Repair comes before the listeners, so once the port answers the files can be inspected.
    ASSERT_TRUE(testing_support::WaitFor([&] { return testing_support::CanConnect(port); },
                                         std::chrono::seconds(30)))
        << run.Stderr();
    EXPECT_EQ(DamagedCopies(home.path(), p.lost.file).size(), 1u);
    EXPECT_EQ(CountRows(p.lost), 0);
    if (!one_store) {
      EXPECT_EQ(DamagedCopies(home.path(), p.damaged.file).size(), 1u);
      EXPECT_GT(CountRows(p.damaged), kRows / 4);
    }
    const std::string lost_text = "Database " + (home / p.lost.file) + " was damaged";
    EXPECT_NE(ReadFile(home / "EVENTLOG.LOG").find(lost_text), std::string::npos)
        << ReadFile(home / "EVENTLOG.LOG");
    if (!one_store) {
      std::string mails;
      // The test does not know the name of the mail file, so the texts of all files in the
      // directory are joined and searched.
      for (const auto& e : std::filesystem::directory_iterator(home / "TOLVEXOUT"))
        mails += ReadFile(e.path());
      EXPECT_NE(mails.find(lost_text), std::string::npos) << mails;
    }
    run.Signal(SIGTERM);
    // Exit code 0 shows that SIGTERM led to an orderly end.
    EXPECT_EQ(run.Wait(30000), 0) << run.Stderr();
    SMSCMessageIdCloseStore();
  }
}

}  // namespace
