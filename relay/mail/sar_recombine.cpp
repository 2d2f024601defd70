// Naming and joining of SMS segment files in gateway users' inboxes.
#include "relay/mail/sar_recombine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include "mms/wsp_relay_tables.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/modes.h"
#include "platform/unique_fd.h"
#include "platform/wildcard.h"
#include "quendal/gsm_text.h"
#include "quendal/user_store.h"
#include "queue/queue_directories.h"
#include "queue/queue_file.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/stop_flag.h"
#include "text/text_compare.h"
#include "text/text_format.h"
#include "text/user_data_header.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace {

constexpr const char* kTag = "RecombineSARMessages";
constexpr const char* kScanMarker = "SCAN.FLG";
// Hidden, so no walk lists it; every joiner run on the folder holds it.
constexpr const char* kFolderLock = ".sarjoin.lock";
constexpr int64_t kCutOffNs = 30LL * 60 * 1000000000LL;
// The scan marker is dated this much before the listing it stands for: file times come from
// the kernel's coarse clock and may lie slightly behind the moment they were written.
constexpr int64_t kMarkerMarginNs = 2LL * 1000000000LL;
constexpr uint32_t kMaxSegments = 255;
constexpr uint16_t kWapPushPort = 2948;
constexpr size_t kSegmentFileMax = 1 << 20;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool IsReqName(const std::string& name) {
  return name.size() > 4 && EqualsNoCase(std::string_view(name).substr(name.size() - 4), ".REQ");
}

struct SegmentName {
  std::string sender;
  uint32_t reference = 0;
  uint32_t count = 0;
  uint32_t sequence = 0;
};

// "SAR-<sender>-<ref hex>-<count>[-<seq>]" of a name without its extension; the sender ends at
// the first "-".
bool ParseSetStem(std::string_view stem, bool with_sequence, SegmentName* out) {
  if (!StartsWithNoCase(stem, "SAR-")) return false;
  stem.remove_prefix(4);
  size_t dash = stem.find('-');
  if (dash == std::string_view::npos || dash == 0) return false;
  out->sender = std::string(stem.substr(0, dash));
  stem.remove_prefix(dash + 1);
  dash = stem.find('-');
  if (dash == std::string_view::npos || !ParseWholeHex(stem.substr(0, dash), &out->reference))
    return false;
  stem.remove_prefix(dash + 1);
  if (!with_sequence) return ParseWholeDecimal(stem, &out->count);
  dash = stem.find('-');
  return dash != std::string_view::npos && ParseWholeDecimal(stem.substr(0, dash), &out->count) &&
         ParseWholeDecimal(stem.substr(dash + 1), &out->sequence);
}

std::string StemOf(const std::string& name) {
  return name.substr(0, name.rfind('.'));
}

// Senders as file names: characters the other platform's file names refuse keep a segment
// unnamed.
bool NameableSender(std::string_view sender) {
  if (sender.empty()) return false;
  for (char c : sender) {
    if (static_cast<unsigned char>(c) < 0x20 || std::strchr("\\/:*?\"<>|", c) != nullptr)
      return false;
  }
  return sender != "." && sender != "..";
}

using SetKey = std::tuple<std::string, uint32_t, uint32_t>;  // sender (lower case), ref, count

SetKey KeyOf(const SegmentName& name) {
  std::string sender = name.sender;
  for (char& c : sender) c = CharToLower(c);
  return {sender, name.reference, name.count};
}

struct FolderView {
  std::vector<platform::DirEntry> requests;  // *.REQ
  std::vector<platform::DirEntry> joins;     // SAR-*.JOIN, SAR-*.JOININ
  std::vector<std::string> subfolders;       // not starting with "."
};

FolderView ViewFolder(const std::string& folder) {
  FolderView view;
  for (platform::DirEntry& e : platform::ListDirectory(folder, "*")) {
    if (e.name == ".") continue;
    if (e.is_dir) {
      view.subfolders.push_back(std::move(e.name));
    } else if (IsReqName(e.name)) {
      view.requests.push_back(std::move(e));
    } else if (StartsWithNoCase(e.name, "SAR-") &&
               (platform::MatchFileNamePattern("*.JOIN", e.name) ||
                platform::MatchFileNamePattern("*.JOININ", e.name))) {
      view.joins.push_back(std::move(e));
    }
  }
  return view;
}

