// Alert mails written whole into the relay's outbound mail queue, and their event-log reports:
// one routine for the gateway and the relay.
#include "logs/alert_mail.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "logs/event_log.h"
#include "platform/clock.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "runtime/security.h"
#include "text/date_format.h"
#include "text/value_rules.h"

namespace {

constexpr size_t kRecipientsSize = 500;  // AlertEMailRecip: up to 499 characters
constexpr size_t kSenderSize = 250;      // AlertEMailSender: up to 249 characters
constexpr size_t kDomainSize = 250;
// Neutral names for the default sender: the local part, and the host when the relay has none.
constexpr std::string_view kDefaultSenderLocalPart = "alerts";
constexpr std::string_view kDefaultRelayHostName = "localhost";

AlertMailProfile g_profile;

bool WrittenToday(const platform::FileInfo& info) {
  const platform::LocalTime written = platform::ToLocalTime(info.write_time_ns / 1000000000LL);
  const platform::LocalTime now = platform::LocalTimeNow();
  return written.year == now.year && written.month == now.month && written.day == now.day;
}

const char* LevelWord(int level) {
  switch (level) {
    case kAlertInformation:
      return "Information";
    case kAlertError:
      return "ERROR";
    case kAlertWarning:
      return "Warning";
    default:
      return g_profile.other_level_word;
  }
}

// True when the level's switch lets mail out; levels without a switch always do.
bool LevelMailEnabled(int level) {
  const char* key = nullptr;
  switch (level) {
    case kAlertInformation:
      key = "AlertEMailSendInfo";
      break;
    case kAlertError:
      key = "AlertEMailSendError";
      break;
    case kAlertWarning:
      key = "AlertEMailSendWarning";
      break;
    default:
      return true;
  }
  return IsYes(SMSIniGetProfileString("PARLEN", key, "Yes"));
}

// Header values come from settings and alert texts that may carry outside input; a control
// byte could end the header early and add one of its own.
std::string HeaderValue(std::string_view value) {
  std::string clean;
  clean.reserve(value.size());
  for (char c : value)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) clean += c;
  return clean;
}

// Every line break of the body as CR LF, as a mail file's lines must end.
std::string BodyText(std::string_view text) {
  std::string body;
  body.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      body += "\r\n";
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      body += c;
    }
  }
  return body;
}

std::string AlertSender() {
  std::string sender = SMSIniGetProfileString("PARLEN", "AlertEMailSender", "", kSenderSize);
  if (!sender.empty()) return sender;
  std::string domain = TolvexIniGetProfileString("TOLVEX", "DomainName", "", kDomainSize);
  if (domain.empty()) {
    domain = TolvexIniGetProfileString("TOLVEX", "HostName", kDefaultRelayHostName, kDomainSize);
  }
  if (domain.empty()) domain = kDefaultRelayHostName;
  return std::string(kDefaultSenderLocalPart) + "@" + domain;
}

std::string AlertMail(int level, const std::string& recipient, const std::string& sender,
                      std::string_view text) {
  std::string mail;
  mail.append("To: ").append(recipient).append("\r\n");
  mail.append("X-TOLVEX-RCPT-TO: ").append(recipient).append("\r\n");
  mail.append("Date: ").append(FormatRfc822Date()).append("\r\n");
  mail.append("From: ").append(HeaderValue(sender)).append("\r\n");
  mail.append("Subject:  DaviziVOV Alert - ").append(LevelWord(level)).append("\r\n");
  mail.append("\r\n");
  mail.append(BodyText(text)).append("\r\n");
  mail.append(FormatLocalDate()).append(" @ ").append(FormatLocalTime()).append("\r\n");
  return mail;
}

}  // namespace

void SetAlertMailProfile(const AlertMailProfile& profile) {
  g_profile = profile;
}

void ReportAlertEvent(int level, std::string_view text) {
  if (IsYes(SMSIniGetProfileString("PARLEN", "DisableEventLog", "No"))) return;
  ReportEventLog(level, text);
}

void SendEMailAlert(int level, std::string_view text) {
  std::string list = SMSIniGetProfileString("PARLEN", "AlertEMailRecip", "", kRecipientsSize);
  std::string outbox;
  std::string sender;
  bool checked = false;
  size_t pos = 0;
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string_view item(list.data() + pos, comma - pos);
    pos = comma + 1;
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    std::string recipient = HeaderValue(item);
    if (recipient.empty()) continue;
    if (!checked) {
      if (!LevelMailEnabled(level)) return;
      sender = AlertSender();
      outbox = GetProgramDataDirectory() + "TOLVEXOUT/";
      platform::MakeDirectories(outbox);
      checked = true;
    }
    PendingQueueFile file = CreateUniqueQueueFile(outbox, "RFC");
    if (!file.valid()) continue;  // the other recipients still get theirs
    CommitQueueFile(file, AlertMail(level, recipient, sender, text));
  }
}

void RaiseAlert(int level, std::string_view text) {
  SendEMailAlert(level, text);
  ReportAlertEvent(level, text);
}

void RaiseDailyMarkedAlert(const std::string& marker, int level, std::string_view text,
                           const char* log_tag) {
  if (!marker.empty()) {
    platform::FileInfo info = platform::StatPath(marker);
    if (info.exists && !WrittenToday(info)) {
      ::unlink(marker.c_str());
      info = platform::StatPath(marker);
    }
    if (info.exists) return;
    CreateDirectoryPath(marker);
    platform::UniqueFd fd(::open(marker.c_str(), O_RDWR | O_CREAT | O_CLOEXEC,
                                 GetOpenSecurityAttributes()->file_mode));
    if (!fd) DebugLogF(log_tag, "Unable to create marker %s", marker.c_str());
  }
  RaiseAlert(level, text);
}
