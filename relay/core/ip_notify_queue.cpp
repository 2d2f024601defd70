/*
 * Sends queued push PDUs as UDP datagrams and keeps the retry state of each in its own queue file.
 * The thread makes pass after pass over the queue folder; for each file it can claim, a pass
 * parses the text, decides, and then deletes the file, leaves it, or sends it and rewrites it. No
 * entry is held in memory between passes: the count and times come from the file and go back into
 * it after a send. The claim must therefore come before the read and last until the rewrite.
 */
#include "relay/core/ip_notify_queue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "http/http_client.h"
#include "net/tcp_connect.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "quendal/directories.h"
#include "relay/core/recipient_status.h"
#include "relay/core/relay_frame.h"
#include "runtime/debug_log.h"
#include "runtime/stop_flag.h"
#include "text/text_compare.h"

namespace {

constexpr size_t kMaxLine = 4095;
// Longer values are cut to this length, except PushData, which is limited only by the line length.
constexpr size_t kMaxValue = 499;

// The value after "key=" with leading blanks skipped, or false when line is not that key.
bool TakeValue(std::string_view line, std::string_view key, std::string_view& value) {
  // The key passed in includes its "=". The value is a view into line, so it must be copied before
  // the text goes away; trailing blanks stay in it.
  if (!StartsWithNoCase(line, key)) return false;
  value = line.substr(key.size());
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  return true;
}

bool IsBlankLine(std::string_view line) {
  return line.find_first_not_of(" \t") == std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Next line of text from pos (CR LF, LF or CR ends it), cut to the reader's line length.
// False at the end.
bool NextLine(std::string_view text, size_t& pos, std::string_view& line, size_t& start) {
  if (pos >= text.size()) return false;
  start = pos;
  size_t end = text.find_first_of("\r\n", pos);
  if (end == std::string_view::npos) end = text.size();
  line = text.substr(pos, std::min(end - pos, kMaxLine));
  // Continues from the real end of the line, so what was cut off an overlong line is dropped and
  // not read as a line of its own.
  pos = end;
  if (pos < text.size() && text[pos] == '\r') ++pos;
  if (pos < text.size() && text[pos] == '\n') ++pos;
  return true;
}

// On failure out may hold part of the file; ProcessEntry then leaves the entry as it is for a
// later pass.
bool ReadAll(int fd, std::string& out) {
  char buf[8192];
  for (;;) {
    platform::IoResult r = platform::ReadWithRetry(fd, buf, sizeof buf);
    if (!r.ok) return false;
    if (r.bytes == 0) return true;
    out.append(buf, r.bytes);
  }
}

void SendDatagram(const IPNotifyQEntry& entry, const IPNotifyPorts& ports) {
  std::string target;
  // A number without a target sends nothing, yet the caller still counts the attempt.
  if (!GetIPNotifyTarget(entry.phone_number, &target)) return;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return;
  sockaddr_in local = {};
  local.sin_family = AF_INET;
  local.sin_port = htons(ports.local);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  (void)bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local);  // else any port
  sockaddr_in remote = {};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(ports.remote);
  if (ParseIPv4Address(target, remote.sin_addr)) {
    std::string datagram = DecodeIPNotifyPushData(entry.push_data);
    (void)sendto(sock, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&remote),
                 sizeof remote);
  }
  close(sock);
}

// The file's lines before its retry block, then the retry block of one more send at now.
std::string RecordSend(std::string_view text, const IPNotifyQEntry& entry, const SystemTime& now) {
  size_t pos = 0;
  size_t start = 0;
  size_t cut = text.size();
  std::string_view line;
  while (NextLine(text, pos, line, start)) {
    // Everything from the first RetryCount= line on is dropped and written anew, so the block does
    // not pile up with each send. Lines that must survive have to stand before it.
    if (StartsWithNoCase(line, "RetryCount=")) {
      cut = start;
      break;
    }
  }
  std::string out(text.substr(0, cut));
  // Without this, RetryCount= would be joined to a last line that has no line end.
  if (!out.empty() && out.back() != '\n') out += "\r\n";
  char count[32];
  std::snprintf(count, sizeof count, "%u", entry.retry_count + 1);
  out += "RetryCount=" + std::string(count) + "\r\n";
  out += "LastRetryTime=" + FormatQueueTimestamp(now) + "\r\n";
  // The first send's time is carried along unchanged, because Decide measures the 24-hour limit
  // from it.
  const SystemTime& first = entry.first_attempt_time.year == 0 ? now : entry.first_attempt_time;
  out += "FirstAttemptTime=" + FormatTimestamp14(first) + "\r\n";
  return out;
}

// What becomes of an entry at now: true when it is finished (to be deleted); send is set when
// it goes out now.
bool Decide(const IPNotifyQEntry& entry, const SystemTime& now, bool& send) {
  send = false;
  // Comes before the other checks, so an entry whose message has already been fetched is deleted
  // only when its next retry falls due.
  if (entry.retry_count != 0 && !IsIPNotifyRetryDue(entry.retry_count, entry.last_retry_time, now))
    return false;
  // With a message ID the entry repeats until the recipient's status is final, which can end it
  // even before the first send. Without one there is nothing to ask, so it is sent once and
  // deleted when the next retry would be due.
  if (!entry.message_id.empty()) {
    if (IsRecipientStatusFinal(entry.original_recipient, entry.message_id)) return true;
  } else if (entry.retry_count != 0) {
    return true;
  }
  // Gives up more than 1440 minutes after the first attempt. An entry without a usable first time
  // is not ended by this limit.
  if (entry.retry_count != 0 && entry.first_attempt_time.year > 2000 &&
      SystemTimeToUnix(now) > SystemTimeToUnix(entry.first_attempt_time) + 1440 * 60) {
    return true;
  }
  send = true;
  return false;
}

