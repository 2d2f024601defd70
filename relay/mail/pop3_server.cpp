// POP3 sessions of gateway users over their SMS inbox and local mailbox.
#include "relay/mail/pop3_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <map>
#include <mutex>
#include <string_view>
#include <vector>

#include "http/http_client.h"
#include "net/peer_address.h"
#include "net/socket_close.h"
#include "net/socket_send.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/unique_fd.h"
#include "quendal/gsm_text.h"
#include "quendal/user_store.h"
#include "queue/queue_file.h"
#include "relay/core/relay_directories.h"
#include "relay/core/relay_frame.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_settings.h"
#include "relay/mail/sar_recombine.h"
#include "relay/mail/socket_readers.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/stop_flag.h"
#include "text/charset.h"
#include "text/digest_codec.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "text/text_search.h"
#include "text/value_rules.h"

namespace {

// Serves one POP3 connection from greeting to close. Pop3Session reads a line at a time and hands
// it to the command dispatcher, which accepts mailbox commands only after a login. The login
// checks the user store, then takes a listing of the inbox and mailbox folders, and later commands
// address messages by their position in that listing. Deletions are only noted until QUIT carries
// them out. Sessions on different threads share nothing here but the failed-login table and its
// delay unit.
constexpr const char* kTag = "ThreadProcessConnectionPOP3";
constexpr int kReadTimeoutMs = 120 * 1000;
constexpr size_t kLineMax = 1024;
// Covers the header lines as well as the data, so long headers leave less room for the message
// text.
constexpr size_t kRenderMax = 16383;
// The delay after a failed login grows to this many units (a minute) and no further, so a
// guesser cannot lock a user out for longer.
constexpr int kMaxLoginDelaySteps = 12;

// One step of the delay: the third failure in a row waits 3 * 5000 ms = 15 seconds. Atomic because
// sessions on other threads may read it while a test sets it.
std::atomic<int> g_login_delay_unit_ms{5000};

// Consecutive failed logins per peer address: a failed login ends its session, so the delay
// grows over the peer's next sessions as SMTP's grows within one.
struct LoginFailures {
  // Guards by_peer, which the sessions of several threads change.
  std::mutex lock;
  std::map<std::string, int> by_peer;
};

// The table is created on first use and never destroyed, so a session thread still running at
// process exit can go on using it.
LoginFailures& Failures() {
  static auto* failures = new LoginFailures();
  return *failures;
}

// The count of this failure; the table forgets everything rather than grow without bound.
int CountFailedLogin(const std::string& peer) {
  LoginFailures& f = Failures();
  std::lock_guard<std::mutex> hold(f.lock);
  // Checked before the insertion below, so the table holds at most 4096 peers. Clearing also
  // restarts the count of the peer being handled.
  if (f.by_peer.size() >= 4096) f.by_peer.clear();
  // A new peer starts from zero, so its first failure returns 1; from the twelfth on the result
  // stays 12.
  int& count = f.by_peer[peer];
  count = std::min(count + 1, kMaxLoginDelaySteps);
  return count;
}

// Ends the row of failures: the peer's next failed login counts as its first again.
void ForgetFailedLogins(const std::string& peer) {
  LoginFailures& f = Failures();
  std::lock_guard<std::mutex> hold(f.lock);
  f.by_peer.erase(peer);
}

// A store name usable as a folder name.
bool SafeFolderName(std::string_view name) {
  // The name becomes one component of a path. The backslash is refused too, because PathOf turns
  // it into a slash.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string_view::npos;
}

bool IsSmsEntry(std::string_view entry) {
  size_t dot = entry.rfind('.');
  return dot != std::string_view::npos && EqualsNoCase(entry.substr(dot), ".req");
}

bool IsMailEntry(std::string_view entry) {
  size_t dot = entry.rfind('.');
  return dot != std::string_view::npos && EqualsNoCase(entry.substr(dot), ".rfc");
}

// Names starting with "SAR-" are segments of a longer message or unfinished joins; they stay out
// of the listing until they have been joined into an ordinary file.
bool IsInboxMessage(const platform::DirEntry& e) {
  return !e.is_dir && IsSmsEntry(e.name) && !StartsWithNoCase(e.name, "SAR-");
}

// The [SMS] values RETR renders; keys as prefixes after blanks, a later one winning.
struct SmsValues {
  std::string sender, phone, udh, data;
  uint8_t dcs = 0;
  bool binary = false;
};

// Skips everything up to the first line containing "[SMS]" and stops at the next line that opens a
// section, so equal keys elsewhere in the file have no effect.
SmsValues ReadSmsValues(std::string_view text) {
  SmsValues v;
  bool in_section = false;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a line break consumes the rest of the text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > 16384) line = line.substr(0, 16384);
    if (!in_section) {
      in_section = FindNoCasePlain(line, "[SMS]") != std::string_view::npos;
      continue;
    }
    line.remove_prefix(SkipSpaces(line));
    if (!line.empty() && line[0] == '[') break;
    // A match stores at most max characters after the key. A key with nothing behind it still
    // matches and empties an earlier value.
    auto take = [&](std::string_view key, size_t max, std::string& out) {
      if (!StartsWithNoCase(line, key)) return false;
      out = std::string(line.substr(key.size(), max));
      return true;
    };
    std::string value;
    if (take("Sender=", 149, v.sender) || take("PhoneNumber=", 149, v.phone) ||
        take("UDH=", 499, v.udh) || take("Data=", 8191, v.data)) {
      continue;
    }
    if (take("dcs=", 100, value)) {
      // Read as hexadecimal and cut to one octet, so "108" gives 0x08.
      v.dcs = static_cast<uint8_t>(ParseHexNumber(value) & 0xFF);
    } else if (take("binary=", 100, value)) {
      v.binary = IsYes(value);
    }
  }
  return v;
}

