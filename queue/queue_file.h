// Queue files: the message record and its loader, time stamps, the retry block, unique ids and
// the creation of uniquely named queue and segment files with group-committed durability.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace platform {
struct FileInfo;
struct DirEntry;
}  // namespace platform

// A broken-down local time in the layout of a system time record; year 0 means unset.
struct SystemTime {
  uint16_t year = 0;
  uint16_t month = 0;
  uint16_t day_of_week = 0;
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t millisecond = 0;
};

// Bits of SMSMessageRecord::flags.
constexpr uint32_t kFlagReplyRequested = 0x01;
constexpr uint32_t kFlagReceiptRequested = 0x02;
constexpr uint32_t kFlagIsReceipt = 0x04;
constexpr uint32_t kFlagReceiptDelivered = 0x08;
constexpr uint32_t kFlagReceiptIntransit = 0x10;
constexpr uint32_t kFlagReceiptFailed = 0x20;
constexpr uint32_t kFlagNonDelReceiptRequested = 0x40;

// Widths of the record's text fields, NUL included: a longer value is cut to width - 1.
constexpr size_t kRecipientWidth = 150;
constexpr size_t kSenderWidth = 150;
constexpr size_t kDataWidth = 8192;
constexpr size_t kUdhWidth = 500;
constexpr size_t kSubmittedByWidth = 500;
constexpr size_t kSubmitUserWidth = 250;
constexpr size_t kServiceTypeWidth = 100;
constexpr size_t kRouteToLocalUserWidth = 100;
constexpr size_t kSmppOptionsWidth = 500;
constexpr size_t kSmscRouteWidth = 100;
constexpr size_t kModemNameWidth = 150;
constexpr size_t kRouteNameWidth = 150;
constexpr size_t kReceivedSmscWidth = 50;
constexpr size_t kValidityWidth = 50;
constexpr size_t kBillingInfoWidth = 50;
constexpr size_t kAcctInfoWidth = 100;
constexpr size_t kReceiptMessageIdWidth = 150;
constexpr size_t kLastErrorInfoWidth = 200;

// The loaded form of one queue file. Absent keys give empty texts and zero numbers.
struct SMSMessageRecord {
  std::string recipient;
  std::string sender;
  std::string data;  // line breaks and backslashes unescaped
  std::string udh;
  std::string submitted_by;
  std::string submit_user;
  std::string service_type;
  std::string route_to_local_user;
  std::string smpp_options;
  std::string smsc_route;
  std::string modem_name;  // receiving interface (inbound)
  std::string route_name;  // RouteName of the receiving interface's section, else modem_name
  std::string received_smsc;
  std::string validity;
  std::string billing_info;
  std::string acct_info;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  bool binary = false;
  uint32_t retry_count = 0;
  uint32_t flags = 0;
  bool recombine = false;
  SystemTime last_retry_time;
  SystemTime first_attempt_time;
  std::string last_error_info;  // of the retry block
  std::string receipt_message_id;
};

// Where readers of the same format part ways. The services' rules are the defaults; the
// control program's lists find the retry block wherever it stands, take "On" for no and need
// no route lookup per file.
struct QueueFileReadRules {
  bool error_block_anywhere = false;  // false: only a block after the header is the message's
  bool on_is_yes = true;              // binary= and the flag keys accept "On"
  bool resolve_route_name = true;     // route_name from the receiving interface's section
};

// Loads the queue file open on fd, reading from its current position (pass a freshly opened or
// claimed descriptor). A read failure gives recipient "ERROR" and SMSC route
// "ErrorLoadMessage" plus a debug line; a file without "[SMS]" / "[SMS-IN]" header gives an
// empty record. Reentrant; blocks on the read.
void LoadSMSMessage(int fd, SMSMessageRecord& record);
// The same with the file's size already known (a claim's own check found it).
void LoadSMSMessage(int fd, uint64_t file_size, SMSMessageRecord& record);
// The parser behind LoadSMSMessage, over text already read (it ends at its first NUL).
void LoadSMSMessageFromText(std::string_view text, SMSMessageRecord& record,
                            const QueueFileReadRules& rules = {});