// Segment files of every set in the folder, by set and sequence number.
std::map<SetKey, std::map<uint32_t, platform::DirEntry>> IndexSegments(const FolderView& view) {
  std::map<SetKey, std::map<uint32_t, platform::DirEntry>> index;
  for (const platform::DirEntry& e : view.requests) {
    SegmentName name;
    if (!ParseSetStem(StemOf(e.name), true, &name)) continue;
    index[KeyOf(name)].emplace(name.sequence, e);
  }
  return index;
}

// The exclusive lock every run on the folder holds; waits for it when wait is set. The lock
// file is checked to still be the one at its path, so a removed one cannot split the runs.
platform::UniqueFd LockFolder(const std::string& folder, bool wait) {
  const std::string path = folder + kFolderLock;
  for (int attempt = 0; attempt < 10; ++attempt) {
    platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, platform::kFileMode));
    if (!fd) return {};
    if (!platform::LockFile(fd.get(), true, wait)) return {};
    struct stat held {
    }, now{};
    if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &now) == 0 &&
        held.st_ino == now.st_ino && held.st_dev == now.st_dev)
      return fd;
  }
  return {};
}

bool SyncWanted() {
  return GetQueueSyncMode() != QueueSyncMode::kNone;
}

void DeleteSegmentFile(const std::string& path) {
  DebugLogF(kTag, "Deleting %s", path.c_str());
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    DebugLogF(kTag, "Delete failed:  %s", path.c_str());
}

// Moves a finished join into the inbox as a new "<id>.req", or into the gateway's inbound
// folder as "<id>.in"; false when it stays for a later run.
bool PublishJoin(const std::string& folder, const std::string& join_name) {
  const bool to_sms_in = platform::MatchFileNamePattern("*.JOININ", join_name);
  const std::string target_dir = to_sms_in ? GetSmsInQueueDirectory() : folder;
  if (to_sms_in) platform::MakeDirectories(target_dir);
  const std::string from = folder + join_name;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    const std::string target =
        target_dir + Printf("%08X.%s", GetNextUniqueId(), to_sms_in ? "in" : "req");
    int error = 0;
    if (platform::MoveFileNoReplace(from, target, &error)) {
      if (SyncWanted()) platform::SyncDirectory(target_dir);
      DebugLogF(kTag, "Created %s", target.c_str());
      return true;
    }
    if (error == ENOENT) return true;  // finished by another run
    if (error != EEXIST) break;
  }
  DebugLogF(kTag, "Unable to place %s", from.c_str());
  return false;
}

void DeleteSet(const std::string& folder, const std::map<uint32_t, platform::DirEntry>* segments) {
  if (segments == nullptr) return;
  for (const auto& [sequence, entry] : *segments) DeleteSegmentFile(folder + entry.name);
}

// Joins whose writing finished before a crash: their segments go, then the message is placed.
void FinishInterruptedJoins(const std::string& folder, const FolderView& view) {
  if (view.joins.empty()) return;
  auto index = IndexSegments(view);
  for (const platform::DirEntry& e : view.joins) {
    SegmentName name;
    if (!ParseSetStem(StemOf(e.name), false, &name)) continue;
    auto found = index.find(KeyOf(name));
    DeleteSet(folder, found == index.end() ? nullptr : &found->second);
    PublishJoin(folder, e.name);
  }
}

struct HeaderFacts {
  bool damaged = false;
  uint16_t destination_port = 0;
  uint16_t origin_port = 0;
};

// Hexadecimal pairs after a length octet of at most 99.
HeaderFacts ReadJoinHeader(std::string_view udh) {
  HeaderFacts facts;
  if (udh.size() < 2 || udh.size() % 2 != 0) {
    facts.damaged = true;
    return facts;
  }
  for (char c : udh) {
    if (HexValue(c) < 0) facts.damaged = true;
  }
  if (facts.damaged) return facts;
  const size_t length = static_cast<size_t>(HexValue(udh[0]) * 16 + HexValue(udh[1]));
  if (length > 99) {
    facts.damaged = true;
    return facts;
  }
  UdhConcatPorts parsed;
  ParseUdhConcatAndPorts(udh, &parsed, UdhDigits::kPairs, 99);
  facts.destination_port = parsed.destination_port;
  facts.origin_port = parsed.source_port;
  return facts;
}

