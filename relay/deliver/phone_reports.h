// The delivery engine's branch for reports to local phones: a delivery report becomes a pushed
// m-delivery-ind, a read report an m-read-orig-ind for phones of MMS 1.1 and later, and for
// 1.0 phones a stored "Read: <subject>" message with its m-notification-ind.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "relay/deliver/delivery_engine.h"

// The WSP push header in front of a report, as upper-case hex: transaction id, Push, the
// content type (text form when text_type, else the well-known 0x3E) and the MMS application id.
std::string ReportPushHeaderHex(uint8_t push_tid, bool text_type);

// The Subject of the stored message a report's Message-ID names, read only when the id before
// its "@" has the store-id form (YYYYMMDD/HH/XXXXXXXX); empty otherwise or without a record.
std::string ReportedMessageSubject(std::string_view message_id);

// Serves every phone recipient (entries with "/TYPE=PLMN") of a report call; a recipient that
// cannot be served is passed over. Runs on the engine's thread; blocks on the files.
void PhoneReportsBranch(DeliveryContext& ctx);