// True when two queue file texts hold the same message: sender, recipient, header, data and
// coding alike (a segment the SMS centre sent twice), whatever else the copies were given.
bool IsSameSMSMessage(std::string_view a, std::string_view b);

// The current local time as "YYYYMMDDhhmmss".
std::string FormatQueueTimestamp();
// A time in the same form.
std::string FormatQueueTimestamp(const SystemTime& time);
// The first 14 characters as year, month, day, hour, minute, second (no range checks); when they
// are not all digits the result is 2000-01-01 00:00:00.
SystemTime ParseQueueTimestamp(std::string_view text);
// True when text starts with 14 decimal digits (a time stamp ParseQueueTimestamp takes as is).
bool IsQueueTimestamp(std::string_view text);
// Seconds since 1970 of a local time (0 for year 0).
time_t SystemTimeToUnix(const SystemTime& time);
// The local time of seconds since 1970.
SystemTime SystemTimeFromUnix(time_t t);

// Length of the line at the start of text: up to its first byte below 0x20 (CR, LF, TAB,
// NUL...), or up to its first CR, LF or NUL only (tabs stay in the line).
size_t SplitLineAtControl(std::string_view text);
size_t SplitLineAtBreak(std::string_view text);

// Writers of queue files. Appends "key=value" CR LF with every byte below 0x20 of key and value
// removed, so neither can end its line early or add a key (which keys a caller lets outside
// input name is the caller's business).
void AppendQueueFileLine(std::string& content, std::string_view key, std::string_view value);
// Appends "key=value" CR LF for multi-line text: CR, LF and backslash escaped
// (EscapeLineBreaks), every other byte below 0x20 removed. LoadSMSMessage unescapes Data.
void AppendQueueFileTextLine(std::string& content, std::string_view key, std::string_view value);

// When a file of the data root was made, in ns since 1970: its last write. Files there sit on
// inodes the spare pool made ahead or took back from sent files, so a birth time can be hours
// older than the file. Every commit writes its file, and only a queue file's retry block is
// written again in place, where FirstAttemptTime keeps the first time.
int64_t DataFileMadeNs(const platform::FileInfo& info);
int64_t DataFileMadeNs(const platform::DirEntry& entry);

// The time the queue file open on fd was first queued: the earlier of when it was made
// (DataFileMadeNs) and a valid FirstAttemptTime of its retry block (which WriteRetryDetail
// keeps across rewrites). Seconds since 1970; 0 when neither can be read. Does not move the
// file position.
time_t GetQueueFileFirstQueuedTime(int fd);

// Rewrites the retry block of the claimed queue file open on fd in place, as the sending side
// records a failed attempt that will be retried: cuts the file at an existing "[ErrorDetail]"
// and writes "[ErrorDetail]", "RetryCount=" retry_count, "LastRetryTime=" now,
// "FirstAttemptTime=" (kept from the old block, else the first-queue time) and, when
// error_text or interface_name is given, "LastErrorInfo=error -- interface". False with a
// debug line when the file cannot be read or written. Blocks.
bool WriteRetryDetail(int fd, uint32_t retry_count, std::string_view error_text,
                      std::string_view interface_name);

// The next process-wide unique id. The first call seeds it from UID.DAT (stored value + 1000)
// or, without that file, from the current time, and records the seed at once; while running it
// records a value ahead of the counter (100,000 ids, again once half of them are used), so a
// crash never hands out an id twice and a busy gateway writes the file about every 50,000 ids.
// Any thread; the call that records blocks for the write.
uint32_t GetNextUniqueId();
// Writes the current id to UID.DAT when it differs from the stored one (once a minute and at
// shutdown). Nothing before the first id. Blocks.
void SaveUniqueId();
// Forgets the seed, as at process start. Tests only.
void ResetUniqueIdForTests();

// The next WAP push transaction id (8 bits, wrapping), seeded from the clock on first use.
uint8_t NextPushTransactionId();

class PendingQueueFile;
struct PendingQueueFileAccess;

