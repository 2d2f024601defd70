// Received SMPP messages and receipts: the plug-in's callback into the inbound filing, and the
// receiver session that runs beside a transmitter.
#include "gateway/smsc/smsc_receive.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <thread>

#include "gateway/common/protocol_plugins.h"
#include "gateway/common/send_pacing.h"
#include "gateway/common/sms_accounting.h"
#include "gateway/inbound/inbound_filing.h"
#include "gateway/smsc/link_settings.h"
#include "gateway/smsc/smpp_interface.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "logs/message_logs.h"
#include "net/socket_options.h"
#include "quendal/interface_events.h"
#include "queue/queue_walk.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_frame.h"
#include "text/value_rules.h"

using smsc_internal::FindNoCasePlain;

namespace {

// Brings what the SMPP plug-in receives into the SMSIN log, accounting and inbound filing, and
// runs the threads that keep it coming. The callback parses the extra parameters, logs the message
// unless its receipt id is still to be resolved, and files it in either case. A receiver thread
// opens its own session, yields to the plug-in in a loop and retries after a pause, while the
// asynchronous threads hand over what the plug-in queued for one interface. Starters and threads
// share a control block of atomic flags, which each thread keeps alive through its own shared_ptr.
constexpr char kCallbackTag[] = "SMPPReceiveMessageCallback";
constexpr char kReceiverTag[] = "ThreadProcessSMPPReceive";
constexpr char kAsyncReceiverTag[] = "ThreadProcessSMPPReceiveAsyncQ";
constexpr char kAsyncReceiveEvent[] = "SmppReceiveAsync";
constexpr int kAsyncWaitMs = 5000;
constexpr int kStartWaitMs = 60000;
// The limit counts the "SMPPOption_" prefix of 11 characters too, which leaves 88 for the rest of
// the name.
constexpr size_t kOptionNameMax = 99;
constexpr size_t kOptionValueMax = 99;
constexpr size_t kOptionsSize = 501;
constexpr size_t kServiceTypeMax = 99;
constexpr size_t kReceiptIdMax = 149;
constexpr int kStopWaitSteps = 150;
constexpr int kStopStepMs = 100;
constexpr unsigned kReceiverYieldMs = 100;

// The value after key (without case) and any blanks, up to ";", at most max characters.
std::string ValueAfter(std::string_view text, std::string_view key, size_t max) {
  // The first match wins. The key is passed with its "=", so the value starts right behind the
  // match.
  const size_t at = FindNoCasePlain(text, key);
  if (at == std::string_view::npos) return {};
  size_t from = at + key.size();
  while (from < text.size() && (text[from] == ' ' || text[from] == '\t')) ++from;
  // A last item without ";" makes find return npos, and the min turns that into the end of the
  // text. "ServiceType= AB;X=1" gives "AB".
  const size_t end = std::min(text.find(';', from), text.size());
  return std::string(text.substr(from, std::min(end - from, max)));
}

// Constructing a string_view from a null pointer is undefined, so a null argument has to become ""
// first.
const char* Safe(const char* text) {
  return text ? text : "";
}

}  // namespace

