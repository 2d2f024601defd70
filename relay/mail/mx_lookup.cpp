// MX lookup over UDP with the answer checked against the datagram at every step, and the
// connect routine of outgoing SMTP connections.
#include "relay/mail/mx_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "net/tcp_connect.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/stop_flag.h"
#include "text/text_compare.h"

namespace {

// Beyond this number servers are still asked but no longer noted; the depth count then ends the
// search.
constexpr size_t kMaxVisited = 1000;
// A longer decoded name is cut to this length, not refused.
constexpr size_t kMaxHostName = 254;
constexpr size_t kMaxDomain = 1023;
constexpr size_t kMaxDatagram = 2048;
// Longest wait for one datagram before the query is sent again, as UDP may lose either direction.
constexpr int kResendMs = 5000;
// Bounds the reads that find nothing although poll reported data, counted over the whole exchange.
constexpr int kMaxEmptyReads = 100;
// A longer chain of compression pointers than any honest answer needs.
constexpr int kMaxPointerJumps = 64;
constexpr uint16_t kTypeMx = 15;
constexpr uint16_t kTypeCname = 5;
// Used for aliases and referrals in place of the caller's timeout, which covers only the first
// server.
constexpr int kReferralTimeout = 120;

// Last resort of GetNameServerList, when neither the override nor the system configuration names a
// server.
const char* const kRootServers[] = {"a.root-servers.net", "b.root-servers.net",
                                    "c.root-servers.net", "d.root-servers.net",
                                    "e.root-servers.net"};

// High byte first, as DNS sends it. The caller must have checked that at + 1 lies inside the data.
uint16_t Read16(std::span<const uint8_t> data, size_t at) {
  return static_cast<uint16_t>(data[at] << 8 | data[at + 1]);
}

// Decodes the name at offset: labels joined by '.', compression pointers followed (each to an
// offset inside the datagram, at most kMaxPointerJumps of them). *after is the offset behind
// the name where it stands. False for a name that runs past the datagram or loops.
bool DecodeName(std::span<const uint8_t> msg, size_t offset, std::string& out, size_t* after) {
  out.clear();
  // The loop ends for any input: without a pointer pos only grows, and the number of pointers
  // followed is limited.
  size_t pos = offset;
  bool jumped = false;
  int jumps = 0;
  for (;;) {
    if (pos >= msg.size()) return false;
    uint8_t len = msg[pos];
    if ((len & 0xC0) == 0xC0) {
      if (pos + 1 >= msg.size()) return false;
      // The low 6 bits and the next byte form the offset: C0 0C gives 12, the first byte after the
      // header, where the question name starts.
      size_t target = static_cast<size_t>(len & 0x3F) << 8 | msg[pos + 1];
      // Only the first pointer sets *after, because the record goes on behind those two bytes
      // wherever the name itself continues.
      if (!jumped) *after = pos + 2;
      jumped = true;
      if (++jumps > kMaxPointerJumps || target >= msg.size()) return false;
      pos = target;
      continue;
    }
    if ((len & 0xC0) != 0) return false;  // reserved label kinds
    if (len == 0) {
      if (!jumped) *after = pos + 1;
      return true;
    }
    // The whole label must lie inside the datagram before it is copied.
    if (pos + 1 + len > msg.size()) return false;
    if (!out.empty() && out.size() < kMaxHostName) out += '.';
    out.append(reinterpret_cast<const char*>(msg.data() + pos + 1), len);
    // Cuts the text but keeps walking, so that *after is still right for an overlong name.
    if (out.size() > kMaxHostName) out.resize(kMaxHostName);
    pos += 1 + len;
  }
}

struct Server {
  sockaddr_in address{};
  std::string name;  // as given, for the visited list and the logs
};

// "name[:port]" to an address; a name is resolved (first address).
bool ResolveServer(std::string_view text, Server& server) {
  server.name = std::string(text);
  std::string host(text);
  // The DNS port, unless the text has exactly one colon with a number from 1 to 65535 behind it:
  // "ns:5353" gives 5353. "ns:0" keeps 53, and the colon part is cut all the same. Text with
  // several colons is not split.
  uint16_t port = 53;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos && host.find(':') == colon) {
    int value = std::atoi(host.c_str() + colon + 1);
    if (value > 0 && value < 65536) port = static_cast<uint16_t>(value);
    host.resize(colon);
  }
  server.address.sin_family = AF_INET;
  server.address.sin_port = htons(port);
  // A dotted address needs no lookup, so the common case does not depend on the system resolver.
  if (ParseIPv4Address(host, server.address.sin_addr)) return true;
  addrinfo hints{};
  // Exchange opens an IPv4 socket, so only such addresses are of use.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (host.empty() || ::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
    return false;
  }
  server.address.sin_addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
  ::freeaddrinfo(found);
  return true;
}

