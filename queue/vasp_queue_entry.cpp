// Route queue entries: bucket directories, the .INI text, the pair writer and the line rules.
#include "queue/vasp_queue_entry.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/data_root.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"
#include "text/value_rules.h"

namespace {

constexpr size_t kMaxLine = 1023;  // a recipient line stays under 1024 characters
// Bounds the retries in WriteVaspQueueEntry, so a directory full of clashing names ends in a
// logged failure and not in an endless loop.
constexpr int kMaxPairAttempts = 100;

// Shared by all callers of AddBulkVaspQueueBucket and read or changed only under mutex. counter is
// the number of names handed out so far, bucket the number in the current directory name.
struct BucketState {
  std::mutex mutex;
  uint64_t counter = 0;
  uint32_t bucket = 0;
  bool max_read = false;
  uint64_t max_entries = 10000;
};

// The state is never deleted, so a thread still running while the process exits can go on using
// it.
BucketState& Buckets() {
  static BucketState* state = new BucketState();
  return *state;
}

std::string StripControl(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  // The cast matters: where char is signed, bytes from 0x80 up would compare as negative and UTF-8
  // text would be lost.
  for (char c : v)
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  return out;
}

void AppendLine(std::string& out, std::string_view key, std::string_view value) {
  std::string line = std::string(key) + "=" + StripControl(value);
  // The limit covers key, "=" and value together; the line break comes on top of it.
  if (line.size() > kMaxLine) line.resize(kMaxLine);
  out += line;
  out += "\r\n";
}

}  // namespace

// Only names the directory and does not create it. With a limit of 10000, calls 1 to 10000 get the
// first bucket; call 10001 finds counter at 10000 and moves on to the next number.
std::string AddBulkVaspQueueBucket() {
  std::string dir = GetRelayVaspQueueDirectory();
  if (!IsYes(TolvexIniGetProfileString("TOLVEX", "EnableBulkVASPQ", "", 20))) return dir;
  BucketState& s = Buckets();
  uint32_t bucket;
  {
    std::lock_guard lock(s.mutex);
    if (!s.max_read) {
      std::string v = SMSIniGetProfileString("PARLEN", "MaxQDirEntries", "", 50);
      s.max_entries = v.empty() ? 10000 : std::strtoull(v.c_str(), nullptr, 10);
      // strtoull also gives 0 for text without digits, so such a value means 1000000 too. The
      // replacement keeps the modulo below from dividing by zero.
      if (s.max_entries == 0) s.max_entries = 1000000;
      s.max_read = true;
    }
    // The first call must be told apart, because 0 modulo any limit is 0 and would only step the
    // bucket up from 0.
    if (s.counter == 0) {
      s.bucket = static_cast<uint32_t>(time(nullptr));
    } else if (s.counter % s.max_entries == 0) {
      ++s.bucket;
    }
    ++s.counter;
    bucket = s.bucket;
  }
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08X/", bucket);
  return dir + hex;
}

void ResetVaspQueueBucketsForTests() {
  BucketState& s = Buckets();
  std::lock_guard lock(s.mutex);
  s.counter = 0;
  s.bucket = 0;
  s.max_read = false;
}

std::string BuildVaspQueueIni(std::string_view message_id, std::string_view sender,
                              const std::vector<std::string>& recipients) {
  std::string out = "[Routing]\r\n";
  AppendLine(out, "MessageID", message_id);
  if (!sender.empty()) AppendLine(out, "SenderAddress", sender);
  out += "\r\n[Recipients]\r\n";
  // Numbers follow the position in the vector from 1, and an empty recipient still gets its line,
  // so the numbering has no gaps.
  for (size_t i = 0; i < recipients.size(); ++i)
    AppendLine(out, "Recip" + std::to_string(i + 1), recipients[i]);
  out += "\r\n";
  return out;
}

