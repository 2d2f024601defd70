/*
 * Removes stored data whose time is up, and halves of file pairs whose partner never came. The
 * retention purges read a number of days from the settings and compare it with the date in a name
 * or with a file's creation time. The orphan purges list a folder, collect its file names in lower
 * case, and delete each entry whose partner name is missing from that set. RunRelayPurges and
 * PurgeCrashLeftovers chain these steps. Nothing is remembered between runs: each one lists the
 * directories afresh.
 */
#include "relay/core/relay_purges.h"

#include <unistd.h>

#include <set>

#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_lock.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "relay/core/relay_directories.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/directory_tree.h"
#include "runtime/vasp_directories.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace {

// Only the low 16 bits of the setting count, and 0 means "use def". A missing key, text without a
// number and 65536 therefore all give the default, so a setting of 0 cannot switch a purge to
// "delete at once".
int RetainDays(const char* key, int def) {
  uint32_t n = ParseLeadingNumber(TolvexIniGetProfileString("TOLVEX", key, "", 500)) & 0xFFFF;
  return n == 0 ? def : static_cast<int>(n);
}

// Empty text is refused, so a caller may go on to take the digits apart.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects digits only, which callers ensure with AllDigits. The parts passed here have at most
// four digits, so the int cannot overflow.
int Number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// Needs exactly eight digits: "20240309" is split into 2024, 3 and 9.
bool IsDatedExpired(std::string_view yyyymmdd, int retain, const platform::LocalTime& today) {
  return IsPurgeDateExpired(Number(yyyymmdd.substr(0, 4)), Number(yyyymmdd.substr(4, 2)),
                            Number(yyyymmdd.substr(6, 2)), retain, today.year, today.month,
                            today.day);
}

// When a file was made, in seconds since 1970 (see DataFileMadeNs).
time_t CreatedAt(const platform::DirEntry& e) {
  return static_cast<time_t>(DataFileMadeNs(e) / 1000000000);
}

// Names are compared in lower case because the file system may hold "A1.INI" beside "a1.mms", and
// the two still belong together.
std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = CharToLower(c);
  return out;
}

}  // namespace

// Days before the month plus the day, and one more after February in a leap year: 1 March 2024 is
// 59 + 1 + 1 = 61. The month is clamped to 1..12 because it may come from a folder name and is
// used as an array index.
int PurgeDayOfYear(int year, int month, int day) {
  static const int kBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (month < 1) month = 1;
  if (month > 12) month = 12;
  int n = kBefore[month - 1] + day;
  if (year % 4 == 0 && month > 2) ++n;
  return n;
}

// Both dates become day numbers, and today is moved on by the length of the dated year when that
// year is earlier. For 20 December 2023 with 30 days, 354 + 30 = 384; on 19 January 2024 today is
// 19 + 365 = 384 and the item stays, a day later it goes.
bool IsPurgeDateExpired(int year, int month, int day, int retain_days, int today_year,
                        int today_month, int today_day) {
  int today = PurgeDayOfYear(today_year, today_month, today_day);
  if (year < today_year) today += year % 4 == 0 ? 366 : 365;
  return PurgeDayOfYear(year, month, day) + retain_days < today;
}

void PurgeOldDataDirectories(time_t now) {
  platform::LocalTime today = platform::ToLocalTime(now);
  int retain = RetainDays("DataRetainDays", 30);
  std::string dir = GetTolvexDataDirectory();
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*")) {
    // Whatever else lives in the data directory is left alone: only folders with a name of eight
    // digits are candidates for the tree delete.
    if (!e.is_dir || e.name.size() != 8 || !AllDigits(e.name)) continue;
    if (IsDatedExpired(e.name, retain, today)) DeleteDirectoryTree(dir + e.name);
  }
}

void PurgeOldLogs(time_t now) {
  platform::LocalTime today = platform::ToLocalTime(now);
  int retain = RetainDays("LogRetainDays", 90);
  std::string dir = GetTolvexLogDirectory();
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "TOLVEX-*.LOG")) {
    // "TOLVEX-" takes 7 characters and the date 8, so a shorter name has no full date to cut out.
    // This also keeps the substr below within the name.
    if (e.is_dir || e.name.size() < 15 || !StartsWithNoCase(e.name, "TOLVEX-")) continue;
    std::string_view date = std::string_view(e.name).substr(7, 8);
    if (!AllDigits(date)) continue;
    if (IsDatedExpired(date, retain, today)) platform::TryDeleteIfUnused(dir + e.name);
  }
}

void DeleteFilesOlderThan(const std::string& folder, time_t limit_unix) {
  std::string dir = folder;
  if (dir.empty()) return;
  if (dir.back() != '/') dir += '/';
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*")) {
    if (e.name == ".") continue;
    if (e.is_dir) {
      // Skipping names with a dot also skips "..", without which the recursion would climb out of
      // the folder.
      if (e.name.find('.') == std::string::npos) DeleteFilesOlderThan(dir + e.name, limit_unix);
      continue;
    }
    if (CreatedAt(e) < limit_unix) {
      DebugLog("DeleteFilesOlderThan", dir + e.name);
      platform::TryDeleteIfUnused(dir + e.name);
    }
  }
  ::rmdir(folder.c_str());  // only when empty
}

