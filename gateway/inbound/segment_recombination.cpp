// Joining of received segment sets.
#include "gateway/inbound/segment_recombination.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <set>
#include <tuple>
#include <vector>

#include "gateway/inbound/inbound_filing.h"
#include "logs/message_logs.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/gsm_text.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "runtime/settings_record.h"
#include "text/text_format.h"
#include "text/value_rules.h"

namespace {

constexpr const char* kTag = "RecombineSARMessages";
constexpr time_t kWaitSeconds = 5 * 60;
constexpr time_t kUsWaitSeconds = 60;
constexpr size_t kSegmentDataMax = 1023;

std::atomic<RecombineClockFn> g_clock{nullptr};

time_t Now() {
  RecombineClockFn clock = g_clock.load();
  return clock ? clock() : time(nullptr);
}

struct SegmentName {
  std::string sender;  // as in the name
  uint32_t reference = 0;
  uint32_t total = 0;
  uint32_t sequence = 0;
};

// "<sender>-<ref>-<total>-<seq>.SAR"; false when the parts are not there.
bool ParseSegmentName(std::string_view name, SegmentName* out) {
  const size_t dot = name.rfind('.');
  std::string_view stem = name.substr(0, dot);
  const size_t first = stem.find('-');
  if (first == std::string_view::npos) return false;
  out->sender = std::string(stem.substr(0, first));
  std::string_view rest = stem.substr(first + 1);
  const size_t second = rest.find('-');
  if (second == std::string_view::npos) return false;
  const size_t third = rest.find('-', second + 1);
  if (third == std::string_view::npos) return false;
  return ParseWholeHex(rest.substr(0, second), &out->reference) &&
         ParseWholeDecimal(rest.substr(second + 1, third - second - 1), &out->total) &&
         ParseWholeDecimal(rest.substr(third + 1), &out->sequence);
}

// The port element alone, dropped without ports; a header that cannot be read stays as it is.
std::string JoinedUdh(const std::string& udh) {
  if (udh.empty()) return {};
  bool well_formed = udh.size() >= 2 && udh.size() % 2 == 0;
  for (char c : udh) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) well_formed = false;
  }
  if (well_formed) {
    const size_t length = std::stoul(udh.substr(0, 2), nullptr, 16);
    well_formed = length * 2 + 2 <= udh.size();
  }
  if (!well_formed) return udh;
  UdhConcatPorts ports;
  ParseUdhConcatAndPorts(udh, &ports);
  if (ports.destination_port == 0 && ports.source_port == 0) return {};
  char text[32];
  std::snprintf(text, sizeof text, "060504%02X%02X%02X%02X", ports.destination_port >> 8,
                ports.destination_port & 0xFF, ports.source_port >> 8, ports.source_port & 0xFF);
  return text;
}

void RemoveFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Writes the joined message of one set; false when nothing was written.
// "<sender>-<ref>-<total>.JOIN" in the top SMS-IN directory: the joined message while its
// segments are being deleted. Until it becomes an "in" file no worker takes it, and a joining
// that was cut off is finished from it, so a crash neither loses the message nor doubles it.
std::string JoinFilePath(const SegmentName& set) {
  char tail[48];
  std::snprintf(tail, sizeof tail, "-%x-%u.JOIN", set.reference, set.total);
  return GetSmsInDirectory() + set.sender + tail;
}

// A segment file as the join read it: only that file goes once the join is done, so a late
// segment written meanwhile at a name the join found free (or took over later) stays.
struct TakenSegment {
  uint32_t sequence = 0;
  uint64_t size = 0;
  int64_t write_time_ns = 0;
};

// "<sender>-<ref>-<total>.JOINSEGS" beside the join file: the segments it holds, one
// "<sequence> <size> <write time>" line each, written before the join file.
std::string TakenListPath(const std::string& join_path) {
  return join_path + "SEGS";
}

std::string FormatTaken(const std::vector<TakenSegment>& taken) {
  std::string text;
  for (const TakenSegment& t : taken) {
    char line[80];
    std::snprintf(line, sizeof line, "%u %llu %lld\n", t.sequence,
                  static_cast<unsigned long long>(t.size), static_cast<long long>(t.write_time_ns));
    text += line;
  }
  return text;
}

std::vector<TakenSegment> ParseTaken(const std::string& text) {
  std::vector<TakenSegment> taken;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    unsigned sequence = 0;
    unsigned long long size = 0;
    long long time_ns = 0;
    if (std::sscanf(text.substr(start, end - start).c_str(), "%u %llu %lld", &sequence, &size,
                    &time_ns) == 3)
      taken.push_back({sequence, size, time_ns});
    start = end + 1;
  }
  return taken;
}