// Host names ignore letter case, so "NS1" and "ns1" count as one server.
bool Visited(const std::vector<std::string>& visited, std::string_view server) {
  for (const std::string& v : visited)
    if (EqualsNoCase(v, server)) return true;
  return false;
}

// IsAnswerToQuery compares this id, so a fresh one for each query keeps a late answer to an
// earlier query from being taken for this one. A call broken off by a signal is repeated.
uint16_t RandomId() {
  uint16_t id = 0;
  while (::getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
    if (errno != EINTR) break;
  }
  return id;
}

// Sends the query and waits for its answer: true with the datagram in answer.
bool Exchange(const Server& server, const std::vector<uint8_t>& query, int timeout_seconds,
              std::vector<uint8_t>& answer) {
  platform::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return false;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return false;
  // Connected, so a server that is not there answers at once with a refusal instead of
  // leaving every recipient to wait out the whole timeout.
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&server.address),
                sizeof server.address) != 0) {
    return false;
  }
  const uint64_t limit = static_cast<uint64_t>(timeout_seconds) * 1000;
  // Time of the start or of the last datagram, ignored ones included; the limit counts from here.
  uint64_t last = platform::SteadyMillis();
  int empty_reads = 0;
  uint8_t buffer[kMaxDatagram];
  bool send_now = true;
  while (!IsStopping()) {
    if (send_now) {
      if (::send(sock.get(), query.data(), query.size(), 0) < 0) return false;
      send_now = false;
    }
    uint64_t now = platform::SteadyMillis();
    if (now - last > limit) return false;
    // At most 5 seconds, or what is left plus 1 ms so that the next test is past the limit. With a
    // 12 second timeout and no datagram the waits are 5000, 5000 and 2001 ms.
    int wait = static_cast<int>(std::min<uint64_t>(kResendMs, limit - (now - last) + 1));
    pollfd p[2] = {{sock.get(), POLLIN, 0}, {StopEvent().fd(), POLLIN, 0}};
    int r = ::poll(p, 2, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (r > 0 && p[0].revents == 0) continue;  // the stop event: the loop test ends the wait
    if (r == 0) {
      send_now = true;  // nothing within the wait: ask again
      continue;
    }
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(sock.get(), buffer, sizeof buffer, MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      // Poll can report a datagram that the kernel then drops, so an empty read is no error. The
      // short sleep keeps the repeats from using up the processor.
      if (errno == EAGAIN || errno == EINTR) {
        if (++empty_reads > kMaxEmptyReads) return false;
        ::usleep(1000);
        continue;
      }
      DebugLogF("QueryMXRecord", "recv failed (%d)", errno);
      return false;
    }
    last = platform::SteadyMillis();
    send_now = true;  // anything that is not the answer: the query goes out again
    if (from.sin_addr.s_addr != server.address.sin_addr.s_addr ||
        from.sin_port != server.address.sin_port) {
      DebugLog("QueryMXRecord", "Datagram from another address ignored");
      continue;
    }
    std::span<const uint8_t> got(buffer, static_cast<size_t>(n));
    if (!IsAnswerToQuery(got, query)) {
      DebugLog("QueryMXRecord", "Datagram that does not answer the query ignored");
      continue;
    }
    answer.assign(got.begin(), got.end());
    return true;
  }
  return false;
}

