// The per-minute delivery jobs over the message store, and their helpers.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "mime/delivery_report.h"

// The options the relay's delivery reports are written with: its mail folders, domain, system
// user and activity log (read at each call). Any thread.
mime::DeliveryReportOptions ReportOptions();

// 1 when text matches one of the comma-separated patterns of list (CheckPatternMatch); blanks
// after each comma and trailing blanks of each pattern do not count. An empty list gives 0.
int MatchPatternList(std::string_view text, std::string_view list);

// One resubmission of a stored message to the delivery engine (its arguments as the engine
// takes them; the PDU is the stored .MMS whole).
struct DeliverMmsCall {
  std::vector<std::string> recipients;
  std::string sender;
  std::string display_sender;
  std::string full_name;
  std::string peer;
  std::string submitter;
  uint32_t id = 0;
  std::string store_id;  // YYYYMMDD/HH/XXXXXXXX; its day and hour folders exist
  std::string message_id;
  bool from_email = false;
  std::string pdu;
  std::string options;
};
// The delivery engine as the jobs call it: 1 when the message was taken, 0 with *error. main
// sets the engine; until then (and in tests) the calls are recorded (the last 1000) and taken.
using DeliverMmsHook = std::function<int(const DeliverMmsCall& call, std::string* error)>;
void SetDeliverMmsHook(DeliverMmsHook hook);
int CallDeliverMMSMessage(const DeliverMmsCall& call, std::string* error);
// The calls recorded while no engine is set, oldest first; the record is emptied.
std::vector<DeliverMmsCall> TakeRecordedDeliverMmsCalls();

// The four jobs, each switched on by its [TOLVEX] setting (read at every run) and walking the
// whole store under the data directory (YYYYMMDD/HH/*.INI). now is the time they run at (the
// relay's clock; tests move it). Ages: the record's creation (birth) time, its last write for
// ExpireDynamicLinks. Each ends early with the stop flag. Blocks on the files.
// Removes the web copies (folder, .wml, .mms, .hdr, then the record) of fully delivered
// messages last changed ExpireDynamicLinks minutes ago; empty hour folders of other days and
// empty day folders go too.
void ExpireDynamicLinks(time_t now);
// Re-sends each undelivered recipient's [NotifyPDU] as binary WAP push SMS files for the
// gateway, NotifyRetryAttempts times at most, NotifyRetryDelay x NotifyRetryDelayMultiplier x
// (count + 1) minutes (capped by NotifyRetryDelayMax) after the previous send; a record without
// undelivered recipients is marked [UndeliveredScan] Scanned=Yes.
void RetryMmsNotifications(time_t now);
// Hands undelivered recipients of records older than UndeliverableRouteToSMSTimeout (120)
// minutes to the MMS-to-SMS route UndeliverableRouteToSMS (its VASP.INI Protocol must be SMS),
// unless the sender matches UndeliverableRouteToSMSBlockSender; marks the record scanned.
void ConvertUndeliveredMessagesToSMS(time_t now);
// Writes one "Expired" delivery report per undelivered recipient of records older than
// NonDeliveryNotificationTimeout minutes, once per record.
void SendNonDeliveryNotifications(time_t now);
// The four in order.
void RunDeliveryJobs(time_t now);

// The binary SMS queue files of one notification PDU (hex) for recipient: their UDH and data
// lines, as RetryMmsNotifications writes them. Exposed for tests.
struct NotifySegment {
  std::string udh;
  std::string data;
};
std::vector<NotifySegment> SplitNotifyPdu(std::string_view hex, uint32_t reference);
