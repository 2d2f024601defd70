// Stores a new message once for retrieval: the m-retrieve-conf .MMS of the store id (the
// submitted headers replaced by a header block built for retrieval, the body copied unchanged)
// and the [Message] section of its record.
#pragma once

#include <cstdint>
#include <string>

#include "relay/deliver/delivery_engine.h"

// What the notification of the phones needs from the stored message.
struct StoredMessageInfo {
  bool stored = false;    // false: the file could not be created or written
  uint64_t size = 0;      // the .MMS file's size
  uint8_t push_tid = 0;   // one push transaction id for every phone of the message
  bool national = false;  // national-number mode: From and To in local form
};

// The stored m-retrieve-conf for the call (no I/O). national: the mode decided for the call.
std::string BuildStoredMessagePdu(const DeliveryContext& ctx, bool national);
// National-number mode for the call's sender and recipients.
bool IsNationalNumberMode(const DeliveryContext& ctx);
// The [Message] Subject of a submitted PDU: its Subject (encoded strings as an encoded word),
// else the translated "Multimedia Message".
std::string StoredMessageSubject(std::string_view pdu);

// Writes <data directory><store id>.MMS (created exclusively, visible whole) and its [Message]
// section. A failure writes "Error creating file <path>" to standard error and sets ctx.failed.
// Any thread; blocks on the files.
StoredMessageInfo WriteStoredMessage(DeliveryContext& ctx);
