// The inbound workers: one pass over each "[SMS-IN]" file decides local user, segment, MMS
// push or 2-way command, then deletes the file, keeps it for a retry or sets it aside.
#include "gateway/inbound/inbound_worker.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "gateway/common/inbound_wake_events.h"
#include "gateway/common/sms_accounting.h"
#include "gateway/inbound/local_user_routing.h"
#include "gateway/inbound/mms_pushes.h"
#include "gateway/inbound/segment_recombination.h"
#include "gateway/inbound/two_way_commands.h"
#include "logs/message_logs.h"
#include "logs/user_message_log.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/gsm_text.h"
#include "quendal/ini_access.h"
#include "quendal/message_id_store.h"
#include "queue/queue_file.h"
#include "queue/queue_walk.h"
#include "queue/stats_counters.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "text/user_data_header.h"
#include "text/value_rules.h"

namespace {

// Empties the SMS-IN directory: messages and receipts in one kind of worker, receipts whose id
// must first be looked up in the other. A scan claims each file under InboundQueueLock, reads it
// into a record and passes it through the stages until one takes it; the flags gathered in Outcome
// then decide between deletion, a retry and a copy set aside. A finished file is truncated before
// it is deleted, so a leftover reads as empty and is not processed twice. Each worker loop keeps
// one TwoWayConnection across its scans and closes it at the end.
constexpr const char* kTag = "ThreadProcessInboundSMS";
constexpr const char* kRetryInterface = "2Way";
constexpr int kIdleWaitMs = 5000;
constexpr size_t kWorkerUdhMax = 399;
constexpr uint16_t kMmsNotificationPort = 2948;
constexpr uint32_t kUsSegmentTotal = 20;
constexpr size_t kUsSegmentLength = 153;

// Collected by the stages and acted on only at the end of a file. retry keeps the message for
// another try, bad and unhandled set a copy aside, and url_failure keeps a message whose retries
// are used up from turning bad.
struct Outcome {
  bool retry = false;
  bool unhandled = false;
  bool bad = false;
  bool url_failure = false;
};

// The worker's own reading of the UDH: the full 16-bit reference, and a sequence beyond the total
// is no concatenation.
struct WorkerUdh {
  bool concatenated = false;
  uint32_t reference = 0;
  uint32_t total = 0;
  uint32_t sequence = 0;
  uint16_t destination_port = 0;
  bool malformed = false;
};

WorkerUdh ReadWorkerUdh(std::string_view udh) {
  WorkerUdh out;
  if (udh.size() < 2 || HexValue(udh[0]) < 0 || HexValue(udh[1]) < 0) {
    out.malformed = true;
    return out;
  }
  const UdhOctets header = ReadUdhOctets(udh, kWorkerUdhMax, UdhDigits::kLoose);
  if (header.declared_length > kWorkerUdhMax) out.malformed = true;
  size_t pos = 0;
  UdhElement element;
  while (NextUdhElement(header.body, &pos, &element)) {
    const std::span<const uint8_t> data = element.data;
    if (element.cut_off()) continue;  // only whole elements count here
    // The two concatenation elements differ in the width of the reference. For 0x08 the octets 01
    // 02 03 01 give reference 258, total 3 and sequence 1; 0x00 has one reference octet and so
    // needs three in all.
    if (element.id == 0x00 && element.length >= 3) {
      out.reference = data[0];
      out.total = data[1];
      out.sequence = data[2];
      out.concatenated = true;
    } else if (element.id == 0x08 && element.length >= 4) {
      out.reference = static_cast<uint32_t>(data[0] << 8 | data[1]);
      out.total = data[2];
      out.sequence = data[3];
      out.concatenated = true;
    } else if (element.id == 0x05 && element.length >= 2) {
      // The destination port comes first, high octet first: 0B 84 is 2948. The source port behind
      // it is not used.
      out.destination_port = static_cast<uint16_t>(data[0] << 8 | data[1]);
    }
  }
  // A position of 0 or beyond the total names no place in a set. The numbers are cleared but the
  // port is kept, so the message can still be taken as an MMS push.
  if (out.concatenated && (out.sequence > out.total || out.total == 0 || out.sequence == 0)) {
    out.concatenated = false;
    out.reference = out.total = out.sequence = 0;
  }
  return out;
}

size_t Utf8Length(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    // Counts each byte except the continuation bytes 10xxxxxx, so "é" (C3 A9) counts as 1. The
    // result is code points, not bytes.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool ReadAll(int fd, std::string& content) {
  content.clear();
  SeekFile(fd, 0, SEEK_SET);
  char buffer[8192];
  while (true) {
    platform::IoResult r = platform::ReadWithRetry(fd, buffer, sizeof buffer);
    if (!r.ok) return false;
    content.append(buffer, r.bytes);
    if (r.bytes < sizeof buffer) return true;
  }
}

// The same path with its extension replaced (or appended).
std::string WithExtension(const std::string& path, std::string_view extension) {
  const std::string name = platform::BaseNameOf(path);
  // The dot is looked for in the file name alone, so one in a directory name is left: /a.b/c.in
  // with .BAD gives /a.b/c.BAD.
  const size_t dot = name.rfind('.');
  std::string result = path;
  if (dot != std::string::npos) result.resize(path.size() - (name.size() - dot));
  return result + std::string(extension);
}

void DeleteFile(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

// Copies and rewrites are queue files of SMS-IN: committed as every queue file is, appearing
// whole in place of a file of the same name.
bool WriteDurably(const std::string& path, std::string_view content) {
  PendingQueueFile file = CreateNamedQueueFile(path, true);
  return CommitQueueFile(file, content);
}

// A segment file is never written over: a repeat of the segment at its name is dropped, and a
// different one (a reference used again before its set was joined) stays queued for a retry, to
// be filed once the set holding its name is joined. False when it stays queued.
bool FileSegment(const std::string& segment, const std::string& content) {
  int error = 0;
  PendingQueueFile file = CreateNamedQueueFile(segment, false, &error);
  if (file.valid()) {
    if (CommitQueueFile(file, content)) return true;
    // The commit can also fail because another writer took the name in the meantime. If the name
    // now exists, its content is compared below like that of an earlier file; with any other error
    // the message stays queued.
    error = platform::StatPath(segment).exists ? EEXIST : 0;
  }
  if (error != EEXIST) return false;
  std::string existing;
  if (platform::ReadWholeFile(segment, existing) && IsSameSMSMessage(existing, content)) {
    DebugLogF(kTag, "Segment %s arrived again, repeat dropped", segment.c_str());
    return true;
  }
  DebugLogF(kTag, "Segment %s is taken by another message, waiting", segment.c_str());
  return false;
}

bool IniYes(std::string_view key) {
  return IsYes(SMSIniGetProfileString("PARLEN", key, ""));
}

// The message's file name and its arrival date and time (the file's last write, local time).
TwoWayInput TwoWayInputOf(int fd, const std::string& file_name) {
  TwoWayInput input;
  input.message_id = file_name;
  struct stat st {};
  const time_t written = ::fstat(fd, &st) == 0 ? st.st_mtime : time(nullptr);
  const platform::LocalTime t = platform::ToLocalTime(written);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02d%02d", t.year, t.month, t.day);
  input.date = text;
  std::snprintf(text, sizeof text, "%02d%02d%02d", t.hour, t.minute, t.second);
  input.time = text;
  return input;
}

// A binary message in the GSM 7-bit or UCS-2 alphabet reaches the command table as text.
void BinaryToText(SMSMessageRecord& record) {
  if (record.binary && IsDcsGsm7Bit(record.dcs)) {
    record.data = GSM7ToUTF8String(record.udh, record.data);
    record.binary = false;
  } else if (record.binary && IsDcsUcs2(record.dcs)) {
    record.data = HexUcs2ToUtf8(record.data);
    record.binary = false;
  }
}

// Chooses and runs the message's 2-way command. False when no entry takes it.
bool RunCommandFor(TwoWayConnection& connection, const SMSMessageRecord& record,
                   const TwoWayInput& input, std::string_view reply_options, TwoWayResult* result) {
  std::string text = record.data;
  TwoWayCommand command;
  if (!GetProgramToExecute(record, text, input, &command)) return false;
  const std::string route = IniYes("2WayReplySameServer") ? record.route_name : std::string();
  *result = RunTwoWayCommand(connection, command, record, text, route, reply_options);
  return true;
}

// Processes one file; true when it was finished (deleted).
bool ProcessInboundFile(const std::string& path, TwoWayConnection& connection) {
  if (!IniYes("ReceiveSMS")) {
    SleepUnlessStopping(1000);
    return false;
  }
  const bool usa_segment_fix = IniYes("USASegmentFix");

  platform::UniqueFd fd;
  {
    // Claiming happens under the same lock as deleting and closing fd further down, so a worker of
    // this process cannot claim a file between its deletion and the release of the claim.
    std::lock_guard<std::mutex> lock(InboundQueueLock());
    fd = platform::ClaimQueueFile(path);
  }
  if (!fd) return false;
  std::string content;
  if (!ReadAll(fd.get(), content)) return false;
  SMSMessageRecord record;
  LoadSMSMessageFromText(content, record);
  const std::string file_name = platform::BaseNameOf(path);

  // This is what a file emptied by TruncateFile looks like when its deletion failed. The gauge was
  // lowered in that earlier pass, so it is not lowered again here, and false keeps the file out of
  // the count.
  if (record.sender.empty() && record.recipient.empty()) {
    DebugLogF(kTag, "Processing complete (empty) %s...", file_name.c_str());
    std::lock_guard<std::mutex> lock(InboundQueueLock());
    DeleteFile(path);
    fd.reset();
    return false;
  }
  if (record.retry_count != 0 &&
      !IsRetryDue(record.retry_count, record.last_retry_time, kRetryInterface))
    return false;
  DebugLogF(kTag, "Processing %s...", file_name.c_str());
  const std::string reply_options = BuildReplySmppOptions(record.smpp_options);
  const TwoWayInput input = TwoWayInputOf(fd.get(), file_name);
  // Both codings are handled as 0 from here on, but only in the record. content keeps the dcs as
  // received, so a segment, a copy set aside and a rewrite for a retry carry the original value.
  if (record.dcs == 0x11 || record.dcs == 0xF1) record.dcs = 0;

  Outcome outcome;
  WorkerUdh udh;
  if (!record.udh.empty()) {
    udh = ReadWorkerUdh(record.udh);
    if (udh.malformed) outcome.unhandled = true;
  }
  bool receive_mms = false;
  if (!record.modem_name.empty())
    receive_mms = IsYes(SMSIniGetProfileString(record.modem_name, "ReceiveMMS", ""));
  if (!receive_mms) receive_mms = IniYes("ReceiveMMS");
  const bool mms_push = udh.destination_port == kMmsNotificationPort && receive_mms;

  bool finished_stage = false;
  std::string user;
  // An MMS push skips the local users, or it could be delivered as a plain message instead of
  // being read by ProcessMmsPush. A message with neither recipient nor user has nothing to look
  // up.
  if (!mms_push && !(record.recipient.empty() && record.route_to_local_user.empty()) &&
      FindInboundSMSRoute(record.recipient, record.service_type, record.route_to_local_user,
                          &user)) {
    if (!DeliverToLocalUser(record, user, file_name)) outcome.retry = true;
    finished_stage = true;
  }

  bool us_segment = false;
  // Joins texts by their length, without needing a header. A text of exactly 153 characters starts
  // a set, and once segment 1 of the sender is waiting, a text of any length continues it. With
  // segments 1 and 2 on disk, existing is 2 and the new one becomes 3. Binary messages and records
  // marked recombine are left out.
  if (!finished_stage && usa_segment_fix && !record.binary && !record.recombine) {
    uint32_t existing = 0;
    while (existing < kUsSegmentTotal &&
           platform::StatPath(
               SegmentFilePath(record.sender, kUsSegmentReference, kUsSegmentTotal, existing + 1))
               .exists)
      ++existing;
    if (Utf8Length(record.data) == kUsSegmentLength || existing > 0) {
      us_segment = true;
      udh.concatenated = true;
      udh.reference = kUsSegmentReference;
      udh.total = kUsSegmentTotal;
      udh.sequence = std::min(existing + 1, kUsSegmentTotal);
    }
  }

  if (!finished_stage && (!record.udh.empty() || us_segment)) {
    // Concatenation is tested before the push, so a part of a longer push is stored for joining
    // instead of being read alone. The file text as read is stored, not the changed record.
    if (udh.concatenated) {
      DebugLogF(kTag, "SAR Segment Reference = %X, Count = %u, Current = %u", udh.reference,
                udh.total, udh.sequence);
      const std::string segment =
          SegmentFilePath(record.sender, udh.reference, udh.total, udh.sequence);
      if (!FileSegment(segment, content)) outcome.retry = true;
      finished_stage = true;
    } else if (mms_push) {
      const MmsPushResult pushed = ProcessMmsPush(record);
      if (pushed == MmsPushResult::kRetry) outcome.retry = true;
      finished_stage = pushed != MmsPushResult::kUnhandled;
    } else {
      DebugLogF(kTag, "UDH Dest Port = %u", udh.destination_port);
      outcome.unhandled = true;
    }
    // The 2-way stage decides afresh whether anything takes the message; a flag left from reading
    // the header would set a copy aside although a command ran.
    if (!finished_stage) outcome.unhandled = false;
  }

  if (!finished_stage) {
    BinaryToText(record);
    TwoWayResult command;
    if (!RunCommandFor(connection, record, input, reply_options, &command)) {
      outcome.unhandled = true;
    } else {
      if (command.retry) outcome.retry = true;
      if (command.url_failure) outcome.url_failure = true;
    }
  }

  if (outcome.retry) {
    // With a maximum of 3, a message at count 2 goes on to 3 and is kept, and one at count 3 turns
    // bad. After a URL failure it is kept instead, with its count unchanged, so it goes on being
    // retried.
    if (GetRetryMaxAttempts(kRetryInterface) >= record.retry_count + 1) {
      ++record.retry_count;
    } else if (!outcome.url_failure) {
      outcome.bad = true;
    }
  }
  if (outcome.bad) {
    WriteDurably(WithExtension(path, ".BAD"), content);
    outcome.retry = false;
  } else if (outcome.unhandled) {
    WriteDurably(WithExtension(path, ".SMS"), content);
  }

  if (outcome.retry) {
    DebugLogF(kTag, "Processing incomplete %s...", file_name.c_str());
    // An earlier [ErrorDetail] section and all behind it are cut off, so the file carries one such
    // section with the latest count, however often it is retried.
    const size_t detail = content.find("[ErrorDetail]");
    if (detail != std::string::npos) content.resize(detail);
    char block[96];
    std::snprintf(block, sizeof block, "[ErrorDetail]\r\nRetryCount=%u\r\n", record.retry_count);
    content += block;
    content += "LastRetryTime=" + FormatQueueTimestamp() + "\r\n";
    WriteDurably(path, content);
    return false;
  }
  DebugLogF(kTag, "Processing complete %s...", file_name.c_str());
  // Emptied before the deletion: should the deletion fail, a later scan finds an empty record and
  // removes it, rather than running the command or delivery again.
  TruncateFile(fd.get());
  {
    std::lock_guard<std::mutex> lock(InboundQueueLock());
    DeleteFile(path);
    fd.reset();
  }
  DecrementStatsCounter(kCounterSmsInQSize, 1);
  return true;
}

}  // namespace

std::mutex& InboundQueueLock() {
  static std::mutex lock;
  return lock;
}

int ScanInboundQueueOnce(int type, TwoWayConnection& connection) {
  const std::string pattern = type == 2 ? "*.REC" : "*.IN";
  const std::string base = GetSmsInDirectory();
  int processed = 0;
  QueueWalk walk;
  if (QueueDirFindFirst(walk, base, false, pattern)) {
    do {
      if (IsStopping()) break;
      if (ProcessInboundFile(base + walk.result, connection)) ++processed;
    } while (QueueDirFindNext(walk));
  }
  QueueDirFindClose(walk);
  // Runs after the walk, when the segments filed in this pass are in place, so a set completed
  // just now can be joined without waiting for another scan. The receipt scan leaves this to type
  // 1.
  if (type == 1 && !IsStopping()) RecombineSARMessages();
  return processed;
}

int ScanInboundQueueOnce(int type) {
  TwoWayConnection connection;
  const int processed = ScanInboundQueueOnce(type, connection);
  CloseTwoWayConnection(connection);
  return processed;
}

void ThreadProcessInboundSMS(int type) {
  InboundWakeEvents& events = GetInboundWakeEvents();
  platform::Event& wake = type == 2 ? events.receipt : events.message;
  TwoWayConnection connection;
  while (!IsStopping()) {
    if (Settings().debug2) DebugLog(kTag, "Begin scan loop");
    const int processed = ScanInboundQueueOnce(type, connection);
    if (Settings().debug2) DebugLog(kTag, "End scan loop");
    // A pass that finished something is followed by another at once. Otherwise the wait ends with
    // a wake event, the stop or after 5 seconds; the time limit is what brings back files kept for
    // a retry, since writing them back signals nothing.
    if (processed == 0 && !IsStopping())
      platform::WaitForAnyEvent({&wake, &StopEvent()}, kIdleWaitMs);
    CheckTwoWayConnection(connection);
  }
  CloseTwoWayConnection(connection);
}

namespace {

constexpr const char* kReceiptTag = "ThreadProcessInboundReceipts";
constexpr size_t kArrivalIdMax = 149;
// Lookups after the first that may still fail before the receipt is processed unresolved.
constexpr uint32_t kReceiptLookupRetries = 3;

// The value after a leading "id:" of a receipt text, up to its first character at or below
// blank, replaced by id.
void RewriteReceiptTextId(std::string& data, std::string_view id) {
  if (!StartsWithNoCase(data, "id:")) return;
  // 3 is the length of "id:". With id "ab", the text "id:4711 sub:001" has end 7 and becomes
  // "id:ab sub:001".
  size_t end = 3;
  while (end < data.size() && static_cast<unsigned char>(data[end]) > ' ') ++end;
  data.replace(3, end - 3, id);
}

// The file rewritten with RetryCount + 1 and now as its last try, kept for the next one.
void KeepForRetry(const std::string& path, std::string content, uint32_t retry_count) {
  const size_t detail = content.find("[ErrorDetail]");
  if (detail != std::string::npos) content.resize(detail);
  char block[96];
  std::snprintf(block, sizeof block, "[ErrorDetail]\r\nRetryCount=%u\r\n", retry_count);
  content += block;
  content += "LastRetryTime=" + FormatQueueTimestamp() + "\r\n";
  WriteDurably(path, content);
}

// Processes one "rct" file; true when it was finished (deleted).
bool ProcessReceiptFile(const std::string& path, TwoWayConnection& connection) {
  platform::UniqueFd fd;
  {
    std::lock_guard<std::mutex> lock(InboundQueueLock());
    fd = platform::ClaimQueueFile(path);
  }
  if (!fd) return false;
  const std::string file_name = platform::BaseNameOf(path);
  std::string content;
  if (!ReadAll(fd.get(), content)) return false;
  SMSMessageRecord record;
  LoadSMSMessageFromText(content, record);
  if (record.sender.empty() && record.recipient.empty()) {
    // Left behind by a deletion that failed after the file was emptied.
    std::lock_guard<std::mutex> lock(InboundQueueLock());
    DeleteFile(path);
    fd.reset();
    return false;
  }
  // The retry count doubles as the number of minutes to wait, so each further try comes later than
  // the one before.
  if (record.retry_count != 0 && !IsMinutesElapsed(record.retry_count, record.last_retry_time))
    return false;
  DebugLogF(kReceiptTag, "Processing %s...", file_name.c_str());
  const TwoWayInput input = TwoWayInputOf(fd.get(), file_name);
  // Saved before the lookup replaces receipt_message_id, since log and accounting get the id as it
  // arrived next to the resolved one.
  const std::string arrival_id = record.receipt_message_id.substr(0, kArrivalIdMax);
  const std::string reply_options = BuildReplySmppOptions(record.smpp_options);

  bool resolved = record.receipt_message_id.empty();
  if (!resolved) {
    std::string message_id, local_user, recipient, sender;
    if (SMSCMessageIdGet2(record.modem_name, record.receipt_message_id, &message_id, &local_user,
                          &recipient, &sender, nullptr)) {
      resolved = true;
      record.receipt_message_id = message_id;
      // Sender and recipient are replaced only by stored values that are not empty, while the
      // local user is replaced in any case, even by an empty one.
      if (!recipient.empty()) record.recipient = recipient;
      if (!sender.empty()) record.sender = sender;
      record.route_to_local_user = local_user;
      RewriteReceiptTextId(record.data, message_id);
    } else {
      DebugLogF(kReceiptTag, "Receipt message id = %s not in database for %s",
                record.receipt_message_id.c_str(), record.modem_name.c_str());
    }
  }
  // A lookup that fails at counts 0 to 3 writes the file back with 1 to 4; at count 4 the receipt
  // goes on with the id it came with. So the fifth failed lookup is the last.
  if (!resolved && record.retry_count <= kReceiptLookupRetries) {
    KeepForRetry(path, std::move(content), record.retry_count + 1);
    return false;
  }

  // Comes after the return for a failed lookup, so a receipt still waiting for its id is neither
  // logged nor reported to accounting yet.
  LogInMessage(record.sender, record.modem_name, record.recipient, record.binary, record.pid,
               record.dcs, record.udh, record.data, record.receipt_message_id, arrival_id);
  if (Settings().accounting_extended) {
    SmsAccountingMessage message;
    message.recipient = &record.recipient;
    message.sender = &record.sender;
    message.binary = record.binary;
    message.pid = record.pid;
    message.dcs = record.dcs;
    message.udh = record.udh;
    message.data = record.data;
    message.smpp_options = &record.smpp_options;
    message.validity = &record.validity;
    message.service_type = &record.service_type;
    SmsAccountingEvent event;
    event.receipt_message_id = record.receipt_message_id;
    event.receipt_message_id_orig = arrival_id;
    event.interface_name = record.route_name.empty() ? record.modem_name : record.route_name;
    SMSAccountingCallback("SMSIN", message, event);
  }

  Outcome outcome;
  std::string user;
  if (FindInboundSMSRoute(record.recipient, record.service_type, record.route_to_local_user,
                          &user)) {
    if (!DeliverToLocalUser(record, user, file_name)) outcome.retry = true;
  } else {
    record.route_to_local_user.clear();
    BinaryToText(record);
    TwoWayResult command;
    if (!RunCommandFor(connection, record, input, reply_options, &command)) {
      outcome.unhandled = true;
    } else if (command.http_error) {
      outcome.bad = true;
    } else if (command.retry) {
      outcome.retry = true;
    }
  }

  bool copied = true;
  if (outcome.bad) {
    copied = DeliverToLocalUser(record, "~SMSIN::BAD", file_name);
  } else if (outcome.unhandled) {
    copied = DeliverToLocalUser(record, "~SMSIN::SMS", file_name);
  } else if (outcome.retry) {
    // A retry does not stay with this file: the receipt, its id settled, is copied into SMS-IN and
    // counted in that gauge, while this file is finished and its own gauge lowered.
    copied = DeliverToLocalUser(record, kSmsInPseudoUser, file_name);
    if (copied) IncrementStatsCounter(kCounterSmsInQSize, 1);
  }
  if (!copied) {
    DebugLogF(kReceiptTag, "Unable to copy %s into SMS-IN; kept for the next scan",
              file_name.c_str());
    return false;
  }
  DebugLogF(kReceiptTag, "Processing complete %s...", file_name.c_str());
  TruncateFile(fd.get());
  {
    std::lock_guard<std::mutex> lock(InboundQueueLock());
    DeleteFile(path);
    fd.reset();
  }
  // Lowered only once the file is gone, so a file kept for the next scan is not counted twice.
  DecrementStatsCounter(kCounterSmsRcptQSize, 1);
  return true;
}

}  // namespace

int ScanReceiptQueueOnce(TwoWayConnection& connection) {
  const std::string base = GetSmsInDirectory();
  int processed = 0;
  QueueWalk walk;
  if (QueueDirFindFirst(walk, base, false, "*.RCT")) {
    do {
      if (IsStopping()) break;
      if (ProcessReceiptFile(base + walk.result, connection)) ++processed;
    } while (QueueDirFindNext(walk));
  }
  QueueDirFindClose(walk);
  return processed;
}

int ScanReceiptQueueOnce() {
  TwoWayConnection connection;
  const int processed = ScanReceiptQueueOnce(connection);
  CloseTwoWayConnection(connection);
  return processed;
}

void ThreadProcessInboundReceipts(int) {
  TwoWayConnection connection;
  while (!IsStopping()) {
    ScanReceiptQueueOnce(connection);
    // These files are polled each second without an event, whether or not the last scan finished
    // any; a stop ends the pause early.
    SleepUnlessStopping(1000);
    CheckTwoWayConnection(connection);
  }
  CloseTwoWayConnection(connection);
}
