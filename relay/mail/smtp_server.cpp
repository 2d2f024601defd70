// SMTP sessions of the relay: one thread per connection, a small command set, every accepted
// message written whole into TOLVEXIN.
#include "relay/mail/smtp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>
#include <unordered_map>

#include "http/http_client.h"
#include "mime/transfer_encoding.h"
#include "net/peer_address.h"
#include "net/socket_close.h"
#include "quendal/ini_access.h"
#include "quendal/user_store.h"
#include "relay/core/address_match.h"
#include "relay/core/mail_queue_files.h"
#include "relay/core/relay_accounts.h"
#include "relay/core/relay_frame.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_http.h"
#include "relay/core/relay_request.h"
#include "relay/core/relay_settings.h"
#include "relay/core/vasp_accounts.h"
#include "relay/mail/inbound_mail.h"
#include "relay/mail/smtp_recipients.h"
#include "relay/mail/socket_readers.h"
#include "runtime/debug_log.h"
#include "runtime/stop_flag.h"
#include "text/date_format.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "text/text_search.h"

namespace {

constexpr const char* kTag = "ThreadProcessConnectionSMTP";
constexpr int kCommandTimeoutMs = 120 * 1000;
// Given anew to each Fill during the message data, so it bounds a single wait for more bytes and
// not the transfer of the whole message.
constexpr int kDataTimeoutMs = 300 * 1000;
constexpr size_t kLineMax = 1024;
constexpr size_t kLoggedDataMax = 65536;

// The wait after a failed login is this unit times the failures in a row: 5 s, 10 s, 15 s. It is
// atomic because session threads read it while the test setter may write it.
std::atomic<int> g_login_delay_unit_ms{5000};

// Reads command lines and the message data of one connection from one buffer.
class SessionReader {
 public:
  explicit SessionReader(int sock) : lines_(sock, kLineMax) {}

  // See CommandLineReader::ReadLine; the wait is the command wait.
  LineRead ReadLine(std::string& line) { return lines_.ReadLine(line, kCommandTimeoutMs); }

  // The data up to the line holding a single "." (not included, nor the CR LF before it),
  // with the one leading dot of every line removed. Only CR LF "." CR LF ends the data: a bare
  // LF is no line end here, so a "." behind one is data. Past keep_limit bytes the rest is
  // read and dropped and *overflow set. False on a silence, a closed connection or the stop
  // flag.
  bool ReadData(std::string& data, size_t keep_limit, bool* overflow) {
    data.clear();
    *overflow = false;
    // The data starts at a line start: a lone "." there is the end of an empty message.
    DataState state = DataState::kLineStart;
    // Bytes already buffered are worked through before the socket is read, because a client may
    // have sent the data's start together with earlier input.
    for (;;) {
      size_t used = 0;
      std::string& pending = lines_.pending();
      // The two extra bytes leave room for the CR LF before the final dot, which is stored first
      // and cut off afterwards. A message of exactly keep_limit bytes thus does not count as
      // overflow.
      const bool done = Unstuff(pending, &state, data, keep_limit + 2, overflow, &used);
      // Only the consumed bytes go. Commands sent right behind the final dot stay buffered for the
      // next ReadLine.
      pending.erase(0, used);
      if (done) {
        if (data.size() >= 2) data.resize(data.size() - 2);  // the CR LF before the "."
        return true;
      }
      if (!lines_.Fill(kDataTimeoutMs)) return false;
    }
  }

 private:
  // The position within a line, kept by the caller between calls. That way CR, LF, dot, CR and LF
  // may arrive in separate reads and the end is still recognised.
  enum class DataState { kLineStart, kDot, kDotCr, kText, kCr };