// A queue file being written. Its final name is reserved (no other writer can take it) but not
// visible: the bytes go to a hidden file no walk lists, and CommitQueueFile renames it into
// place once complete. Dropping an uncommitted one removes the hidden file. Move-only; one
// thread at a time.
class PendingQueueFile {
 public:
  PendingQueueFile() = default;
  PendingQueueFile(PendingQueueFile&& other) noexcept;
  PendingQueueFile& operator=(PendingQueueFile&& other) noexcept;
  PendingQueueFile(const PendingQueueFile&) = delete;
  PendingQueueFile& operator=(const PendingQueueFile&) = delete;
  ~PendingQueueFile();

  // True from creation until the commit or abandonment.
  bool valid() const { return fd_.valid(); }
  // Final path of the file (kept after the commit).
  const std::string& path() const { return path_; }
  // The file name without directory and extension: the message id reported to submitters.
  const std::string& MessageId() const { return message_id_; }
  // Descriptor of the hidden file, for writers that stream their content.
  int fd() const { return fd_.get(); }

 private:
  friend struct PendingQueueFileAccess;
  void Abandon();

  std::string path_;
  std::string temp_path_;
  std::string message_id_;
  platform::UniqueFd fd_;
  bool replace_ = false;      // segment files replace an earlier file of the same name
  bool unique_name_ = false;  // a name of a new unique id, which no other commit has
  // A recycled file still holds this many bytes of an earlier message, cut at the commit.
  uint64_t reused_size_ = 0;
};

// <directory><MessageIDPrefix><id as 8 upper-case hex digits>[.<extension>], reserved under a
// new unique id (missing directories created; up to 1000 ids tried). Invalid on failure.
PendingQueueFile CreateUniqueQueueFile(const std::string& directory, std::string_view extension);
// The same without the prefix.
PendingQueueFile CreateUniqueFile(const std::string& directory, std::string_view extension);
// Looks ahead at the names of up to n next unique files of this thread, in the folder and name
// form of its last one, so the creations that take them need no look of their own for a short
// while. For a writer that knows when the folder is quiet (its commits just finished).
void CheckUniqueNamesAhead(size_t n);
// <directory>SAR-<MessageIDPrefix><sender>-<reference, lower-case hex>-<total>-<sequence>
// [.<extension>]: the segment name every segment of one message shares the stem of. The sender
// is made safe (SanitizeSarSender); total and sequence are taken modulo 256. The commit replaces
// an earlier file of the same name.
PendingQueueFile CreateSarFile(const std::string& directory, std::string_view sender,
                               uint32_t reference, uint32_t total, uint32_t sequence,
                               std::string_view extension);
// Exactly path, for writers whose names are fixed (a bulk job's idempotent names, the error
// queue's copy). Without replace the name must be free: invalid with *error EEXIST (and no debug
// line) when a file has it, and the commit fails rather than take it should one appear meanwhile.
// With replace the commit replaces an earlier file of the name once the new one is complete.
// Missing directories are created. Invalid with *error and a debug line on other failures.
PendingQueueFile CreateNamedQueueFile(const std::string& path, bool replace, int* error = nullptr);
// Cuts text to 50 characters and makes "?", "*", ":", "/", "\", "|" and control bytes "!".
void SanitizeSarSender(std::string& text);

// Appends content to the hidden file and makes it visible under its final name. With durable
// (the default) the call returns only once the file survives a crash of the process and a loss
// of power: the flusher appends the file to the submission journal with the files of every
// other writer waiting (one fdatasync for the batch), then renames them into place; recovery at
// the next start (RecoverQueueJournals) rebuilds any the power loss took. False with a debug
// line when it could not be written, synced or moved into place (a unique name taken meanwhile
// by a writer outside this process: EEXIST); nothing is left under the final name then. The
// file is invalid afterwards either way. Blocks.
bool CommitQueueFile(PendingQueueFile& file, std::string_view content = {}, bool durable = true);
// Two files made durable in one batch, where first must be in place before second appears (an
// entry whose second file names the first): a reader that finds second always finds first
// complete, whichever way the batch is synced. When first fails, second is not placed. Returns
// 0 when both are durable and in place, else 1 or 2 for the file that failed, errno its error
// (ECANCELED for second when first failed); *first_placed tells whether first stayed in place,
// for the caller to remove when it must not stay alone. Both files are invalid afterwards.
// Blocks.
int CommitQueueFilesInOrder(PendingQueueFile& first, std::string_view first_content,
                            PendingQueueFile& second, std::string_view second_content,
                            bool* first_placed = nullptr);
