// Send pacing, reject-code lists, error-queue copies and the backup-route test.
#include "gateway/smsc/send_pacing_rejects.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <vector>

#include "queue/interface_list.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "text/connection_names.h"
#include "text/value_rules.h"

using smsc_internal::EqualsNoCase;

namespace {

// Turns interface settings into decisions about a send, and saves a copy of a failed message. The
// reject tests fetch a code list, the interface's own or else the [PARLEN] one, and compare it
// item by item with the code as text. The backup test walks the configured interfaces and reads
// the error status of those that match. No state is kept between calls, so settings are asked for
// each time.
constexpr size_t kValueSize = 501;
constexpr size_t kCopyBufferSize = 32768;

bool IsSpaceOrTab(char c) {
  return c == ' ' || c == '\t';
}

std::string_view TrimSpacesAndTabs(std::string_view text) {
  while (!text.empty() && IsSpaceOrTab(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpaceOrTab(text.back())) text.remove_suffix(1);
  return text;
}

// Calls fn for each item of a list split at "," or ";", blanks around each item removed; stops
// when fn returns true.
template <typename Fn>
bool AnyListItem(std::string_view list, Fn&& fn) {
  // The function also gets empty items: "1; 2," gives "1", "2" and "", and an empty list gives one
  // empty item. Callers therefore have to reject empty items themselves.
  while (true) {
    const size_t end = list.find_first_of(",;");
    if (fn(TrimSpacesAndTabs(list.substr(0, end)))) return true;
    if (end == std::string_view::npos) return false;
    list.remove_prefix(end + 1);
  }
}

std::string RejectCodeList(std::string_view interface_name, std::string_view key) {
  std::string list;
  if (!interface_name.empty())
    list = SMSIniGetProfileString(EncodeConnectionName(interface_name), key, "", kValueSize);
  // The interface's list replaces the [PARLEN] list and is not merged with it; an empty key counts
  // as absent.
  if (list.empty()) list = SMSIniGetProfileString("PARLEN", key, "", kValueSize);
  return list;
}

bool IsInternalCode(int32_t code) {
  return code == -1 || code == -2 || code == -3;
}

// Copies from fd's current position to its end into out at its position, then ends out there.
bool CopyFileContents(int from, int out) {
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    platform::IoResult read = platform::ReadWithRetry(from, buffer.data(), buffer.size());
    if (!read.ok || read.bytes == 0) {
      const off_t end = ::lseek(out, 0, SEEK_CUR);
      return end >= 0 && ::ftruncate(out, end) == 0;
    }
    if (!platform::WriteWithRetry(out, buffer.data(), read.bytes).ok) return false;
  }
}

}  // namespace

uint32_t ParseSmscSendLimit(std::string_view value) {
  // Text that does not start with a digit, a sign included, means no limit.
  if (value.empty() || !std::isdigit(static_cast<unsigned char>(value[0]))) return 0;
  size_t pos = 0;
  uint64_t count = 0;
  while (pos < value.size() && std::isdigit(static_cast<unsigned char>(value[pos]))) {
    // The clamp at each digit keeps a long number at UINT32_MAX; the 64-bit product cannot
    // overflow on the way.
    count = std::min<uint64_t>(count * 10 + static_cast<uint64_t>(value[pos++] - '0'), UINT32_MAX);
  }
  while (pos < value.size() && IsSpaceOrTab(value[pos])) ++pos;
  uint64_t seconds = 0;
  if (pos < value.size() && value[pos] == '/') {
    ++pos;
    while (pos < value.size() && IsSpaceOrTab(value[pos])) ++pos;
    while (pos < value.size() && std::isdigit(static_cast<unsigned char>(value[pos]))) {
      seconds =
          std::min<uint64_t>(seconds * 10 + static_cast<uint64_t>(value[pos++] - '0'), UINT32_MAX);
    }
  }
  if (count == 0) return 0;
  // A missing or zero period counts as one second, so "10" and "10/0" both give 100 ms.
  if (seconds == 0) seconds = 1;
  // "5/2" gives 2 * 1000 / 5 = 400 ms. The division rounds down, so "3" gives 333, and more than
  // 1000 messages per second gives 0, which reads as no limit.
  return static_cast<uint32_t>(std::min<uint64_t>(seconds * 1000 / count, UINT32_MAX));
}

uint32_t GetSmscSendLimit(std::string_view interface_name) {
  return ParseSmscSendLimit(SMSIniGetProfileString(EncodeConnectionName(interface_name),
                                                   "SMSCSendLimit", "", kValueSize));
}

bool IsSmppRejectCodeInList(std::string_view list, int32_t code) {
  if (list.empty()) return false;
  char hex[16];
  // Code 88 becomes "58"; a negative code becomes eight digits, such as FFFFFFFF for -1.
  std::snprintf(hex, sizeof hex, "%X", static_cast<uint32_t>(code));
  return AnyListItem(list, [&](std::string_view item) {
    // A false here goes on to the next item, so a code that "All" leaves out can still be listed
    // by itself: "All,58" matches 0x58.
    if (EqualsNoCase(item, "All")) return code != 0x14 && code != 0x58 && !IsInternalCode(code);
    // Brings the item to the form of hex: "0x0058" loses its prefix and then its zeros and becomes
    // "58". The last digit stays, so "00" still matches code 0.
    if (item.size() >= 2 && item[0] == '0' && (item[1] == 'x' || item[1] == 'X'))
      item.remove_prefix(2);
    while (item.size() > 1 && item[0] == '0') item.remove_prefix(1);
    return !item.empty() && EqualsNoCase(item, hex);
  });
}

