// Outbound mail transport: the queue pass, the retry state, the per-recipient SMTP dialogue and
// the failure notices for relay users.
#include "relay/mail/smtp_out.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "net/bind_address.h"
#include "net/socket_close.h"
#include "net/socket_send.h"
#include "net/tcp_connect.h"
#include "http/http_message.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "quendal/sealed_secret.h"
#include "quendal/user_store.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "relay/core/address_match.h"
#include "relay/core/mail_queue_files.h"
#include "relay/core/relay_counters.h"
#include "relay/core/relay_handoffs.h"
#include "relay/mail/mx_lookup.h"
#include "relay/mail/socket_readers.h"
#include "relay/routes/route_settings.h"
#include "runtime/debug_log.h"
#include "runtime/file_routines.h"
#include "runtime/plugin_binding.h"
#include "runtime/stop_flag.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"

namespace {

// Sends queued mail files over SMTP, keeping progress in an .INI beside each .RFC so that a
// recipient once dealt with is not tried again. ThreadRouteSMTPOut repeats RunSmtpOutPass, which
// hands each file to ProcessFile; that lists the recipients, checks whether a retry is due and
// calls DeliverOne for each address. DeliverOne picks a server, then runs SmtpHello,
// SmtpTransaction and SmtpClose in that order on one SmtpLink. A delivered or rejected recipient
// is struck from the .INI; another failure leaves it for a later pass until the mail expires.
constexpr char kTag[] = "ThreadRouteSMTPOut";
// Greeting waits in seconds: a configured server gets 300, a host reached directly through its
// domain 120, since several of those may have to be tried in turn.
constexpr int kOwnServerGreeting = 300;
constexpr int kMxGreeting = 120;
constexpr int kReplyTimeout = 120;
constexpr int kQuitTimeout = 10;
constexpr int kMxDepth = 20;
constexpr int kMxTimeout = 120;
// Expiry needs both limits passed: more than 10 recorded retries and more than 24 hours since the
// first attempt. A mail 30 hours old with 10 retries is still kept.
constexpr uint32_t kExpiryRetries = 10;
constexpr time_t kExpiryAge = 24 * 60 * 60;
constexpr uint32_t kMaxRetryWaitMinutes = 15;

// Guards the three hooks below, which the setters at the end of the file may change while a queue
// thread reads them.
std::mutex g_hooks_lock;
std::function<time_t()> g_clock;
uint16_t g_direct_port = 25;
std::function<bool(std::string_view, std::string*)> g_user_lookup;

// The hook runs with g_hooks_lock held, so a clock function must not call the setters or anything
// else here that takes the lock: the mutex is not recursive.
time_t Now() {
  std::lock_guard<std::mutex> hold(g_hooks_lock);
  return g_clock ? g_clock() : time(nullptr);
}

uint16_t DirectPort() {
  std::lock_guard<std::mutex> hold(g_hooks_lock);
  return g_direct_port;
}

std::string Setting(std::string_view key, std::string_view def = {}, size_t size = 251) {
  return TolvexIniGetProfileString("TOLVEX", key, def, size);
}

// Needs a path of at least four characters ending in a three-letter extension: "out/a1.RFC"
// becomes "out/a1.INI". Callers pass names matched by "*.RFC".
std::string IniPathFor(const std::string& rfc) {
  return rfc.substr(0, rfc.size() - 4) + ".INI";
}

// The mail file claimed for reading (read-write, exclusive lock): nothing when another holder
// has it or it is gone.
bool ReadClaimed(const std::string& path, platform::UniqueFd& fd, std::string& content) {
  // The descriptor goes to the caller, who holds the claim for as long as it keeps fd open, even
  // when the read below fails.
  fd = platform::ClaimQueueFile(path);
  if (!fd.valid()) return false;
  content.clear();
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return false;
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      // A signal that interrupts the read is no error; the same read is simply repeated.
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    content.append(buffer, static_cast<size_t>(n));
  }
}