  // Feeds in through the un-stuffing: true once the final "." line is complete, *used then
  // counting up to its LF. Bytes past limit are dropped and *overflow set.
  static bool Unstuff(std::string_view in, DataState* state, std::string& data, size_t limit,
                      bool* overflow, size_t* used) {
    // Past the limit the bytes are dropped but the state machine keeps running, since the end mark
    // must still be found.
    auto put = [&](char c) {
      if (data.size() < limit) {
        data += c;
      } else {
        *overflow = true;
      }
    };
    for (size_t i = 0; i < in.size(); ++i) {
      const char c = in[i];
      switch (*state) {
        case DataState::kLineStart:
          // A dot at a line start is held back, not stored. "..a" therefore yields ".a", and ".a"
          // yields "a".
          if (c == '.') {
            *state = DataState::kDot;  // the dot the sender added, or the end mark
            continue;
          }
          break;
        case DataState::kDot:
          if (c == '\r') {
            *state = DataState::kDotCr;
            continue;
          }
          break;
        case DataState::kDotCr:
          if (c == '\n') {
            *used = i + 1;
            return true;
          }
          // The line was a dot and a CR but not the end mark. The CR held back is stored now,
          // ahead of the current character: ".", CR, "x" yields CR, "x".
          put('\r');
          *state = DataState::kCr;
          break;
        case DataState::kText:
        case DataState::kCr:
          break;
      }
      // Reached by each character that was not held back. The state for the next one follows from
      // it: only an LF directly behind a CR opens a new line.
      put(c);
      if (c == '\r') {
        *state = DataState::kCr;
      } else if (c == '\n' && *state == DataState::kCr) {
        *state = DataState::kLineStart;
      } else {
        *state = DataState::kText;
      }
    }
    *used = in.size();
    // No end yet. The whole input counts as used, so the caller empties its buffer before waiting
    // for more.
    return false;
  }

  CommandLineReader lines_;
};

// Finds the first entry whose pattern matches the sender, in number order. An entry is a pattern
// with an optional comma and user name.
bool LookupSenderList(std::string_view section, std::string_view sender, std::string* user) {
  // The section is read once per lookup and indexed by key (letter case ignored, the first of
  // a repeated key wins), so a list of thousands costs no search per entry; entries count from
  // User1 up to the first empty one.
  const auto entries = TolvexIniGetSection(section);
  // The values are pointers into entries, which must therefore outlive the map and stay unchanged.
  std::unordered_map<std::string, const std::string*> by_key;
  by_key.reserve(entries.size());
  for (const auto& [k, v] : entries) {
    std::string key = k;
    for (char& c : key) c = CharToLower(c);
    by_key.emplace(std::move(key), &v);
  }
  for (unsigned n = 1; n <= 10000; ++n) {
    // The key is asked for in lower case because the map's keys were folded above.
    const auto found = by_key.find(Printf("user%u", n));
    if (found == by_key.end()) return false;
    const std::string value = found->second->substr(0, 499);
    if (value.empty()) return false;
    std::string pattern = value, named;
    size_t comma = value.find(',');
    if (comma != std::string::npos) {
      pattern = value.substr(0, comma);
      named = value.substr(SkipSpaces(value, comma + 1));
    }
    if (CheckPatternMatch(pattern, sender)) {
      // A match without a name still returns true but leaves *user alone, so callers pass in an
      // empty string and test it afterwards.
      if (user && !named.empty()) *user = named;
      return true;
    }
  }
  return false;
}

// One connection from greeting to close. Run reads a line and Command dispatches it; a false
// result ends the loop. The state in s_ is built up by AUTH, MAIL FROM and RCPT TO, and Data turns
// it into one queue file. Login state outlives a message, while the submitter and recipients are
// cleared after each. Command lines, login answers and message data must all come through reader_,
// because bytes it has buffered are no longer in the socket.
class SmtpSession {
 public:
  explicit SmtpSession(int sock) : sock_(sock), reader_(sock) {}

  void Run() {
    s_.peer = PeerAddress(sock_);
    DebugLogF(kTag, "Processing SMTP connection from %s...", s_.peer.c_str());
    Reply("220 SMTP Ready");
    TrustByAddress();
    std::string line;
    bool open = true;
    while (open && !IsStopping()) {
      const LineRead read = reader_.ReadLine(line);
      if (read == LineRead::kEnd) break;
      if (read == LineRead::kTooLong) {
        // The line is dropped and the session goes on unless the refusal itself could not be sent.
        open = RefuseLongLine();
        continue;
      }
      line.erase(0, SkipSpaces(line));
      // The cut is made before any command sees the line, because the HELO name and the sender
      // address are later pasted into header lines of the queue file.
      CutAtControlChar(line);
      DebugLog(kTag, line);
      open = Command(line);
    }
    // Run owns the socket: however the loop ended, it is closed here and must not be closed by the
    // caller.
    CloseSocketGracefully(sock_);
    DebugLog(kTag, "Closing SMTP Connection");
  }

