// Mail queue files: the one form of mail in transit inside the relay (envelope lines, then an
// Internet message in SMTP transparency form), the queue folders that hold them, and the small
// reading rules every consumer shares. Producers write a file whole: it becomes visible under
// its final name only once complete and durable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "queue/queue_file.h"

// The folders of the mail road, each under the program data directory with a trailing "/".
enum class MailQueue { kIn, kOut, kAck };
std::string MailQueueDirectory(MailQueue queue);

// Writes content as a new "%08X.RFC" of folder (a unique name; folders made when missing),
// whole and durable. The file name (without folder) in *name when given. False with a debug
// line under tag when it could not be written. Blocks.
bool WriteMailQueueFile(const std::string& folder, std::string_view content, std::string_view tag,
                        std::string* name = nullptr);
// The same under the wanted name (e.g. "0001A2B3.RFC") when it is free; on a clash a unique name
// is taken instead, so a queued mail is never replaced.
bool WriteNamedMailQueueFile(const std::string& folder, std::string_view wanted,
                             std::string_view content, std::string_view tag,
                             std::string* name = nullptr);
// A new "%08X.RFC" of folder reserved but not yet written, for a writer that commits several
// files together (CommitQueueFileAsync). Invalid with a debug line under tag when none could be
// made.
PendingQueueFile ReserveMailQueueFile(const std::string& folder, std::string_view tag);

// The header block of a mail file: its lines up to the first line that is empty or blanks only,
// without their line ends (a line ends at CR LF, LF or CR). Lines longer than 1023 characters
// are split; only the first piece carries the name.
std::vector<std::string> MailHeaderLines(std::string_view text);
// Offset of the byte after the header block's terminating empty line (text.size() when none).
size_t MailBodyOffset(std::string_view text);
// True when line starts with name (its colon included), letter case ignored; *value is then the
// rest after leading blanks.
bool MailHeaderIs(std::string_view line, std::string_view name, std::string* value = nullptr);
// True for a line of the relay's own envelope: its name begins with "X-TOLVEX" in any case.
bool IsRelayEnvelopeLine(std::string_view line);

// Text (lines ending in CR LF, LF or CR) in SMTP transparency form: a line that begins with '.'
// gets one more '.' in front.
std::string DotStuffLines(std::string_view text);
