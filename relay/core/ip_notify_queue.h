// The IP notification queue: WAP push PDUs sent as UDP datagrams straight to phones listed in
// [IPNotify], repeated on a growing schedule until the recipient has fetched the message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "queue/queue_file.h"

// One IPNOTIFY\*.ipn file as read.
struct IPNotifyQEntry {
  std::string phone_number;
  std::string original_recipient;
  std::string push_data;  // hex digits
  std::string message_id;
  uint32_t retry_count = 0;
  SystemTime last_retry_time;     // year 0 when missing
  SystemTime first_attempt_time;  // year 0 when missing
};

// The entry in text: lines up to the first empty or all-blank one, keys without case.
IPNotifyQEntry ParseIPNotifyQEntry(std::string_view text);

// True when an entry sent retry_count times, last at last_retry, may go again at now: always
// for a count of 0 or a last time of year 0, else from last_retry + min(count, 10) minutes.
bool IsIPNotifyRetryDue(uint32_t retry_count, const SystemTime& last_retry, const SystemTime& now);

// "YYYYMMDDhhmmss" of time.
std::string FormatTimestamp14(const SystemTime& time);

// The datagram of PushData: hex digit pairs (a lone digit before a non-digit is one octet of
// its value), stopping at the first other character, at most kMaxIPNotifyDatagram octets.
constexpr size_t kMaxIPNotifyDatagram = 2000;
std::string DecodeIPNotifyPushData(std::string_view hex);

// Where the datagrams go; the defaults are the phones' push ports. Tests change them.
struct IPNotifyPorts {
  uint16_t local = 9200;
  uint16_t remote = 2948;
};

// The queue folder, <program data>IPNOTIFY/ (created).
std::string GetIPNotifyQueueDirectory();

// One pass over the queue at the local time now: every entry that can be claimed is sent,
// rewritten or deleted as its state asks. Stops early when the process is stopping. Blocks.
void ProcessIPNotifyQueueOnce(const SystemTime& now, const IPNotifyPorts& ports = {});

// Thread body: a pass every 2 seconds until the stop flag.
void ThreadProcessIPNotifyQ();
