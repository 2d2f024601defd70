// The queue-file record: its loader, time stamps, line writers and the retry block.
#include "queue/queue_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/file_retry.h"
#include "text/charset.h"
#include "text/connection_names.h"
#include "text/text_compare.h"
#include "text/text_format.h"
#include "text/text_search.h"
#include "text/value_rules.h"

namespace {

// Files below this size are read into a stack buffer.
constexpr size_t kSmallFileSize = 8192;
// A queue file holds a few kilobytes; a larger one is broken and only its start is read, so a
// stray huge file cannot exhaust memory.
constexpr size_t kMaxQueueFileSize = 16u << 20;
constexpr size_t kRouteNameValueSize = 251;  // RouteName is read up to 250 characters

// One text key of the main block and the field it fills.
struct TextKey {
  // Includes the "=", so a prefix match covers the whole key: "Sender=" does not match a line
  // "SenderName=x", and the value starts right at key.size().
  std::string_view key;
  std::string SMSMessageRecord::*field;
  size_t width;
};

// As each key ends in "=", no row can hide another and the order of rows is free. A new plain text
// key needs only a row here and its field in the record.
const std::array<TextKey, 14> kTextKeys = {{
    {"PhoneNumber=", &SMSMessageRecord::recipient, kRecipientWidth},
    {"Sender=", &SMSMessageRecord::sender, kSenderWidth},
    {"udh=", &SMSMessageRecord::udh, kUdhWidth},
    {"SubmittedBy=", &SMSMessageRecord::submitted_by, kSubmittedByWidth},
    {"SubmitUser=", &SMSMessageRecord::submit_user, kSubmitUserWidth},
    {"ServiceType=", &SMSMessageRecord::service_type, kServiceTypeWidth},
    {"RouteToLocalUser=", &SMSMessageRecord::route_to_local_user, kRouteToLocalUserWidth},
    {"SMPPOptions=", &SMSMessageRecord::smpp_options, kSmppOptionsWidth},
    {"SMSCRoute=", &SMSMessageRecord::smsc_route, kSmscRouteWidth},
    {"ReceivedSMSC=", &SMSMessageRecord::received_smsc, kReceivedSmscWidth},
    {"Validity=", &SMSMessageRecord::validity, kValidityWidth},
    {"BillingInfo=", &SMSMessageRecord::billing_info, kBillingInfoWidth},
    {"AcctInfo=", &SMSMessageRecord::acct_info, kAcctInfoWidth},
    {"ReceiptMessageId=", &SMSMessageRecord::receipt_message_id, kReceiptMessageIdWidth},
}};

// Flag keys only ever add their bits: a later "No" does not clear an earlier "Yes".
struct FlagKey {
  std::string_view key;
  uint32_t bits;
};

// The three receipt outcomes set the general receipt bit as well, so a reader can test that bit
// alone: "ReceiptFailed=Yes" adds 0x04 | 0x20 = 0x24.
constexpr std::array<FlagKey, 6> kFlagKeys = {{
    {"ReplyRequested=", kFlagReplyRequested},
    {"ReceiptRequested=", kFlagReceiptRequested},
    {"ReceiptDelivered=", kFlagIsReceipt | kFlagReceiptDelivered},
    {"ReceiptIntransit=", kFlagIsReceipt | kFlagReceiptIntransit},
    {"ReceiptFailed=", kFlagIsReceipt | kFlagReceiptFailed},
    {"NonDelReceiptRequested=", kFlagNonDelReceiptRequested},
}};

// Walks the lines of a queue file as the loader reads them.
class LineReader {
 public:
  // Keeps a view, not a copy: the text must outlive the reader, and the lines handed out point
  // into it.
  explicit LineReader(std::string_view text) : text_(text) {}

