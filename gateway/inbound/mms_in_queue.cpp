// The MMS notification queue: folders, entry format, lock and the start of retrieval threads.
#include "gateway/inbound/mms_in_queue.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>

#include "gateway/inbound/mms_retrieval.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/directories.h"
#include "quendal/mms_notifications.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "runtime/thread_frame.h"
#include "text/text_compare.h"
#include "text/text_format.h"

namespace {

// mms_pushes.cpp logs under the same tag, so a push and the queueing it leads to read as one run
// in the debug log.
constexpr const char* kTag = "ThreadProcessInboundSMS";
// The name does not end in ".Q", so the retrieval scan for "*.Q" passes it by.
// ThreadProcessInboundMMS spells the same name out when it deletes the file; change both together.
constexpr const char* kLockName = "MMSINQ.LCK";
// "Notification=" takes 13 of these characters, so at most 1010 hex digits, or 505 bytes, of a
// notification can be read back.
constexpr size_t kLineMax = 1023;
constexpr size_t kLocationMax = 1023;
constexpr int kStartWaitMs = 5000;

bool IsFolder(const std::string& path) {
  return platform::StatPath(path).is_dir;
}

// Leading blanks, an optional sign and the digits up to the first other character.
int LeadingDecimal(std::string_view text) {
  // "  +12x" gives 12 and "-3" gives -3. Without a digit the result is 0, so an unreadable
  // RetryCount counts as no earlier failure.
  size_t pos = 0;
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  bool negative = false;
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  long long value = 0;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
    if (value < 1000000000) value = value * 10 + (text[pos] - '0');
    ++pos;
  }
  return static_cast<int>(negative ? -value : value);
}

SystemTime EntryTime(std::string_view text) {
  // ParseQueueTimestamp gives 2000-01-01 unless 14 digits lead.
  return ParseQueueTimestamp(text);
}

// Two digits make a byte, high half first. An odd last digit becomes the high half, so "8C8" gives
// 8C 80, and a character that is no hex digit counts as 0 instead of ending the decoding.
std::vector<uint8_t> DecodeHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  bytes.reserve(hex.size() / 2 + 1);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int high = HexValue(hex[i]);
    const int low = i + 1 < hex.size() ? HexValue(hex[i + 1]) : 0;
    bytes.push_back(static_cast<uint8_t>((high < 0 ? 0 : high) << 4 | (low < 0 ? 0 : low)));
  }
  return bytes;
}

// Calls fn(line) for each line of text (CR LF or LF ended), each cut to kLineMax characters; the
// rest of a longer line is a further line that no key matches.
template <typename Fn>
void ForEachLine(std::string_view text, Fn fn) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The walk goes on after the line feed, so what lies beyond kLineMax in a line does not reach
    // fn. A false from fn ends the walk early.
    if (!fn(line.substr(0, kLineMax))) return;
    pos = end + 1;
  }
}

// Names that would climb out of MMSINQ stay in it.
bool IsSafeFolderName(std::string_view name) {
  // Slashes and backslashes are not tested here: GetMmsInQueueDirectory has already turned them
  // into "-" when it asks.
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name)
    if (static_cast<unsigned char>(c) < 0x20) return false;
  return true;
}

// The static lives in a function, so it is built at first use and does not depend on
// initialization order. It has no lock: set the hook before other threads queue notifications.
std::function<void(std::string_view)>& ThreadStartHook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

}  // namespace

void SetMmsThreadStartHookForTests(std::function<void(std::string_view modem_name)> hook) {
  ThreadStartHook() = std::move(hook);
}

std::string GetMmsInQueueDirectory(std::string_view modem_name) {
  const std::string base = GetPrivateDataDirectory() + "MMSINQ";
  if (!platform::StatPath(base).exists) platform::MakeDirectories(base);
  std::string path = base + "/";
  if (modem_name.empty()) return path;
  std::string name(modem_name);
  // "GSM:1/2" becomes "GSM-1-2". Names that differ only in these characters share a folder, a lock
  // and so one thread; that works because each entry carries its own ModemName, from which its
  // settings are read.
  for (char& c : name)
    if (c == ':' || c == '/' || c == '\\' || c == '*' || c == '?') c = '-';
  if (!IsSafeFolderName(name)) return path;
  path += name;
  if (!platform::StatPath(path).exists) platform::MakeDirectory(path);
  // The result is checked on disk, not by what MakeDirectory returned. A folder that could not be
  // made, or a plain file of that name, sends the entries to MMSINQ itself.
  if (!IsFolder(path)) return base + "/";
  return path + "/";
}