// Scans for each "SMPPOption_" and rebuilds the pairs in a uniform form, dropping the items
// between them: "SMPPOption_A=1;ServiceType=X;SMPPOption_B= 2" gives options "SMPPOption_A=1;
// SMPPOption_B=2" and service type "X". The other values are looked up separately over the whole
// text.
SmppReceiveExtras ParseSmppReceiveExtras(std::string_view extra) {
  SmppReceiveExtras out;
  constexpr std::string_view kOption = "SMPPOption_";
  for (size_t at = FindNoCasePlain(extra, kOption); at != std::string_view::npos;
       at = FindNoCasePlain(extra, kOption, at + kOption.size())) {
    const size_t equals = extra.find('=', at);
    const size_t semicolon = extra.find(';', at);
    // An option with no "=" before its ";" has no value and is skipped. Without this test
    // "SMPPOption_A;SMPPOption_B=2" would take the second item's "=" and swallow both into one
    // name.
    if (equals == std::string_view::npos ||
        (semicolon != std::string_view::npos && semicolon < equals))
      continue;
    std::string name(extra.substr(at, std::min(equals - at, kOptionNameMax)));
    size_t from = equals + 1;
    while (from < extra.size() && (extra[from] == ' ' || extra[from] == '\t')) ++from;
    const size_t end = std::min(extra.find(';', from), extra.size());
    std::string value(extra.substr(from, std::min(end - from, kOptionValueMax)));
    if (name.empty()) continue;
    const std::string item = (out.options.empty() ? "" : "; ") + name + "=" + value;
    AppendStringBounded(out.options, item, kOptionsSize);
  }
  out.service_type = ValueAfter(extra, "ServiceType=", kServiceTypeMax);
  // Unlike the keys above, this one is matched with case.
  out.resolve_receipt_id = extra.find("ResolveReceiptID=Yes") != std::string_view::npos;
  out.receipt_id_orig = ValueAfter(extra, "ReceiptMsgIdOrig=", kReceiptIdMax);
  return out;
}

// Writes the log line first and unconditionally; the accounting event is built only when extended
// accounting is on. The options and service type come by value because the accounting record
// points at them.
void LogReceivedMessage(std::string_view interface_name, std::string_view sender,
                        std::string_view recipient, bool binary, uint8_t pid, uint8_t dcs,
                        std::string_view udh, std::string_view data, std::string_view smsc_id,
                        std::string_view receipt_id_orig, std::string options,
                        std::string service_type) {
  LogInMessage(sender, interface_name, recipient, binary, pid, dcs, udh, data, smsc_id,
               receipt_id_orig);
  if (!Settings().accounting_extended) return;
  // The accounting record holds pointers to strings, not views, so these copies must live until
  // the accounting call below has returned.
  std::string to(recipient);
  std::string from(sender);
  SmsAccountingMessage message;
  message.recipient = &to;
  message.sender = &from;
  message.binary = binary;
  message.pid = pid;
  message.dcs = dcs;
  message.udh = udh;
  message.data = data;
  message.smpp_options = &options;
  message.service_type = &service_type;
  SmsAccountingEvent event;
  event.smsc_message_id = smsc_id;
  event.receipt_message_id_orig = receipt_id_orig;
  event.interface_name = interface_name;
  SMSAccountingCallback("SMSIN", message, event);
}

// Works on views of the plug-in's buffers for the length of the call and makes owned copies only
// where a callee wants a string. The result is 1 whatever the filing did, so the plug-in learns
// nothing of a failure there.
extern "C" int SMPPReceiveMessageCallback(const char* interface_name_c, const char* sender_c,
                                          const char* recipient_c, unsigned char pid,
                                          unsigned char dcs, const char* udh_c, const char* data_c,
                                          unsigned flags, int binary, const char* smsc_id_c,
                                          const char* extra_c) {
  const std::string_view interface_name = Safe(interface_name_c);
  const std::string_view sender = Safe(sender_c);
  const std::string_view recipient = Safe(recipient_c);
  const std::string_view udh = Safe(udh_c);
  const std::string_view data = Safe(data_c);
  const std::string_view smsc_id = Safe(smsc_id_c);
  const std::string_view extra = Safe(extra_c);
  if (Settings().debug) {
    std::string line;
    char head[64];
    line = "inbound message:  sender=" + std::string(sender) + ", recip=" + std::string(recipient);
    // The longest text, with two-digit pid and dcs and eight-digit flags, is 35 characters, well
    // inside the 64.
    std::snprintf(head, sizeof head, ", pid=%X, dcs=%X, msgFlags=%X", pid, dcs, flags);
    line += head;
    line += ", udh=" + std::string(udh) + ", msg=" + std::string(data);
    if (!extra.empty()) line += ", extraParms=" + std::string(extra);
    DebugLog(kCallbackTag, line);
  }
  const SmppReceiveExtras parsed = ParseSmppReceiveExtras(extra);
  std::string extras(extra);
  // The id of such a receipt is not mapped yet, so its SMSIN line is left to the receipt worker.
  // The filing below still gets it.
  if (!parsed.resolve_receipt_id) {
    LogReceivedMessage(interface_name, sender, recipient, binary != 0, pid, dcs, udh, data, smsc_id,
                       parsed.receipt_id_orig, parsed.options, parsed.service_type);
  }
  ProcessInboundSMS(interface_name, sender, recipient, udh, data, pid, dcs, flags, binary != 0,
                    smsc_id, &extras, std::string_view(parsed.options),
                    std::string_view(parsed.service_type));
  return 1;
}