void DeleteTakenSegments(const SegmentName& set, const std::vector<TakenSegment>& taken) {
  for (const TakenSegment& t : taken) {
    const std::string path = SegmentFilePath(set.sender, set.reference, set.total, t.sequence);
    const platform::FileInfo info = platform::StatPath(path);
    if (info.exists && info.size == t.size && info.write_time_ns == t.write_time_ns)
      RemoveFile(path);
  }
}

// Moves a finished join file into the queue under a new unique name; false when it stays.
bool ReleaseJoinFile(const std::string& join_path) {
  const std::string directory = GetSmsInQueueDirectory();
  CreateDirectoryPath(directory);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    char name[40];
    std::snprintf(name, sizeof name, "%08X.in", GetNextUniqueId());
    const std::string target = directory + Settings().message_id_prefix + name;
    int error = 0;
    if (platform::MoveFileNoReplace(join_path, target, &error)) {
      DebugLogF(kTag, "Created %s", target.c_str());
      IncrementStatsCounter(kCounterSmsInQSize, 1);
      return true;
    }
    if (error != EEXIST) break;
  }
  DebugLogF(kTag, "Unable to queue %s", join_path.c_str());
  return false;
}

// Join files left by an earlier run: the segments they hold go, then the message is queued.
void FinishInterruptedJoins(const std::string& dir) {
  for (const platform::DirEntry& entry : platform::ListDirectory(dir, "*.JOIN")) {
    if (entry.is_dir) continue;
    SegmentName set;
    std::string name = entry.name.substr(0, entry.name.rfind('.'));
    if (!ParseSegmentName(name + "-1.JOIN", &set) || set.total == 0) continue;
    const std::string join_path = dir + entry.name;
    std::string list;
    if (platform::ReadWholeFile(TakenListPath(join_path), list)) {
      DeleteTakenSegments(set, ParseTaken(list));
    } else {
      // Left by a build that kept no list: its set was all the segments there were.
      for (uint32_t i = 1; i <= set.total; ++i)
        RemoveFile(SegmentFilePath(set.sender, set.reference, set.total, i));
    }
    if (ReleaseJoinFile(join_path)) RemoveFile(TakenListPath(join_path));
  }
  // A list whose join file was never written belongs to a join that starts again.
  for (const platform::DirEntry& entry : platform::ListDirectory(dir, "*.JOINSEGS")) {
    const std::string list = dir + entry.name;
    if (!entry.is_dir && !platform::StatPath(list.substr(0, list.size() - 4)).exists)
      RemoveFile(list);
  }
}

bool JoinSet(const SegmentName& set, const std::vector<std::string>& contents,
             const std::vector<TakenSegment>& taken) {
  size_t first_valid = 0;
  while (first_valid < contents.size() && contents[first_valid].empty()) ++first_valid;
  if (first_valid == contents.size()) first_valid = 0;
  DebugLogF(kTag, "First valid segment is %zu", first_valid + 1);
  SMSMessageRecord head;
  LoadSMSMessageFromText(contents[first_valid], head);

  std::string data;
  for (const std::string& content : contents) {
    if (content.empty()) continue;
    SMSMessageRecord segment;
    LoadSMSMessageFromText(content, segment);
    std::string part = segment.data.substr(0, kSegmentDataMax);
    if (segment.binary && IsDcsGsm7Bit(segment.dcs) && !segment.udh.empty())
      part = GSM7ToUTF8String(segment.udh, part);
    data += part;
  }

  const std::string udh = JoinedUdh(head.udh);
  // The name's sender has lost its "-"; the segment's own line keeps the real address.
  const std::string sender = head.sender.empty() ? set.sender : head.sender;
  std::string content = "[SMS-IN]\r\n";
  AppendQueueFileLine(content, "Sender", sender);
  if (!head.recipient.empty()) AppendQueueFileLine(content, "PhoneNumber", head.recipient);
  if (!head.modem_name.empty()) AppendQueueFileLine(content, "ModemName", head.modem_name);
  if (!udh.empty()) AppendQueueFileLine(content, "UDH", udh);
  if (head.pid != 0) AppendQueueFileLine(content, "pid", HexNoZeros(head.pid));
  if (head.dcs != 0) AppendQueueFileLine(content, "dcs", HexNoZeros(head.dcs));
  if (!IsDcsGsm7Bit(head.dcs)) content += head.binary ? "Binary=1\r\n" : "Binary=0\r\n";
  content += "RecombineFlag=Yes\r\n";
  if (!head.received_smsc.empty()) AppendQueueFileLine(content, "ReceivedSMSC", head.received_smsc);
  if (!head.service_type.empty()) AppendQueueFileLine(content, "ServiceType", head.service_type);
  if (!head.smpp_options.empty()) AppendQueueFileLine(content, "SMPPOptions", head.smpp_options);
  if (head.flags & kFlagReceiptRequested) content += "ReceiptRequested=Yes\r\n";
  if (head.flags & kFlagNonDelReceiptRequested) content += "NonDelReceiptRequested=Yes\r\n";
  if (head.flags & kFlagIsReceipt) {
    if (head.flags & kFlagReceiptIntransit) {
      content += "ReceiptIntransit=Yes\r\n";
    } else if (head.flags & kFlagReceiptFailed) {
      content += "ReceiptFailed=Yes\r\n";
    } else if (head.flags & kFlagReceiptDelivered) {
      content += "ReceiptDelivered=Yes\r\n";
    }
    if (!head.receipt_message_id.empty())
      AppendQueueFileLine(content, "ReceiptMessageId", head.receipt_message_id);
  }
  AppendQueueFileTextLine(content, "Data", data);
  const std::string join_path = JoinFilePath(set);
  // An earlier join of the set that could not be queued yet is not written over.
  if (platform::StatPath(join_path).exists) return false;
  platform::WholeFileOptions options;
  options.sync = GetQueueSyncMode() != QueueSyncMode::kNone;
  if (!platform::WriteWholeFile(TakenListPath(join_path), FormatTaken(taken), options)) {
    DebugLogF(kTag, "Unable to write %s", TakenListPath(join_path).c_str());
    return false;
  }
  PendingQueueFile file = CreateNamedQueueFile(join_path, false);
  if (CommitQueueFile(file, content)) return true;
  RemoveFile(TakenListPath(join_path));
  return false;
}

}  // namespace