// Falls back from domain to host name to "localhost", so the To and From addresses always have
// something after the "@".
std::string MailDomain() {
  std::string domain = GetDomainName();
  if (domain.empty()) domain = GetHostName();
  if (domain.empty()) domain = "localhost";
  return domain;
}

// Lives for one connection and is used by one thread, so its fields need no lock.
class Pop3Session {
 public:
  explicit Pop3Session(int sock) : sock_(sock), reader_(sock, kLineMax) {}

  void Run() {
    peer_ = PeerAddress(sock_);
    DebugLogF(kTag, "Processing POP3 connection from %s...", peer_.c_str());
    // The client hashes exactly this text together with the password for APOP, so it must not
    // change between the greeting and Login. The id and the time make it differ from session to
    // session.
    stamp_ = Printf("<%08X.%08X@%s>", GetNextUniqueId(), static_cast<uint32_t>(time(nullptr)),
                    GetHostName().c_str());
    bool open = Reply("+OK POP3 Server Ready " + stamp_);
    std::string line;
    while (open && !IsStopping()) {
      const LineRead read = reader_.ReadLine(line, kReadTimeoutMs);
      if (read == LineRead::kEnd) break;
      if (read == LineRead::kTooLong) {
        // Nothing of it is executed: a cut line could be another command.
        DebugLogF(kTag, "Command line longer than %zu bytes refused", kLineMax);
        open = Reply("-ERR Line too long");
        continue;
      }
      line.erase(0, SkipSpaces(line));
      // Done before logging and dispatch, so what follows a control character reaches neither.
      CutAtControlChar(line);
      // The rest of this line is the password, so only the verb is logged.
      if (StartsWithNoCase(line, "PASS")) {
        DebugLog(kTag, "PASS");
      } else {
        DebugLog(kTag, line);
      }
      open = Command(line);
    }
    // Every way out of the loop passes here, including a greeting that could not be sent, so the
    // socket is closed exactly once.
    CloseSocketGracefully(sock_);
    DebugLog(kTag, "Closing POP3 Connection");
  }