std::string BuildMmsInQueueEntry(std::string_view recipient, std::string_view modem_name,
                                 std::span<const uint8_t> notification,
                                 std::string_view content_location) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string hex;
  hex.reserve(notification.size() * 2);
  for (uint8_t b : notification) {
    // High half first, as DecodeHex expects: 0x8C is written "8C".
    hex += kHex[b >> 4];
    hex += kHex[b & 0x0F];
  }
  std::string content = "[MMSINQ]\r\n";
  // The suffix is added here, so callers pass the bare number; ProcessMmsPush keeps its own
  // suffixed copy for reports only.
  if (!recipient.empty()) AppendQueueFileLine(content, "To", std::string(recipient) + "/TYPE=PLMN");
  if (!modem_name.empty()) AppendQueueFileLine(content, "ModemName", modem_name);
  AppendQueueFileLine(content, "Notification", hex);
  AppendQueueFileLine(content, "ContentLocation", content_location.substr(0, kLocationMax));
  return content;
}

bool ReadMmsInQueueEntry(std::string_view text, MmsInQueueEntry& entry) {
  // Fields the text does not mention must hold their defaults, not values left from an entry read
  // before.
  entry = MmsInQueueEntry();
  bool in_section = false;
  bool found = false;
  ForEachLine(text, [&](std::string_view line) {
    if (!in_section) {
      // The header may stand anywhere in its line and in any letter case. The rest of that line is
      // not read for keys.
      if (FindNoCasePlain(line, "[MMSINQ]") != std::string_view::npos) in_section = found = true;
      return true;
    }
    size_t lead = 0;
    while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
    line.remove_prefix(lead);
    // The next section header ends the entry; keys below it belong to something else.
    if (!line.empty() && line[0] == '[') return false;
    // The key includes its "=", so "To =x" is not recognised. When a key occurs twice the later
    // line wins.
    auto value = [&](std::string_view key, std::string_view* out) {
      if (!StartsWithNoCase(line, key)) return false;
      *out = line.substr(key.size());
      return true;
    };
    std::string_view v;
    if (value("To=", &v)) {
      entry.to = std::string(v.substr(0, 149));
    } else if (value("ModemName=", &v)) {
      entry.modem_name = std::string(v.substr(0, 249));
    } else if (value("ContentLocation=", &v)) {
      entry.content_location = std::string(v.substr(0, 249));
    } else if (value("Notification=", &v)) {
      entry.notification = DecodeHex(v);
    } else if (value("RetryCount=", &v)) {
      entry.retry_count = LeadingDecimal(v);
    } else if (value("LastRetryTime=", &v)) {
      entry.last_retry_time = EntryTime(v);
    } else if (value("FirstAttemptTime=", &v)) {
      entry.first_attempt_time = EntryTime(v);
    }
    return true;
  });
  return found;
}

// The count comes from the parsed entry, but the kept part is copied byte for byte, so lines this
// code does not know survive a retry if they stand above the cut.
std::string WithRetryLines(std::string_view text, time_t now, int* new_count) {
  MmsInQueueEntry entry;
  ReadMmsInQueueEntry(text, entry);
  // Cut at the first "RetryCount=" line after the section header (the end without either).
  size_t cut = text.size();
  size_t pos = 0;
  bool in_section = false;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    // The line keeps its line end, so pos and next are true offsets into text. ForEachLine cannot
    // serve here because it hands out shortened views without their positions.
    std::string_view line = text.substr(pos, next - pos);
    if (!in_section) {
      in_section = FindNoCasePlain(line.substr(0, kLineMax), "[MMSINQ]") != std::string_view::npos;
    } else {
      size_t lead = 0;
      while (lead < line.size() && (line[lead] == ' ' || line[lead] == '\t')) ++lead;
      if (StartsWithNoCase(line.substr(lead), "RetryCount=")) {
        cut = pos;
        break;
      }
    }
    pos = next;
  }
  std::string out(text.substr(0, cut));
  // Without this a last line lacking its line feed would run together with the first line added.
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  const int count = entry.retry_count + 1;
  const std::string stamp = FormatQueueTimestamp(SystemTimeFromUnix(now));
  // This goes above RetryCount on purpose. The next failure cuts at "RetryCount=1" and appends
  // "RetryCount=2", while the first time, standing before the cut, is kept and can drive the
  // 24-hour limit in ProcessEntry.
  if (count == 1) out += "FirstAttemptTime=" + stamp + "\r\n";
  out += Printf("RetryCount=%u\r\n", static_cast<unsigned>(count));
  out += "LastRetryTime=" + stamp + "\r\n";
  if (new_count) *new_count = count;
  return out;
}