  // The next non-empty line: blanks (bytes up to 0x20) before it skipped, cut at its first
  // control byte. The rest of a line cut early by a control byte other than CR or LF is passed
  // over, so a TAB inside a value cannot start a key of its own.
  bool Next(std::string_view& line) {
    pos_ = SkipWhitespace(text_, pos_);
    if (pos_ >= text_.size()) return false;
    std::string_view rest = text_.substr(pos_);
    line = rest.substr(0, SplitLineAtControl(rest));
    // From "Sender=a", a TAB and "udh=b" on one line, only "Sender=a" is returned; the loop below
    // then moves on to the line's end.
    pos_ += line.size();
    while (pos_ < text_.size() && text_[pos_] != '\r' && text_[pos_] != '\n') ++pos_;
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// IsYes takes "On" as a yes, so the stricter rule has to exclude it by name.
bool IsYesBy(const QueueFileReadRules& rules, std::string_view value) {
  return rules.on_is_yes ? IsYes(value) : IsYes(value) && !EqualsNoCase(value, "On");
}

// Tries the text keys, then the flag keys, then those that need conversion or a lookup. A line
// that matches none is ignored. When a key is repeated, the last value wins, except for flags,
// whose bits add up.
void ReadMainKey(std::string_view line, SMSMessageRecord& record, const QueueFileReadRules& rules) {
  for (const TextKey& k : kTextKeys) {
    if (StartsWithNoCase(line, k.key)) {
      record.*k.field = CutToWidth(line.substr(k.key.size()), k.width);
      return;
    }
  }
  for (const FlagKey& k : kFlagKeys) {
    if (StartsWithNoCase(line, k.key)) {
      if (IsYesBy(rules, line.substr(k.key.size()))) record.flags |= k.bits;
      return;
    }
  }
  auto value_of = [&](std::string_view key) { return line.substr(key.size()); };
  if (StartsWithNoCase(line, "Data=")) {
    // Cut to width first, as the escaped text is what the file holds.
    record.data = CutToWidth(value_of("Data="), kDataWidth);
    UnescapeLineBreaks(record.data);
  } else if (StartsWithNoCase(line, "ModemName=")) {
    record.modem_name = CutToWidth(value_of("ModemName="), kModemNameWidth);
    // Cleared first, so a repeated ModemName= with an empty value, or rules without the lookup,
    // cannot leave the route of an earlier line standing.
    record.route_name.clear();
    if (!record.modem_name.empty() && rules.resolve_route_name) {
      std::string route = SMSIniGetProfileString(EncodeConnectionName(record.modem_name),
                                                 "RouteName", "", kRouteNameValueSize);
      // An interface without a RouteName is known by its own name.
      record.route_name = CutToWidth(route.empty() ? record.modem_name : route, kRouteNameWidth);
    }
  } else if (StartsWithNoCase(line, "pid=")) {
    // The cast keeps the low 8 bits: a parsed 0x17F is stored as 0x7F. The same holds for dcs
    // below.
    record.pid = static_cast<uint8_t>(ParseHexNumber(value_of("pid=")));
  } else if (StartsWithNoCase(line, "dcs=")) {
    record.dcs = static_cast<uint8_t>(ParseHexNumber(value_of("dcs=")));
  } else if (StartsWithNoCase(line, "binary=")) {
    record.binary = IsYesBy(rules, value_of("binary="));
  } else if (StartsWithNoCase(line, "RecombineFlag=")) {
    // Uses IsYes directly, so on_is_yes has no effect on this key.
    record.recombine = IsYes(value_of("RecombineFlag="));
  }
}

// Handles the keys of the retry block only; the loader calls it after the "[ErrorDetail]" line.
// The substr offsets are the key lengths with the "=", such as 11 for "RetryCount=", and must
// change with the key text.
void ReadErrorDetailKey(std::string_view line, SMSMessageRecord& record) {
  if (StartsWithNoCase(line, "RetryCount=")) {
    record.retry_count = ParseLeadingNumber(line.substr(11));
  } else if (StartsWithNoCase(line, "LastRetryTime=")) {
    record.last_retry_time = ParseQueueTimestamp(line.substr(14));
  } else if (StartsWithNoCase(line, "FirstAttemptTime=")) {
    record.first_attempt_time = ParseQueueTimestamp(line.substr(17));
  } else if (StartsWithNoCase(line, "LastErrorInfo=")) {
    record.last_error_info = CutToWidth(line.substr(14), kLastErrorInfoWidth);
  }
}

// The loaders return nothing, so a failed read shows only in these two field values. Callers that
// must tell it from a real message have to compare against them.
void MarkLoadFailure(SMSMessageRecord& record) {
  record.recipient = "ERROR";
  record.smsc_route = "ErrorLoadMessage";
}

// Reads the whole file from offset 0 without moving the file position. False on a read error.
bool ReadAllAt(int fd, std::string& out) {
  out.clear();
  platform::FileInfo info = platform::StatFd(fd);
  if (!info.exists) return false;
  size_t size = std::min<uint64_t>(info.size, kMaxQueueFileSize);
  out.resize(size);
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::pread(fd, out.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    // The file became shorter after its size was taken; what was read so far is kept and the
    // buffer is cut to it below.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  out.resize(done);
  return true;
}

// Offset of the first line after the header that begins with "[ErrorDetail]", or npos. Lines
// before the header are not the message's, so a stray block there is not taken for its own.
size_t FindErrorDetailLine(std::string_view text) {
  // Stays false until the message header has been seen; up to then "[ErrorDetail]" lines are
  // passed over.
  bool header = false;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
    std::string_view line = text.substr(start);
    if (!header) {
      header = StartsWithNoCase(line, "[SMS]") || StartsWithNoCase(line, "[SMS-IN]");
    } else if (StartsWithNoCase(line, "[ErrorDetail]")) {
      // Returns the start of the line, before its leading blanks, so a cut here removes those
      // blanks with the old block.
      return pos;
    }
    size_t eol = text.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) break;
    // Steps over one byte only, so CR LF yields an extra empty line, which matches nothing. In
    // "[SMS]", CR LF, "[ErrorDetail]" the CR is at 5, the search goes on at 6 (the LF), and then
    // finds the block at 7.
    pos = eol + 1;
  }
  return std::string_view::npos;
}

void AppendWithoutControls(std::string& out, std::string_view value) {
  for (char c : value) {
    // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative and
    // accented or UTF-8 text would be dropped with the controls.
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
}

}  // namespace

size_t SplitLineAtControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) < 0x20) return i;
  }
  return text.size();
}