 private:
  bool Reply(std::string_view text) { return SendCommand(sock_, nullptr, text); }

  // Needs a line already matched against a verb of that length. "DELE  3" with verb 4 gives "3"; a
  // bare verb gives an empty argument.
  static std::string Rest(std::string_view line, size_t verb) {
    return std::string(line.substr(SkipSpaces(line, verb)));
  }

  // False when the session ends.
  bool Command(const std::string& line) {
    auto verb = [&](std::string_view name) { return StartsWithNoCase(line, name); };
    // A verb that does not fit the login state falls through to the invalid-command reply at the
    // end, such as STAT before the login or USER after it.
    if (!logged_in_ && verb("USER")) {
      // The name is looked up only in Login, so this reply is the same for known and unknown
      // users.
      user_ = Rest(line, 4).substr(0, 249);
      return Reply("+OK Password Required");
    }
    if (!logged_in_ && verb("PASS")) return Login(Rest(line, 4), false);
    if (!logged_in_ && verb("APOP")) {
      std::string rest = Rest(line, 4);
      // The name runs up to the first blank or control character and what follows the blanks is
      // the digest. The unsigned comparison keeps bytes above 0x7F in the name.
      size_t end = 0;
      while (end < rest.size() && static_cast<unsigned char>(rest[end]) > 0x20) ++end;
      user_ = rest.substr(0, std::min<size_t>(end, 250));
      return Login(rest.substr(SkipSpaces(rest, end)), true);
    }
    if (logged_in_ && verb("STAT"))
      return Reply(Printf("+OK %u %u", static_cast<unsigned>(entries_.size()), total_size_));
    if (logged_in_ && verb("LIST")) return ListOrUidl(Rest(line, 4), false);
    if (logged_in_ && verb("UIDL")) return ListOrUidl(Rest(line, 4), true);
    if (logged_in_ && verb("DELE")) {
      size_t n = Number(Rest(line, 4));
      if (n == 0) return Reply("-ERR Invalid Message Number");
      const std::string& entry = entries_[n - 1];
      bool marked = false;
      // A repeated DELE answers +OK but adds no second mark. Marking leaves entries_ as it is, so
      // the numbers of the other messages do not shift.
      for (const std::string& d : deleted_) marked = marked || EqualsNoCase(d, entry);
      if (!marked) deleted_.push_back(entry);
      return Reply("+OK");
    }
    if (verb("NOOP")) return Reply("+OK");
    if (logged_in_ && verb("RETR")) return Retrieve(Number(Rest(line, 4)));
    if (logged_in_ && verb("RSET")) {
      deleted_.clear();
      return Reply("+OK");
    }
    if (verb("QUIT")) {
      Reply("+OK");
      // The one place where marked files are removed: a session that ends by silence, a lost
      // connection or the stop flag leaves them all in place.
      if (logged_in_) DeleteMarked();
      return false;
    }
    return Reply("-ERR Invalid Command");
  }

  // The message number of an argument, 0 when it is missing or out of range.
  size_t Number(std::string_view arg) const {
    // Numbers start at 1 and callers index entries_ with n - 1, so they must test for 0 first.
    // With three entries "3" gives 3 and "4" gives 0.
    uint32_t n = ParseLeadingNumber(arg);
    return n == 0 || n > entries_.size() ? 0 : n;
  }

