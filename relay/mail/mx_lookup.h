// The relay's own MX client: MX queries over UDP to the host's name servers, referrals followed
// from server to server, up to ten exchangers sorted by preference; and InetServerConnect, the
// connect routine of every outgoing SMTP connection. Any thread; each call has its own socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// One mail host of a domain.
struct MxRecord {
  uint16_t preference = 0;
  std::string host;  // at most 254 characters
};
constexpr size_t kMaxMxRecords = 10;

// Connects the caller's TCP socket to host (name or dotted address) at port: a name's addresses
// are tried each once from a varying index. 0 when connected ("Connected to ..." logged), 1 when
// not. The caller closes the socket in every case. Blocks.
int InetServerConnect(int sock, std::string_view host, uint16_t port);

// The name servers to ask: [TOLVEX] NameServerOverride when set ("address[:port]" items
// separated by ',' or blanks), else the "nameserver" lines of /etc/resolv.conf. Returns the
// number of configured items; with none the list gets root server names and 0 is returned.
int GetNameServerList(std::vector<std::string>& servers);

// 0 = exchangers found (records not empty, sorted by preference), -1 = the domain does not
// exist (authoritative name error), 1 = no usable answer. server is a name or dotted address,
// with an optional ":port" (default 53). depth bounds referrals and CNAME restarts. Stops early
// when the process is stopping. Blocks up to timeout seconds of silence per server.
int LookupMXRecord(std::string_view domain, std::string_view server,
                   std::vector<MxRecord>& records, int depth, int timeout_seconds);

// The DNS query of an MX lookup for domain with the given id.
std::vector<uint8_t> BuildMxQuery(std::string_view domain, uint16_t id);

// What one answer datagram says, every length, offset and pointer checked against it.
struct MxAnswer {
  bool name_error = false;  // a response, authoritative, with the name-error code
  bool malformed = false;   // a length or name ran past the datagram, or a pointer loop
  std::vector<MxRecord> records;        // sorted by preference, at most kMaxMxRecords
  std::string canonical_name;           // a CNAME target when no MX record came
  std::vector<std::string> referrals;   // name servers named by authority records
};
// True when answer is the reply to query: the same id and the same question. No other check.
bool IsAnswerToQuery(std::span<const uint8_t> answer, std::span<const uint8_t> query);
MxAnswer ParseMxAnswer(std::span<const uint8_t> answer);