// Asks one server and follows its answer by recursion. Returns 0 with records filled, 1 when this
// path gave nothing and another server may be tried, and -1 when the name does not exist.
int Query(std::vector<std::string>& visited, std::string_view domain, std::string_view server,
          std::vector<MxRecord>& records, int depth, int timeout_seconds, bool check_visited) {
  if (check_visited) {
    // A server already asked gives nothing new; this stops servers that refer to each other in a
    // circle.
    if (Visited(visited, server)) return 1;
    if (visited.size() < kMaxVisited) visited.emplace_back(server);
  }
  domain = domain.substr(0, kMaxDomain);
  DebugLogF("QueryMXRecord", "Querying host %.*s for MX record of %.*s",
            static_cast<int>(server.size()), server.data(), static_cast<int>(domain.size()),
            domain.data());
  Server target;
  if (!ResolveServer(server, target)) {
    DebugLogF("QueryMXRecord", "Could not resolve name server IP address for %.*s",
              static_cast<int>(server.size()), server.data());
    return 1;
  }
  std::vector<uint8_t> answer;
  if (!Exchange(target, BuildMxQuery(domain, RandomId()), timeout_seconds, answer)) return 1;
  MxAnswer parsed = ParseMxAnswer(answer);
  if (parsed.name_error) {
    DebugLogF("QueryMXRecord", "DNS lookup for %.*s MX record failed!",
              static_cast<int>(domain.size()), domain.data());
    return -1;
  }
  if (parsed.malformed) {
    DebugLogF("QueryMXRecord", "Malformed answer from %.*s ignored",
              static_cast<int>(server.size()), server.data());
    return 1;
  }
  if (!parsed.records.empty()) {
    records = std::move(parsed.records);
    for (const MxRecord& r : records) {
      DebugLogF("QueryMXRecord", "MX Result for %.*s:  %s %u", static_cast<int>(domain.size()),
                domain.data(), r.host.c_str(), static_cast<unsigned>(r.preference));
    }
    return 0;
  }
  // An alias is asked of the same server, which is already on the visited list, so that check is
  // off for this call. The falling depth ends a circle of aliases.
  if (!parsed.canonical_name.empty()) {
    if (depth <= 0) return 1;
    return Query(visited, parsed.canonical_name, server, records, depth - 1, kReferralTimeout,
                 /*check_visited=*/false);
  }
  // 1 means keep looking. The loop stops at the first 0 or -1, so an authoritative "no such name"
  // ends the search as surely as a found record does.
  int result = 1;
  for (const std::string& next : parsed.referrals) {
    if (result != 1) break;
    if (next.empty() || EqualsNoCase(next, server) || depth <= 0) continue;
    DebugLogF("QueryMXRecord", "Referral to name server %s", next.c_str());
    result = Query(visited, domain, next, records, depth - 1, kReferralTimeout, true);
  }
  return result;
}

// Adds to servers and raises *count once per item; empty pieces between separators do not count,
// so "a, b" adds two.
void AddServerItems(std::string_view value, std::vector<std::string>& servers, int* count) {
  size_t pos = 0;
  while (pos < value.size()) {
    size_t end = value.find_first_of(", \t", pos);
    if (end == std::string_view::npos) end = value.size();
    std::string_view item = value.substr(pos, end - pos);
    if (!item.empty()) {
      servers.emplace_back(item);
      ++*count;
    }
    pos = end + 1;
  }
}

}  // namespace

// Returns 0 when connected and 1 when not. The socket stays the caller's in both cases.
int InetServerConnect(int sock, std::string_view host, uint16_t port) {
  if (ConnectToHost(sock, host, port) != 0) return 1;
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // For the log line only; the "?" stays when the peer address cannot be read, and the connect
  // still counts as done.
  char dotted[INET_ADDRSTRLEN] = "?";
  if (::getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
    ::inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
  }
  DebugLogF("InetServerConnect", "Connected to %.*s (%s:%d)", static_cast<int>(host.size()),
            host.data(), dotted, static_cast<int>(port));
  return 0;
}

