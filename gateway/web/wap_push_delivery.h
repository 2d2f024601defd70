// The delivery every WAP push and OTA settings submission ends in: the accounting gate, then per
// recipient one UDP datagram, a push proxy queue entry for the relay, or binary SMS with the
// port header of the document family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct AccountingLists;
struct WebRequest;
struct SubmissionContext;

// The WDP port pair of a push, which selects its user data header.
enum class PushPortFamily {
  kWapPush,          // 2948 from 9200: SI, SL, CO, OMA provisioning, DRM, EMN, SyncML, ROAP
  kBrowserSettings,  // 49999 from 49154: browser settings and bookmarks
  kSyncSettings,     // 49996 from 49154
  kImpsSettings,     // 49997 from 9200: wireless-village settings
  kPocSettings,      // 49997 from 49997
};

// UDP ports of a push sent straight to a phone's address.
constexpr uint16_t kWapPushSourcePort = 9200;
constexpr uint16_t kWapPushDestinationPort = 2948;

// Datagram limits of the callers: the advanced push and all others.
constexpr size_t kAdvancedPushUdpLimit = 32000;
constexpr size_t kPushUdpLimit = 8000;

// What a branch hands to SubmitWapPushPdu besides the request and its context.
struct WapPushSubmission {
  std::string push_hex;  // upper-case hexadecimal: a WSP push PDU, or a bare WBXML body
  PushPortFamily family = PushPortFamily::kWapPush;
  uint8_t transaction_id = 0;  // the request's NextPushTransactionId: the segments' reference
  const char* log_kind = "WAPPush";
  size_t udp_limit = kPushUdpLimit;  // bytes of the one datagram
  // The relay's push proxy queue, when allowed and a [WAPPPG] URL is set.
  bool proxy_allowed = false;
  std::string proxy_content_type;
  std::string proxy_application_id;  // "XWapApplicationId=" line when not empty
  // The entry's accounting only for a request that is not a local delivery (SI and SL).
  bool proxy_accounting_needs_outbound = false;
};

// The single-message UDH of a family, as hexadecimal text ("0605040B8423F0" for WAP push).
std::string_view PushSingleUdh(PushPortFamily family);
// The UDH of segment number (from 1) of total, with the 8-bit or 16-bit reference.
std::string PushSegmentUdh(PushPortFamily family, uint8_t reference, size_t total, size_t number,
                           bool reference_16bit);
// Segments a push text of hex_digits digits needs under the current settings
// (MaxSMSSegmentLengthBinary, ConcatRef16Bit, SendLongMessagesAsIs), and the digits of each.
size_t PushSegmentCount(size_t hex_digits, size_t* digits_per_segment = nullptr);
// At most this many segments: the UDH counts them in one byte.
constexpr size_t kMaxPushSegments = 255;

// The body of a WSP push PDU in hexadecimal: without its transaction id, PDU type, header length
// (uintvar) and the headers that length counts. Empty when the text is too short for them.
std::string PushBodyHex(std::string_view push_hex);

// Delivers the push to every recipient of the context: accounting gate (an account and no local
// delivery), then per recipient, until the stop flag: UDP when it is an IPv4 address or has an
// [IPNotify] entry (and the request has no local target), booked as one message; the push proxy
// queue when allowed; else binary SMS with BinaryDCS, pid 0 and one result line per file. Changes
// the context's pid and dcs to those of the push. False when the request has been answered with an
// error page (accounting refusal, or more than kMaxPushSegments segments); the submission page is
// left to the caller otherwise. Blocks on the accounting server and until the files are durable.
bool SubmitWapPushPdu(WebRequest& request, SubmissionContext& context,
                      const WapPushSubmission& push);

// One datagram of the push text's bytes (at most limit) from the push source port to the
// push port of target (an IPv4 address), after the SMSWEB line (recipient, log kind). Fire and
// forget: false only when no socket could be opened or when the recipient is itself the target
// and an internal address the settings do not allow (nothing sent, nothing logged as sent).
bool SendWapPushDatagram(const WebRequest& request, std::string_view recipient,
                         const std::string& target, std::string_view push_hex, size_t limit,
                         std::string_view log_kind);

// A datagram is one message of the account (none: nothing): the recipient's route charge is
// debited and one message counted against the quota. Blocks on the account files.
void BookWapPushDatagram(std::string_view account, const AccountingLists& lists, size_t index);

// The UDP ports, changed by tests so that they need no fixed ports (0: as built).
void SetWapPushUdpPortsForTests(uint16_t source_port, uint16_t destination_port);
