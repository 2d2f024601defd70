/*
 * Turns a read report or a delivery report into a message for the original sender and hands it to
 * the delivery engine. Both paths parse the submit path, identify the submitter, check the headers
 * through ReportHeaders, translate the message id, route a single recipient and end in Deliver. A
 * read report is rebuilt from chosen headers, while a delivery report is passed on as received.
 * ReadReport leaves the HTTP answer to ProcessMm1Report, whereas DeliveryReport answers on each of
 * its own exits.
 */
#include "relay/mm1/reports_in.h"

#include <span>
#include <string>
#include <vector>

#include "queue/queue_file.h"
#include "relay/core/recipient_routing.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/core/stored_message.h"
#include "relay/deliver/delivery_engine.h"
#include "relay/mm1/submitter_identity.h"
#include "relay/routes/message_id_tracking.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "wap/wsp_codec.h"

namespace {

constexpr const char* kTag = "ThreadProcessConnection";
// Caps the rebuilt report as a whole, and is also handed to FindWspHeader with each lookup.
constexpr size_t kReportRoom = 2048;

std::span<const uint8_t> Bytes(std::string_view text) {
  return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// The report headers copied one after another; a required header missing sets missing.
struct ReportHeaders {
  // A view, not a copy: the bytes it was made from must outlive this struct.
  std::span<const uint8_t> body;
  std::string out;
  bool missing = false;

  // The whole header (code and value); false when absent.
  bool Find(uint8_t code, std::vector<uint8_t>& field) const {
    return FindWspHeader(body, code, field, kReportRoom);
  }
  void Add(uint8_t code, bool required) {
    std::vector<uint8_t> field;
    if (!Find(code, field)) {
      if (required) missing = true;
      return;
    }
    if (out.size() + field.size() <= kReportRoom) out.append(field.begin(), field.end());
  }
  void AddText(uint8_t code, const std::string& text) {
    // The 2 counts the code byte and the closing NUL, so a 10-character id needs 12 bytes of room.
    if (out.size() + text.size() + 2 > kReportRoom) return;
    out.push_back(static_cast<char>(code));
    out += text;
    out.push_back('\0');
  }
};

// The text of a text header's copy ("code text NUL"); empty for anything else.
std::string TextOf(const std::vector<uint8_t>& field) {
  std::string text;
  // field[0] is the header code, so the value starts at index 1. A first byte below 0x20 is a
  // length and one from 0x80 up a short integer, neither of which is text. For example 8B 41 42 00
  // gives "AB".
  if (field.size() < 2 || field[1] < 0x20 || field[1] >= 0x80) return text;
  for (size_t i = 1; i < field.size() && field[i] != 0; ++i) text += static_cast<char>(field[i]);
  return text;
}

// The To address of a read report: a text string, or an encoded string's text.
bool ReportRecipient(const ReportHeaders& h, std::string& recipient) {
  std::vector<uint8_t> field;
  if (!h.Find(0x97, field) || field.size() < 2) return false;
  const uint8_t first = field[1];
  if (first >= 0x80 || first == 0) return false;
  const uint8_t* p = field.data() + 1;
  const uint8_t* end = field.data() + field.size();
  // A first byte up to 0x1F is a length: 0x1F says that a uintvar length follows, a smaller byte
  // is the length itself. The length is skipped, then the character set, and the text runs to the
  // NUL. For example 97 05 EA 2B 34 35 00 skips 05 and EA and gives "+45".
  if (first <= 0x1F) {
    if (first == 0x1F) {
      ++p;
      if (!DecodeUintvar(p, end)) return false;
    } else {
      ++p;
    }
    if (!DecodeIntegerValue(p, end)) return false;  // the character set, not used
  }
  recipient.clear();
  for (; p < end && *p != 0; ++p) recipient += static_cast<char>(*p);
  return !recipient.empty();
}

void Deliver(const RelayRequest& req, const SubmitterIdentity& id, std::string recipient,
             const std::string& display_sender, const std::string& message_id,
             std::string_view pdu) {
  MmsDeliveryArgs args;
  args.recipients = {std::move(recipient)};
  args.sender = id.account;
  args.display_sender = display_sender;
  args.sender_full_name = id.full_name;
  args.peer = id.PeerArgument(req.peer);
  args.submitted_by = id.submitted_by;
  // The report gets a fresh number of its own, while both ids below carry the id of the message
  // reported on.
  args.message_number = GetNextUniqueId();
  args.store_id = message_id;
  args.message_id = message_id;
  args.pdu = pdu;
  // Query options count only when the submitter is internal; for others the defaults of
  // MmsDeliveryArgs stay.
  if (id.internal) args.options = id.query_options;
  // Passed by pointer, so req must stay alive until DeliverMMSMessage returns.
  args.request_text = &req.request;
  DeliverMMSMessage(args);
}

// Returns early without a word to the peer when the report cannot be passed on; the caller sends
// the same 200 either way.
void ReadReport(const RelayRequest& req, uint8_t version) {
  DebugLog(kTag, "Got m-read-rec-ind");
  SubmitterIdentity id;
  ParseSubmitPath(req, id);
  IdentifySubmitter(req, version, id);

  ReportHeaders h;
  h.body = Bytes(req.Body());
  std::string recipient;
  // True means that the report cannot be passed on: it starts with the recipient test and takes in
  // missing headers further down.
  bool status = !ReportRecipient(h, recipient);
  h.Add(0x8C, true);
  h.Add(0x8D, true);
  std::vector<uint8_t> field;
  std::string message_id;
  if (h.Find(0x8B, field)) {
    message_id = TextOf(field);
    const std::string original = GetOriginalMessageId(message_id);
    // An id with no known original stays as received, so the report still goes out with the peer's
    // id.
    if (!original.empty()) message_id = original;
    h.AddText(0x8B, message_id);
  } else {
    h.missing = true;
  }
  // Copied as received: the later number conversion and routing change where the report goes, not
  // this header.
  h.Add(0x97, true);
  h.Add(0x89, true);
  for (uint8_t code : {0x9B, 0xB7, 0xB8, 0xB9}) h.Add(code, false);
  status = status || h.missing;
  if (!id.identified || status) return;

  const RelaySettings& s = RelaySettingsRecord();
  if (s.msisdn_header_convert_to_local_number && !s.msisdn_header_default_country_code.empty()) {
    MakeInternationalNumber(recipient);
  }
  ApplyVaspSenderRule(id);
  // Read after ApplyVaspSenderRule, so that a sender address changed by the rule is the one used
  // for routing, charging and display.
  const std::string display = id.sender_address;
  std::vector<std::string> list = {recipient};
  RouteRecipientList(id.account, list, display, "", 0);
  std::string text;
  if (!PreAuthRecipientList("MMSReadReport", id.account, list, 1, 0, display, &req.request,
                            &text)) {
    DebugLogF(kTag, "Read report refused: %s", text.c_str());
    return;
  }
  // Takes list[0] and not recipient, because routing and authorization work on the list entry.
  Deliver(req, id, list[0], display, message_id, h.out);
}

void DeliveryReport(RelayRequest& req, uint8_t version) {
  DebugLog(kTag, "Got m-delivery-ind");
  SubmitterIdentity id;
  ParseSubmitPath(req, id, /*eaif_only=*/true);
  if (!RelaySettingsRecord().route_eaif_delivery_report || !id.eaif_path) {
    // The refusal also covers a relay whose route_eaif_delivery_report setting is off, and is sent
    // before the submitter is looked up.
    SendMm1Confirmation(req, BuildMm1Confirmation(0x81, Bytes(req.Body()), version, 0x88, {}));
    return;
  }
  IdentifySubmitter(req, version, id);
  // Only VASPs may report deliveries. An identified submitter of another kind is logged as failed;
  // both cases end in the plain 200.
  if (!id.identified || !id.vasp) {
    if (id.identified) {
      LogActivity("MMSIN", req.peer, id.user_name, "", "User Not Defined", "FAILED", 0);
    }
    SendMm1Ok(req.sock, req.session, req.http11, req.keep_alive);
    return;
  }
  ReportHeaders h;
  h.body = Bytes(req.Body());
  // Only the missing flag matters here, since the body itself is forwarded and not h.out.
  for (uint8_t code : {0x8C, 0x8D, 0x8B, 0x97, 0x85, 0x95}) h.Add(code, true);
  std::vector<uint8_t> field;
  std::string message_id;
  if (h.Find(0x8B, field)) message_id = TextOf(field);
  std::string display;
  // Only a plain text value fills display. An encoded one leaves it empty, which does not stop the
  // report.
  if (h.Find(0x97, field)) display = TextOf(field);
  bool status = h.missing || message_id.empty();
  std::string recipient;
  if (!status) {
    // Must come before the lookup, which searches by the id as this call leaves it.
    MapRemoteMessageId(message_id);
    char sender[512] = {};
    char route[512] = {};
    // The order matters: the library is loaded before its function pointer is tested, and the
    // pointer is tested before the call. An empty sender counts as not found.
    if (LoadSqlLibrary() && Sarvoq().sqlMMSLocalIDGet &&
        Sarvoq().sqlMMSLocalIDGet(message_id.c_str(), sender, sizeof sender, route, sizeof route) &&
        sender[0]) {
      DebugLogF(kTag, "Remote Message ID %s matches local Message ID %s", message_id.c_str(),
                route);
      // The report travels backwards, so the sender recorded for the message becomes the
      // recipient.
      recipient = sender;
    } else {
      DebugLogF(kTag, "Message ID %s not found in MMS Message ID tracking database",
                message_id.c_str());
      status = true;
    }
  }
  if (!status) {
    const RelaySettings& s = RelaySettingsRecord();
    if (s.msisdn_header_convert_to_local_number && !s.msisdn_header_default_country_code.empty()) {
      MakeInternationalNumber(recipient);
    }
    ApplyVaspSenderRule(id);
    std::vector<std::string> list = {recipient};
    RouteRecipientList(id.account, list, display, "", 0);
    // The PDU keeps the message id the VASP wrote; the mapped id travels only in the delivery
    // arguments.
    Deliver(req, id, list[0], display, message_id, req.Body());
  }
  SendMm1Ok(req.sock, req.session, req.http11, req.keep_alive);
}

}  // namespace

void ProcessMm1Report(RelayRequest& req, uint8_t version, uint8_t pdu_type) {
  // Any type other than 0x86 is handled as a read report, so the caller must pass only the two
  // report types.
  if (pdu_type == 0x86) {
    DeliveryReport(req, version);
    return;
  }
  ReadReport(req, version);
  SendMm1Ok(req.sock, req.session, req.http11, req.keep_alive);
}
