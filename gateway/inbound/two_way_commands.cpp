// 2-way commands: the ReceiveSMSCommand<n> table, variable filling and the three ways a command
// runs. Programs never go through a shell: the command is split into arguments first and each
// variable is filled in inside one argument, so a received text cannot add one.
#include "gateway/inbound/two_way_commands.h"

#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>

#include "gateway/inbound/inbound_text_internal.h"
#include "gateway/inbound/local_user_routing.h"
#include "gateway/inbound/replies_receipts.h"
#include "http/http_message.h"
#include "http/request_parameters.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "runtime/settings_record.h"
#include "text/charset.h"
#include "text/program_arguments.h"
#include "text/value_rules.h"
#include "text/wildcard_match.h"

using inbound_internal::EqualsNoCase;
using inbound_internal::FindNoCasePlain;
using inbound_internal::StartsWithNoCase;

namespace {

constexpr const char* kChooseTag = "GetProgramToExecute";
constexpr const char* kRunTag = "ThreadProcessInboundSMS";
// One above the longest table value kept is passed as the read size. The other limits count bytes
// as well, not characters.
constexpr size_t kEntryMax = 1023;
constexpr size_t kKeywordMax = 249;
constexpr size_t kCommandMax = 2047;
constexpr size_t kRecipientsMax = 1023;
constexpr size_t kFirstWordMax = 199;
constexpr size_t kFilledMax = 8191;
constexpr size_t kTextMax = 8191;
constexpr size_t kReplyMax = 8191;
// More program output is read than a reply may hold, because ReplyWithResponse trims blanks before
// it cuts to kReplyMax.
constexpr size_t kProgramOutputMax = 10240;
constexpr size_t kOptionPartMax = 99;
constexpr size_t kMailParameterMax = 1024;
constexpr int kUrlTimeoutSeconds = 60;
constexpr int kProgramTimeoutMs = 300 * 1000;
constexpr const char* kBlankResponse = "Command response is blank, no reply will be sent";

// Atomic because a test may set it while a worker is reading it for a wait.
std::atomic<int> g_program_timeout_ms{kProgramTimeoutMs};

// One row of the command table. An empty recipients field, or one starting with "*", makes the
// entry general; anything else limits it to messages sent to a matching recipient.
struct Entry {
  std::string keyword;
  std::string command;
  bool returns_response = false;
  std::string recipients;
};

std::string CutTo(std::string_view text, size_t max) {
  return std::string(text.substr(0, std::min(text.size(), max)));
}

// One ReceiveSMSCommand<n> value split into its fields; false when it has no tab even in its
// blank-separated form.
bool ParseEntry(std::string value, Entry& entry) {
  // With fewer than two tabs, the last blank is taken as a separator, and with no tab at all the
  // blank before it too. "INFO /bin/info Yes" becomes keyword "INFO", command "/bin/info",
  // response "Yes"; "INFO<tab>/bin/info -v Yes" keeps "/bin/info -v" as its command.
  if (std::count(value.begin(), value.end(), '\t') < 2) {
    const bool had_tab = value.find('\t') != std::string::npos;
    size_t blank = value.rfind(' ');
    if (blank != std::string::npos) {
      value[blank] = '\t';
      // At blank 0 there is nothing before it, and blank - 1 would wrap round and search the whole
      // value again.
      if (!had_tab && blank > 0) {
        const size_t before = value.rfind(' ', blank - 1);
        if (before != std::string::npos) value[before] = '\t';
      }
    }
  }
  const size_t first = value.find('\t');
  // From here on at least one tab exists, so fields[0] and fields[1] are always there; the third
  // and fourth fields are optional and further ones are ignored.
  if (first == std::string::npos) return false;
  std::vector<std::string> fields;
  size_t pos = 0;
  while (true) {
    const size_t tab = value.find('\t', pos);
    fields.push_back(value.substr(pos, tab == std::string::npos ? std::string::npos : tab - pos));
    if (tab == std::string::npos) break;
    pos = tab + 1;
  }
  entry.keyword = CutTo(fields[0], kKeywordMax);
  entry.command = CutTo(fields[1], kCommandMax);
  entry.returns_response = fields.size() > 2 && IsYes(fields[2]);
  entry.recipients = fields.size() > 3 ? CutTo(fields[3], kRecipientsMax) : std::string();
  return true;
}

// Reads the table from the settings in number order, which matters because an earlier entry wins a
// tie in GetProgramToExecute.
std::vector<Entry> ReadCommandTable() {
  std::vector<Entry> table;
  for (int n = 1;; ++n) {
    const std::string value = SMSIniGetProfileString(
        "PARLEN", "ReceiveSMSCommand" + std::to_string(n), "", kEntryMax + 1);
    // The first empty number ends the table, so entries after a gap are not seen. A value that
    // cannot be split is only skipped and does not end it.
    if (value.empty()) break;
    Entry entry;
    if (ParseEntry(value, entry)) table.push_back(std::move(entry));
  }
  return table;
}

// A variable name with its "@@" marks and the text put in its place. The token is only a view, so
// it must point at text that outlives the list, such as a literal.
struct Variable {
  std::string_view token;
  std::string value;
};

// Every known @@NAME@@ of pattern replaced in one pass, so inserted text is never searched again.
std::string FillVariables(std::string_view pattern, const std::vector<Variable>& variables,
                          bool url_encode) {
  std::string out;
  size_t i = 0;
  while (i < pattern.size()) {
    bool replaced = false;
    // An unknown name is copied one character at a time, so a known one may start at its closing
    // marks: with sender 123, "@@FOO@@SENDER@@" gives "@@FOO123".
    if (pattern[i] == '@' && pattern.substr(i, 2) == "@@") {
      for (const Variable& v : variables) {
        if (StartsWithNoCase(pattern.substr(i), v.token)) {
          // Only the inserted value is encoded; the pattern's own "?", "&" and "=" keep their
          // meaning in the URL.
          out += url_encode ? UrlEncodeValue(v.value) : v.value;
          i += v.token.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += pattern[i++];
    if (out.size() >= kFilledMax) break;
  }
  // The loop checks the size after each step, so one long value can overshoot the limit before it
  // stops.
  if (out.size() > kFilledMax) out.resize(kFilledMax);
  return out;
}

std::string Hex2(uint8_t value) {
  char text[4];
  std::snprintf(text, sizeof text, "%02X", value);
  return text;
}

bool IsBlankOrControl(char c) {
  // Without the unsigned cast, bytes from 0x80 up could be negative where char is signed, and
  // UTF-8 letters would count as blanks.
  return static_cast<unsigned char>(c) <= ' ';
}

// The text with leading white space skipped and trailing characters at or below blank removed.
std::string TrimResponse(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && IsBlankOrControl(text[start])) ++start;
  size_t end = text.size();
  while (end > start && IsBlankOrControl(text[end - 1])) --end;
  return std::string(text.substr(start, end - start));
}

// The receive code page when ReceiveSMSCharset names a known one other than UTF-8, else 0.
unsigned ReceiveCodePage(std::string* name) {
  const std::string charset = SMSIniGetProfileString("PARLEN", "ReceiveSMSCharset", "");
  if (charset.empty() || EqualsNoCase(charset, "utf-8")) return 0;
  // The name is set before the lookup, so it can be filled even when 0 is returned; callers use it
  // only with a nonzero code page.
  if (name) *name = charset;
  return GetCodePageForCharset(charset);
}

// The command as it may stand in the debug log: credentials of a URL masked.
std::string LoggableCommand(const TwoWayCommand& command) {
  if (command.kind == TwoWayKind::kUrl) return LoggableUrl(command.command);
  return RedactForLog(command.command);
}

// The submitter of the received message becomes the recipient of the reply. The text is taken by
// value because BuildSMSReply changes it in place. The returned paths are dropped, so a reply that
// could not be written does not make the command retry.
void SendReply(const SMSMessageRecord& record, std::string reply, std::string_view route,
               std::string_view reply_options) {
  BuildSMSReply(record.sender, record, reply, route, reply_options);
}

// A response (URL body or program output) turned into the reply, or nothing when blank.
void ReplyWithResponse(const SMSMessageRecord& record, std::string_view raw, bool from_receive_cp,
                       std::string_view route, std::string_view reply_options) {
  std::string reply = TrimResponse(raw);
  DebugLog(kRunTag, reply);
  if (reply.empty()) {
    DebugLog(kRunTag, kBlankResponse);
    return;
  }
  // Cut before conversion, so the limit counts bytes of the raw response. Conversion may lengthen
  // the text, hence the larger bound of 8191 * 4 + 1 = 32765 below.
  if (reply.size() > kReplyMax) reply.resize(kReplyMax);
  // URL answers follow ReceiveSMSCharset, the same setting that converted the text sent out in the
  // request; program output follows DefaultCodePage. With no code page set the bytes are passed on
  // unchanged.
  if (from_receive_cp) {
    std::string name;
    if (const unsigned cp = ReceiveCodePage(&name)) {
      DebugLogF(kRunTag, "Converting character set for 2-way command response to %s", name.c_str());
      CodePageToUtf8(reply, kReplyMax * 4 + 1, cp);
    }
  } else if (Settings().default_code_page != 0) {
    // Programs here speak UTF-8 unless DefaultCodePage names their code page.
    CodePageToUtf8(reply, kReplyMax * 4 + 1, Settings().default_code_page);
  }
  SendReply(record, std::move(reply), route, reply_options);
}

// Fetches the filled URL and, when a response is wanted, sends its body back as the reply. No
// usable answer sets retry, with url_failure for a failed fetch and http_error for an error
// status, so the caller can tell them apart.
TwoWayResult RunUrl(TwoWayConnection& connection, const TwoWayCommand& command,
                    const SMSMessageRecord& record, std::string_view route,
                    std::string_view reply_options) {
  TwoWayResult result;
  const std::string proxy = SMSIniGetProfileString("PARLEN", "2WayProxy", "", 500);
  const std::string host_part = GetUrlHostPart(command.command);
  // A kept connection is reused only while it is alive and belongs to the same host part;
  // otherwise it is closed first, so a request cannot go out on a connection to another host.
  if (connection.socket.sock >= 0 &&
      (!IsSocketAlive(connection.socket.sock) || !EqualsNoCase(connection.host_part, host_part)))
    CloseTwoWayConnection(connection);
  const bool keep_alive = Settings().two_way_keep_alive;
  HttpFetchResult answer;
  const bool fetched = RetrieveURL(command.command, proxy, answer, 0, true,
                                   keep_alive ? &connection.socket : nullptr, kUrlTimeoutSeconds);
  // Recorded even after a failed fetch, so the host part is set exactly when a socket is still
  // open and the next call compares against the right one.
  connection.host_part = connection.socket.sock >= 0 ? host_part : std::string();
  if (!fetched) {
    DebugLogF(kRunTag, "Unable to retrieve %s: %s", LoggableUrl(command.command).c_str(),
              answer.error_text.c_str());
    result.retry = true;
    result.url_failure = true;
    return result;
  }
  const std::string_view response = answer.response;
  // The status code is the first thing after the blanks that follow the protocol version.
  // "HTTP/1.1 404 Not Found" has "4" there and is retried; "HTTP/1.1 200 OK" goes on. Only the
  // first digit counts, so a 3xx answer that arrives here is an error too. Without a digit there,
  // no error is assumed.
  size_t at = response.find(' ');
  if (at != std::string_view::npos) {
    while (at < response.size() && response[at] == ' ') ++at;
    if (at < response.size() && std::isdigit(static_cast<unsigned char>(response[at])) &&
        response[at] != '2') {
      DebugLog(kRunTag, "HTTP response indicates error");
      DebugLog(kRunTag, response.substr(0, answer.header_length));
      result.retry = true;
      result.http_error = true;
      return result;
    }
  }
  // The start is held to the response size because substr throws when it begins past the end.
  const std::string_view body =
      response.substr(std::min(answer.header_length, response.size()), answer.body_length);
  if (!command.returns_response) {
    DebugLog(kRunTag, body);
    return result;
  }
  // A prefix test, so "text/plain; charset=utf-8" passes. For any other type the sender gets this
  // message instead of the body, and retry stays unset because the server has already answered the
  // request.
  if (!StartsWithNoCase(answer.content_type, "text/plain")) {
    const std::string reply =
        "Command not completed.  Request returned invalid content type:  " + answer.content_type;
    DebugLog(kRunTag, reply);
    SendReply(record, reply, route, reply_options);
    return result;
  }
  ReplyWithResponse(record, body, true, route, reply_options);
  return result;
}

// The addresses of a comma-separated list as header lines: the first headed by name, further
// ones on continuation lines; every address but the last keeps its ",".
void AppendAddressLines(std::string& mail, std::string_view name, std::string_view list) {
  std::vector<std::string> addresses;
  size_t pos = 0;
  // The "<=" lets the part after the last comma be taken, even when empty; the next pos is then
  // past the end and stops the loop. Empty parts are dropped: "one,,two" gives two addresses, and
  // a list without addresses writes no header at all.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string_view::npos) comma = list.size();
    std::string address = TrimResponse(SanitizeHeaderValue(list.substr(pos, comma - pos)));
    if (!address.empty()) addresses.push_back(std::move(address));
    pos = comma + 1;
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    // A line that starts with a blank continues the header above it, so further addresses stay
    // part of the same field.
    mail += i == 0 ? std::string(name) + ": " : std::string(" ");
    mail += addresses[i];
    if (i + 1 < addresses.size()) mail += ",";
    mail += "\r\n";
  }
}

// Line breaks of the mail body as CR LF, as mail wants them.
std::string CrlfLines(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Only a "\n" without a "\r" before it gets one, so breaks that are already CR LF are not
    // doubled: "a\nb\r\nc" becomes "a\r\nb\r\nc".
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += '\r';
    out += text[i];
  }
  return out;
}

// Builds a mail from the filled "mailto:" command and leaves it as a file in TOLVEXOUT. A wrong
// address is reported to the sender and not retried, since a second try would fail alike; a file
// that cannot be written sets retry.
TwoWayResult RunMail(const TwoWayCommand& command, const SMSMessageRecord& record,
                     std::string_view text, std::string_view route,
                     std::string_view reply_options) {
  TwoWayResult result;
  // Skips "mailto:". GetProgramToExecute gives this kind only to commands starting with those
  // seven characters; substr would throw on a shorter one.
  const std::string_view part = std::string_view(command.command).substr(7);
  // The "@" may also stand in the query, so a command that names its recipient only in a "to"
  // parameter is accepted.
  if (part.find('@') == std::string_view::npos) {
    SendReply(record,
              "Invalid e-mail recipient: " + std::string(part) +
                  ".  Please specify a valid e-mail address to start the text of your message.",
              route, reply_options);
    return result;
  }
  const size_t question = part.find('?');
  const std::string_view addresses = part.substr(0, question);
  const std::string query =
      question == std::string_view::npos ? std::string() : std::string(part.substr(question));

  // The default covers a missing setting and the test below a blank one, so the From line always
  // has something after its "@".
  std::string domain = TolvexIniGetProfileString("TOLVEX", "SMSDomainName", "unknown", 100);
  if (domain.empty()) domain = "unknown";
  // A sender that already carries a domain is cut at its "@", since the configured one is added.
  const std::string sender = record.sender.substr(0, record.sender.find('@'));
  std::string mail =
      "From: " + SanitizeHeaderValue(sender) + "@" + SanitizeHeaderValue(domain) + "\r\n";
  AppendAddressLines(mail, "To", addresses);
  const std::pair<const char*, const char*> lists[] = {{"to", "To"}, {"cc", "Cc"}, {"bcc", "Bcc"}};
  std::string value;
  for (const auto& [parameter, header] : lists) {
    if (!query.empty() && GetUrlParameter(query, parameter, value, kMailParameterMax)) {
      AppendAddressLines(mail, header, value);
    }
  }
  std::string subject = "SMS";
  if (!query.empty() && GetUrlParameter(query, "subject", value, kMailParameterMax))
    subject = value;
  // The subject can carry received text, so it passes through SanitizeHeaderValue like the other
  // header values before it becomes a header line.
  mail += "Subject: " + SanitizeHeaderValue(subject) + "\r\n";
  mail += "Content-Type: text/plain; charset=\"utf-8\"\r\n\r\n";
  std::string body(text);
  // A "body" parameter in the command replaces the message text altogether.
  if (!query.empty() && GetUrlParameter(query, "body", value, kMailParameterMax)) body = value;
  mail += CrlfLines(body) + "\r\n";

  const std::string directory = GetProgramDataDirectory() + "TOLVEXOUT/";
  CreateDirectoryPath(directory);
  PendingQueueFile file = CreateUniqueQueueFile(directory, "RFC");
  if (!file.valid() || !CommitQueueFile(file, mail)) {
    DebugLogF(kRunTag, "Unable to create mail queue file in %s", directory.c_str());
    result.retry = true;
    return result;
  }
  DebugLogF(kRunTag, "Mail queued as %s", file.path().c_str());
  return result;
}

// Runs argv and waits for it, for up to the time limit, on the calling thread. The exit code is
// not looked at: whatever the program printed becomes the reply, even when it ended with an error.
TwoWayResult RunProgram(const TwoWayCommand& command, const SMSMessageRecord& record,
                        std::string_view route, std::string_view reply_options) {
  TwoWayResult result;
  platform::UniqueFd output;
  std::string output_path;
  if (command.returns_response) {
    // mkstemps overwrites the six X in place, so pattern holds the real name afterwards; 4 is the
    // length of ".tmp". A file needs no reader while the program runs, so long output cannot block
    // it during the wait.
    std::string pattern = GetPrivateDataDirectory() + "2WAY-XXXXXX.tmp";
    output.reset(::mkstemps(pattern.data(), 4));
    if (!output) {
      DebugLogF(kRunTag, "Unable to create a temporary file in %s",
                GetPrivateDataDirectory().c_str());
      result.retry = true;
      return result;
    }
    output_path = pattern;
  }
  platform::SpawnOptions options;
  // Both streams share one file, so error messages become part of the reply text.
  options.stdout_fd = output ? output.get() : -1;
  options.stderr_fd = output ? output.get() : -1;
  options.new_process_group = true;
  pid_t pid = -1;
  int error = 0;
  // An empty argv is tested first and handled like a failed start. The sender is told even when
  // the command returns no response, and there is no retry.
  if (command.argv.empty() || !platform::SpawnProcess(command.argv, options, &pid, &error)) {
    DebugLogF(kRunTag, "Unable to start %s (error %d)",
              command.argv.empty() ? "" : command.argv[0].c_str(), error);
    if (!output_path.empty()) ::unlink(output_path.c_str());
    SendReply(record, "Command not completed.  System error executing associated command.", route,
              reply_options);
    return result;
  }
  int exit_code = 0;
  // At the limit the program and its children are stopped, and the output written up to then is
  // still used for the reply.
  if (platform::WaitForProcess(pid, g_program_timeout_ms.load(), &exit_code) !=
      platform::WaitResult::kExited) {
    DebugLogF(kRunTag, "%s still running at the time limit; stopped", command.argv[0].c_str());
    platform::KillProcessTree(pid);
  }
  if (!output) return result;
  std::string text;
  char buffer[4096];
  ::lseek(output.get(), 0, SEEK_SET);
  // The program's descriptor shares its file offset with this one, so the offset stands at the end
  // of the output; without the seek to 0 above nothing would be read. End of file and a read error
  // both end the loop.
  while (text.size() < kProgramOutputMax) {
    const ssize_t n =
        ::read(output.get(), buffer, std::min(sizeof buffer, kProgramOutputMax - text.size()));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  output.reset();
  ::unlink(output_path.c_str());
  ReplyWithResponse(record, text, false, route, reply_options);
  return result;
}

}  // namespace

// Picks the table entry that fits the message's first word and recipient, then fills its command.
// Returns false when none fits or a binary message meets a command without @@Binary@@; *command is
// then untouched, though text may already have been shortened. On success text may also be
// converted, blanked or stripped of its first word, for the caller to pass on.
bool GetProgramToExecute(const SMSMessageRecord& record, std::string& text,
                         const TwoWayInput& input, TwoWayCommand* command) {
  if (text.size() > kTextMax) text.resize(kTextMax);
  size_t word_end = 0;
  while (word_end < text.size() && !IsBlankOrControl(text[word_end])) ++word_end;
  // The word used for matching and for @@SMSPREFIX@@ is cut to 199 bytes, while @@SMS@@ starts
  // after the whole word.
  std::string first_word = text.substr(0, std::min(word_end, kFirstWordMax));

  const std::vector<Entry> table = ReadCommandTable();
  // Points into table, which must stay unchanged until the command is filled.
  const Entry* chosen = nullptr;
  size_t best = 0;
  bool specific = false;
  for (const Entry& entry : table) {
    if (!WildcardMatch(entry.keyword, first_word)) continue;
    const bool has_recipients = !entry.recipients.empty() && entry.recipients[0] != '*';
    if (has_recipients) {
      if (!WildcardMatchList(entry.recipients, record.recipient)) continue;
      // The first entry that matches by recipient throws away the best general one, and from then
      // on general entries are skipped. A keyword "*" limited to this recipient therefore beats a
      // general "INFO".
      if (!specific) {
        specific = true;
        best = 0;
        chosen = nullptr;
      }
    } else if (specific) {
      continue;
    }
    // Longer keywords win, and an exact match adds 1. For the word "INFO", keyword "INFO" scores
    // 5, "INF*" 4 and "*" 1. "INFO*" also scores 5, and then the earlier entry stays chosen. An
    // empty keyword scores above 0 only for an empty first word.
    const size_t score = entry.keyword.size() + (EqualsNoCase(first_word, entry.keyword) ? 1 : 0);
    if (score > best) {
      best = score;
      chosen = &entry;
    }
  }
  if (!chosen) return false;
  if (record.binary && FindNoCasePlain(chosen->command, "@@Binary@@") == std::string::npos)
    return false;

  TwoWayCommand out;
  out.returns_response = chosen->returns_response;
  const std::string& pattern = chosen->command;
  // The kind is read from the configured pattern before any variable is filled, so received text
  // cannot turn one kind into another.
  if (StartsWithNoCase(pattern, "http://") || StartsWithNoCase(pattern, "https://")) {
    out.kind = TwoWayKind::kUrl;
  } else if (StartsWithNoCase(pattern, "mailto:")) {
    out.kind = TwoWayKind::kMail;
  }

  std::string charset;
  // Mail text stays UTF-8 because RunMail declares that charset in its header.
  const unsigned code_page = out.kind == TwoWayKind::kMail ? 0 : ReceiveCodePage(&charset);
  if (code_page != 0) {
    DebugLogF(kChooseTag, "Converting character set for received SMS message to %s",
              charset.c_str());
    UTF8ToLocalString(first_word, kFirstWordMax + 1, code_page);
    UTF8ToLocalString(text, kTextMax + 1, code_page);
  }
  if (out.kind == TwoWayKind::kProgram) {
    // Line breaks, tabs and NUL would otherwise reach the program; a NUL would end the argument
    // early, as arguments are C strings. Done after conversion, on the bytes the program will get.
    for (char& c : text)
      if (static_cast<unsigned char>(c) < ' ' || c == 0x7F) c = ' ';
  }
  // The conversion may have changed the length of the first word: find its end again.
  size_t rest = 0;
  while (rest < text.size() && !IsBlankOrControl(text[rest])) ++rest;
  while (rest < text.size() && IsBlankOrControl(text[rest])) ++rest;

  if (out.kind == TwoWayKind::kMail && EqualsNoCase(pattern, "mailto:@@SMSPREFIX@@")) {
    // The first word names the address only: a "?" part of it could add recipients or
    // headers from the message.
    out.command = "mailto:" + first_word.substr(0, first_word.find('?'));
    // The address is used up, so only the rest is left as mail body: "x@y Hello" gives the command
    // "mailto:x@y" and the text "Hello".
    text = text.substr(rest);
  } else {
    std::string receipt_id;
    if (!record.receipt_message_id.empty()) {
      receipt_id = record.receipt_message_id;
      const size_t n = receipt_id.size();
      // The suffix is added only when missing, in any case of letters: "4F2A" becomes "4F2A.req",
      // "4F2A.REQ" stays.
      if (!(n >= 4 && EqualsNoCase(std::string_view(receipt_id).substr(n - 4), ".req")))
        receipt_id += ".req";
    }
    const std::vector<Variable> variables = {
        {"@@SENDER@@", record.sender},
        {"@@RECIP@@", record.recipient},
        {"@@SMSPREFIX@@", first_word},
        {"@@FULLSMS@@", text},
        {"@@TEXT@@", text},
        {"@@SMS@@", text.substr(rest)},
        {"@@Binary@@", record.binary ? "1" : "0"},
        {"@@UDH@@", record.udh},
        {"@@PID@@", Hex2(record.pid)},
        {"@@DCS@@", Hex2(record.dcs)},
        {"@@MESSAGEID@@", input.message_id},
        {"@@RECEIPTMESSAGEID@@", receipt_id},
        {"@@SERVICETYPE@@", record.service_type},
        {"@@RECEIVEDSMSC@@", record.received_smsc},
        {"@@SMSCROUTE@@", record.route_name},
        {"@@MSGDATE@@", input.date},
        {"@@MSGTIME@@", input.time},
    };
    if (out.kind == TwoWayKind::kProgram) {
      // An argument whose variables are all empty stays in the list as an empty argument, so the
      // ones after it keep their positions.
      for (const std::string& argument : SplitProgramArguments(pattern))
        out.argv.push_back(FillVariables(argument, variables, false));
      // For a program this joined line serves only the log; argv is what runs, so cutting the line
      // changes nothing for the program.
      for (const std::string& argument : out.argv) {
        if (!out.command.empty()) out.command += ' ';
        out.command += argument;
      }
      if (out.command.size() > kFilledMax) out.command.resize(kFilledMax);
    } else {
      // Encoding keeps a "&" or "?" in the message from starting a new parameter of the URL or
      // mail command.
      out.command = FillVariables(pattern, variables, true);
    }
    if (out.kind == TwoWayKind::kUrl) {
      constexpr std::string_view kOption = "SMPPOption_";
      const std::string_view options = record.smpp_options;
      // Appends the message's SMPP options as URL parameters, but only those with a value in the
      // SMPPOptions settings section. "SMPPOption_a=1;SMPPOption_b=2" with only "a" listed there
      // adds "&SMPPOption_a=1".
      for (size_t at = FindNoCasePlain(options, kOption); at != std::string_view::npos;
           at = FindNoCasePlain(options, kOption, at + kOption.size())) {
        const size_t equals = options.find('=', at);
        const size_t end = std::min(options.find(';', at), options.size());
        // An "=" beyond the ";" belongs to a later option, so this one has no value and is passed
        // over.
        if (equals == std::string_view::npos || equals > end) continue;
        const std::string name = CutTo(
            options.substr(at + kOption.size(), equals - at - kOption.size()), kOptionPartMax);
        const std::string value =
            CutTo(options.substr(equals + 1, end - equals - 1), kOptionPartMax);
        if (name.empty() || SMSIniGetProfileString("SMPPOptions", name, "").empty()) continue;
        out.command +=
            "&" + UrlEncodeValue(std::string(kOption) + name) + "=" + UrlEncodeValue(value);
      }
      // FillVariables kept the limit, but the options were added after it.
      if (out.command.size() > kFilledMax) out.command.resize(kFilledMax);
    }
  }
  DebugLog(kChooseTag, LoggableCommand(out));
  *command = std::move(out);
  return true;
}

void CheckTwoWayConnection(TwoWayConnection& connection) {
  if (connection.socket.sock >= 0 && !IsSocketAlive(connection.socket.sock))
    CloseTwoWayConnection(connection);
}

// A session left without a socket is closed too. Clearing the host part keeps it in step with the
// closed socket.
void CloseTwoWayConnection(TwoWayConnection& connection) {
  if (connection.socket.sock >= 0 || connection.socket.session) CloseKeepAlive(connection.socket);
  connection.host_part.clear();
}

// Runs a command filled by GetProgramToExecute. Only URL commands use the connection and only mail
// uses text; the other kinds had the text filled into their command. route and reply_options go to
// any reply sent.
TwoWayResult RunTwoWayCommand(TwoWayConnection& connection, const TwoWayCommand& command,
                              const SMSMessageRecord& record, std::string_view text,
                              std::string_view route, std::string_view reply_options) {
  switch (command.kind) {
    case TwoWayKind::kUrl:
      return RunUrl(connection, command, record, route, reply_options);
    case TwoWayKind::kMail:
      return RunMail(command, record, text, route, reply_options);
    case TwoWayKind::kProgram:
      break;
  }
  return RunProgram(command, record, route, reply_options);
}

// Picks from the received options those named in 2WayReplyCopySMPPOptions, in the order of that
// setting. With "a, b" set, "SMPPOption_b=5;SMPPOption_c=1" gives "SMPPOption_b=5". Names the
// message does not carry are skipped, so the result may be empty.
std::string BuildReplySmppOptions(std::string_view smpp_options) {
  std::string out;
  if (smpp_options.empty()) return out;
  const std::string names = SMSIniGetProfileString("PARLEN", "2WayReplyCopySMPPOptions", "");
  size_t pos = 0;
  while (pos < names.size()) {
    size_t end = names.find_first_of(",;", pos);
    if (end == std::string::npos) end = names.size();
    const std::string name = TrimResponse(std::string_view(names).substr(pos, end - pos));
    pos = end + 1;
    if (name.empty()) continue;
    // The "=" is part of the search so that a name does not match a longer one starting with it,
    // as "tag1" would "tag10".
    const std::string item = "SMPPOption_" + name + "=";
    const size_t at = FindNoCasePlain(smpp_options, item);
    if (at == std::string_view::npos) continue;
    const size_t stop = std::min(smpp_options.find(';', at), smpp_options.size());
    if (!out.empty()) out += ";";
    out += smpp_options.substr(at, stop - at);
  }
  return out;
}

void SetTwoWayProgramTimeoutForTests(int timeout_ms) {
  // Zero or a negative value brings back the normal limit of 300 seconds.
  g_program_timeout_ms = timeout_ms > 0 ? timeout_ms : kProgramTimeoutMs;
}