  // An unknown user, a disabled account, a wrong password and a refused address all end in the
  // same delay, reply and closed session, so the client cannot tell them apart.
  bool Login(const std::string& secret, bool apop) {
    UserStoreHandle* store = nullptr;
    SMSUserRecord record{};
    bool ok = false;
    if (SMSOpenUserFile(&store, kUserStoreRead)) {
      ok = SMSFindUserRecord(store, user_, &record) && record.smtp_login_enabled;
      // Closed before the password check, so the store is not held open during the delay after a
      // failure.
      SMSCloseUserFile(store);
    }
    const std::string password = GetRecordText(record.password, sizeof record.password);
    if (ok && apop) {
      // PASS ignores case, but a digest cannot be compared that way, so three spellings are
      // hashed. For a stored "Secret1" a client may have hashed "Secret1", "secret1" or "SECRET1",
      // but not "sECRET1".
      std::string lower = password, upper = password;
      for (char& c : lower) c = CharToLower(c);
      for (char& c : upper) c = CharToUpper(c);
      // Only a whole digest is compared: one that could not be made is empty.
      ok = secret.size() == 32 && (EqualsNoCase(MD5HexDigest(stamp_ + password), secret) ||
                                   EqualsNoCase(MD5HexDigest(stamp_ + lower), secret) ||
                                   EqualsNoCase(MD5HexDigest(stamp_ + upper), secret));
    } else if (ok) {
      ok = EqualsNoCase(password, secret);
    }
    const std::string stored = GetRecordText(record.user_name, sizeof record.user_name);
    ok = ok &&
         IsAddressInList(
             peer_, GetRecordText(record.allowed_addresses, sizeof record.allowed_addresses)) &&
         SafeFolderName(stored);
    if (!ok) {
      DebugLogF(kTag, "Login failed for %s from %s", user_.c_str(), peer_.c_str());
      // The failure is counted before the wait begins, so sessions the same peer opens in parallel
      // get growing delays: 5 seconds for the first, 10 for the second.
      SleepUnlessStopping(g_login_delay_unit_ms * CountFailedLogin(peer_));
      Reply("-ERR");
      return false;
    }
    ForgetFailedLogins(peer_);
    logged_in_ = true;
    folder_user_ = stored;
    LoadMailbox();
    return Reply("+OK");
  }

  // Runs once per session. The order in which entries are added here gives each message its
  // number: inbox files, then those in its sub-folders, then stored mails.
  void LoadMailbox() {
    inbox_ = GetUserQueueDirectory(folder_user_);
    mailbox_ = GetUserMmsQueueDirectory(folder_user_);
    // Must come before the listing, so that a complete set of segments shows up as one message in
    // this session.
    RecombineSARMessagesInTree(inbox_, true);
    auto add = [&](const std::string& entry, uint64_t size) {
      entries_.push_back(entry);
      total_size_ += static_cast<uint32_t>(size);
    };
    // Collected first and walked afterwards, one level deep; folders inside a sub-folder are not
    // entered.
    std::vector<platform::DirEntry> subfolders;
    for (const platform::DirEntry& e : platform::ListDirectory(inbox_, "*")) {
      if (e.name == ".") continue;
      if (e.is_dir) {
        subfolders.push_back(e);
      } else if (IsInboxMessage(e)) {
        add(e.name, e.size);
      }
    }
    for (const platform::DirEntry& sub : subfolders) {
      for (const platform::DirEntry& e : platform::ListDirectory(inbox_ + sub.name + "/", "*")) {
        // The sub-folder is joined with a backslash, which is also how UIDL shows the entry;
        // PathOf turns it back into a slash.
        if (e.name != "." && IsInboxMessage(e)) add(sub.name + "\\" + e.name, e.size);
      }
    }
    for (const platform::DirEntry& e : platform::ListDirectory(mailbox_, "*")) {
      if (!e.is_dir && IsMailEntry(e.name)) add(e.name, e.size);
    }
  }

  // The file of an entry; empty for an entry of neither kind.
  std::string PathOf(const std::string& entry) const {
    // An entry "A\12.req" becomes inbox_ followed by "A/12.req". The extension alone decides
    // between inbox and mailbox.
    std::string relative = entry;
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    if (IsSmsEntry(entry)) return inbox_ + relative;
    if (IsMailEntry(entry)) return mailbox_ + relative;
    return {};
  }

