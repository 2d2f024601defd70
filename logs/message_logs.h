// The daily message logs SMSOUT (send results and link events), SMSIN (received messages and
// receipts) and SMSWEB (accepted submissions): one comma-separated CR LF line per event.
#pragma once

#include <cstdint>
#include <ctime>
#include <string_view>

// Data coding schemes whose user data is GSM 7-bit text, or UCS-2 text.
bool IsDcsGsm7Bit(uint8_t dcs);
bool IsDcsUcs2(uint8_t dcs);

// One SMSOUT line: time, the four fields, then the extras (SubmitUser, Sender, SMSCMsgId and the
// content) that are present. Empty texts count as absent. Binary data with a 7-bit or UCS-2
// coding is shown as text. Any thread; blocks only for the append. While the thread holds its
// lines (logs/held_log_lines.h) the lines of these logs are held with them, except SMSOUT lines
// under FlushOutLog.
void LogOutMessage(std::string_view field1, std::string_view field2, std::string_view field3,
                   std::string_view field4, bool binary = false, uint8_t pid = 0, uint8_t dcs = 0,
                   std::string_view udh = {}, std::string_view data = {},
                   std::string_view submit_user = {}, std::string_view smsc_message_id = {},
                   std::string_view sender = {});
// One SMSIN line: time, sender, receiving interface, then the content, Recip and the receipt ids
// that are present. Any thread.
void LogInMessage(std::string_view sender, std::string_view interface_name,
                  std::string_view recipient, bool binary = false, uint8_t pid = 0, uint8_t dcs = 0,
                  std::string_view udh = {}, std::string_view data = {},
                  std::string_view receipt_message_id = {},
                  std::string_view receipt_message_id_orig = {});
// One SMSWEB line: time and the four fields (client address, user, recipient or queue file, kind).
// Any thread.
void LogWebMessage(std::string_view field1, std::string_view field2, std::string_view field3,
                   std::string_view field4);

// Open today's file when none is open; true when a file is open afterwards.
bool OpenOutLog();
bool OpenInLog();
bool OpenWebLog();
// Close the file when open; the next line opens its day's file again.
void CloseOutLog();
void CloseInLog();
void CloseWebLog();

// The locked append of a finished line (CR LF included) to today's file, opening the file of a
// new day first. Any thread.
void WriteInLog(std::string_view line);
void WriteWebLog(std::string_view line);

// Replaces the clock (seconds since 1970) the logs date their lines with; null restores the real
// clock. Tests only.
void SetMessageLogClockForTests(time_t (*now)());
