// The SMSC message-id store: maps an interface's SMSC message id to the gateway's message for
// later delivery receipts. Kept in SQLite; entries expire after some days.
#pragma once

#include <string>
#include <string_view>

#include "platform/clock.h"

// Records the mapping (replacing an older one of the same interface and SMSC id). Non-zero on
// success. Thread-safe.
int SMSCMessageIdAdd(std::string_view interface_name, std::string_view smsc_message_id,
                     std::string_view gateway_message_id, std::string_view submit_user,
                     std::string_view sender, std::string_view recipient);

// Looks up a mapping by interface name and SMSC message id. Non-zero when found; every output
// given (non-null) is filled, empty when the store holds no value for it.
int SMSCMessageIdGet(std::string_view interface_name, std::string_view smsc_message_id,
                     std::string* gateway_message_id, std::string* submit_user,
                     std::string* recipient, std::string* sender);
// The same, also giving the local submit time of the mapping.
int SMSCMessageIdGet2(std::string_view interface_name, std::string_view smsc_message_id,
                      std::string* gateway_message_id, std::string* submit_user,
                      std::string* recipient, std::string* sender, platform::LocalTime* submit_time);

// Closes the store's database (at shutdown); later calls reopen it.
void SMSCMessageIdCloseStore();