// The descriptor from the claim lives until this function returns, so it spans the decision, the
// send and the rewrite.
void ProcessEntry(const std::string& path, const SystemTime& now, const IPNotifyPorts& ports) {
  platform::UniqueFd fd = platform::ClaimQueueFile(path);
  if (!fd.valid()) return;  // being written or held: next pass
  std::string text;
  if (!ReadAll(fd.get(), text)) return;
  IPNotifyQEntry entry = ParseIPNotifyQEntry(text);
  bool send = false;
  if (Decide(entry, now, send)) {
    if (ftruncate(fd.get(), 0) != 0) {
      // An entry left with content is decided again on the next pass.
    }
    unlink(path.c_str());
    return;
  }
  if (!send) return;
  // No result comes back, so the rewrite below counts the attempt whether or not a datagram went
  // out.
  SendDatagram(entry, ports);
  if (!platform::WriteWholeFile(path, RecordSend(text, entry, now))) {
    DebugLogF("ThreadProcessIPNotifyQ", "Cannot rewrite %s", path.c_str());
  }
}

}  // namespace

IPNotifyQEntry ParseIPNotifyQEntry(std::string_view text) {
  IPNotifyQEntry entry;
  size_t pos = 0;
  size_t start = 0;
  std::string_view line;
  std::string_view value;
  auto bounded = [](std::string_view v) { return std::string(v.substr(0, kMaxValue)); };
  // Keys may come in any order, unknown lines are skipped, and a key given twice keeps its last
  // value.
  while (NextLine(text, pos, line, start)) {
    if (IsBlankLine(line)) break;
    if (TakeValue(line, "PhoneNumber=", value)) {
      entry.phone_number = bounded(value);
    } else if (TakeValue(line, "OriginalRecipient=", value)) {
      entry.original_recipient = bounded(value);
    } else if (TakeValue(line, "PushData=", value)) {
      entry.push_data = std::string(value);
    } else if (TakeValue(line, "MessageID=", value)) {
      entry.message_id = bounded(value);
    } else if (TakeValue(line, "RetryCount=", value)) {
      uint32_t n = 0;
      // Digits are read up to the first other character: "3 x" gives 3, and an empty value gives
      // 0, the count of an entry not yet sent.
      for (char c : value) {
        if (c < '0' || c > '9') break;
        n = n * 10 + static_cast<uint32_t>(c - '0');
      }
      entry.retry_count = n;
    } else if (TakeValue(line, "LastRetryTime=", value)) {
      entry.last_retry_time = ParseQueueTimestamp(value);
    } else if (TakeValue(line, "FirstAttemptTime=", value)) {
      entry.first_attempt_time = ParseQueueTimestamp(value);
    }
  }
  return entry;
}

bool IsIPNotifyRetryDue(uint32_t retry_count, const SystemTime& last_retry, const SystemTime& now) {
  if (retry_count == 0 || last_retry.year == 0) return true;
  // The wait grows by a minute per send up to ten: after 3 sends it is 3 minutes, after 25 it is
  // 10. An entry sent on time goes out at minutes 0, 1, 3, 6, 10 and so on up to 55, then every 10
  // minutes.
  time_t due = SystemTimeToUnix(last_retry) + 60 * static_cast<time_t>(std::min(retry_count, 10u));
  return SystemTimeToUnix(now) >= due;
}

std::string FormatTimestamp14(const SystemTime& time) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d%02d%02d%02d", time.year, time.month, time.day,
                time.hour, time.minute, time.second);
  return buf;
}

std::string DecodeIPNotifyPushData(std::string_view hex) {
  std::string out;
  size_t i = 0;
  while (i < hex.size() && out.size() < kMaxIPNotifyDatagram) {
    int high = HexValue(hex[i]);
    if (high < 0) break;
    ++i;
    // A digit without a partner becomes an octet of its own: "4F2" gives 0x4F and 0x02. In "4G"
    // the 4 gives 0x04, and the next round stops at the G.
    int low = i < hex.size() ? HexValue(hex[i]) : -1;
    if (low < 0) {
      out.push_back(static_cast<char>(high));
    } else {
      out.push_back(static_cast<char>(high * 16 + low));
      ++i;
    }
  }
  return out;
}

std::string GetIPNotifyQueueDirectory() {
  // The trailing slash is needed because ProcessIPNotifyQueueOnce appends file names directly.
  std::string dir = GetProgramDataDirectory() + "IPNOTIFY/";
  platform::MakeDirectories(dir);
  return dir;
}

void ProcessIPNotifyQueueOnce(const SystemTime& now, const IPNotifyPorts& ports) {
  std::string dir = GetIPNotifyQueueDirectory();
  for (const platform::DirEntry& e : platform::ListDirectoryNames(dir, "*.IPN")) {
    // Checked between entries, so an entry already begun is finished before the pass stops.
    if (IsStopping()) break;
    if (e.is_dir) continue;
    ProcessEntry(dir + e.name, now, ports);
  }
}

void ThreadProcessIPNotifyQ() {
  // The first pass runs at once, before any wait. The time is taken anew for each pass and is the
  // same for all its entries.
  do {
    ProcessIPNotifyQueueOnce(SystemTimeFromUnix(time(nullptr)));
  } while (SleepUnlessStopping(2000));
}