bool IsDecimalRejectCodeInList(std::string_view list, int32_t code) {
  if (list.empty()) return false;
  char decimal[16];
  std::snprintf(decimal, sizeof decimal, "%u", static_cast<uint32_t>(code));
  return AnyListItem(list, [&](std::string_view item) {
    if (EqualsNoCase(item, "All")) return !IsInternalCode(code);
    // Leading zeros are not removed here, unlike in the hexadecimal list: code 7 matches "7" but
    // not "07".
    return !item.empty() && EqualsNoCase(item, decimal);
  });
}

bool IsSmppRejectErrorCode(std::string_view interface_name, int32_t code) {
  return IsSmppRejectCodeInList(RejectCodeList(interface_name, "SMPPRejectErrorCodes"), code);
}

bool IsUcpRejectErrorCode(std::string_view interface_name, int32_t code) {
  return IsDecimalRejectCodeInList(RejectCodeList(interface_name, "UCPRejectErrorCodes"), code);
}

bool IsCimdRejectErrorCode(std::string_view interface_name, int32_t code) {
  return IsDecimalRejectCodeInList(RejectCodeList(interface_name, "CIMDRejectErrorCodes"), code);
}

std::string ErrorQueuePath(const std::string& queue_file_path) {
  // Only a dot in the file name starts an extension, not one in a directory name.
  const size_t slash = queue_file_path.rfind('/');
  const size_t dot = queue_file_path.rfind('.');
  // "/q/a.b/msg" becomes "/q/a.b/msg.ERR", and "/q/msg.req" becomes "/q/msg.ERR".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return queue_file_path + ".ERR";
  return queue_file_path.substr(0, dot) + ".ERR";
}

void CopyToErrorQueue(int fd, const std::string& queue_file_path) {
  std::string retain = SMSIniGetProfileString("PARLEN", "ErrorQRetainDays", "", kValueSize);
  // Requiring a leading 0 separates a real zero from text without a number, so an absent or
  // non-numeric value keeps the copies on.
  if (!retain.empty() && retain[0] == '0' && ParseLeadingNumber(retain) == 0) return;
  // Written out of sight and committed durably: the original goes as soon as this returns, so
  // the copy is then the only record of the message.
  PendingQueueFile copy = CreateNamedQueueFile(ErrorQueuePath(queue_file_path), true);
  if (!copy.valid()) return;
  const off_t position = ::lseek(fd, 0, SEEK_CUR);
  // The caller's position may be anywhere, so it is noted before the rewind and put back after the
  // copy, whether or not that succeeded.
  if (position < 0 || ::lseek(fd, 0, SEEK_SET) != 0) return;
  if (!CopyFileContents(fd, copy.fd())) {
    DebugLogF("CopyToErrorQueue", "Error copying %s", queue_file_path.c_str());
  } else {
    // A copy that failed does not get this far, so a partial one does not take the place of an
    // earlier .ERR file.
    CommitQueueFile(copy);
  }
  ::lseek(fd, position, SEEK_SET);
}

bool IsInterfaceErrorFree(std::string_view interface_name) {
  return ReadConnectionError(interface_name).empty();
}

bool IsBackupRouteNeeded(std::string_view primary) {
  if (primary.empty()) return false;
  bool found = false;
  bool in_error = false;
  for (const ListedInterface& entry : EnumerateInterfaces(InterfaceScan::kStopAtFirstEmpty)) {
    // An entry with this very name settles the answer at once, whatever entries of a route with
    // the same name came before.
    if (EqualsNoCase(entry.name, primary)) return !IsInterfaceErrorFree(entry.name);
    const std::string section = EncodeConnectionName(entry.name);
    // Backups are passed over: a healthy backup counted as part of the route would make the route
    // look healthy and keep itself from taking over.
    if (!SMSIniGetProfileString(section, "BackupForRoute", "", kValueSize).empty()) continue;
    if (!EqualsNoCase(SMSIniGetProfileString(section, "RouteName", "", kValueSize), primary))
      continue;
    found = true;
    // One healthy interface of the route is enough; one in error lets the next one be asked.
    if (IsInterfaceErrorFree(entry.name)) return false;
    in_error = true;
  }
  // Reached only when no healthy member was found: true if the route had at least one member,
  // false for an unknown name.
  return found && in_error;
}

bool IsConfiguredInterface(std::string_view name) {
  for (const ListedInterface& entry : EnumerateInterfaces(InterfaceScan::kStopAtFirstEmpty)) {
    if (EqualsNoCase(entry.name, name)) return true;
  }
  return false;
}