std::string JoinedContent(const SegmentName& set, const std::vector<std::string>& contents,
                          bool immediate, bool* to_sms_in) {
  size_t first = 0;
  while (first < contents.size() && contents[first].empty()) ++first;
  if (first == contents.size()) first = 0;
  DebugLogF(kTag, "First valid segment is %zu", first + 1);
  SMSMessageRecord head;
  LoadSMSMessageFromText(contents[first], head);

  std::string udh = head.udh;
  bool binary = head.binary;
  HeaderFacts facts;
  if (!udh.empty()) {
    facts = ReadJoinHeader(udh);
    if (!facts.damaged) {
      if (facts.destination_port != 0 || facts.origin_port != 0) {
        udh =
            Printf("060504%02X%02X%02X%02X", facts.destination_port >> 8,
                   facts.destination_port & 0xFF, facts.origin_port >> 8, facts.origin_port & 0xFF);
      } else {
        if (IsDcsDefaultAlphabet(head.dcs)) binary = false;
        udh.clear();
      }
    }
  }

  if (!immediate) {
    std::string detail;
    if (facts.destination_port != kWapPushPort) {
      DebugLogF(kTag, "Destination port = %u", facts.destination_port);
      return {};
    }
    const bool push = IsWapPushMmsNotification(head.data, &detail);
    DebugLog(kTag, detail);
    if (!push) return {};
  }

  std::string data;
  for (const std::string& content : contents) {
    if (content.empty()) continue;
    SMSMessageRecord segment;
    LoadSMSMessageFromText(content, segment);
    std::string part = segment.data.substr(0, 8191);
    if (segment.binary && !segment.udh.empty() && IsDcsDefaultAlphabet(head.dcs))
      part = GSM7ToUTF8String(segment.udh, part);
    data += part;
  }

  *to_sms_in = false;
  if (!head.modem_name.empty() && facts.destination_port == kWapPushPort) {
    DebugLog(kTag, "WAP Push Message check");
    *to_sms_in = IsWapPushMmsNotification(data);
  }

  std::string text = *to_sms_in ? "[SMS-IN]\r\n" : "[SMS]\r\n";
  // The segment's own line keeps what the name could not (its length, its case).
  AppendQueueFileLine(text, "Sender", head.sender.empty() ? set.sender : head.sender);
  if (!head.recipient.empty()) AppendQueueFileLine(text, "PhoneNumber", head.recipient);
  if (!head.modem_name.empty()) AppendQueueFileLine(text, "ModemName", head.modem_name);
  if (!udh.empty()) AppendQueueFileLine(text, "UDH", udh);
  if (head.pid != 0) AppendQueueFileLine(text, "pid", HexNoZeros(head.pid));
  if (head.dcs != 0) AppendQueueFileLine(text, "dcs", HexNoZeros(head.dcs));
  text += binary ? "Binary=1\r\n" : "Binary=0\r\n";
  if (head.flags & kFlagReceiptRequested) text += "ReceiptRequested=Yes\r\n";
  if (head.flags & kFlagNonDelReceiptRequested) text += "NonDelReceiptRequested=Yes\r\n";
  if (head.flags & kFlagIsReceipt) {
    if (head.flags & kFlagReceiptIntransit) {
      text += "ReceiptIntransit=Yes\r\n";
    } else if (head.flags & kFlagReceiptFailed) {
      text += "ReceiptFailed=Yes\r\n";
    } else {
      text += "ReceiptDelivered=Yes\r\n";
    }
    if (!head.receipt_message_id.empty())
      AppendQueueFileLine(text, "ReceiptMessageId", head.receipt_message_id);
  }
  AppendQueueFileTextLine(text, "Data", data);
  return text;
}

// Step B: received segments get the name of their set. A name already taken by the same
// segment (sent twice) drops the repeat; by another one, leaves the file for a later run (dated
// now, so the next run looks at it again).
void NameSegments(const std::string& folder, const FolderView& view, int64_t last_scan) {
  std::map<std::string, std::string> taken;  // lower case, as listed
  for (const platform::DirEntry& e : view.requests) {
    std::string lower = e.name;
    for (char& c : lower) c = CharToLower(c);
    taken.emplace(lower, e.name);
  }
  for (const platform::DirEntry& e : view.requests) {
    if (StartsWithNoCase(e.name, "SAR-") || e.write_time_ns < last_scan) continue;
    const std::string path = folder + e.name;
    DebugLogF(kTag, "Processing %s", path.c_str());
    std::string content;
    if (!platform::ReadWholeFile(path, content, kSegmentFileMax)) continue;
    SMSMessageRecord record;
    LoadSMSMessageFromText(content, record);
    if (record.sender.empty() || record.udh.empty()) continue;
    UdhConcatPorts concat;
    if (!ParseUdhConcatAndPorts(record.udh, &concat, UdhDigits::kPairs, 499)) continue;
    DebugLogF(kTag, "SAR Segment Reference = %X, Count = %u, Current = %u", concat.wide_reference,
              concat.total, concat.sequence);
    if (!NameableSender(record.sender)) {
      DebugLogF(kTag, "Sender %s cannot be part of a file name", record.sender.c_str());
      continue;
    }
    const std::string name = Printf("SAR-%s-%X-%u-%u.REQ", record.sender.c_str(),
                                    concat.wide_reference, concat.total, concat.sequence);
    std::string lower = name;
    for (char& c : lower) c = CharToLower(c);
    int error = 0;
    const auto holder = taken.find(lower);
    if (holder == taken.end() && platform::MoveFileNoReplace(path, folder + name, &error)) {
      taken.emplace(lower, name);
      continue;
    }
    if (error == ENOENT) continue;
    std::string held;
    if (platform::ReadWholeFile(folder + (holder == taken.end() ? name : holder->second), held,
                                kSegmentFileMax) &&
        IsSameSMSMessage(held, content)) {
      DebugLogF(kTag, "Repeat of %s", (folder + name).c_str());
      DeleteSegmentFile(path);
      continue;
    }
    DebugLogF(kTag, "Waiting for %s", (folder + name).c_str());
    platform::SetWriteTime(path, NowNs());
  }
}

