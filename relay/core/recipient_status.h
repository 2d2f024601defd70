// What the push queues read of a stored message's record: the status of one recipient. A
// small reader of the record file's [Recipient Status] section, kept apart so the record
// module can take it over.
#pragma once

#include <string>
#include <string_view>

// The record file of a store id (YYYYMMDD/HH/XXXXXXXX): <data directory><store id>.INI. Empty
// for a store id that could leave the data directory (anything but letters, digits, "/", "-"
// and "_", a leading "/", or "..").
std::string StoredMessageRecordPath(std::string_view store_id);

// The recipient's value in [Recipient Status] of the store id's record, at most 499
// characters; empty when the record, section or key is missing. Reentrant.
std::string ReadStoredRecipientStatus(std::string_view store_id, std::string_view recipient);

// True unless the recipient's status is "Pending" (without case): a missing record or entry
// counts as final.
bool IsRecipientStatusFinal(std::string_view recipient, std::string_view store_id);