// Strips spaces and tabs at both ends but no other characters; text of nothing else gives an empty
// string.
std::string Trim(std::string_view text) {
  size_t a = text.find_first_not_of(" \t");
  if (a == std::string_view::npos) return {};
  size_t b = text.find_last_not_of(" \t");
  return std::string(text.substr(a, b - a + 1));
}

// The SMTP recipients named by the file: its X-TOLVEXSMTP-RCPT-TO lines, else To, Cc and Bcc.
std::vector<std::string> FileRecipients(const std::vector<std::string>& lines) {
  // Duplicates are kept, in file order, and an empty result means that the mail names nobody to
  // send to.
  std::vector<std::string> out;
  std::string value;
  for (const std::string& line : lines) {
    if (MailHeaderIs(line, "X-TOLVEXSMTP-RCPT-TO:", &value)) {
      std::string r = Trim(value);
      if (!r.empty()) out.push_back(r);
    }
  }
  // Explicit envelope lines win outright: when there is one with a value, the visible To, Cc and
  // Bcc headers are not read.
  if (!out.empty()) return out;
  bool continues = false;
  for (const std::string& line : lines) {
    std::string_view item;
    if (continues && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      item = line;
    } else if (MailHeaderIs(line, "To:", &value) || MailHeaderIs(line, "Cc:", &value) ||
               MailHeaderIs(line, "Bcc:", &value)) {
      item = value;
    } else {
      continues = false;
      continue;
    }
    std::string v(item);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
    continues = !v.empty() && v.back() == ',';
    // The comma has done its work as the continuation mark and is cut so that the address parser
    // sees a single entry. Each line yields at most one address.
    if (continues) v.pop_back();
    std::string address = ExtractEMailAddress(v);
    if (!address.empty()) out.push_back(address);
  }
  return out;
}

struct MailFacts {
  std::string sender;   // envelope sender: Sender:, else From:
  std::string subject;  // first 249 characters
  // route_host may carry a ":port" suffix, which DeliverOne splits off. It stays empty when the
  // mail has no route line, and the general relay settings then apply.
  std::string route_host, route_user, route_password;
  bool route_verify = true;  // the route's SSLVerifyPeer
};

MailFacts ReadFacts(const std::vector<std::string>& lines) {
  MailFacts facts;
  std::string from, sender, value;
  for (const std::string& line : lines) {
    // For each header the first non-empty value wins, because a field already filled makes its
    // test fail for later lines.
    if (from.empty() && MailHeaderIs(line, "From:", &value)) {
      from = ExtractEMailAddress(value);
    } else if (sender.empty() && MailHeaderIs(line, "Sender:", &value)) {
      sender = ExtractEMailAddress(value);
    } else if (facts.subject.empty() && MailHeaderIs(line, "Subject:", &value)) {
      facts.subject = value.substr(0, 249);
    } else if (facts.route_host.empty() && MailHeaderIs(line, "X-TOLVEX-MM4-Route-Info:", &value)) {
      // Our host name, the route's mail server, the route's name; the credentials stay in the
      // route's own settings.
      std::vector<std::string> fields;
      size_t pos = 0;
      // The test is "<=" so that a trailing comma still yields a last empty field: "a,b," gives
      // three. With no comma left, pos becomes size + 1 and the loop ends.
      while (pos <= value.size()) {
        size_t comma = value.find(',', pos);
        if (comma == std::string::npos) comma = value.size();
        fields.push_back(Trim(std::string_view(value).substr(pos, comma - pos)).substr(0, 99));
        pos = comma + 1;
      }
      if (fields.size() > 1) facts.route_host = fields[1];
      // Without a route name the credentials stay empty, and SmtpHello then greets the route's
      // server without logging in.
      if (fields.size() > 2 && !fields[2].empty()) {
        routes::RouteSettings route = routes::ReadRouteSettings(fields[2]);
        facts.route_user = route.user_name;
        facts.route_password = route.password;
        facts.route_verify = routes::RouteVerifiesPeer(fields[2]);
      }
    }
  }
  facts.sender = sender.empty() ? from : sender;
  return facts;
}