  // Asks the disk at the time of the call, so a file removed since the login shows as 0 instead of
  // its old size.
  uint32_t SizeOf(const std::string& entry) const {
    platform::FileInfo info = platform::StatPath(PathOf(entry));
    return info.exists ? static_cast<uint32_t>(info.size) : 0;
  }

  bool ListOrUidl(const std::string& arg, bool uidl) {
    // Expects n from 1 to the number of entries. For UIDL the entry's file name serves as the
    // unique id.
    auto item = [&](size_t n) {
      const std::string& entry = entries_[n - 1];
      return uidl ? Printf("%u %s", static_cast<unsigned>(n), entry.c_str())
                  : Printf("%u %u", static_cast<unsigned>(n), SizeOf(entry));
    };
    if (!arg.empty()) {
      size_t n = Number(arg);
      if (n == 0) return Reply("-ERR Invalid Message Number");
      return Reply("+OK " + item(n));
    }
    // The whole list is built before sending and ends with a line holding a single dot; an empty
    // mailbox gives just the status line and that dot.
    std::string out = "+OK\r\n";
    for (size_t n = 1; n <= entries_.size(); ++n) out += item(n) + "\r\n";
    out += ".\r\n";
    DebugLogF("SendCommand", "+OK (%zu lines)", entries_.size());
    return SendAllBytes(sock_, out);
  }

  bool Retrieve(size_t n) {
    if (n == 0) return Reply("-ERR Invalid Message Number");
    const std::string& entry = entries_[n - 1];
    const std::string path = PathOf(entry);
    // A stored mail is sent from this descriptor, so it can be read to its end even if the file is
    // unlinked meanwhile. For an SMS the open only shows that the file is there; RenderSmsAsMail
    // reads it again by path.
    platform::UniqueFd fd(path.empty() ? -1 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return Reply("-ERR Unable to locate message file");
    if (IsMailEntry(entry)) return SendStoredMail(fd.get());
    fd.reset();
    std::string mail = RenderSmsAsMail(path, user_, folder_user_);
    if (mail.empty()) return Reply("-ERR Unable to locate message file");
    if (!Reply(Printf("+OK %zu octets", mail.size()))) return false;
    // The added line break puts the closing dot on a line of its own even when the mail was cut at
    // kRenderMax. The data's dots are already doubled and must not be doubled again here.
    return SendAllBytes(sock_, mail + "\r\n.\r\n");
  }

  // The stored mail as it is: the client, undoing the dot-stuffing, gets its bytes unchanged.
  bool SendStoredMail(int fd) {
    // The announced size is that of the stored file; doubled dots and the closing line are not
    // counted.
    platform::FileInfo info = platform::StatFd(fd);
    if (!Reply(Printf("+OK %u octets", static_cast<unsigned>(info.size)))) return false;
    std::string block;
    char buffer[16384];
    // Kept across blocks, so a dot that opens a block is doubled when the previous block ended
    // with a line feed. ".a\r\n.b" goes out as "..a\r\n..b".
    bool line_start = true;
    bool ends_with_break = false;
    for (;;) {
      ssize_t got = ::read(fd, buffer, sizeof buffer);
      // An interrupted read is tried again; leaving the loop here would cut the mail short.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      block.clear();
      for (ssize_t i = 0; i < got; ++i) {
        if (line_start && buffer[i] == '.') block += '.';
        block += buffer[i];
        line_start = buffer[i] == '\n';
      }
      ends_with_break = block.size() >= 2 && block.compare(block.size() - 2, 2, "\r\n") == 0;
      if (!SendAllBytes(sock_, block)) return false;
    }
    // The dot needs its own line: when the last block ends with CR LF the dot follows directly,
    // otherwise a line break goes first, also for an empty file.
    return SendAllBytes(sock_, ends_with_break ? ".\r\n" : "\r\n.\r\n");
  }

  // QUIT has already been answered, so a failed removal is only logged and the remaining files are
  // still tried.
  void DeleteMarked() {
    for (const std::string& entry : deleted_) {
      const std::string path = PathOf(entry);
      if (path.empty()) continue;
      if (::unlink(path.c_str()) == 0) {
        DebugLogF(kTag, "Deleted %s", path.c_str());
      } else {
        DebugLogF(kTag, "Unable to delete %s", path.c_str());
      }
    }
  }

  int sock_;
  CommandLineReader reader_;
  // Set before the greeting; it is the key in the failure table and is checked against the
  // account's allowed addresses.
  std::string peer_;
  std::string stamp_;
  std::string user_;         // as given in USER or APOP
  std::string folder_user_;  // as stored: the name of the user's folders
  bool logged_in_ = false;
  std::string inbox_;
  std::string mailbox_;
  // Message n is entries_[n - 1]. Filled at login and not changed afterwards, which keeps the
  // numbers valid for the whole session.
  std::vector<std::string> entries_;
  uint32_t total_size_ = 0;
  // Holds entry names, not numbers; RSET empties it.
  std::vector<std::string> deleted_;
};

}  // namespace