// Each round takes a fresh unique .MMS name, derives the .INI name from it and commits both. Only
// a name clash on the .INI or in the commit starts another round; other failures end the call at
// once.
bool WriteVaspQueueEntry(const std::string& directory, std::string_view ini_text,
                         std::string_view mms_bytes, bool lower_case, VaspQueueEntryNames* names) {
  const char* mms_ext = lower_case ? "mms" : "MMS";
  const char* ini_ext = lower_case ? ".ini" : ".INI";
  for (int attempt = 0; attempt < kMaxPairAttempts; ++attempt) {
    PendingQueueFile mms = CreateUniqueFile(directory, mms_ext);
    if (!mms.valid()) {
      DebugLogF("WriteVaspQueueEntry", "cannot create a queue file in %s: %s", directory.c_str(),
                std::strerror(errno));
      return false;
    }
    // The extension has three letters in either case, so the stem keeps its dot: "q/01.MMS" gives
    // "q/01.", then "q/01" and finally "q/01.INI".
    std::string stem = mms.path().substr(0, mms.path().size() - 3);
    std::string ini_path = stem.substr(0, stem.size() - 1) + ini_ext;
    int error = 0;
    PendingQueueFile ini = CreateNamedQueueFile(ini_path, /*replace=*/false, &error);
    if (!ini.valid()) {
      if (error == EEXIST) continue;  // an .INI left without its .MMS holds this name
      return false;
    }
    // One commit for both, the .INI placed before the .MMS appears: a route thread that finds
    // the .MMS never reads a half-written recipient list, and an .INI that fails takes its .MMS
    // with it.
    std::string mms_path = mms.path();
    bool ini_placed = false;
    const int failed = CommitQueueFilesInOrder(ini, ini_text, mms, mms_bytes, &ini_placed);
    if (failed != 0) {
      // Saved first, because unlink may overwrite errno.
      const int why = errno;
      // Removed only when this call placed it; after a clash the file of that name belongs to
      // another entry.
      if (ini_placed) ::unlink(ini_path.c_str());
      if (why == EEXIST) continue;
      return false;
    }
    if (names) *names = VaspQueueEntryNames{mms_path, ini_path};
    return true;
  }
  DebugLogF("WriteVaspQueueEntry", "no free entry name in %s", directory.c_str());
  return false;
}

// Tries the two usual spellings with a single stat each and lists the directory only for mixed
// ones such as "x.Ini". The upper-case path returned at the end names no existing file, so a
// caller must still handle a failed open.
std::string FindVaspQueueIniPath(const std::string& mms_path) {
  size_t slash = mms_path.rfind('/');
  size_t dot = mms_path.rfind('.');
  // A dot before the last slash belongs to a directory: "a.b/file" has no extension and is kept
  // whole.
  std::string stem = (dot == std::string::npos || (slash != std::string::npos && dot < slash))
                         ? mms_path
                         : mms_path.substr(0, dot);
  std::string upper = stem + ".INI";
  if (platform::StatPath(upper).exists) return upper;
  std::string lower = stem + ".ini";
  if (platform::StatPath(lower).exists) return lower;
  std::string dir, base;
  platform::SplitSearchPath(upper, dir, base);
  std::vector<platform::DirEntry> found = platform::ListDirectoryNames(dir, base);
  for (const platform::DirEntry& e : found)
    if (!e.is_dir && e.name != ".") return platform::JoinPath(dir, e.name);
  return upper;
}

// "+1555/TYPE=VASP:a:b" gives the address "+1555" and the route list "a:b". With another type
// after "/TYPE=" the address is still cut there, but has_route_list stays false. Without any
// "/TYPE=" the whole value is the address.
VaspRecipientLine ParseVaspRecipientLine(std::string_view value) {
  VaspRecipientLine line;
  size_t type = FindNoCasePlain(value, "/TYPE=");
  line.address = std::string(value.substr(0, type));
  if (type != std::string_view::npos && StartsWithNoCase(value.substr(type), "/TYPE=VASP:")) {
    line.route_list = std::string(value.substr(type + 11));
    line.has_route_list = true;
  }
  return line;
}

bool RouteListNamesRoute(std::string_view list, std::string_view route) {
  size_t pos = 0;
  // In "a:b" the items start at 0 and 2. The position may equal the size, which makes the empty
  // item after a trailing colon count as an item.
  while (pos <= list.size()) {
    size_t colon = list.find(':', pos);
    std::string_view item =
        list.substr(pos, colon == std::string_view::npos ? std::string_view::npos : colon - pos);
    // An empty route matches nothing, even where the list has an empty item as in "a::b".
    if (!route.empty() && EqualsNoCase(item, route)) return true;
    if (colon == std::string_view::npos) break;
    pos = colon + 1;
  }
  return false;
}