// The bytes sent after DATA: the file without the relay's envelope lines (names beginning
// "X-TOLVEX", with their continuation lines), so no blind copy shows; the rest unchanged, already
// in transparency form.
std::string DataToSend(std::string_view content) {
  // Only the header part is filtered; from this offset on the text is copied whole, so a body line
  // that looks like an envelope line survives.
  const size_t body = MailBodyOffset(content);
  std::string out;
  out.reserve(content.size());
  size_t pos = 0;
  bool dropping = false;
  while (pos < body) {
    size_t end = pos;
    while (end < body && content[end] != '\r' && content[end] != '\n') ++end;
    size_t next = end;
    if (next < body && content[next] == '\r') ++next;
    // Steps over CRLF, a lone CR or a lone LF as one line end. For "A: 1\r\nB: 2" end is 4 and
    // next becomes 6; a kept line is copied up to next, with its own line end.
    if (next < body && content[next] == '\n' && (next == end || content[end] == '\r')) ++next;
    std::string_view line = content.substr(pos, end - pos);
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    // The decision is taken at the first line of a header and left alone for its folded lines, so
    // they are dropped or kept together with it.
    if (!continuation) dropping = IsRelayEnvelopeLine(line);
    if (!dropping) out.append(content.substr(pos, next - pos));
    pos = next;
  }
  out.append(content.substr(body));
  return out;
}

// A peer that stops reading holds the send no longer than a reply wait, nor past a stop.
bool SendAll(const SmtpLink& link, std::string_view data) {
  if (link.session) return SendData(link.sock, link.session, data);
  return SendAllBytes(link.sock, data, kReplyTimeout * 1000);
}

// In SMTP a reply of class 5 is a permanent refusal. A 4xx reply, or an empty one after a timeout
// or a lost connection, gives false and so leaves the recipient for a retry.
bool StartsWith5(const std::string& reply) {
  return !reply.empty() && reply[0] == '5';
}

// True when a line of the EHLO reply names the extension.
bool Offers(std::string_view reply, std::string_view extension) {
  size_t pos = 0;
  while (pos < reply.size()) {
    size_t end = reply.find('\n', pos);
    if (end == std::string_view::npos) end = reply.size();
    std::string_view line = reply.substr(pos, end - pos);
    // Skips the three digits and the separator: in "250-STARTTLS\r" the name starts at offset 4.
    // The character after it must be a blank or control character or the line's end, so
    // "250-STARTTLSX" does not match.
    if (line.size() >= 4 + extension.size() &&
        EqualsNoCase(line.substr(4, extension.size()), extension) &&
        (line.size() == 4 + extension.size() ||
         static_cast<unsigned char>(line[4 + extension.size()]) <= ' '))
      return true;
    pos = end + 1;
  }
  return false;
}

// True for an address in our own domain whose local part is a user with SMTP login enabled. If the
// user store can't be opened the answer is false, and the recipient is then routed like an outside
// one.
bool IsGatewayUser(const std::string& address) {
  size_t at = address.rfind('@');
  if (at == std::string::npos) return false;
  const std::string domain = GetDomainName();
  if (domain.empty() || !EqualsNoCase(std::string_view(address).substr(at + 1), domain))
    return false;
  UserStoreHandle* store = nullptr;
  if (!SMSOpenUserFile(&store, kUserStoreRead)) return false;
  SMSUserRecord record{};
  // The permission is read as part of the search, so the store is closed on the one path below
  // whether or not the user was found.
  bool found = SMSFindUserRecord(store, std::string_view(address).substr(0, at), &record) &&
               record.smtp_login_enabled;
  SMSCloseUserFile(store);
  return found;
}

}  // namespace

// Returns an unconnected IPv4 socket bound to the configured address with a system-chosen port, or
// an invalid one if none can be created. A failed bind is logged and the socket still returned,
// which leaves the local address to the system at connect time.
platform::UniqueFd NewSmtpSocket() {
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return sock;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = HostBindAddress(Setting("IPAddress"));
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    DebugLogF(kTag, "Unable to bind the mail socket (%d)", errno);
  }
  // Each command waits for its reply: small writes must not wait for the peer's delayed ack.
  int one = 1;
  ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return sock;
}