std::string RenderSmsAsMail(const std::string& path, const std::string& login_user,
                            const std::string& folder_user) {
  std::string text;
  if (!platform::ReadWholeFile(path, text, 1 << 20)) return {};
  SmsValues v = ReadSmsValues(text);
  // A dcs of 0x08 is decoded here; clearing binary keeps the next conversion from running on the
  // result. 0x00 or 0xF0 goes to the 7-bit conversion below. 0x04 fits neither, so the data stays
  // as the file has it and the subject says binary.
  if (v.binary && IsGeneralDcsUcs2(v.dcs)) {
    v.data = HexUcs2ToUtf8(v.data);
    v.binary = false;
  }
  if (v.binary && IsDcsDefaultAlphabet(v.dcs)) {
    v.data = GSM7ToUTF8String(v.udh, v.data);
    v.binary = false;
  }
  const std::string domain = MailDomain();
  std::string mail = Printf("To: %s@%s\r\n", login_user.c_str(), domain.c_str());
  mail += "From: " + v.sender + ".sms@" + domain;
  std::string name;
  // The setting is tested first, so no address book is searched when the lookup is disabled.
  if (!RelaySettingsRecord().disable_email_full_name_lookup &&
      FindEMailName(folder_user, v.sender + ".sms@" + domain, name) && !name.empty()) {
    std::string clean = name;
    // The name goes into a header line, where a line break inside it would begin another header or
    // end the header block.
    CutAtControlChar(clean);
    mail += " (" + clean + ")";
  }
  mail += "\r\n";
  mail += "X-DaviziVOV-Recip: " + v.phone + "\r\n";
  mail += "MIME-Version: 1.0\r\n";
  mail += "Content-Type: text/plain; charset=utf-8\r\n";
  mail += v.binary ? "Subject: SMS binary message\r\n" : "Subject: SMS text message\r\n";
  mail += "\r\n";
  // Only the data needs this: every header line begins with a fixed field name, never with a dot.
  mail += DotStuffed(v.data);
  mail += "\r\n";
  if (mail.size() > kRenderMax) mail.resize(kRenderMax);
  return mail;
}

void SetPop3LoginDelayForTests(int unit_ms) {
  g_login_delay_unit_ms = unit_ms;
  std::lock_guard<std::mutex> hold(Failures().lock);
  Failures().by_peer.clear();
}

void ThreadProcessConnectionPOP3(int sock, void* /*ssl_session*/) {
  // The session lives inside this call, so its mailbox listing and marks are gone when the thread
  // frame returns.
  RunRelayThreadFrame(kTag, [sock] { Pop3Session(sock).Run(); });
}