// Reads the same key as the store's day folders but falls back to 15 days, which puts the limit
// 1,296,000 seconds before now. Files lying directly in the top directory are not touched, only
// those in its sub-folders.
void PurgeOldMmsSmsData(time_t now) {
  int retain = RetainDays("DataRetainDays", 15);
  time_t limit = now - static_cast<time_t>(retain) * 1440 * 60;
  std::string dir = GetMmsSmsDataDirectory();
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*")) {
    if (!e.is_dir || e.name == "." || e.name.find('.') != std::string::npos) continue;
    DeleteFilesOlderThan(dir + e.name, limit);
  }
}

void PurgeOrphanQueueIni(time_t now) {
  PurgeOrphanQueueIniOlderThan(now, kOrphanAgeSeconds);
}

void PurgeOrphanQueueIniOlderThan(time_t now, time_t min_age) {
  std::string dir = GetRelayVaspQueueDirectory();
  std::vector<platform::DirEntry> entries = platform::ListDirectory(dir, "*");
  // The names come from the same listing as the records checked below, so the folder is read once
  // instead of once per record.
  std::set<std::string> mms;
  for (const platform::DirEntry& e : entries) {
    if (!e.is_dir) mms.insert(Lower(e.name));
  }
  for (const platform::DirEntry& e : entries) {
    if (e.is_dir || e.name.size() < 4) continue;
    std::string lower = Lower(e.name);
    if (lower.compare(lower.size() - 4, 4, ".ini") != 0) continue;
    // "A1.INI" is kept when the set holds "a1.mms".
    if (mms.count(lower.substr(0, lower.size() - 4) + ".mms") != 0) continue;
    if (now - CreatedAt(e) < min_age) continue;  // its MMS may be on the way
    platform::TryDeleteIfUnused(dir + e.name);
  }
}

// Age is taken from the folder's last write, not its creation, so a folder in which files are
// still being created does not count as idle.
void PurgeOrphanMmsInFolders(time_t now, time_t min_age) {
  const std::string dir = GetMMSInDirectory();
  std::vector<platform::DirEntry> entries = platform::ListDirectory(dir, "*");
  std::set<std::string> headers;
  for (const platform::DirEntry& e : entries) {
    if (!e.is_dir) headers.insert(Lower(e.name));
  }
  for (const platform::DirEntry& e : entries) {
    if (!e.is_dir || e.name == "." || e.name.find('.') != std::string::npos) continue;
    if (headers.count(Lower(e.name) + ".hdr") != 0) continue;
    // Writers fill the folder before its header appears: only a folder idle that long is left.
    if (now - static_cast<time_t>(e.write_time_ns / 1000000000) < min_age) continue;
    DebugLog("PurgeOrphanMmsInFolders", dir + e.name);
    DeleteDirectoryTree(dir + e.name);
  }
}

// There is no age check here: a message whose record is still to be written would be deleted too,
// so this must not run beside anything that stores messages. Only day folders (eight digits) and
// hour folders (two digits) are entered. A file counts as removed only when unlink succeeded.
size_t PurgeStoredMessagesWithoutRecord() {
  size_t removed = 0;
  const std::string root = GetTolvexDataDirectory();
  for (const platform::DirEntry& day : platform::ListDirectory(root, "*")) {
    if (!day.is_dir || day.name.size() != 8 || !AllDigits(day.name)) continue;
    const std::string day_dir = root + day.name + "/";
    for (const platform::DirEntry& hour : platform::ListDirectory(day_dir, "*")) {
      if (!hour.is_dir || hour.name.size() != 2 || !AllDigits(hour.name)) continue;
      const std::string hour_dir = day_dir + hour.name + "/";
      std::vector<platform::DirEntry> files = platform::ListDirectory(hour_dir, "*");
      std::set<std::string> records;
      for (const platform::DirEntry& e : files) {
        if (!e.is_dir) records.insert(Lower(e.name));
      }
      for (const platform::DirEntry& e : files) {
        const std::string lower = Lower(e.name);
        if (e.is_dir || lower.size() < 4 || lower.compare(lower.size() - 4, 4, ".mms") != 0) {
          continue;
        }
        if (records.count(lower.substr(0, lower.size() - 4) + ".ini") != 0) continue;
        DebugLog("PurgeStoredMessagesWithoutRecord", hour_dir + e.name);
        if (::unlink((hour_dir + e.name).c_str()) == 0) ++removed;
      }
    }
  }
  return removed;
}

// The stored messages go by the missing record alone; the other two steps get the short start age,
// since another process may be writing there.
void PurgeCrashLeftovers(time_t now) {
  PurgeStoredMessagesWithoutRecord();
  PurgeOrphanQueueIniOlderThan(now, kStartOrphanAgeSeconds);
  PurgeOrphanMmsInFolders(now, kStartOrphanAgeSeconds);
}

void RunRelayPurges(time_t now) {
  PurgeOldDataDirectories(now);
  PurgeOldLogs(now);
  PurgeOldMmsSmsData(now);
  PurgeOrphanQueueIni(now);
  PurgeOrphanMmsInFolders(now, kOrphanAgeSeconds);
}
