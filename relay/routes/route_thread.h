// The route queue threads: the supervisor that keeps one worker per outbound route and thread
// index, the worker's pass over the shared route queue, and the contract of the protocol
// sections the worker hands its batches to.
#pragma once
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"
#include "relay/routes/route_settings.h"
#include "relay/routes/route_skip_queue.h"
#include "relay/routes/route_throttle.h"

namespace routes {

// Message types of the entries' PDUs.
constexpr uint8_t kMmsSendReq = 0x80;
constexpr uint8_t kMmsRetrieveConf = 0x84;
constexpr uint8_t kMmsDeliveryInd = 0x86;
constexpr uint8_t kMmsReadRecInd = 0x87;
constexpr uint8_t kMmsReadOrigInd = 0x88;

// The working data of one entry, rebuilt for every entry a pass opens.
struct RouteEntry {
  std::string mms_path;
  std::string ini_path;
  std::string relative_name;  // bucket/file or file, the skip queue's name
  std::string file_name;      // bare file name, the sixth field of the activity lines
  platform::UniqueFd mms_fd;  // the claim: the entry's lock while the thread serves it
  std::string mms;            // whole PDU
  uint8_t message_type = kMmsSendReq;
  std::string message_id;
  std::string sender;
  std::string routing_sender;
  std::vector<std::string> recipients;  // addresses, cut at "/TYPE="
  std::vector<std::string> keys;        // their [Recipients] keys
  std::vector<bool> done;               // lines removed in this pass
  std::vector<std::string> roles;       // "TO:", "CC:", "BCC:" + address
  std::string subject;                  // up to 149 characters, filled by the sections
  std::string error_text;               // up to 499 characters
  bool reused_keep_alive = false;
  bool peer_asked_close = false;
  // What this entry's own batches met in this pass.
  bool batch_handed = false;
  bool message_failed = false;
  bool connection_failed = false;
};

struct RouteThreadState {
  std::string route;
  uint32_t index = 0;
  std::string lock_path;
  platform::UniqueFd lock_file;
  RouteThrottle* throttle = nullptr;
  RouteSkipQueue skip_queue;
  RouteSettings settings;
  int64_t settings_time_ns = 0;  // last-write time of VASP.INI the snapshot was read at
  bool settings_read = false;
  uint32_t retry_limit = 20;
  uint32_t connection_failures = 0;
  uint32_t message_failures = 0;
  uint32_t handled = 0;
  bool route_error_reported = false;
  // The kept-alive connection; the sections own what is on it.
  int kept_socket = -1;
  void* ssl_session = nullptr;
  time_t idle_since = 0;
  // The MM1 route's dial-up and borrowed modem, kept across batches and passes.
  std::string connected_profile;
  std::string borrowed_modem;
  void* modem_handle = nullptr;
};

// A protocol section: sends the batch [first, end) of entry.recipients and leaves what the
// contract asks (lines removed, activity lines, failure counts; see the common steps below).
// work holds a fresh copy of Server the section may cut up. Runs on the route thread.
class RouteSection {
 public:
  virtual ~RouteSection() = default;
  virtual void SendBatch(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                         std::string& work) = 0;
  // Closes the kept connection (the SSL session first). The default closes the socket.
  virtual void CloseKeptConnection(RouteThreadState& state);
  // An entry closes with the connection-failure count not 0, before the wait for a retry.
  virtual void AfterConnectionFailures(RouteThreadState&) {}
  // A pass handled nothing; true skips the idle pause.
  virtual bool IdleStep(RouteThreadState&) { return false; }
  // The route thread ends, before its kept connection is closed.
  virtual void EndThread(RouteThreadState&) {}
};

// Registers the section of a protocol (the relay at start-up, tests with a recording one). The
// table is read by the route threads; register before the supervisor starts. Null removes it.
void RegisterRouteSection(RouteProtocol protocol, std::shared_ptr<RouteSection> section);

// Common steps of the contract, for the sections.
// Delivered: removes the recipients' lines (one write), logs each "OK" with bytes_sent, posts
// accounting, counts the batch and sets both failure counts to 0.
void RouteBatchDelivered(RouteThreadState& state, RouteEntry& entry, size_t first, size_t end,
                         uint64_t bytes_sent, std::string_view activity_tag = "MMSOUT");
// Refused for good: a "Rejected" report to the sender (not for reports), the line removed,
// status as the activity text, accounting of the failure, message-failure count 0.
void RouteRecipientRefused(RouteThreadState& state, RouteEntry& entry, size_t index,
                           std::string_view reason, std::string_view status);
// A report the route must not or cannot carry: the batch's first line removed and logged
// "FAILED" under activity_tag ("MMSOUT-ReadReport" for read reports) with size 16.
void RouteDropReport(RouteThreadState& state, RouteEntry& entry, size_t first,
                     std::string_view activity_tag = "MMSOUT-DeliveryReport");
// An m-delivery-ind, m-read-rec-ind or m-read-orig-ind: a report, not a message.
bool IsMmsReportType(uint8_t type);
// The peer could not take the batch now / could not be reached or used.
void RouteMessageFailure(RouteThreadState& state, RouteEntry& entry, std::string_view error);
void RouteConnectionFailure(RouteThreadState& state, RouteEntry& entry, std::string_view error);

// <data root>VASPLOCK/<route>.LCK for index 0, <route><n>.LCK for n > 0; creates VASPLOCK.
std::string GetVaspLockFileName(std::string_view route, uint32_t index);
// Appends "TO:", "CC:" or "BCC:" + address for each To, Cc and Bcc header of the PDU, in order.
void GetMmsRecipientRoles(const uint8_t* begin, const uint8_t* end,
                          std::vector<std::string>& roles);
// The X-Mms-Message-Type byte of a PDU; 0x80 when it cannot be read.
uint8_t GetMmsMessageType(std::string_view pdu);
// Replaces subject with "(FM:" sender ")" and the start of the old subject (at most 40
// characters in all), cleaning an earlier marker; turns on [TOLVEX] EmbedSenderAddressEnabled.
void ApplyEmbeddedSender(std::string_view sender, std::string& subject);

// Pass-loop timing (milliseconds); tests shorten them.
struct RouteTimings {
  int supervisor_ms = 7000;
  int pause_after_work_ms = 1000;
  int pause_idle_ms = 5000;
  int failure_step_ms = 1000;
  int site_check_ms = 30000;
};
RouteTimings& Timings();

// Thread bodies. ThreadStartVASPQ runs until the stop flag. ThreadProcessVASPQ's argument is
// the route name, or the route name, "," and the thread index.
void ThreadStartVASPQ();
void ThreadProcessVASPQ(std::string argument);
// Starts the supervisor on a framed thread; false when it could not be started.
bool StartRouteQueue();
// Route threads running now (supervisor not counted).
int RunningRouteThreads();
// One pass of a route thread over the queue (for tests and the benchmark): the handled count,
// or -1 when the thread must end (its index is no longer below ThreadCount). The state must
// have been set up as the thread does (route, index, throttle).
int RunRoutePass(RouteThreadState& state);
// Ends a route thread's state: skip queue, kept connection, throttle, lock file.
void EndRouteThreadState(RouteThreadState& state);

}  // namespace routes
