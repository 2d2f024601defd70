// The sending threads of the interfaces: the thread body, the connect/login/back-off cycle every
// link kind shares, the scan of the outbound queue and the handling of each send's outcome.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/smsc/long_message_locks.h"
#include "gateway/smsc/queue_walk_support.h"
#include "gateway/smsc/segment_recombination.h"
#include "platform/dir_walk.h"
#include "platform/unique_fd.h"
#include "queue/queue_file.h"

// The interface name of the virtual SMSC thread (interface number 0).
inline constexpr std::string_view kVirtualSmscInterfaceName = "DUDODUV - VirtualSMSC";

// What the prefix of an interface name selects (compared without case).
enum class LinkKind { kSmpp, kUcp, kCimd, kHttp, kDudoduv, kModem };
LinkKind GetLinkKind(std::string_view interface_name);

// The state one interface thread keeps for its whole life; private to the thread.
struct InterfaceThreadState {
  uint16_t interface_number = 0;  // N of Modem<N>; 0 for the virtual SMSC thread
  uint16_t transmitter_number = 0;
  std::string interface_name;
  std::string backup_for_interface;
  std::string backup_for_route;
  std::string backup_value;  // BackupForRoute without "Modem - "; empty = no backup role
  bool reload = false;
  int32_t error_count = 0;
  bool error_reported = false;
  uint32_t send_interval = 0;  // ms between send starts; 0 = no pacing
  uint32_t last_send_tick = 0;
  uint32_t retry_max = 0;
  bool link_error = false;
  uint32_t last_activity_tick = 0;
  uint32_t last_yield_tick = 0;
  uint32_t last_scan_send_tick = 0;
  uint32_t sent_this_scan = 0;
  // Files of the scan another holder kept from the claim (a writer finishing its commit,
  // another thread sending it): the scan after comes at once, not at the next arrival.
  uint32_t busy_this_scan = 0;
  uint32_t sent_for_user = 0;
  std::string current_subdirectory;
  bool end_scan = false;
  bool next_segment = false;
  SkipQueue skip_queue;
  uint32_t settings_checks = 0;  // settings checks run so far (status and tests)
  uint64_t last_settings_check_ms = 0;  // platform::SteadyMillis of the last one
  // User queues left at their threshold, by folder: the rest of each listing, taken up where
  // the walk stopped instead of listing (and sorting) the whole folder again for every
  // threshold's worth. A user whose queue spans several folders leaves each of them so.
  std::map<std::string, QCacheFind> resume;
  // User folders that held no queued file when last looked at (a long message's lock files
  // stay for a while after its last segment), with their stamps then: while unchanged they
  // are not listed again.
  struct FolderWithoutFiles {
    platform::DirectoryStamp stamp;
    uint64_t looked_ms = 0;
  };
  std::map<std::string, FolderWithoutFiles> without_files;
  // Segments a window's answer settled as sent, whose next segments follow at once instead of
  // waiting for the next walk to meet them again.
  struct AnsweredSegment {
    std::string directory;  // with trailing "/"
    std::string subdirectory;
    std::string file_name;
    std::string next_segment;  // as the answer's lock release found it; empty: looked up
  };
  std::deque<AnsweredSegment> answered_segments;
};

// The settings of a link kind that the scan and the outcome handling read.
struct LinkRoutingSettings {
  std::string_view route_name;
  std::string_view sender_list;
  std::string_view first_sender;
  std::string_view validity;  // SMPP only
  bool sender_override = true;
  bool disable_delivery_receipt = false;
};

// A queue file claimed by the scan and handed to a link's send step.
struct ClaimedMessage {
  std::string directory;  // with trailing "/"
  std::string subdirectory;
  std::string file_name;
  std::string path;
  std::string key;  // route-cache and skip-queue key: the path below the queue directory
  platform::UniqueFd fd;
  // The long-message lock of a segment, held until the segment is settled (also while a window
  // keeps its submit outstanding); none for other files.
  platform::UniqueFd lock;
  SegmentLockKnowledge lock_known;  // what the claim found, for the release
  SMSMessageRecord record;
  std::string sender;  // the sender actually used
};