size_t SplitLineAtBreak(std::string_view text) {
  // The length 3 is needed to get the NUL into the set; built from the literal alone, the view
  // would end before it.
  size_t pos = text.find_first_of(std::string_view("\r\n\0", 3));
  return pos == std::string_view::npos ? text.size() : pos;
}

// Resets the record, skips to the header, reads the main block up to the next line starting with
// "[", then looks for the retry block and reads it up to the following "[" line. Each early return
// leaves what was filled so far, so a text without a header gives a record with only defaults.
void LoadSMSMessageFromText(std::string_view text, SMSMessageRecord& record,
                            const QueueFileReadRules& rules) {
  record = SMSMessageRecord{};
  // Without a NUL, find returns npos and substr keeps the whole text.
  text = text.substr(0, text.find('\0'));
  size_t start = 0;
  while (start < text.size() && std::strchr(" \t\r\n\v\f", text[start]) != nullptr) ++start;
  // A file that starts with the end-of-file mark is empty.
  if (start < text.size() && text[start] == 0x1A) return;

  LineReader reader(text.substr(start));
  std::string_view line;
  bool header = false;
  while (reader.Next(line)) {
    if (StartsWithNoCase(line, "[SMS]") || StartsWithNoCase(line, "[SMS-IN]")) {
      header = true;
      break;
    }
  }
  if (!header) return;

  bool more = false;
  // The line that ends this loop stays in line and is tested first by the search below, since it
  // may itself be "[ErrorDetail]". Reading another line in between would miss the block.
  while ((more = reader.Next(line))) {
    if (line[0] == '[') break;
    ReadMainKey(line, record, rules);
  }
  if (rules.error_block_anywhere) {
    // Starts over from the top, so a block standing before the header is found too; the first one
    // in the text is taken.
    reader = LineReader(text.substr(start));
    more = reader.Next(line);
  }
  for (; more; more = reader.Next(line)) {
    if (StartsWithNoCase(line, "[ErrorDetail]")) break;
  }
  // No retry block: retry_count stays 0 and both times keep year 0.
  if (!more) return;
  while (reader.Next(line) && line[0] != '[') ReadErrorDetailKey(line, record);
}

// Compares the parsed fields and not the bytes, so key order, the retry block or a different
// receiving interface do not matter. Two texts without a header both load as empty records and
// count as the same.
bool IsSameSMSMessage(std::string_view a, std::string_view b) {
  SMSMessageRecord x, y;
  LoadSMSMessageFromText(a, x);
  LoadSMSMessageFromText(b, y);
  return x.sender == y.sender && x.recipient == y.recipient && x.udh == y.udh && x.data == y.data &&
         x.binary == y.binary && x.dcs == y.dcs;
}

void LoadSMSMessage(int fd, SMSMessageRecord& record) {
  platform::FileInfo info = platform::StatFd(fd);
  if (!info.exists) {
    record = SMSMessageRecord{};
    DebugLogF("LoadSMSMessage", "Error %u from GetFileSize", static_cast<unsigned>(errno));
    MarkLoadFailure(record);
    return;
  }
  LoadSMSMessage(fd, info.size, record);
}