// Adds the CRLF itself, so the line is passed without one. With secret set nothing is logged, and
// the caller logs a placeholder instead. True means sent, not accepted: SmtpReply has to follow.
bool SmtpCommand(const SmtpLink& link, std::string_view line, bool secret) {
  if (!secret) link.log("SendCommand", line);
  std::string out(line);
  out += "\r\n";
  return SendAll(link, out);
}

bool SmtpSendText(const SmtpLink& link, std::string_view data) {
  return SendAll(link, data);
}

// The text is handed over on failure too, since callers need its first digit to tell a refusal
// from a lost connection. It is empty when nothing arrived.
bool SmtpReply(const SmtpLink& link, int timeout_seconds, std::string* text) {
  std::string reply;
  bool ok = WaitForResponseSMTP(link.sock, link.session, reply, timeout_seconds);
  if (!reply.empty()) link.log(link.tag, reply);
  if (text) *text = reply;
  return ok;
}

// Expects the greeting to have been read already. An empty user means a plain HELO with neither
// TLS nor login; otherwise the order is EHLO, STARTTLS if offered, EHLO again, AUTH LOGIN. On
// false the link stays open, with any session in it, and the caller must still call SmtpClose.
bool SmtpHello(SmtpLink& link, const std::string& user, const std::string& password,
               const std::string& tls_host, bool verify) {
  const std::string hello = (user.empty() ? "HELO " : "EHLO ") + GetSmtpHostName();
  std::string reply;
  if (!SmtpCommand(link, hello) || !SmtpReply(link, kReplyTimeout, &reply)) return false;
  if (user.empty()) return true;
  // The password goes in clear only to a server that offers no TLS.
  if (!link.session && Offers(reply, "STARTTLS")) {
    if (!SmtpCommand(link, "STARTTLS") || !SmtpReply(link, kReplyTimeout)) return false;
    if (!LoadSslLibrary() || !Fenlis().sslInitSession) {
      link.log(link.tag, "STARTTLS offered but the SSL plug-in is not loaded");
      return false;
    }
    char text[512] = "";
    // From here on the session in the link makes SendAll and the reply reader use TLS. verify
    // false turns off the check of the peer's certificate.
    link.session = Fenlis().sslInitSession(link.sock, tls_host.c_str(),
                                           verify ? 0u : unsigned{FENLIS_VERIFY_OFF}, text,
                                           sizeof text);
    if (!link.session) {
      link.log(link.tag, std::string("SSL/TLS Error - ") + text);
      return false;
    }
    link.log(link.tag, "Using SSL");
    if (text[0]) link.log(link.tag, text);
    // The server forgets what was said before the handshake, so the greeting has to be repeated
    // before AUTH.
    if (!SmtpCommand(link, hello) || !SmtpReply(link, kReplyTimeout)) return false;
  }
  if (!SmtpCommand(link, "AUTH LOGIN") || !SmtpReply(link, kReplyTimeout)) return false;
  link.log(link.tag, "(user name sent)");
  // AUTH LOGIN takes the user name and the password as separate Base64 lines. Base64 is no
  // encryption, hence the secret flag that keeps both out of the log.
  if (!SmtpCommand(link, Base64Encode(user), true) || !SmtpReply(link, kReplyTimeout))
    return false;
  link.log(link.tag, "(password sent)");
  return SmtpCommand(link, Base64Encode(password), true) && SmtpReply(link, kReplyTimeout);
}

