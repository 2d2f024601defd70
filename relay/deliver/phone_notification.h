// Tells local phones that a message waits for them: the m-notification-ind with its content
// location, wrapped in a WAP push and queued on one of three transports (the PPG queue, the IP
// notification queue or binary SMS files for the gateway), then counted and accounted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "relay/deliver/delivery_engine.h"
#include "relay/deliver/stored_message_writer.h"

// One push to one phone.
struct PhoneNotification {
  size_t entry_index = 0;       // the recipient entry's index (gateway queue folder choice)
  std::string phone;            // the normalised phone number
  std::string recipient;        // as it stood in the entry, cut at "/TYPE="
  std::string push_hex;         // the whole WSP push, upper-case hex
  uint8_t push_tid = 0;         // its transaction id (the SMS segments' reference)
  std::string log_kind;         // activity-log kind, e.g. "MMSIN"
  std::string accounting_kind;  // MMS accounting kind, e.g. "MMSSend" or "MMSEMail"
  // What is pushed: an m-notification-ind (recorded for resending, sent to the MMS agent), or
  // another content (a Service Indication of a web page) of the given content type.
  bool mms_notification = true;
  std::string ppg_content_type = "application/vnd.wap.mms-message";
  bool recorded = false;  // its record lines are already in ctx.records
};

// Queues the push on the transport the phone takes and logs, counts and accounts it. A queue
// file that cannot be written leaves that phone (or segment) without a file and without a log
// line. The gateway SMS transport also fills ctx.records' notification lines. Any thread;
// blocks on the files (the SMS files are durable when it returns).
void SendPhoneNotification(DeliveryContext& ctx, const PhoneNotification& notification);

// The content location of a stored message for one recipient: "http://host[:port]/" and the
// store id with ".MMS?id=" (or the compact form with compact).
std::string BuildContentLocation(std::string_view host, uint16_t port, std::string_view store_id,
                                 std::string_view recipient, bool compact);
// The web port content locations name: WebPort, else the dynamic listener's port.
uint16_t NotificationWebPort();

// The four m-notification-ind variants (1.0 .. 1.3) as push hex, without the content
// location; index = version byte - 0x90.
struct NotificationVariants {
  std::string hex[4];
};
NotificationVariants BuildNotificationVariants(const DeliveryContext& ctx,
                                               const StoredMessageInfo& stored);

// The notifications of every phone recipient of a stored message, with their record lines
// (Pending, the version, the resend lines) added to ctx.records; nothing is queued yet.
std::vector<PhoneNotification> PrepareLocalPhoneNotifications(DeliveryContext& ctx,
                                                             const StoredMessageInfo& stored);
// Queues them, once the record naming them is durable: a phone is never told of a message that
// has no record. Blocks until the SMS files are durable.
void SendLocalPhoneNotifications(DeliveryContext& ctx,
                                 const std::vector<PhoneNotification>& notifications);