// The same without waiting: the file moves in, and done(ok) runs on the flusher thread once the
// file is durable and in place (ok) or has failed (on the calling thread when the content
// cannot even be written). done must be short and must not commit files itself.
void CommitQueueFileAsync(PendingQueueFile&& file, std::string_view content,
                          std::function<void(bool ok)> done);

// Instead of deleting the claimed file at path (open on fd) once sent, keeps its inode for a
// later queue file: moved out of the queue at once, fd closed. False when it cannot be kept:
// the caller deletes it then.
bool RecycleSentQueueFile(const std::string& path, platform::UniqueFd& fd);
// The same on a thread of its own, so a sender does not wait for the moves: takes fd and
// returns at once; the file leaves the queue soon after, claimed until then (deleted, or
// emptied, when it cannot be kept). Only for a unique name: a file some writer puts at that
// name meanwhile would be removed with it, so a segment file (written over under its fixed
// name) is refused. False (fd kept) when too many wait or for a segment file.
bool RecycleSentQueueFileSoon(const std::string& path, platform::UniqueFd& fd);
// Deletes the sent file at path (claimed on fd) where it cannot be recycled. A segment's name
// is written over by its writers, so there the file is moved aside first and checked to be
// fd's: a later copy put at the name meanwhile stays. False (errno set) when it could not be
// deleted: the caller empties it then.
bool DeleteSentQueueFile(const std::string& path, int fd);
// Makes the small file at path (beside queue files, not one itself) from a spare inode of the
// pool instead of a new one, with content as its whole text: linked into place only while path
// is free. None (*error EEXIST when path exists, ENOSPC when no spare is ready): the caller opens
// or creates it as before.
platform::UniqueFd LinkSpareFileAt(const std::string& path, std::string_view content, int* error);
// Returns once every file handed to RecycleSentQueueFileSoon has left its queue (at shutdown,
// so a sent file is not sent again at the next start).
void FinishSentQueueFileRecycling();
// At a clean stop, once nothing commits any more: every committed queue file made durable on its
// own and the journal emptied, so the next start, after a new system start too, rebuilds none
// (a file sent meanwhile would otherwise be sent again).
void CheckpointQueueJournal();

// Rebuilds from the submission journals of the data root (those no live process writes) every
// queue file a power loss took, before anything walks the queues. Returns the files rebuilt.
size_t RecoverQueueJournals();

// Opens this process's submission journals now (a service at its start, before it takes
// submissions): a journal made for the first time is written out whole, which the first
// commit would otherwise wait for. The pool of spare files starts making its first ones too,
// which the first commits would otherwise make their own inodes for.
void OpenQueueJournals();

// How CommitQueueFile makes files durable: the submission journal (default); one syncfs per
// file system and batch, one fdatasync per file but batched, or each writer its own fsync (for
// comparison in the bench); or no sync at all (tests and benches of other parts only).
enum class QueueSyncMode { kJournal, kGroupSyncfs, kGroupFdatasync, kPerFileFsync, kNone };
void SetQueueSyncMode(QueueSyncMode mode);
QueueSyncMode GetQueueSyncMode();
// Batches flushed and files committed since start (for the bench).
struct QueueCommitStats {
  uint64_t batches = 0;
  uint64_t files = 0;
  uint64_t sync_ns = 0;        // the flusher in the journal's write and fdatasync (or syncs)
  uint64_t place_ns = 0;       // the flusher renaming files and moving the marker
  uint64_t checkpoint_ns = 0;  // the flusher in checkpoints
};
QueueCommitStats GetQueueCommitStats();