// Needs a link that SmtpHello has accepted, and data already dot-stuffed. The first refused
// recipient ends the transaction for all of them; DeliverOne passes one at a time, so there a
// refusal concerns just that address. After a failure the dialogue is left half-way and the link
// should be closed.
SmtpOutcome SmtpTransaction(const SmtpLink& link, std::string_view sender,
                            const std::vector<std::string>& recipients, std::string_view data) {
  SmtpOutcome outcome;
  // An alias into the outcome, so that each return carries the last reply read.
  std::string& reply = outcome.reply;
  if (!SmtpCommand(link, "MAIL FROM:<" + std::string(sender) + ">") ||
      !SmtpReply(link, kReplyTimeout, &reply)) {
    outcome.rejected = StartsWith5(reply);
    return outcome;
  }
  for (const std::string& recipient : recipients) {
    if (!SmtpCommand(link, "RCPT TO:<" + recipient + ">") ||
        !SmtpReply(link, kReplyTimeout, &reply)) {
      if (StartsWith5(reply)) {
        link.log(link.tag, "Recipient rejected");
        outcome.rejected = true;
      }
      return outcome;
    }
  }
  if (!SmtpCommand(link, "DATA") || !SmtpReply(link, kReplyTimeout, &reply)) {
    outcome.rejected = StartsWith5(reply);
    return outcome;
  }
  // Drops the go-ahead reply to DATA; if sending the mail fails, it would otherwise be reported as
  // the answer to the message.
  reply.clear();
  // With the CRLF that SmtpCommand adds, this sends CRLF, dot, CRLF, the end mark of DATA. The
  // leading CRLF puts the dot on its own line even if the data lacks a final line end.
  if (!SendAll(link, data) || !SmtpCommand(link, "\r\n.") ||
      !SmtpReply(link, kReplyTimeout, &reply)) {
    outcome.rejected = StartsWith5(reply);
    return outcome;
  }
  outcome.delivered = true;
  return outcome;
}

// Dropping CR and LF keeps a value inside its header line: "Hi\r\nBcc: x" becomes "HiBcc: x".
// Bytes from 0x80 up are kept, so UTF-8 text passes unchanged.
std::string HeaderSafe(std::string_view text) {
  std::string out;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) out += c;
  return out;
}

// Frees the session before closing the socket it runs on. Both fields are reset, so a second call
// does nothing.
void SmtpClose(SmtpLink& link) {
  if (link.session && Fenlis().sslFreeSession) Fenlis().sslFreeSession(link.session);
  link.session = nullptr;
  if (link.sock >= 0) CloseSocketGracefully(link.sock);
  link.sock = -1;
}

