// The SMS link of a web-page recipient ("/TYPE=SMSP"): a text SMS naming the sender and the
// subject, with the link to the message's page (shortened to a "/MZ/" code when the SQL
// plug-in is there), written as gateway SMS queue files in GSM 7-bit or UCS-2, one file or one
// per segment.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "relay/deliver/delivery_engine.h"

// The text before the link: sender line, " - " and the subject (cut to 4095 characters).
std::string SmsLinkText(const MmsDeliveryArgs& args, std::string_view subject);

// Writes the SMS of entry index (recipient: as it stood in the entry, cut at "/TYPE=") with
// its logging, counting and accounting; marks it pending in ctx.records. Files that cannot be
// written are skipped. The engine's thread; blocks on the files and the SQL plug-in.
void SendSmsLink(DeliveryContext& ctx, size_t index, const std::string& recipient,
                 std::string_view extension, std::string_view subject);