void SetRecombineClockForTests(RecombineClockFn clock) {
  g_clock.store(clock);
}

std::string SegmentFilePath(std::string_view sender, uint32_t reference, uint32_t total,
                            uint32_t sequence) {
  std::string safe(sender);
  SanitizeSarSender(safe);
  for (char& c : safe) {
    if (c == '-') c = '_';
  }
  if (!safe.empty() && safe[0] == '.') safe[0] = '_';
  char tail[64];
  std::snprintf(tail, sizeof tail, "-%x-%u-%u.SAR", reference, total, sequence);
  return GetSmsInDirectory() + safe + tail;
}

int RecombineSARMessages() {
  const std::string dir = GetSmsInDirectory();
  const time_t now = Now();
  const int64_t limit_ns = static_cast<int64_t>(now - kWaitSeconds) * 1000000000LL;
  const int64_t us_limit_ns = static_cast<int64_t>(now - kUsWaitSeconds) * 1000000000LL;
  std::set<std::tuple<std::string, uint32_t, uint32_t>> done;
  int joined = 0;
  FinishInterruptedJoins(dir);

  for (const platform::DirEntry& entry : platform::ListDirectory(dir, "*.SAR")) {
    if (entry.is_dir) continue;
    const std::string path = dir + entry.name;
    SegmentName name;
    if (!ParseSegmentName(entry.name, &name) || name.total == 0 || name.sequence == 0) {
      std::string target = path.substr(0, path.rfind('.')) + ".SMS";
      std::error_code ec;
      std::filesystem::rename(path, target, ec);
      continue;
    }
    if (!done.insert({name.sender, name.reference, name.total}).second) continue;

    const bool waited_enough =
        entry.write_time_ns < (name.reference == kUsSegmentReference ? us_limit_ns : limit_ns);
    std::vector<std::string> contents(name.total);
    std::vector<TakenSegment> taken;
    bool complete = true;
    for (uint32_t i = 1; i <= name.total && complete; ++i) {
      const std::string segment = SegmentFilePath(name.sender, name.reference, name.total, i);
      const platform::FileInfo info = platform::StatPath(segment);
      if (info.exists && platform::ReadWholeFile(segment, contents[i - 1])) {
        taken.push_back({i, info.size, info.write_time_ns});
        continue;
      }
      if (waited_enough) {
        DebugLogF(kTag, "Stopped waiting for %s", segment.c_str());
      } else {
        complete = false;
      }
    }
    if (!complete) {
      // A later segment file of the same set may be old enough; look at it on its own turn.
      done.erase({name.sender, name.reference, name.total});
      continue;
    }
    // A sequence beyond the total has no place in the set; it goes with it.
    if (name.sequence > name.total)
      taken.push_back({name.sequence, entry.size, entry.write_time_ns});
    if (!JoinSet(name, contents, taken)) continue;
    DeleteTakenSegments(name, taken);
    const std::string join_path = JoinFilePath(name);
    if (ReleaseJoinFile(join_path)) {
      RemoveFile(TakenListPath(join_path));
      ++joined;
    }
  }
  return joined;
}