void LoadSMSMessage(int fd, uint64_t file_size, SMSMessageRecord& record) {
  record = SMSMessageRecord{};
  size_t size = std::min<uint64_t>(file_size, kMaxQueueFileSize);
  std::array<char, kSmallFileSize> small;
  std::string large;
  char* buf = small.data();
  // 8191 bytes still fit the stack buffer; from 8192 on the heap string is used.
  if (size >= kSmallFileSize) {
    large.resize(size + 16);
    buf = large.data();
  }
  size_t done = 0;
  if (!ReadFileWithRetry(fd, buf, size, &done)) {
    DebugLogF("LoadSMSMessage", "Error %u from ReadFile", static_cast<unsigned>(errno));
    MarkLoadFailure(record);
    return;
  }
  // The view ends at the bytes really read, so the unset rest of the stack buffer is not looked
  // at, nor is a NUL needed behind the text.
  LoadSMSMessageFromText(std::string_view(buf, done), record);
}

std::string FormatQueueTimestamp(const SystemTime& t) {
  char buf[32];
  // Every field is zero-padded to a fixed width, because ParseQueueTimestamp finds the fields by
  // position: 5 March 2024, 07:08:09 gives 20240305070809.
  std::snprintf(buf, sizeof buf, "%04u%02u%02u%02u%02u%02u", unsigned{t.year}, unsigned{t.month},
                unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute}, unsigned{t.second});
  return buf;
}

std::string FormatQueueTimestamp() {
  return FormatQueueTimestamp(SystemTimeFromUnix(time(nullptr)));
}

bool IsQueueTimestamp(std::string_view text) {
  if (text.size() < 14) return false;
  return std::all_of(text.begin(), text.begin() + 14, [](char c) { return c >= '0' && c <= '9'; });
}

SystemTime ParseQueueTimestamp(std::string_view text) {
  SystemTime t;
  if (!IsQueueTimestamp(text)) {
    // Year 2000 marks a value that was present but unreadable, while an absent key leaves year 0.
    // Code that needs a real time tests for year > 2000, which rules out both.
    t.year = 2000;
    t.month = 1;
    t.day = 1;
    return t;
  }
  auto num = [&](size_t pos, size_t len) {
    uint16_t v = 0;
    // Four digits at most, so the value stays within 9999 and fits 16 bits.
    for (size_t i = pos; i < pos + len; ++i) v = static_cast<uint16_t>(v * 10 + (text[i] - '0'));
    return v;
  };
  t.year = num(0, 4);
  t.month = num(4, 2);
  t.day = num(6, 2);
  t.hour = num(8, 2);
  t.minute = num(10, 2);
  t.second = num(12, 2);
  return t;
}

time_t SystemTimeToUnix(const SystemTime& time) {
  // Passes "unset" on as 0, which GetQueueFileFirstQueuedTime takes as no time known.
  if (time.year == 0) return 0;
  platform::LocalTime lt;
  lt.year = time.year;
  lt.month = time.month;
  lt.day = time.day;
  lt.hour = time.hour;
  lt.minute = time.minute;
  lt.second = time.second;
  return platform::FromLocalTime(lt);
}

// The millisecond field stays 0, as a time_t here counts whole seconds.
SystemTime SystemTimeFromUnix(time_t t) {
  platform::LocalTime lt = platform::ToLocalTime(t);
  SystemTime st;
  st.year = static_cast<uint16_t>(lt.year);
  st.month = static_cast<uint16_t>(lt.month);
  st.day_of_week = static_cast<uint16_t>(lt.day_of_week);
  st.day = static_cast<uint16_t>(lt.day);
  st.hour = static_cast<uint16_t>(lt.hour);
  st.minute = static_cast<uint16_t>(lt.minute);
  st.second = static_cast<uint16_t>(lt.second);
  return st;
}

void AppendQueueFileLine(std::string& content, std::string_view key, std::string_view value) {
  AppendWithoutControls(content, key);
  content.append("=");
  AppendWithoutControls(content, value);
  content.append("\r\n");
}

void AppendQueueFileTextLine(std::string& content, std::string_view key, std::string_view value) {
  std::string text;
  text.reserve(value.size());
  for (char c : value) {
    // CR and LF are let through here only so that EscapeLineBreaks can turn them into escapes.
    // This has to happen before the line is put together, as the closing CR LF must stay
    // unescaped.
    if (static_cast<unsigned char>(c) >= 0x20 || c == '\r' || c == '\n') text += c;
  }
  EscapeLineBreaks(text);
  AppendWithoutControls(content, key);
  content.append("=").append(text).append("\r\n");
}