bool QueueMmsNotification(std::string_view modem_name, std::string_view recipient,
                          std::span<const uint8_t> notification, std::string_view location) {
  // A repeat counts as success, so the sender is not asked to try again, and no thread is started
  // for it.
  if (MMSNotificationExist(modem_name, location)) {
    DebugLog(kTag, "MMS Notification is a duplicate, discarding...");
    DebugLog(kTag, location);
    return true;
  }
  bool queued = false;
  PendingQueueFile file = CreateUniqueFile(GetMmsInQueueDirectory(modem_name), "Q");
  if (file.valid()) {
    const std::string path = file.path();
    if (CommitQueueFile(file,
                        BuildMmsInQueueEntry(recipient, modem_name, notification, location))) {
      queued = true;
      DebugLogF(kTag, "MMS Notification queued as %s", path.c_str());
      // Recorded only after the commit. The other way round, a failed write would leave a pair
      // that makes the next delivery look like a duplicate, and the message would be lost; this
      // way a crash in between costs at most a second entry.
      MMSNotificationAdd(modem_name, location);
    }
  }
  if (!queued) DebugLog(kTag, "Unable to create MMS notification queue file");
  // This runs even when queueing failed, so entries already waiting in the folder still get a
  // thread.
  if (!modem_name.empty()) {
    if (ThreadStartHook())
      ThreadStartHook()(modem_name);
    else
      StartInboundMMSThread(modem_name);
  }
  return queued;
}

platform::UniqueFd AcquireMmsInQueueLock(const std::string& directory) {
  const std::string path = directory + kLockName;
  // A start probing with TryDeleteIfUnused may unlink the file between our create and our
  // claim; the claim sees that (the path no longer names the file) and we create it again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    FileOpenRequest request;
    request.read = true;
    request.write = true;
    request.disposition = FileDisposition::kOpenAlways;
    // Only the presence of the file matters here; the lock itself comes from ClaimQueueFile below.
    if (!CreateFileWithRetry(path, request, 0)) return platform::UniqueFd();
    int error = 0;
    platform::UniqueFd fd = platform::ClaimQueueFile(path, &error);
    if (fd) return fd;
    // ENOENT means the file vanished under us and is worth another round. Other errors, such as a
    // lock held elsewhere, end the attempt at once.
    if (error != ENOENT) return platform::UniqueFd();
  }
  return platform::UniqueFd();
}

void StartInboundMMSThread(std::string_view modem_name) {
  if (modem_name.empty()) return;
  const std::string lock = GetMmsInQueueDirectory(modem_name) + kLockName;
  // A lock file nobody holds is left over from an ended thread and is deleted. The second StatPath
  // covers a holder that removed the file itself in the meantime. Two callers may both get past
  // this; the thread that then fails to take the lock simply ends.
  if (platform::StatPath(lock).exists && !platform::TryDeleteIfUnused(lock) &&
      platform::StatPath(lock).exists)
    return;  // its thread holds it
  struct StartSignal {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  // Shared, not on the stack: after a timed-out wait this function has returned, yet the new
  // thread may still signal.
  auto signal = std::make_shared<StartSignal>();
  std::string name(modem_name);
  const bool started = StartFramedThread("ThreadProcessInboundMMS", [name, signal] {
    // The flag is ignored because the wait is over either way: this thread holds the lock or
    // another one does.
    ThreadProcessInboundMMS(name, [signal](bool) {
      std::lock_guard<std::mutex> guard(signal->mutex);
      signal->done = true;
      signal->cv.notify_all();
    });
  });
  // No thread means no signal, so waiting would only cost the full five seconds.
  if (!started) {
    DebugLogF(kTag, "Unable to start ThreadProcessInboundMMS for %s", name.c_str());
    return;
  }
  std::unique_lock<std::mutex> guard(signal->mutex);
  // The predicate covers a signal given before the wait began as well as spurious wakeups.
  signal->cv.wait_for(guard, std::chrono::milliseconds(kStartWaitMs), [&] { return signal->done; });
}