namespace {

void MailLog(std::string_view tag, std::string_view text) {
  DebugLog(tag, text);
}

// A connection to host:port whose greeting was positive; none (sock -1) otherwise.
SmtpLink ConnectAndGreet(const std::string& host, uint16_t port, int greeting) {
  SmtpLink link{-1, nullptr, kTag, MailLog};
  platform::UniqueFd sock = NewSmtpSocket();
  if (!sock.valid()) return link;
  // Ownership moves from the guard to the link, which does not close itself: from here SmtpClose
  // has to release the socket.
  link.sock = sock.release();
  if (InetServerConnect(link.sock, host, port) != 0 || !SmtpReply(link, greeting)) SmtpClose(link);
  return link;
}

// Chooses the server by falling priority: our own SMTP port for a gateway user, the mail's route,
// the RelayHost setting, and last the recipient domain's mail servers. An outcome neither
// delivered nor rejected, as after a failed connection or login, asks for a retry.
SmtpOutcome DeliverOne(const std::string& recipient, const MailFacts& facts,
                       const std::string& data) {
  SmtpOutcome outcome;
  std::string server = Setting("RelayHost");
  std::string user = Setting("RelayHostUsername");
  std::string password = quendal::ReadSecretValue(TolvexIniGetFilename(), "TOLVEX",
                                                  "RelayHostPassword", 251);
  // Host and credentials are replaced together, so the general relay's password is not offered to
  // a route's server.
  if (!facts.route_host.empty()) {
    server = facts.route_host;
    user = facts.route_user;
    password = facts.route_password;
  }
  // Tested last so that it overrides both choices above. The mail goes to our own listener,
  // without a login.
  if (IsGatewayUser(recipient)) {
    std::string address = Setting("IPAddress");
    server = (IsIPv4Address(address) ? Trim(address) : std::string("127.0.0.1")) + ":" +
             Setting("SMTPPort", "25");
    user.clear();
    password.clear();
  }
  SmtpLink sock{-1, nullptr, kTag, MailLog};
  std::string tls_host;
  if (!server.empty()) {
    std::string host = server;
    uint16_t port = 25;
    // "mail.example:2525" gives port 2525. A suffix that is not a number from 1 to 65535 is cut
    // off as well, but the port stays 25.
    size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
      int value = std::atoi(host.c_str() + colon + 1);
      if (value > 0 && value < 65536) port = static_cast<uint16_t>(value);
      host.resize(colon);
    }
    tls_host = host;
    sock = ConnectAndGreet(host, port, kOwnServerGreeting);
  } else {
    // A recipient without "@" is taken to be in our own domain.
    size_t at = recipient.rfind('@');
    std::string domain =
        at == std::string::npos ? GetDomainName() : recipient.substr(at + 1, 499);
    std::vector<std::string> servers;
    if (GetNameServerList(servers) > 0) {
      for (const std::string& ns : servers) {
        if (IsStopping() || sock.sock >= 0) break;
        std::vector<MxRecord> records;
        int result = LookupMXRecord(domain, ns, records, kMxDepth, kMxTimeout);
        // With no usable MX record the domain itself is tried as the mail host. If that fails too,
        // the loop goes on to the next name server.
        if (result == -1 || records.empty()) {
          sock = ConnectAndGreet(domain, DirectPort(), kMxGreeting);
        } else {
          for (const MxRecord& mx : records) {
            if (IsStopping()) break;
            sock = ConnectAndGreet(mx.host, DirectPort(), kMxGreeting);
            if (sock.sock >= 0) break;
          }
        }
      }
    }
    // The configured credentials belong to a relay, not to a host found by lookup. Emptying the
    // user also makes SmtpHello use plain HELO.
    user.clear();
    password.clear();
  }
  if (sock.sock < 0) return outcome;
  if (SmtpHello(sock, user, password, tls_host, facts.route_verify)) {
    outcome = SmtpTransaction(sock, facts.sender, {recipient}, data);
    // The mail is already accepted at this point, so the answer to QUIT is read for a short while
    // and its result ignored.
    if (outcome.delivered && SmtpCommand(sock, "QUIT")) SmtpReply(sock, kQuitTimeout);
  }
  SmtpClose(sock);
  return outcome;
}

// The relay user behind the envelope sender's local part, when there is one.
bool FindRelayUser(const std::string& sender, std::string* user) {
  std::string local = sender.substr(0, std::min(sender.find('@'), size_t{499}));
  if (local.empty()) return false;
  {
    std::lock_guard<std::mutex> hold(g_hooks_lock);
    if (g_user_lookup) return g_user_lookup(local, user);
  }
  if (!LoadSqlLibrary() || !Sarvoq().sqlTolvexFindUserRecord) return false;
  // Filled by the lookups but not read here; what counts is whether a record was found.
  unsigned char record[512] = {};
  if (Sarvoq().sqlTolvexFindAlias) {
    char phone[256] = {};
    if (Sarvoq().sqlTolvexFindAlias(local.c_str(), phone, sizeof phone) && phone[0] &&
        Sarvoq().sqlTolvexFindUserRecord(phone, record)) {
      *user = phone;
      return true;
    }
  }
  if (Sarvoq().sqlTolvexFindUserRecord(local.c_str(), record)) {
    *user = local;
    return true;
  }
  return false;
}


// Queues a mail to the sender in the inbound queue. If the sender is no relay user nothing is
// written, so outside senders get no notice.
void SendFailureNotice(const MailFacts& facts, const std::string& recipient) {
  std::string user;
  if (!FindRelayUser(facts.sender, &user)) return;
  std::string domain = GetDomainName();
  if (domain.empty()) domain = Setting("HostName", "unknown");
  // The default above covers a missing HostName; this covers one that is present but empty.
  if (domain.empty()) domain = "unknown";
  const std::string subject = HeaderSafe(facts.subject);
  std::string mail;
  mail += "X-TOLVEX-RCPT-TO: " + HeaderSafe(user) + "\r\n";
  mail += "To: " + HeaderSafe(facts.sender) + "\r\n";
  mail += "From: MMS Delivery Notification <MMS.Delivery@" + HeaderSafe(domain) + ">\r\n";
  mail += "Subject: ERROR: " + subject + "\r\n";
  mail += "\r\n";
  // TOLVEXIN holds mail as sent, not dot-stuffed.
  mail +=
      "An ERROR occurred routing your message to an e-mail recipient.  The MMS "
      "message that you sent to \"" +
      HeaderSafe(recipient) + "\" with subject \"" + subject + "\" was NOT delivered.\r\n";
  WriteMailQueueFile(MailQueueDirectory(MailQueue::kIn), mail, kTag);
}