 private:
  bool Reply(std::string_view text) {
    DebugLog(kTag, text);
    return SendCommand(sock_, nullptr, text);
  }

  // Nothing of an over-long line is executed: a cut one could be another command.
  bool RefuseLongLine() {
    DebugLogF(kTag, "Command line longer than %zu bytes refused", kLineMax);
    return Reply("500 Line too long");
  }

  // verb is the length of the command word: for "HELO  host" with 4, the blanks are skipped and
  // "host" is left.
  static std::string Rest(std::string_view line, size_t verb) {
    return std::string(line.substr(SkipSpaces(line, verb)));
  }

  // Lets a peer in by its address before the first command. An entry in the address list gives a
  // login without a user name; otherwise a VASP account stored under the address itself, with an
  // empty password and SMTP allowed, makes the session that VASP's.
  void TrustByAddress() {
    if (!RelaySettingsRecord().smtp_ip_address_list.empty() && IsSmtpAddressAllowed(s_.peer)) {
      s_.authenticated = true;
      return;
    }
    uint8_t record[512] = {};
    if (FindVaspAccountRecord(s_.peer, record) && VaspPasswordMatches(record, "") &&
        record[relay_accounts::kVaspSmtpAllowed]) {
      BecomeVasp(record, s_.peer);
    }
  }

  // Takes on the identity of a VASP account. The default sender becomes the submitter, and when
  // the record forces it, MAIL FROM no longer replaces it.
  void BecomeVasp(const uint8_t (&record)[512], const std::string& name) {
    s_.authenticated = true;
    s_.vasp = true;
    s_.submitter = relay_accounts::GetText(record, relay_accounts::kVaspDefaultSender,
                                           relay_accounts::kVaspDefaultSenderWidth);
    s_.force_sender = record[relay_accounts::kVaspForceDefaultSender] != 0;
    // The limit includes the five characters of "VASP:", so at most 94 characters of the name
    // remain. The prefix keeps these names apart from gateway users.
    s_.user_name = ("VASP:" + name).substr(0, 99);
  }

  // False when the session ends.
  bool Command(const std::string& line) {
    // Verbs are compared by prefix and in any letter case. Most branches return the result of
    // Reply, so a reply that cannot be sent ends the session too.
    auto verb = [&](std::string_view name) { return StartsWithNoCase(line, name); };
    if (verb("HELO")) {
      s_.helo = Rest(line, 4).substr(0, 149);
      return Reply("250 Ok");
    }
    if (verb("EHLO")) {
      s_.helo = Rest(line, 4).substr(0, 149);
      DebugLog(kTag, "250-Ok / 250-AUTH LOGIN / 250 HELP");
      // The three lines go out in one send. The hyphen after 250 says that another line follows;
      // the last line has a blank instead.
      return SendCommand(sock_, nullptr, "250-Ok\r\n250-AUTH LOGIN\r\n250 HELP");
    }
    if (verb("AUTH")) return Auth(Rest(line, 4));
    if (verb("MAIL FROM:")) return MailFrom(Rest(line, 10));
    if (verb("RCPT TO:")) return Reply(AcceptSmtpRecipient(s_, line.substr(8)));
    if (verb("DATA")) return Data();
    if (verb("VRFY")) return Reply("252 Argument not checked");
    if (verb("HELP")) return Reply("250 Help?!?! You're asking the wrong guy.");
    if (verb("NOOP")) return Reply("250 Ok, thanks for wasting my time.");
    if (verb("RSET")) {
      s_.submitter.clear();
      s_.recipients.clear();
      s_.sender_override.clear();
      // A login gained through the sender lists belonged to the MAIL FROM address now being reset,
      // so it is withdrawn. Logins by AUTH or by network address stay.
      if (s_.list_authorised) {
        s_.list_authorised = s_.authenticated = s_.vasp = false;
        // The text-only mark is lifted only when the sender lists set it; one that came with the
        // user's login remains.
        if (s_.text_only_from_lists) s_.text_only = s_.text_only_from_lists = false;
      }
      return Reply("250 Ok");
    }
    if (verb("QUIT")) {
      Reply("221 Goodbye");
      return false;
    }
    return Reply("500 Unknown command");
  }

