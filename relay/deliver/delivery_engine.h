// The MMS delivery engine: every MMS that enters the relay ends in one DeliverMMSMessage call,
// which checks the PDU type, applies the sender's routing, classifies the recipients by their
// "/TYPE=" suffix and runs one branch per recipient kind. Branches of other modules (mail,
// route queue, reports, web pages) plug in through SetDeliveryBranchHooks; an unset branch does
// nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// One engine call's arguments. The caller owns everything; the engine may rewrite or empty
// entries of recipients (an emptied entry is skipped) and sets error_text.
struct MmsDeliveryArgs {
  // RecipientEntry texts: "TO: ", "CC: ", "BCC: ", "D-TO: ", "D-CC: " or no prefix, the
  // address, an optional "/TYPE=" suffix.
  std::vector<std::string> recipients;
  std::string sender;            // account: "VASP:<name>", "SMS:<user>", "localsystem-...", a phone
  std::string display_sender;    // the From to show; empty: the sender
  std::string sender_full_name;  // web-page branches only
  std::string peer;              // dotted address or "IMSI=<imsi>"
  std::string submitted_by;      // SubmittedBy= of gateway SMS files
  uint32_t message_number = 0;   // transaction id "%08X"
  std::string store_id;          // YYYYMMDD/HH/XXXXXXXX; its .MMS is created by the engine
  std::string message_id;        // "<store id>@<host>", the submitter's id, or a report's target
  bool email_origin = false;     // the message came from mail
  std::string_view pdu;          // binary MMS PDU (headers then body)
  std::vector<std::string> options;  // "key=value" extras; empty: none
  std::string sender_override;       // when not empty: e-mail routing sender and SMS Sender=
  const std::string* request_text = nullptr;  // the submitting HTTP request, for accounting
  std::string error_text;                     // out: the text of the last refused recipient
  // out: the 0 was no refusal but a store or mail file that could not be written; the same
  // call may work when tried again.
  bool storage_failed = false;
};

enum class MmsPduKind { kMessage, kDeliveryReport, kReadReport };

// The kind each recipient entry was classified as.
enum class RecipientKind : uint8_t {
  kNone,  // display-only, emptied or not classified
  kPhone,
  kWapPage,
  kSmsLink,
  kSmsWebView,
  kRoute,
  kEmail,
};

// The per-recipient lines the engine appends to the stored message's record after the
// branches ran ("recipient=value" CRLF lines).
struct DeliveryRecordBuffers {
  std::string versions;      // [Recipient MMS Version]
  std::string notify_ids;    // [NotifyID]
  std::string notify_pdus;   // [NotifyPDU]
  std::string notify_users;  // [NotifySubmitUser]
  // Written with the sections above in the record's one rewrite of the call: the [Message]
  // section of a newly stored message and its [Recipient Status] "recipient=Pending" lines.
  std::string message_section;
  std::string pending;
};

struct RecordWrite;

// What a branch gets. kinds runs parallel to args.recipients.
struct DeliveryContext {
  explicit DeliveryContext(MmsDeliveryArgs& call) : args(call) {}
  MmsDeliveryArgs& args;
  MmsPduKind pdu_kind = MmsPduKind::kMessage;
  std::vector<RecipientKind> kinds;
  size_t classified_count = 0;  // deliverable entries seen (To/Cc headers when below 10)
  std::string notify_host;      // host of content locations and web links
  std::string template_name;    // of the first "WAPP:"/"SMSP:" entry naming one
  bool wap_url_only = false;    // option MMWAPURLOnly=
  DeliveryRecordBuffers records;
  // Set when the stored message, the mail file or a route queue entry cannot be created.
  bool failed = false;
  // The record's write once StartRecordWrite began it; the call's end waits for it.
  std::shared_ptr<RecordWrite> record_write;

  bool Has(RecipientKind kind) const;
};

// Starts the durable write of a new message's record with what the branches put into
// ctx.records so far, so that it joins the group commits of the branch's own files instead of
// waiting for a commit of its own after them; the end of the call waits for it and adds what
// later branches put in. Nothing when the record has no [Message] section yet or was started.
// The engine's thread, from a branch.
void StartRecordWrite(DeliveryContext& ctx);

// The branches other modules build. Each runs on the engine's thread inside the call; a branch
// failing for one recipient goes on with the others. Only the e-mail branch (its mail file
// could not be created) and the route branch (an entry could not be written) set ctx.failed.
struct DeliveryBranchHooks {
  std::function<void(DeliveryContext&)> sms_web_view;   // kSmsWebView recipients, messages
  std::function<void(DeliveryContext&)> web_pages;      // kWapPage / kSmsLink, messages
  std::function<void(DeliveryContext&)> phone_reports;  // kPhone/kWapPage/kSmsLink, reports
  std::function<void(DeliveryContext&)> route_queue;    // kRoute, messages and reports
  std::function<void(DeliveryContext&)> email;          // kEmail, messages
  // The "~MMSIN" sender route: hands the message to the gateway as a received MMS; returns
  // the engine's result. Unset: the call returns 0.
  std::function<int(DeliveryContext&)> mms_in;
};
// Replaces the hooks. main, before any thread that delivers starts.
void SetDeliveryBranchHooks(DeliveryBranchHooks hooks);
const DeliveryBranchHooks& GetDeliveryBranchHooks();

// Delivers one MMS: 1 when it was taken, 0 when it was refused (args.error_text says which
// recipient, empty when no recipient was usable) or could not be stored (args.storage_failed
// set). The caller created the
// store id's day and hour directories and wrote no .MMS. Any thread; blocks on files and the
// branches' peers.
int DeliverMMSMessage(MmsDeliveryArgs& args);

// The recipient of an entry as the branches name it: prefix and leading blanks removed, cut at
// "/TYPE=" (no case); empty for "D-TO: " / "D-CC: " entries.
std::string RecipientOfEntry(std::string_view entry);