// The return value counts configured servers only. When it is 0 the list is still filled, with the
// root servers.
int GetNameServerList(std::vector<std::string>& servers) {
  int count = 0;
  // An override replaces the system's servers and does not add to them. One made up of separators
  // only leaves the count at 0 and falls through to the system file.
  std::string override_list = TolvexIniGetProfileString("TOLVEX", "NameServerOverride", "", 501);
  if (!override_list.empty()) AddServerItems(override_list, servers, &count);
  if (count == 0) {
    std::ifstream conf("/etc/resolv.conf");
    std::string line;
    while (std::getline(conf, line)) {
      if (!StartsWithNoCase(line, "nameserver")) continue;
      std::string_view rest(line);
      // The length of "nameserver". A blank must follow, so a longer word that merely starts the
      // same way is passed over.
      rest.remove_prefix(10);
      if (rest.empty() || (rest.front() != ' ' && rest.front() != '\t')) continue;
      // An IPv6 name server cannot take our IPv4 query socket.
      std::string_view item = rest.substr(rest.find_first_not_of(" \t") == std::string_view::npos
                                              ? rest.size()
                                              : rest.find_first_not_of(" \t"));
      // Ends the address at the next blank or carriage return, so a remark behind it is not read
      // as another server.
      item = item.substr(0, item.find_first_of(" \t\r"));
      if (item.find(':') != std::string_view::npos) continue;
      AddServerItems(item, servers, &count);
    }
  }
  if (count == 0) {
    for (const char* root : kRootServers) servers.emplace_back(root);
  }
  return count;
}

// Starts with an empty visited list, so servers are remembered within one lookup only. records is
// filled only when the result is 0.
int LookupMXRecord(std::string_view domain, std::string_view server,
                   std::vector<MxRecord>& records, int depth, int timeout_seconds) {
  records.clear();
  std::vector<std::string> visited;
  return Query(visited, domain, server, records, depth, timeout_seconds, true);
}

std::vector<uint8_t> BuildMxQuery(std::string_view domain, uint16_t id) {
  // The 12 byte header: the id, flags 0x0100 to ask the server for recursion, one question and
  // three empty sections.
  std::vector<uint8_t> q = {static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00,
                            0x00, 0x01, 0, 0, 0, 0, 0, 0};
  size_t pos = 0;
  while (pos < domain.size()) {
    size_t dot = domain.find('.', pos);
    if (dot == std::string_view::npos) dot = domain.size();
    // A label's length has 6 bits, so a longer one is cut to 63. Empty labels are skipped, since a
    // zero length would end the name: "mail.test." gives 4 mail 4 test and then the closing 0.
    std::string_view label = domain.substr(pos, std::min<size_t>(dot - pos, 63));
    if (!label.empty()) {
      q.push_back(static_cast<uint8_t>(label.size()));
      q.insert(q.end(), label.begin(), label.end());
    }
    pos = dot + 1;
  }
  q.push_back(0);
  // Record type MX and class Internet, two bytes each.
  q.insert(q.end(), {0x00, kTypeMx, 0x00, 0x01});
  return q;
}

bool IsAnswerToQuery(std::span<const uint8_t> answer, std::span<const uint8_t> query) {
  // An answer repeats the question, so it is never shorter than the query; this also keeps the
  // loop below inside both buffers.
  if (answer.size() < query.size() || query.size() < 12) return false;
  if (answer[0] != query[0] || answer[1] != query[1]) return false;
  if ((answer[2] & 0x80) == 0) return false;  // a query, not a response
  // One question, as asked; only then does the comparison from byte 12 line up.
  if (Read16(answer, 4) != 1) return false;
  // The question itself, names without letter case.
  for (size_t i = 12; i < query.size(); ++i) {
    if (CharToLower(static_cast<char>(answer[i])) != CharToLower(static_cast<char>(query[i]))) {
      return false;
    }
  }
  return true;
}