  // Reads one answer line of the login dialogue and decodes it.
  LineRead Answer(std::string& out) {
    std::string line;
    const LineRead read = reader_.ReadLine(line);
    if (read != LineRead::kLine) return read;
    line.erase(0, SkipSpaces(line));
    CutAtControlChar(line);
    out = mime::Base64DecodeString(line);
    CutAtControlChar(out);
    return read;
  }

  // An answer that ended the session (false) or was too long (refused; the login ends).
  bool AnswerFailed(LineRead read, bool* open) {
    if (read == LineRead::kLine) return false;
    *open = read == LineRead::kTooLong && RefuseLongLine();
    return true;
  }

  bool Auth(const std::string& rest) {
    if (!StartsWithNoCase(rest, "LOGIN")) return Reply("504 Unrecognised authentication type");
    // The earlier identity is dropped before the dialogue starts, so a failed attempt does not
    // fall back to a login the session held before, not even one by network address.
    s_.user_name.clear();
    s_.authenticated = s_.vasp = s_.force_sender = s_.list_authorised = false;
    s_.text_only = s_.text_only_from_lists = false;
    std::string user, password;
    std::string initial = Rest(rest, 5);
    CutAtControlChar(initial);
    // The user name may come with the command itself, as in "AUTH LOGIN dXNlcg==", which decodes
    // to "user"; the first prompt is then left out.
    if (!initial.empty()) {
      user = mime::Base64DecodeString(initial);
      CutAtControlChar(user);
    } else {
      if (!Reply("334 " + Base64Encode("Username:"))) return false;
      if (bool open; AnswerFailed(Answer(user), &open)) return open;
    }
    user = user.substr(0, 99);
    if (!Reply("334 " + Base64Encode("Password:"))) return false;
    if (bool open; AnswerFailed(Answer(password), &open)) return open;
    password = password.substr(0, 99);

    uint8_t record[512] = {};
    // A name found among the VASP accounts rules out the lookup by peer address, even when its
    // password, SMTP flag or address list fails. The gateway login below is still tried in that
    // case.
    if (FindVaspAccountRecord(user, record)) {
      if (VaspPasswordMatches(record, password) && record[relay_accounts::kVaspSmtpAllowed] &&
          IsAddressInList(s_.peer,
                          relay_accounts::GetText(record, relay_accounts::kVaspAllowedAddresses,
                                                  relay_accounts::kVaspAllowedAddressesWidth))) {
        BecomeVasp(record, user);
      }
    } else if (FindVaspAccountRecord(s_.peer, record) && VaspPasswordMatches(record, "") &&
               record[relay_accounts::kVaspSmtpAllowed]) {
      BecomeVasp(record, user);
    }
    if (!s_.authenticated) GatewayLogin(user, password);
    if (s_.authenticated) {
      s_.failed_logins = 0;
      return Reply("235 Ok");
    }
    ++s_.failed_logins;
    DebugLogF(kTag, "Login failed for %s from %s", user.c_str(), s_.peer.c_str());
    // The failure count was raised just before, so the first failure already waits one unit; a
    // successful login sets the count back to zero.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(int64_t{g_login_delay_unit_ms} * s_.failed_logins);
    // The wait is cut into short sleeps so that the session notices the stop flag soon. Only this
    // connection's thread is held up.
    while (std::chrono::steady_clock::now() < until && !IsStopping()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    s_.user_name.clear();
    return Reply("535 Authentication Failed");
  }

  // Leaves the session unauthenticated on any failure; Auth judges the result by s_.authenticated
  // alone.
  void GatewayLogin(const std::string& user, const std::string& password) {
    if (user.empty()) return;
    UserStoreHandle* store = nullptr;
    if (!SMSOpenUserFile(&store, kUserStoreRead)) return;
    SMSUserRecord record{};
    bool ok = SMSFindUserRecord(store, user, &record) && record.smtp_login_enabled;
    // Closed before the password and address tests, so none of the later returns has to do it.
    SMSCloseUserFile(store);
    // A user without a stored password cannot log in, even when the client sends an empty one.
    const std::string stored = GetRecordText(record.password, sizeof record.password);
    ok = ok && !stored.empty() && EqualsNoCase(stored, password) &&
         IsAddressInList(s_.peer,
                         GetRecordText(record.allowed_addresses, sizeof record.allowed_addresses));
    if (!ok) return;
    s_.authenticated = true;
    s_.user_name = user;
    // A text-only session makes AcceptSmtpRecipient mark each address as SMS from the start.
    if (record.web_menu_option == 177) s_.text_only = true;
  }

  // Records the sender and, for a session without a login, tries the sender lists. The reply is
  // 250 even when no list knows the sender; whether the session may send shows only at RCPT TO.
  bool MailFrom(const std::string& rest) {
    s_.mail_from = rest.substr(0, 249);
    const std::string address = ExtractEMailAddress(s_.mail_from);
    if (!s_.force_sender) s_.submitter = address;
    if (!s_.authenticated) {
      std::string user;
      if (LookupAuthEMailSMS(address, &user)) {
        if (!user.empty()) s_.sender_override = user.substr(0, 99);
        s_.authenticated = s_.list_authorised = true;
        std::string second;
        // Being on both lists gives full rights, being on AuthEMailSMS alone gives text only. The
        // user name from AuthEMailSMS has precedence; the one from AuthEMail fills in only when
        // the first entry names nobody.
        bool both = LookupAuthEMail(address, &second);
        if (both && s_.sender_override.empty()) s_.sender_override = second.substr(0, 99);
        if (!both) s_.text_only = s_.text_only_from_lists = true;
      } else if (LookupAuthEMail(address, &user)) {
        if (!user.empty()) s_.sender_override = user.substr(0, 99);
        s_.authenticated = s_.list_authorised = true;
      }
    }
    return Reply("250 Ok");
  }

  // Ends the message but not the login. The vector's memory is released as well, since one message
  // may have held up to a million entries and the connection may stay open.
  void EndMessage() {
    s_.submitter.clear();
    s_.recipients.clear();
    s_.recipients.shrink_to_fit();
  }

  bool Data() {
    // Tested before the AutoBCC entry is added, which would otherwise let a message without any
    // recipient through.
    if (s_.recipients.empty()) {
      return Reply("503 Invalid sequence, no recipients (RCPT TO) specified");
    }
    std::string bcc = TolvexIniGetProfileString("TOLVEX", "AutoBCC", "", 2048);
    while (!bcc.empty() && (bcc.back() == ' ' || bcc.back() == '\t')) bcc.pop_back();
    CutAtControlChar(bcc);
    if (!bcc.empty() && s_.recipients.size() < kMaxSmtpRecipients) {
      // This entry skips AcceptSmtpRecipient: it is not checked against quotas and is written with
      // its "BCC: " mark as one more X-TOLVEX-RCPT-TO line.
      s_.recipients.push_back("BCC: " + bcc);
    }
    if (!Reply("354 Ok, end with \".\" on a new line...")) return false;
    std::string data;
    bool overflow = false;
    // The connection ended or fell silent in the middle of the data. The session ends without a
    // reply, and nothing of the partial message is queued.
    if (!reader_.ReadData(data, kMultiLineKeepLimit, &overflow)) return false;
    DebugLogF(kTag, "Message received %lu bytes ... processing ...",
              static_cast<unsigned long>(data.size()));
    // The data was read up to its final dot even though part of it was dropped, so the client and
    // the session are still in step and the next command can follow.
    if (overflow) {
      EndMessage();
      return Reply("552 Message size exceeds fixed maximum message size");
    }
    std::string file = Printf("Received: from %s [%s] (%s) by %s; ", s_.helo.c_str(),
                              s_.peer.c_str(), s_.mail_from.c_str(), GetHostName().c_str());
    file += FormatRfc822Date() + "\r\n";
    // The envelope is passed on as header lines ahead of the client's own, one line for each
    // recipient in the order accepted.
    for (const std::string& entry : s_.recipients) file += "X-TOLVEX-RCPT-TO: " + entry + "\r\n";
    if (s_.authenticated && !s_.user_name.empty())
      file += "X-TOLVEX-Auth-User: " + s_.user_name + "\r\n";
    if (!s_.sender_override.empty())
      file += "X-TOLVEX-Sender-Override: " + s_.sender_override + "\r\n";
    file += "X-TOLVEX-Received-From: " + s_.peer + "\r\n";
    if (!s_.mail_from.empty()) file += "X-TOLVEX-ENV-MAIL-FROM: " + s_.mail_from + "\r\n";
    // Lines of the relay's own envelope kind are taken out of the client's header block, so that
    // the ones written above are the only ones the queue file carries there.
    file += DropForgedEnvelopeLines(data);
    // Everything needed is already in file. Clearing before the write means that after a 451 the
    // client has to name its recipients again.
    EndMessage();
    if (!WriteMailQueueFile(MailQueueDirectory(MailQueue::kIn), file, kTag)) {
      return Reply("451 Insufficient Memory");
    }
    // Must follow the write, so that the woken thread finds the file complete. The 250 is likewise
    // sent only once the file is stored.
    WakeInboundMail();
    bool sent = Reply("250 Message Accepted");
    // Only the first 65536 bytes are logged; a shorter message is logged whole.
    DebugLog(kTag, std::string_view(data).substr(0, kLoggedDataMax));
    return sent;
  }

  int sock_;
  SessionReader reader_;
  SmtpSessionState s_;
};

}  // namespace

bool LookupAuthEMail(std::string_view sender, std::string* user) {
  return LookupSenderList("AuthEMail", sender, user);
}

bool LookupAuthEMailSMS(std::string_view sender, std::string* user) {
  return LookupSenderList("AuthEMailSMS", sender, user);
}

// Filters the header block only and copies the remaining lines byte for byte, line ends included.
// A header field that IsRelayEnvelopeLine recognises goes together with its folded continuation
// lines.
std::string DropForgedEnvelopeLines(std::string_view data) {
  std::string out;
  out.reserve(data.size());
  bool dropping = false;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t end = data.find('\n', pos);
    // The last line may lack its LF; it then runs to the end of the data.
    size_t next = end == std::string_view::npos ? data.size() : end + 1;
    std::string_view line = data.substr(pos, next - pos);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    // A line of nothing but blanks and tabs counts as the end of the headers too, not just an
    // empty one.
    if (bare.find_first_not_of(" \t") == std::string_view::npos) {
      // The end of the header block: the body follows unchanged.
      out.append(data.substr(pos));
      return out;
    }
    const bool continuation = bare[0] == ' ' || bare[0] == '\t';
    // A continuation line keeps the decision made for the line it continues. Testing it by itself
    // would leave the tail of a dropped field attached to the field before it.
    if (!continuation) dropping = IsRelayEnvelopeLine(bare);
    if (!dropping) out.append(line);
    pos = next;
  }
  // Reached when the data ends without a blank line, that is, when it consists of header lines
  // only or is empty.
  return out;
}

void SetSmtpLoginDelayForTests(int unit_ms) {
  g_login_delay_unit_ms = unit_ms;
}

void ThreadProcessConnectionSMTP(int sock, void* /*ssl_session*/) {
  // The TLS session argument is not used; the session reads and writes the plain socket. The
  // lambda copies the descriptor, and SmtpSession::Run closes it.
  RunRelayThreadFrame("ThreadProcessConnection", [sock] { SmtpSession(sock).Run(); });
}