// Both overloads use the last write time, so a file gets the same age from a directory listing as
// from its open descriptor.
int64_t DataFileMadeNs(const platform::FileInfo& info) {
  return info.write_time_ns;
}

int64_t DataFileMadeNs(const platform::DirEntry& entry) {
  return entry.write_time_ns;
}

// Combines two sources, as each can mislead alone: the write time moves forward with every retry,
// and a file not yet retried has no FirstAttemptTime. With a write time of 5000 and a recorded
// time of 1000 the result is 1000.
time_t GetQueueFileFirstQueuedTime(int fd) {
  platform::FileInfo info = platform::StatFd(fd);
  time_t made = info.exists ? static_cast<time_t>(DataFileMadeNs(info) / 1000000000LL) : 0;
  std::string text;
  time_t recorded = 0;
  if (ReadAllAt(fd, text)) {
    SMSMessageRecord record;
    LoadSMSMessageFromText(text, record);
    // Unparsable times read as 2000-01-01; such a value records nothing.
    if (record.first_attempt_time.year > 2000)
      recorded = SystemTimeToUnix(record.first_attempt_time);
  }
  // Zero means unknown and has to be sorted out before the min below, which would otherwise pick
  // it as the earliest time.
  if (made == 0) return recorded;
  if (recorded == 0) return made;
  return std::min(made, recorded);
}

// Gathers all it needs from the old content first, then writes the new block over the old one and
// cuts off the rest. The order matters: the write destroys the old FirstAttemptTime and also
// changes the file's write time, the fallback for it. The message part before the block is not
// touched.
bool WriteRetryDetail(int fd, uint32_t retry_count, std::string_view error_text,
                      std::string_view interface_name) {
  std::string text;
  if (!ReadAllAt(fd, text)) {
    DebugLogF("WriteRetryDetail", "Error %d reading queue file: %s", errno, std::strerror(errno));
    return false;
  }
  // Only a line of its own starts the block: message text cannot, its line breaks are escaped.
  size_t cut = FindErrorDetailLine(text);
  std::string first_attempt;
  if (cut != std::string::npos) {
    SMSMessageRecord old;
    LoadSMSMessageFromText(text, old);
    if (old.first_attempt_time.year > 2000)
      first_attempt = FormatQueueTimestamp(old.first_attempt_time);
  } else {
    cut = text.size();
  }
  if (first_attempt.empty()) {
    // Reached on the first retry, or when the old block held no valid time. The current time is
    // used only when the file gives none at all.
    time_t queued = GetQueueFileFirstQueuedTime(fd);
    first_attempt = FormatQueueTimestamp(SystemTimeFromUnix(queued != 0 ? queued : time(nullptr)));
  }

  std::string block;
  // The block must begin on its own line, or FindErrorDetailLine would not find it at the next
  // retry and a second block would be appended. The cut > 0 test keeps an empty file from being
  // indexed at -1.
  if (cut > 0 && text[cut - 1] != '\n' && text[cut - 1] != '\r') block = "\r\n";
  block += "[ErrorDetail]\r\n";
  block += "RetryCount=" + std::to_string(retry_count) + "\r\n";
  block += "LastRetryTime=" + FormatQueueTimestamp() + "\r\n";
  block += "FirstAttemptTime=" + first_attempt + "\r\n";
  if (!error_text.empty() || !interface_name.empty()) {
    std::string info;
    // Both parts lose their control bytes, so a line break in a remote error text cannot start a
    // new key in the block.
    AppendWithoutControls(info, error_text);
    info += " -- ";
    AppendWithoutControls(info, interface_name);
    block += "LastErrorInfo=" + info + "\r\n";
  }
  size_t done = 0;
  // Truncating comes last and removes what a longer old block leaves behind: with the cut at 300,
  // an old size of 450 and a new block of 120 bytes, the write covers 300 to 419 and the file is
  // cut to 420. The seek moves the descriptor's position, so a later LoadSMSMessage on the same fd
  // must seek back first.
  if (::lseek(fd, static_cast<off_t>(cut), SEEK_SET) < 0 ||
      !WriteFileWithRetry(fd, block.data(), block.size(), &done) ||
      ::ftruncate(fd, static_cast<off_t>(cut + block.size())) != 0) {
    DebugLogF("WriteRetryDetail", "Error %d writing queue file: %s", errno, std::strerror(errno));
    return false;
  }
  return true;
}