std::string Timestamp(time_t t) {
  return FormatQueueTimestamp(SystemTimeFromUnix(t));
}

// The mail goes first and the .INI only once the mail is gone. The other way round, a crash in
// between would leave a mail without a list, and the next pass would send it to everybody again.
void RemoveMail(const std::string& rfc, const std::string& ini) {
  if (::unlink(rfc.c_str()) == 0 || errno == ENOENT) ::unlink(ini.c_str());
}

// Handles one mail in two stages: the first builds the recipient list if there is none, the second
// sends when the mail is due. A mail claimed by another holder is left for a later pass.
void ProcessFile(const std::string& rfc) {
  const std::string ini = IniPathFor(rfc);
  platform::UniqueFd claim;
  std::string content;
  // An .INI without either section counts as none: a crash in its first write leaves the
  // file empty, and its mail must not be taken for done.
  bool listed = false;
  for (const std::string& section : quendal::IniGetSectionNames(ini))
    listed = listed || EqualsNoCase(section, "Recipients") || EqualsNoCase(section, "Routing");
  if (!listed) {
    if (!ReadClaimed(rfc, claim, content)) return;
    std::vector<std::string> recipients = FileRecipients(MailHeaderLines(content));
    if (recipients.empty()) {
      DebugLogF(kTag, "No recipient in %s: removed", rfc.c_str());
      RemoveMail(rfc, ini);
      return;
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> keys;
    // Numbered keys, Recip1, Recip2 and so on, keep repeated addresses apart: each has its own
    // entry and can be struck by itself.
    for (size_t i = 0; i < recipients.size(); ++i)
      keys.emplace_back("Recip" + std::to_string(i + 1), recipients[i]);
    // The list must be stored before the first send, as it is the record of who is still to be
    // served. If it can't be written, nothing is sent in this pass.
    if (!quendal::IniWriteStrings(ini, "Recipients", keys)) {
      DebugLogF(kTag, "Unable to write %s", ini.c_str());
      return;
    }
    // Released because the sending stage below claims and reads the file afresh.
    claim.reset();
  }
  // Taken once per mail, so the due test, the expiry test and the stored times agree, and the next
  // wait runs from the start of this attempt.
  const time_t now = Now();
  const uint32_t retries = static_cast<uint32_t>(
      std::strtoul(quendal::IniGetString(ini, "Routing", "RetryCount", "0").c_str(), nullptr, 10));
  bool expired = false;
  if (retries > 0) {
    std::string last_text = quendal::IniGetString(ini, "Routing", "LastRetryTime", "");
    // An unusable time is replaced by the year 2000, which makes the mail due now instead of
    // blocking it.
    SystemTime last = IsQueueTimestamp(last_text) && last_text.size() == 14
                          ? ParseQueueTimestamp(last_text)
                          : ParseQueueTimestamp("20000101000000");
    std::string first_text = quendal::IniGetString(ini, "Routing", "FirstAttemptTime", "");
    if (first_text.size() == 14 && IsQueueTimestamp(first_text)) {
      SystemTime first = ParseQueueTimestamp(first_text);
      if (first.year > 2000 && now - SystemTimeToUnix(first) > kExpiryAge &&
          retries > kExpiryRetries) {
        // Expiry does not skip the attempt: each remaining recipient is tried once more, and is
        // given up only if that fails.
        expired = true;
      }
    }
    // The wait grows by a minute per retry up to 15: after 3 retries it is 180 seconds, after 20
    // it is 900.
    const time_t wait = static_cast<time_t>(std::min(retries, kMaxRetryWaitMinutes)) * 60;
    if (now < SystemTimeToUnix(last) + wait) return;
  }
  if (!ReadClaimed(rfc, claim, content)) return;
  const std::vector<std::string> lines = MailHeaderLines(content);
  const MailFacts facts = ReadFacts(lines);
  auto entries = quendal::IniGetSection(ini, "Recipients");
  // Recipients all struck but the mail still there: a run ended before the removal, so it is
  // finished here without sending.
  if (entries.empty()) {
    RemoveMail(rfc, ini);
    return;
  }
  const std::string data = DataToSend(content);
  for (const auto& [key, value] : entries) {
    // On a stop the recipients not yet reached stay listed and are served by a later run.
    if (IsStopping()) break;
    const std::string recipient = Trim(value);
    bool done = recipient.empty();  // nothing to send to
    if (!done) {
      SmtpOutcome outcome = DeliverOne(recipient, facts, data);
      if (outcome.delivered) {
        IncrementStatsCounter(kRelayMmsOutSmtp, 1);
        done = true;
      } else if (outcome.rejected || expired) {
        DebugLogF(kTag, "Giving up on %s for %s", recipient.c_str(), rfc.c_str());
        SendFailureNotice(facts, recipient);
        done = true;
      }
    }
    // Struck at once, not after the loop, so that a crash during a later recipient doesn't send
    // this one the mail again. Writing nullopt removes the key.
    if (done) quendal::IniWriteString(ini, "Recipients", key, std::nullopt);
  }
  if (quendal::IniGetSection(ini, "Recipients").empty()) {
    claim.reset();
    RemoveMail(rfc, ini);
    return;
  }
  DebugLogF(kTag, "Outbound route SMTP:  setting retry for %s", rfc.c_str());
  std::vector<std::pair<std::string, std::optional<std::string>>> routing = {
      {"RetryCount", std::to_string(retries + 1)}, {"LastRetryTime", Timestamp(now)}};
  // Written with the first failure and then left alone, because expiry is measured from it.
  if (quendal::IniGetString(ini, "Routing", "FirstAttemptTime", "").empty())
    routing.emplace_back("FirstAttemptTime", Timestamp(now));
  quendal::IniWriteStrings(ini, "Routing", routing);
}

}  // namespace