// Sorts an answer into the case Query acts on: name error, malformed, MX records, an alias, or
// other servers to ask. With none of them set the server simply had nothing.
MxAnswer ParseMxAnswer(std::span<const uint8_t> msg) {
  MxAnswer out;
  if (msg.size() < 12) {
    out.malformed = true;
    return out;
  }
  const uint16_t flags = Read16(msg, 2);
  // Asks for the response bit 0x8000, the authority bit 0x0400 and the two bits of error code 3
  // together, so a name error without the authority bit does not end the lookup here.
  if ((flags & 0x8403) == 0x8403) {
    out.name_error = true;
    return out;
  }
  const uint16_t qd = Read16(msg, 4);
  const uint16_t an = Read16(msg, 6);
  const uint16_t ns = Read16(msg, 8);
  size_t pos = 12;
  std::string name;
  // Drops what was read so far, so that a datagram broken near its end does not leave half a
  // result.
  auto fail = [&out]() {
    out.malformed = true;
    out.records.clear();
    out.canonical_name.clear();
    out.referrals.clear();
    return out;
  };
  for (uint16_t i = 0; i < qd; ++i) {
    size_t after = 0;
    // Behind the name stand type and class, 4 bytes that must be there as well.
    if (!DecodeName(msg, pos, name, &after) || after + 4 > msg.size()) return fail();
    pos = after + 4;
  }
  struct Rr {
    uint16_t type;
    size_t rdata;
    uint16_t rdlength;
  };
  // Reads one record and moves pos behind it. After the name come type 2, class 2, lifetime 4 and
  // length 2, which puts the length at after + 8 and the data at after + 10. False when the record
  // does not fit into the datagram.
  auto next_record = [&](Rr& rr) {
    size_t after = 0;
    if (!DecodeName(msg, pos, name, &after) || after + 10 > msg.size()) return false;
    rr.type = Read16(msg, after);
    rr.rdlength = Read16(msg, after + 8);
    rr.rdata = after + 10;
    if (rr.rdata + rr.rdlength > msg.size()) return false;
    pos = rr.rdata + rr.rdlength;
    return true;
  };
  if (an != 0) {
    for (uint16_t i = 0; i < an; ++i) {
      Rr rr{};
      if (!next_record(rr)) return fail();
      if (rr.type == kTypeMx && out.records.size() < kMaxMxRecords) {
        // Two bytes of preference and at least one byte of name.
        if (rr.rdlength < 3) return fail();
        MxRecord record;
        record.preference = Read16(msg, rr.rdata);
        size_t after = 0;
        // Decoded from the whole datagram and not from the record's data alone, because the name
        // may point back to an earlier one.
        if (!DecodeName(msg, rr.rdata + 2, record.host, &after)) return fail();
        // An MX record for the bare root names no host to connect to, so it is left out.
        if (!record.host.empty()) out.records.push_back(std::move(record));
      } else if (rr.type == kTypeCname && out.records.empty()) {
        size_t after = 0;
        // Each alias replaces the one before, so in a chain listed in order the last target is
        // kept and asked next.
        if (!DecodeName(msg, rr.rdata, out.canonical_name, &after)) return fail();
      }
    }
    // Lower preferences first; each position takes every later strictly lower one in turn.
    for (size_t i = 0; i < out.records.size(); ++i)
      for (size_t j = i + 1; j < out.records.size(); ++j)
        if (out.records[j].preference < out.records[i].preference)
          std::swap(out.records[i], out.records[j]);
    // The alias matters only when its target's records did not come along in the same answer.
    if (!out.records.empty()) out.canonical_name.clear();
    return out;
  }
  // Reached only when the answer section is empty: the authority section then gives the servers
  // that Query asks next.
  for (uint16_t i = 0; i < ns; ++i) {
    Rr rr{};
    if (!next_record(rr)) return fail();
    std::string server;
    size_t after = 0;
    if (!DecodeName(msg, rr.rdata, server, &after)) return fail();
    out.referrals.push_back(std::move(server));
  }
  return out;
}