// Each round of the outer loop is one session: open, serve until the link or the stop ends it,
// close, pause, reload the settings. The host and port come from the interface name once, while
// the receiver ports and the bind address are taken from the settings afresh for each session.
void ThreadProcessSMPPReceive(std::shared_ptr<SmppReceiverControl> control) {
  const std::string& name = control->interface_name;
  SmppLinkSettings settings;
  LoadSmppLinkSettings(-1, name, settings);
  std::string host;
  uint16_t port = 0;
  SmppTargetOfName(name, host, port);
  int32_t error_count = 0;
  // Two stops count: the one of the whole program and the one for this receiver alone.
  auto stopping = [&] { return IsStopping() || control->stop.load(); };

  while (!stopping()) {
    SmppSession session;
    SmppSessionTarget target;
    target.host = host;
    // A receiver port of 0 means the SMSC takes receivers on the same port as the interface name
    // gives.
    target.remote_port =
        settings.receiver_port_remote ? static_cast<uint16_t>(settings.receiver_port_remote) : port;
    target.local_port = static_cast<uint16_t>(settings.receiver_port_local);
    target.bind_ip = settings.bind_ip;
    target.mode = MORDAX_BIND_RECEIVER;
    target.port_kind = "receiver";
    target.tag = kReceiverTag;
    std::string failure;
    if (!BindMordax()) {
      failure = "SMPP Failure -- Support DLL MORDAX.DLL did not initialize";
    } else if (OpenSmppSession(settings, name, target, session, failure)) {
      SetSmppSocketOptions(session.sock);
      // A successful bind ends the run of failures, so the next pause is worked out from 1 again.
      error_count = 0;
      control->bound = true;
      const MordaxEntryPoints& plugin = Mordax();
      uint32_t last_enquiry = CurrentTickMs();
      int link_error = 0;
      // The link status is asked before each round, so a connection lost during the last yield
      // ends the session without another plug-in call on it.
      while (!link_error && !stopping() &&
             plugin.SMPPCheckLinkStatus(session.sock, session.Tls(), nullptr)) {
        // Measured from the last enquiry, not from the last traffic, so enquiries go out on a busy
        // link as well. Settings are checked for changes at the same pace, and only when a
        // keep-alive is set.
        if (settings.keep_alive_ms > 0 && CurrentTickMs() - last_enquiry > settings.keep_alive_ms) {
          if (plugin.SMPPEnquireLink(session.sock, session.Tls(), name.c_str(), settings.version) !=
              0) {
            link_error = 1;
          } else {
            last_enquiry = CurrentTickMs();
          }
          CheckReloadSmppSet(-1, name, settings);
        }
        plugin.SMPPReceiveFromAsyncQ(name.c_str());
        // The yield takes what the SMSC sends as it comes; its bound is only how soon the
        // keep-alive and the stop are looked at.
        unsigned wait_ms = kReceiverYieldMs;
        if (settings.keep_alive_ms > 0) {
          // The unsigned difference stays right when the tick counter wraps. With a keep-alive of
          // 30000 ms and 29950 passed, the yield gets 50 ms instead of 100; once the time is up it
          // gets 0, which also keeps the subtraction from going below zero.
          const uint32_t since = CurrentTickMs() - last_enquiry;
          wait_ms = since >= settings.keep_alive_ms
                        ? 0
                        : std::min<unsigned>(wait_ms, settings.keep_alive_ms - since);
        }
        // After a failed enquiry the session is over, so no time is spent waiting on it.
        if (!link_error)
          plugin.SMPPYield(session.sock, session.Tls(), name.c_str(), settings.version, wait_ms,
                           &link_error);
      }
      control->bound = false;
      CloseSmppSession(settings, name, session);
    }
    // Empty when a session was up and has ended; only a failed load or bind is logged and counted.
    if (!failure.empty()) {
      ++error_count;
      LogOutMessage("System", "", name, failure);
      DebugLog(kReceiverTag, failure);
    }
    if (stopping()) break;
    const time_t next =
        GetNextInitRetryTime(static_cast<uint32_t>(error_count == 0 ? 1 : error_count), name);
    bool waited = false;
    // The flag forces at least one second of sleep even when the retry time has already come, so a
    // link that drops at once can't make the loop spin. Sleeping second by second lets the
    // receiver's own stop be noticed.
    while (!stopping() && (!waited || time(nullptr) < next)) {
      if (!SleepUnlessStopping(1000)) break;
      waited = true;
    }
    CheckReloadSmppSet(-1, name, settings);
  }
  control->ended = true;
}

