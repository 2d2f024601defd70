// One run of the inbound MMS readers over arbitrary bytes: a WAP push (as the hex Data of a
// received message), a queue entry's text with its retry rewrite, an acknowledgement built from
// a notification, and a fetched body stored in MMS-IN. Shared by the libFuzzer target and the
// seeded test; the data root must be a scratch folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "gateway/inbound/mms_in_queue.h"
#include "gateway/inbound/mms_pushes.h"
#include "gateway/inbound/mms_retrieval.h"
#include "gateway/inbound/received_mms.h"
#include "quendal/directories.h"

namespace mms_push_fuzz {

inline void RunOne(const uint8_t* data, size_t size) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::span<const uint8_t> bytes(data, size);
  SMSMessageRecord record;
  record.recipient = "+447700900001";
  record.udh = "0605040B8423F0";
  record.binary = true;
  for (uint8_t b : bytes) {
    record.data += kHex[b >> 4];
    record.data += kHex[b & 15];
  }
  ProcessMmsPush(record);  // no interface: no thread is started

  const std::string text(reinterpret_cast<const char*>(data), size);
  MmsInQueueEntry entry;
  ReadMmsInQueueEntry(text, entry);
  WithRetryLines(text, 1798365600);
  BuildNotifyRespPdu(bytes, size % 2 == 1);

  // A fetched answer: the first byte says where the PDU starts, the rest is the buffer.
  if (size > 1) {
    const size_t offset = data[0] % size;
    ParseInboundMMS("+447700900001/TYPE=PLMN", bytes.subspan(1, (size - 1) / 2), bytes, offset,
                    size - offset);
  }
  std::error_code ec;
  std::filesystem::remove_all(GetPrivateDataDirectory() + "MMSINQ", ec);
  std::filesystem::remove_all(GetPrivateDataDirectory() + "MMS-IN", ec);
}

}  // namespace mms_push_fuzz