// What one send step came to. Exactly one of sent, failed or left alone.
struct SendResult {
  bool sent = false;
  bool leave_queued = false;  // nothing happened (a segment was missing): close and pass
  std::string error_text;     // E; "ERROR" is shown when empty
  std::string smsc_message_id;
  // The id the SMSOut accounting notification gets instead of smsc_message_id, when set.
  std::optional<std::string> accounting_message_id;
  bool permanent = false;                      // fail for good whatever the retry count
  bool connection_failure = false;             // the retry does not use up the last attempt
  bool no_retry_accounting = false;            // failure that leaves the file exactly as it was
  bool check_max_age = false;                  // also fail for good once RetryMaxAge has passed
  uint32_t failure_code = 0;                   // for the REJECTD receipt
  std::vector<ClaimedSegment> other_segments;  // of a recombined message
};

// One link kind's steps inside the link loop and the queue scan. Runs on its thread only.
class InterfaceLink {
 public:
  virtual ~InterfaceLink() = default;
  virtual LinkRoutingSettings RoutingSettings() const = 0;
  // Connect and log in; false with the failure text for the SMSOUT line.
  virtual bool Connect(InterfaceThreadState& state, std::string& failure_text) = 0;
  // Ends the session (the kind's own close steps).
  virtual void Disconnect(InterfaceThreadState& state) = 0;
  // The kind's change check: true when the link must start again.
  virtual bool CheckReload(InterfaceThreadState& state) = 0;
  // False once the session is broken (scans end).
  virtual bool IsLinkUp(const InterfaceThreadState& state) const = 0;
  // Extra eligibility of the kind (DUDOduv needs DUDOduvEnabled).
  virtual bool MaySendAtAll() const { return true; }
  // A file whose retry is not yet due was passed.
  virtual void OnRetryNotDue() {}
  // Submits the claimed message.
  virtual SendResult Send(InterfaceThreadState& state, ClaimedMessage& message) = 0;
  // After each file that did not lead to a next segment.
  virtual void AfterFile(InterfaceThreadState&) {}
  // End of a scan: keep-alive, idle wait.
  virtual void EndOfScan(InterfaceThreadState& state) = 0;
  // Longest wait of the back-off in seconds; 0: as the retry settings give.
  virtual time_t MaxBackOffSeconds() const { return 0; }
  // True when a scan may hold its log lines (logs/held_log_lines.h): the link's sends do not
  // block, and it writes the held lines before each of its waits.
  virtual bool HoldsLogLines() const { return false; }
  // True while the link itself holds the queue file at path claimed (a submit waiting for its
  // answer): a claim of it could only fail.
  virtual bool HoldsFile(const std::string&) const { return false; }
};

// Thread body of one transmitter of an interface (argument = interface number | transmitter
// number << 16; 0 for the virtual SMSC thread). Returns when the stop flag is set or, after a
// settings change, when its Modem<N> entry has become empty. Start it framed as
// "ThreadProcessModem".
void ThreadProcessModem(uint32_t argument);

// The connect/scan/back-off cycle of a link until the stop or the reload flag is set.
void RunLinkLoop(InterfaceThreadState& state, InterfaceLink& link);
// One pass over the whole outbound queue.
void RunQueueScan(InterfaceThreadState& state, InterfaceLink& link);
// The settings check of the back-off: the kind's change check, the backup primary's recovery,
// and the retry maximum and send interval read again.
void RunSettingsCheck(InterfaceThreadState& state, InterfaceLink& link);

// The outcome handling of one send (log line, counters, retry or failure); the scan runs it
// after Send, the windowed SMPP mode when a submit completes. True when the message left the
// queue. The interface thread only.
bool HandleSendOutcome(InterfaceThreadState& state, ClaimedMessage& message, SendResult& result);
// The SMSOUT "Retry Pending - <error> -- <interface>" line and its accounting of a message kept
// for a later attempt ("ERROR" when error_text is empty).
void LogRetryPending(const ClaimedMessage& message, std::string_view error_text,
                     std::string_view interface_name);

// What a loaded queue file takes from its link: the link's validity when it names none, and no
// delivery receipt when the link disables them.
void ApplyLinkRouting(SMSMessageRecord& record, const LinkRoutingSettings& routing);

// The sender a message goes out with: its own when set and allowed, else the interface's first
// SenderAddress.
std::string SenderActuallyUsed(const SMSMessageRecord& record, const LinkRoutingSettings& link);