// Step C: complete sets (immediate), or MMS notification sets (background), are joined.
int JoinSets(const std::string& folder, const FolderView& view, int64_t last_scan, bool immediate,
             int64_t cut_off) {
  auto index = IndexSegments(view);
  std::set<SetKey> done;
  int joined = 0;
  for (const platform::DirEntry& taken : view.requests) {
    SegmentName name;
    if (!StartsWithNoCase(taken.name, "SAR-")) continue;
    if (!immediate && taken.write_time_ns < last_scan) continue;
    if (!ParseSetStem(StemOf(taken.name), true, &name)) continue;
    if (name.count == 0 || name.sequence == 0 || name.count > kMaxSegments) continue;
    const SetKey key = KeyOf(name);
    if (!done.insert(key).second) continue;
    DebugLogF(kTag, "Processing %s", (folder + taken.name).c_str());
    const auto& segments = index[key];

    std::vector<std::string> contents(name.count);
    bool complete = true;
    for (uint32_t j = 1; j <= name.count && complete; ++j) {
      auto found = segments.find(j);
      const std::string wanted = folder + Printf("SAR-%s-%X-%u-%u.REQ", name.sender.c_str(),
                                                 name.reference, name.count, j);
      if (found != segments.end() &&
          platform::ReadWholeFile(folder + found->second.name, contents[j - 1], kSegmentFileMax))
        continue;
      if (taken.write_time_ns < cut_off) {
        DebugLogF(kTag, "Stopped waiting for %s", wanted.c_str());
        contents[j - 1].clear();
      } else {
        DebugLogF(kTag, "Waiting for %s", wanted.c_str());
        complete = false;
      }
    }
    if (!complete) {
      // A later file of the set may be old enough on its own turn.
      done.erase(key);
      continue;
    }

    bool to_sms_in = false;
    const std::string content = JoinedContent(name, contents, immediate, &to_sms_in);
    if (content.empty()) continue;
    // Written whole under a name no reader takes, then the segments go, then it is placed: a
    // run cut off at any point is finished by the next one, never doubled or lost.
    const std::string join_name = Printf("SAR-%s-%X-%u.%s", name.sender.c_str(), name.reference,
                                         name.count, to_sms_in ? "JOININ" : "JOIN");
    // Never over an earlier join of the set that could not be placed yet.
    PendingQueueFile join = CreateNamedQueueFile(folder + join_name, false);
    if (!CommitQueueFile(join, content, SyncWanted())) {
      DebugLogF(kTag, "Unable to write %s", (folder + join_name).c_str());
      continue;
    }
    DeleteSet(folder, &segments);
    if (SyncWanted()) platform::SyncDirectory(folder);
    if (PublishJoin(folder, join_name)) ++joined;
  }
  return joined;
}

}  // namespace

bool IsDcsDefaultAlphabet(uint8_t dcs) {
  if ((dcs & 0xC0) == 0x00) return (dcs & 0x0C) == 0x00;
  if ((dcs & 0xF0) == 0xF0) return (dcs & 0x04) == 0;
  return false;
}

bool IsGeneralDcsUcs2(uint8_t dcs) {
  return (dcs & 0xC0) == 0x00 && (dcs & 0x08) != 0;
}

