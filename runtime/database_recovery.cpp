// Start-up repair of damaged SQLite stores: test, move aside, dump and rebuild.
#include "runtime/database_recovery.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "quendal/directories.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "runtime/plugin_binding.h"
#include "runtime/stop_flag.h"

namespace {

constexpr char kTag[] = "RecoverDamagedDatabases";
constexpr char kCorruptTag[] = "DatabaseIsCorrupt";
constexpr int kToolTimeoutMs = 300000;
constexpr size_t kMaxSubdirectoryName = 250;
constexpr char kDefaultStoreDirectory[] = "SMPPData/";
// Written by the sqlite3 shell in place of COMMIT when it met unreadable pages; kept, it would
// throw away every row the dump did read.
constexpr std::string_view kRollbackTail = "ROLLBACK; -- due to errors\n";
constexpr std::string_view kCommitTail = "COMMIT;\n";

enum class Outcome { kDone, kNoTool };

std::string LossText(const std::string& path, const std::string& damaged) {
  return "Database " + path + " was damaged and could not be recovered; it starts empty (the " +
         "damaged copy is " + damaged + ")";
}

bool IsExecutable(const std::string& path) {
  platform::FileInfo info = platform::StatPath(path);
  return info.exists && !info.is_dir && ::access(path.c_str(), X_OK) == 0;
}

// sqlite3 in the installation directory, else the first on PATH; empty when there is none.
std::string FindSqliteTool() {
  std::string installed = GetRealProgramDirectory() + "sqlite3";
  if (IsExecutable(installed)) return installed;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/sqlite3";
    if (IsExecutable(candidate)) return candidate;
  }
  return {};
}

std::string Quoted(const std::string& path) {
  return path.find(' ') == std::string::npos ? path : "\"" + path + "\"";
}

// Moves the database with its WAL companions, so that the dump reads the last commits and no
// stale WAL attaches itself to the rebuilt file.
bool MoveDatabase(const std::string& from, const std::string& to) {
  int error = 0;
  if (!platform::MoveFileNoReplace(from, to, &error)) {
    DebugLogF(kTag, "cannot rename %s to %s: %s", from.c_str(), to.c_str(), strerror(error));
    return false;
  }
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string companion = from + suffix;
    if (!platform::StatPath(companion).exists) continue;
    if (!platform::MoveFileNoReplace(companion, to + suffix, &error)) {
      DebugLogF(kTag, "cannot rename %s: %s", companion.c_str(), strerror(error));
    }
  }
  return true;
}

// Ends the script with COMMIT where the shell wrote its error rollback. False when the script
// holds no row at all.
bool KeepReadableRows(const std::string& script_path) {
  std::string script;
  if (!platform::ReadWholeFile(script_path, script)) return false;
  const bool rows = script.find("\nINSERT INTO ") != std::string::npos;
  if (script.size() < kRollbackTail.size() ||
      script.compare(script.size() - kRollbackTail.size(), kRollbackTail.size(), kRollbackTail) !=
          0) {
    return rows;
  }
  script.replace(script.size() - kRollbackTail.size(), kRollbackTail.size(), kCommitTail);
  DebugLogF(kCorruptTag, "%s: dump met unreadable data; keeping the rows it read",
            script_path.c_str());
  platform::WriteWholeFile(script_path, script);
  return rows;
}