void RunSmtpOutPass(const std::string& folder) {
  for (const platform::DirEntry& e : platform::ListDirectoryNames(folder, "*.RFC")) {
    if (IsStopping()) return;
    if (e.is_dir) continue;
    ProcessFile(folder + e.name);
  }
  for (const platform::DirEntry& e : platform::ListDirectoryNames(folder, "*.INI")) {
    if (e.is_dir) continue;
    const std::string ini = folder + e.name;
    const std::string rfc = ini.substr(0, ini.size() - 4) + ".RFC";
    if (!FileExists(rfc)) ::unlink(ini.c_str());
  }
}

// Selector 0 serves the outbound queue, any other value the acknowledgement queue. Returns once
// the stop flag is set, with a pause of one second between passes.
void ThreadRouteSMTPOut(int selector) {
  const std::string folder = MailQueueDirectory(selector == 0 ? MailQueue::kOut : MailQueue::kAck);
  DebugLog(kTag, folder);
  platform::MakeDirectories(folder);
  while (!IsStopping()) {
    RunSmtpOutPass(folder);
    SleepUnlessStopping(1000);
  }
}

// An empty function brings back the system time.
void SetSmtpOutClockForTests(std::function<time_t()> now) {
  std::lock_guard<std::mutex> hold(g_hooks_lock);
  g_clock = std::move(now);
}

void SetDirectSmtpPortForTests(uint16_t port) {
  std::lock_guard<std::mutex> hold(g_hooks_lock);
  g_direct_port = port;
}

// An empty function brings back the database lookup.
void SetRelayUserLookupForTests(std::function<bool(std::string_view, std::string*)> lookup) {
  std::lock_guard<std::mutex> hold(g_hooks_lock);
  g_user_lookup = std::move(lookup);
}
