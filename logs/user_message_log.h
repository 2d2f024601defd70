// The per-account daily message log SMS-YYYYMMDD.LOG, and small file routines several
// subsystems share: copying and emptying open files, escaped writes, directory creation that
// keeps the parents' times, and the modem message-reference mapping of delivery receipts.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "queue/queue_walk.h"

// Appends one line for the account to SMS-<local date>.LOG in its log directory
// (GetUserLogDirectory): time, account, event ("SMSSubmit" or "SMSReceive"), recipient, the
// fourth field (submitter's address or sender), message id and kind, then the details (Sender=
// when sender is given; Binary, PID, DCS, UDH and Data/Text unless ExcludeSmsDetailsFromLog).
// Nothing when DisableUserLog is Yes, the account is empty or not a plain directory name, or it
// is "localsystem" (any case). One file handle is cached for the process. Any thread; blocks.
// Held while the thread holds its lines (logs/held_log_lines.h).
void WriteUserSmsLog(std::string_view account, std::string_view event, std::string_view recipient,
                     std::string_view fourth_field, std::string_view message_id,
                     std::string_view kind, bool binary, uint8_t pid, uint8_t dcs,
                     std::string_view udh, std::string_view data, std::string_view sender = {});
// Closes the cached log file (shutdown); a later line opens it again.
void CloseUserSmsLog();
// Replaces the clock (seconds since 1970) the log dates its lines and files with; null restores
// the real clock. Tests only.
void SetUserSmsLogClockForTests(time_t (*now)());

// Copies source from its current position to its end into destination at its current position,
// then ends destination there. 1 on success, 0 when a read, a write or the ending failed (logged).
// Blocks.
int CopyFileContents(int source, int destination);
// Moves to the start of the file and cuts it there. True on success.
bool EmptyFile(int fd);
bool TruncateFile(int fd);
// Writes text with every CR, LF (and backslash) escaped as EscapeLineBreaks does; returns the
// bytes written (0 on failure).
size_t WriteEscapedLine(int fd, std::string_view text);

// Creates every missing directory of path; the part after its last "/" is a file name and is not
// created. Each new directory gets its parent's times, and the parent keeps its own (creating an
// entry would change its write time).
void CreatePathDirectories(const std::string& path);

// The three times of a file or directory. Linux keeps a birth time but cannot set it, so the
// creation time is read only.
struct FileTimes {
  FileTime creation = 0;
  FileTime last_access = 0;
  FileTime last_write = 0;
};
// Times of the directory that holds path (the path up to its last "/"). False when it cannot be
// read or set.
bool GetParentDirectoryTimes(const std::string& path, FileTimes& times);
bool SetParentDirectoryTimes(const std::string& path, const FileTimes& times);
// Times of path itself.
bool GetFileTimes(const std::string& path, FileTimes& times);
bool SetFileTimes(const std::string& path, const FileTimes& times);

// When the modem's reply holds "+CMGS: <n>" with n from 1 to 255, stores under the key
// "<n as %02X>-<last 8 characters of recipient>" the gateway's message id (queue_file_name cut
// at its first "."), the account, sender and recipient in the SMSC message-id store. Returns the
// store's result, or 0 when there is no reference. Any thread.
int StoreModemMessageReference(std::string_view interface_name, std::string_view modem_reply,
                               std::string_view queue_file_name, std::string_view account,
                               std::string_view sender, std::string_view recipient);
// Looks a modem receipt up: first by receipt_message_id ("<id>-<last 8 of recipient>") when given,
// then by the low byte of reference when it is not 0. 1 when found, with the outputs given
// (non-null) filled; 0 otherwise.
int FindModemMessageReference(std::string_view interface_name, std::string_view receipt_message_id,
                              uint32_t reference, std::string* message_id, std::string* account,
                              std::string* sender, std::string_view recipient);