Outcome RecoverDatabase(const std::string& path, DatabaseLossReport report) {
  DebugLog(kCorruptTag, path);
  std::string damaged = path + platform::FormatTimeStamp(platform::LocalTimeNow()) + ".damaged";
  if (!MoveDatabase(path, damaged)) return Outcome::kDone;

  std::string script_path = path + ".tmp";
  platform::UniqueFd script = CreateFileWithRetry(
      script_path, {true, true, FileShare::kShared, FileDisposition::kCreateAlways}, 0);
  std::string tool = FindSqliteTool();
  if (tool.empty()) {
    DebugLogF(kTag, "sqlite3 not found; %s stays as %s", path.c_str(), damaged.c_str());
    script.reset();
    ::unlink(script_path.c_str());
    if (report) report(LossText(path, damaged));
    return Outcome::kNoTool;
  }
  if (!script) {
    DebugLogF(kTag, "cannot create %s", script_path.c_str());
    return Outcome::kDone;
  }

  DebugLog(kCorruptTag, Quoted(tool) + " " + Quoted(damaged) + " .dump");
  platform::SpawnOptions dump_options;
  dump_options.stdout_fd = script.get();
  // Error messages of the shell stay out of the script: written into it at random points
  // they would break statements and lose their rows.
  dump_options.stderr_fd = STDERR_FILENO;
  int exit_code = 0;
  if (!platform::RunProcess({tool, damaged, ".dump"}, dump_options, kToolTimeoutMs, &exit_code)) {
    DebugLogF(kTag, "%s .dump of %s did not finish", tool.c_str(), damaged.c_str());
  }
  script.reset();
  const bool rows = KeepReadableRows(script_path);

  platform::UniqueFd input = CreateFileWithRetry(
      script_path, {true, false, FileShare::kShared, FileDisposition::kOpenExisting}, 0);
  if (input && IsExecutable(tool)) {
    // Made here so that the rebuilt database gets the group mode, not the shell's default.
    platform::WholeFileOptions create;
    create.replace_existing = false;
    platform::WriteWholeFile(path, "", create);
    DebugLog(kCorruptTag, Quoted(tool) + " " + Quoted(path));
    platform::SpawnOptions load_options;
    load_options.stdin_fd = input.get();
    load_options.stdout_fd = STDOUT_FILENO;
    if (!platform::RunProcess({tool, path}, load_options, kToolTimeoutMs, &exit_code)) {
      DebugLogF(kTag, "%s did not finish rebuilding %s", tool.c_str(), path.c_str());
    }
    input.reset();
  }
  ::unlink(script_path.c_str());
  if (!rows && report) report(LossText(path, damaged));
  return Outcome::kDone;
}

}  // namespace

void RecoverDamagedDatabases(std::initializer_list<const char*> root_stores,
                             DatabaseLossReport report) {
  if (!LoadSqlLibrary() || !Sarvoq().sqlTestDatabaseOK) return;
  // The stores of the data root itself: only those named, as other files there are no stores.
  const std::string root = GetProgramDataDirectory();
  for (const char* name : root_stores) {
    if (IsStopping()) return;
    const std::string path = root + name;
    if (Sarvoq().sqlTestDatabaseOK(path.c_str()) != 0) continue;
    if (RecoverDatabase(path, report) == Outcome::kNoTool) return;
  }
  // The SMSC id store follows MessageIDTrackingDir, while the other stores of the SQL plug-in
  // stay in the default SMPPData; both trees are tested, each directory once.
  const std::string bases[] = {GetMessageIdTrackingDir(),
                               GetProgramDataDirectory() + kDefaultStoreDirectory};
  std::set<std::pair<dev_t, ino_t>> seen;
  for (const std::string& base : bases) {
    for (const platform::DirEntry& entry : platform::ListDirectory(base, "*")) {
      if (IsStopping()) return;
      if (!entry.is_dir || entry.name == "..") continue;
      if (entry.name != "." && entry.name.size() > kMaxSubdirectoryName) continue;
      std::string dir = entry.name == "." ? base : base + entry.name + "/";
      const platform::FileInfo info = platform::StatPath(dir);
      if (!info.exists || !seen.insert({info.dev, info.ino}).second) continue;
      for (const platform::DirEntry& file : platform::ListDirectory(dir, "*.DB")) {
        if (IsStopping()) return;
        if (file.is_dir) continue;
        std::string path = dir + file.name;
        if (Sarvoq().sqlTestDatabaseOK(path.c_str()) != 0) continue;
        if (RecoverDatabase(path, report) == Outcome::kNoTool) return;
      }
    }
  }
}