bool StartSmppReceiver(const std::shared_ptr<SmppReceiverControl>& control) {
  std::shared_ptr<SmppReceiverControl> shared = control;
  if (StartFramedThread(kReceiverTag, [shared] { ThreadProcessSMPPReceive(shared); })) return true;
  DebugLog(kReceiverTag, "Error starting thread");
  // No thread will ever set this now, and StopSmppReceiver would otherwise wait its full 15 s.
  control->ended = true;
  return false;
}

// Returns after the last step even if the thread is still running; the thread's own shared_ptr
// keeps the control block valid for it.
void StopSmppReceiver(SmppReceiverControl& control) {
  control.stop = true;
  for (int i = 0; i < kStopWaitSteps && !control.ended; ++i) {
    // Not SleepUnlessStopping: at shutdown the receiver still needs its moment to unbind.
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopStepMs));
  }
}

// Drains first and waits afterwards, so what was queued before the thread started is handed over
// at once. Without an event it falls back to polling every 100 ms.
void ThreadProcessSMPPReceiveAsyncQ(std::shared_ptr<SmppAsyncReceiveControl> control) {
  const std::string name = control->interface_name;
  InterfaceEvent event = CreateEventForInterface(kAsyncReceiveEvent, name);
  ++control->running;
  while (!IsStopping() && !control->stop) {
    if (BindMordax()) Mordax().SMPPReceiveFromAsyncQ(name.c_str());
    if (event) {
      event->Wait(kAsyncWaitMs);
    } else {
      SleepUnlessStopping(kStopStepMs);
    }
  }
  // The event is released before the count drops, so a stopper that sees 0 knows no thread still
  // holds it.
  event.reset();
  --control->running;
}

bool StartSmppAsyncReceivers(const std::shared_ptr<SmppAsyncReceiveControl>& control,
                             unsigned count) {
  unsigned started = 0;
  for (unsigned i = 0; i < count; ++i) {
    std::shared_ptr<SmppAsyncReceiveControl> shared = control;
    if (StartFramedThread(kAsyncReceiverTag, [shared] { ThreadProcessSMPPReceiveAsyncQ(shared); }))
      ++started;
    else
      DebugLog(kAsyncReceiverTag, "Error starting thread");
  }
  // Only a complete failure disables the asynchronous receive; with 1 of 4 threads started it goes
  // on with that one.
  if (started == 0) {
    control->disabled = true;
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
  while (control->running == 0 && std::chrono::steady_clock::now() < deadline && !IsStopping())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Also reached when the wait ran out or the program is stopping, so true means started, not
  // necessarily running yet.
  return true;
}

void StopSmppAsyncReceivers(SmppAsyncReceiveControl& control) {
  control.stop = true;
  for (int i = 0; i < kStopWaitSteps && control.running > 0; ++i) {
    // Signalled again in each step, as one signal may not reach every waiting thread; a missed one
    // would sleep on for up to 5 s.
    SetEventForInterface(kAsyncReceiveEvent, control.interface_name);
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopStepMs));
  }
}