bool IsWapPushMmsNotification(std::string_view data_hex, std::string* detail) {
  std::vector<uint8_t> pdu;
  for (size_t i = 0; i + 1 < data_hex.size() && pdu.size() < 1023; i += 2) {
    const int high = HexValue(data_hex[i]);
    const int low = HexValue(data_hex[i + 1]);
    if (high < 0 || low < 0) break;
    pdu.push_back(static_cast<uint8_t>(high * 16 + low));
  }
  if (pdu.size() < 4 || pdu[1] != 0x06) {
    if (detail) *detail = "Missing WAP Push PDU header";
    return false;
  }
  const uint8_t* cursor = pdu.data() + 3;
  const uint8_t* end = pdu.data() + pdu.size();
  auto media_type = [&]() -> std::string {
    if (cursor >= end) return {};
    if (*cursor & 0x80) return mms::GetWspContentTypeName(*cursor);
    const uint8_t* start = cursor;
    while (cursor < end && *cursor != 0) ++cursor;
    return std::string(reinterpret_cast<const char*>(start), cursor - start);
  };
  std::string type;
  if (*cursor & 0x80 || *cursor > 31) {
    type = media_type();
  } else {
    if (*cursor == 31) {
      ++cursor;
      if (!DecodeUintvar(cursor, end)) cursor = end;
    } else {
      ++cursor;
    }
    type = media_type();
  }
  if (detail) *detail = "Got WAP Push PDU " + type;
  return EqualsNoCase(type, "application/vnd.wap.mms-message");
}

namespace {

// One run over the folder; its sub-folders as the first listing found them.
int RunFolder(const std::string& folder, bool immediate, std::vector<std::string>* subfolders) {
  const std::string marker = folder + kScanMarker;
  FolderView view = ViewFolder(folder);
  *subfolders = std::move(view.subfolders);
  // An unchanged folder costs this one listing and a look at its marker.
  platform::FileInfo mark = platform::StatPath(marker);
  if (!immediate && view.joins.empty()) {
    bool changed = false;
    for (const platform::DirEntry& e : view.requests) {
      if (!mark.exists || e.write_time_ns >= mark.write_time_ns) changed = true;
    }
    if (!changed) {
      if (view.requests.empty() && mark.exists) ::unlink(marker.c_str());
      return 0;
    }
  }
  platform::UniqueFd lock = LockFolder(folder, immediate);
  if (!lock) return 0;

  const int64_t now = NowNs();
  view = ViewFolder(folder);
  FinishInterruptedJoins(folder, view);
  if (!view.joins.empty()) view = ViewFolder(folder);
  if (view.requests.empty()) ::unlink(marker.c_str());
  mark = platform::StatPath(marker);
  const int64_t last_scan = mark.exists ? mark.write_time_ns : 0;
  bool changed = false;
  for (const platform::DirEntry& e : view.requests) {
    if (e.write_time_ns >= last_scan) changed = true;
  }
  if (!changed) return JoinSets(folder, view, last_scan, immediate, now - kCutOffNs);
  // The marker goes while the run works and comes back dated from before its listing, so a run
  // cut off by a crash leaves the whole folder to look at again.
  ::unlink(marker.c_str());
  NameSegments(folder, view, last_scan);
  view = ViewFolder(folder);
  const int joined = JoinSets(folder, view, last_scan, immediate, now - kCutOffNs);
  platform::UniqueFd fd(
      ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, platform::kFileMode));
  fd.reset();
  platform::SetWriteTime(marker, now - kMarkerMarginNs);
  return joined;
}

}  // namespace

int RecombineSARMessages(const std::string& folder, bool immediate) {
  std::vector<std::string> subfolders;
  return RunFolder(folder, immediate, &subfolders);
}

int RecombineSARMessagesInTree(const std::string& folder, bool immediate) {
  std::vector<std::string> subfolders;
  int joined = RunFolder(folder, immediate, &subfolders);
  for (const std::string& name : subfolders)
    joined += RecombineSARMessagesInTree(folder + name + "/", immediate);
  return joined;
}

void ThreadRecombineSARMessages() {
  while (!IsStopping()) {
    UserStoreHandle* store = nullptr;
    if (SMSOpenUserFile(&store, kUserStoreRead)) {
      SMSUserRecord record{};
      for (int i = 0; !IsStopping() && SMSGetUserRecord(store, i, &record); ++i) {
        if (!record.smtp_login_enabled) continue;
        const std::string user = GetRecordText(record.user_name, sizeof record.user_name);
        if (user.empty() || user.find('/') != std::string::npos || user == "." || user == "..")
          continue;
        RecombineSARMessagesInTree(GetUserQueueDirectory(user), false);
      }
      SMSCloseUserFile(store);
    }
    if (!SleepUnlessStopping(5000)) break;
  }
  DebugLog("ThreadRecombineSARMessages", "Thread exited");
}
