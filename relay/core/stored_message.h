// The record (.INI) beside every MMS the relay stores for retrieval (YYYYMMDD/HH/XXXXXXXX under
// the relay data directory): sender, report wishes and each recipient's state; the retrieval
// that marks a recipient delivered, counts, accounts and writes the delivery report; the reply
// typed in a message's web view; and the MMS-to-SMS web view's single-recipient twin. A record
// changes only through the INI layer (its file lock and whole-file replacement), so concurrent
// markers and writers never lose each other's keys. Any thread; blocks on the files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The record of a stored file: a leading "/" skipped, below the data directory, ".MMS" (and,
// with web_pages, ".WML" or ".HTM") removed without regard to case, ".INI" appended.
std::string StoredMessageIniPath(std::string_view path, bool web_pages);

// [Message] Sender (cut at "/TYPE="), Subject, DeliveryNotification and, when not empty,
// OriginalMessageID, SenderApplicID, RecipApplicID.
void WriteMessageIni(std::string_view store_path, std::string_view sender, std::string_view subject,
                     std::string_view original_message_id, std::string_view sender_applic_id,
                     std::string_view reply_applic_id, bool delivery_report);
// [Recipient Status] recipient=Pending.
void SetRecipientPending(std::string_view store_path, std::string_view recipient);
// Appends the delivery engine's per-recipient sections (text starting with its line break)
// under the record's lock; false when the record could not be written.
bool AppendRecipientSections(std::string_view store_path, std::string_view text);

// The MMS version byte (0x90..0x93) the recipient's copy was encoded for; "1.0" when no key,
// [TOLVEX] DefaultMMSVersion for an unknown text.
uint8_t GetRecipientMmsVersion(std::string_view requested_path, std::string_view recipient);
// OriginalMessageID of the record a local message id ("<store id>@<HostName>") names; empty for
// another host, another form, or no record.
std::string GetOriginalMessageId(std::string_view message_id);

// After a stored file was served: marks the recipient "Delivrd" once, counts MMSRETRIEVED,
// reports "MMSRetrieve" and, when asked for, queues the delivery report to the sender.
// *sender gets the record's Sender (empty without record). request_headers: the raw request, or
// null.
void MarkRecipientRetrieved(std::string_view requested_path, std::string_view recipient,
                            std::string* sender, const std::string* request_headers);

// The MMS-to-SMS web view's record at <MMS-to-SMS data directory><entry path>.INI.
void WriteMmsSmsMessageIni(std::string_view entry_path, std::string_view sender,
                           std::string_view recipient, std::string_view subject,
                           std::string_view original_message_id, bool delivery_report);
void MarkMmsSmsRetrieved(std::string_view entry_path, std::string* recipient, std::string* sender);

// Queues a web-view reply to the message's sender as a mail; 1 when the file was written.
int SendWebViewReply(std::string_view requested_path, std::string_view recipient,
                     std::string_view reply_text);
