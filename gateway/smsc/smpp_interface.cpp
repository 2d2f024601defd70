// The SMPP link: session set-up through the plug-in, synchronous submits with throttle retries,
// keep-alive and the end-of-scan idle wait; the windowed mode lives in smpp_window.cpp.
#include "gateway/smsc/smpp_interface.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "gateway/common/protocol_plugins.h"
#include "gateway/common/send_pacing.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/smsc/queue_arrival_watch.h"
#include "gateway/smsc/segment_recombination.h"
#include "gateway/smsc/send_pacing_rejects.h"
#include "gateway/smsc/smpp_window.h"
#include "gateway/smsc/smsc_receive.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "http/web_address.h"
#include "logs/held_log_lines.h"
#include "net/socket_close.h"
#include "net/socket_options.h"
#include "net/tcp_connect.h"
#include "quendal/ini_access.h"
#include "quendal/message_id_store.h"
#include "queue/stats_counters.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "text/connection_names.h"
#include "text/text_format.h"
#include "text/value_rules.h"

using smsc_internal::FindNoCasePlain;
using smsc_internal::StartsWithNoCase;
using smsc_internal::Stem;

namespace {

// Drives one SMPP link for an interface thread, with submits that either block or go through a
// window. Connect opens the session and picks the mode; from then on a non-null window_ means
// windowed, and sending, per-file work and end-of-scan work branch on it. state.link_error is the
// shared signal: submits, yields and status checks raise it, and an answered enquiry can clear it.
// last_activity_tick times the keep-alive. The session functions after the class take their
// session as an argument and leave sock at -1 when nothing is open.
constexpr char kTag[] = "ThreadProcessModem";
constexpr std::string_view kSmppPrefix = "SMPP - ";
constexpr size_t kOptionsSize = 751;
constexpr int kSubmitAttempts = 5;
constexpr size_t kSslTextSize = 1024;
constexpr uint32_t kIdleBackOffMs = 60000;
constexpr uint32_t kLargeQueue = 20000;
constexpr unsigned kLargeQueueWaitMs = 5;
// The longest rest of an idle link: retry times of queued files and the settings check come
// due within it; arrivals, the SMSC's PDUs, the keep-alive and the stop end it sooner.
constexpr int kIdleRestMs = 1000;
constexpr int kBusyRestMs = 1;

void AppendOption(std::string& options, std::string_view item) {
  if (item.empty()) return;
  // The separator belongs to the piece being added, so two items give "a; b" and an empty item
  // leaves no stray "; ".
  std::string part = options.empty() ? std::string(item) : "; " + std::string(item);
  AppendStringBounded(options, part, kOptionsSize);
}

class SmppLink : public InterfaceLink {
 public:
  // No connection is opened here. The settings come first because both receiver starts read them,
  // and the receive callback is registered before either receiver can run.
  explicit SmppLink(InterfaceThreadState& state) : name_(state.interface_name) {
    LoadSmppLinkSettings(state.interface_number, name_, settings_);
    SmppTargetOfName(name_, host_, port_);
    if (BindMordax()) Mordax().SMPPSetReceiveMessageCallback(SMPPReceiveMessageCallback);
    StartReceiverIfAsked(state);
    StartAsyncReceiveIfAsked();
  }
  ~SmppLink() override {
    if (session_.sock >= 0) {
      // Disconnect needs a thread state for draining the window, and the destructor has none. A
      // temporary one with just the name serves, and whatever the drain records in it is dropped.
      InterfaceThreadState unused;
      unused.interface_name = name_;
      Disconnect(unused);
    }
    if (receiver_) StopSmppReceiver(*receiver_);
    if (async_receive_) StopSmppAsyncReceivers(*async_receive_);
  }

  LinkRoutingSettings RoutingSettings() const override {
    LinkRoutingSettings routing;
    routing.route_name = settings_.route_name;
    routing.sender_list = settings_.sender_list;
    routing.first_sender = settings_.first_sender;
    routing.validity = settings_.validity;
    routing.sender_override = settings_.sender_override;
    routing.disable_delivery_receipt = settings_.disable_delivery_receipt;
    return routing;
  }

  bool Connect(InterfaceThreadState& state, std::string& failure) override;
  void Disconnect(InterfaceThreadState& state) override;
  bool CheckReload(InterfaceThreadState& state) override {
    return CheckReloadSmppSet(state.interface_number, name_, settings_);
  }
  bool IsLinkUp(const InterfaceThreadState& state) const override { return !state.link_error; }
  SendResult Send(InterfaceThreadState& state, ClaimedMessage& message) override;
  void AfterFile(InterfaceThreadState& state) override;
  void EndOfScan(InterfaceThreadState& state) override;
  bool HoldsLogLines() const override { return window_ != nullptr; }
  bool HoldsFile(const std::string& path) const override { return window_ && window_->Holds(path); }

 private:
  void StartReceiverIfAsked(const InterfaceThreadState& state);
  void StartAsyncReceiveIfAsked();
  void YieldPlugin(InterfaceThreadState& state, unsigned wait_ms);
  // The plug-in answers non-zero for a link that is up, the reverse of Enquire, where 0 means
  // success.
  bool LinkStatus() {
    return Mordax().SMPPCheckLinkStatus(session_.sock, session_.Tls(), name_.c_str()) != 0;
  }
  int Enquire() {
    WriteHeldLogLines();  // the enquire waits for its answer
    return Mordax().SMPPEnquireLink(session_.sock, session_.Tls(), name_.c_str(),
                                    settings_.version);
  }
  // A keep-alive time of 0 turns this off.
  bool KeepAliveDue(const InterfaceThreadState& state) const {
    return settings_.keep_alive_ms > 0 &&
           CurrentTickMs() - state.last_activity_tick > settings_.keep_alive_ms;
  }
  void Pace(InterfaceThreadState& state);
  unsigned IdleWait(const InterfaceThreadState& state) const;
  // After a scan that sent nothing: sleeps until there may be work.
  void RestUntilWork(InterfaceThreadState& state);
  SendResult SendSynchronous(InterfaceThreadState& state, ClaimedMessage& message);

  std::string name_;
  SmppLinkSettings settings_;
  std::string host_;
  uint16_t port_ = 0;
  SmppSession session_;
  std::unique_ptr<SmppSubmitAsyncQ> window_;
  std::shared_ptr<SmppReceiverControl> receiver_;
  std::shared_ptr<SmppAsyncReceiveControl> async_receive_;
};

void SmppLink::StartAsyncReceiveIfAsked() {
  // Asynchronous receiving is tied to a window size: without one the setting is not even read.
  if (settings_.window_size == 0 ||
      !IsYes(SMSIniGetProfileString("PARLEN", "AsyncReceiveMessages", "No", 16)))
    return;
  const unsigned extra = static_cast<unsigned>(std::strtoul(
      SMSIniGetProfileString("PARLEN", "AsyncCallbackThreads", "", 16).c_str(), nullptr, 10));
  async_receive_ = std::make_shared<SmppAsyncReceiveControl>();
  async_receive_->interface_name = name_;
  // An absent, non-numeric or zero thread count ends up as 1.
  StartSmppAsyncReceivers(async_receive_, extra > 1 ? extra : 1);
}

void SmppLink::StartReceiverIfAsked(const InterfaceThreadState& state) {
  // No separate receiver is started when receiving is off, when the transceiver session receives
  // on the sending connection, or when this link is itself bound as the receiver.
  if (!settings_.receive || settings_.receive_single_connection || settings_.receive_only) return;
  // Several transmitters share a smaller set of receivers: with ReceiverCount 2 and four
  // transmitters, numbers 1 and 2 start one and numbers 3 and 4 return. The count falls back to
  // TransmitterCount and then to 1. A transmitter number of 0 skips this test.
  if (state.transmitter_number > 0) {
    const std::string section = EncodeConnectionName(name_);
    std::string count = SMSIniGetProfileString(section, "ReceiverCount", "", 16);
    if (count.empty()) count = SMSIniGetProfileString(section, "TransmitterCount", "", 16);
    unsigned receivers = static_cast<unsigned>(std::strtoul(count.c_str(), nullptr, 10));
    if (receivers == 0) receivers = 1;
    if (state.transmitter_number > receivers) return;
  }
  receiver_ = std::make_shared<SmppReceiverControl>();
  receiver_->interface_name = name_;
  StartSmppReceiver(receiver_);
}

bool SmppLink::Connect(InterfaceThreadState& state, std::string& failure) {
  // The constructor passes over a plug-in that did not bind; here that is a failure, before any of
  // its functions is called.
  if (!BindMordax()) {
    failure = "SMPP Failure -- Support DLL MORDAX.DLL did not initialize";
    return false;
  }
  SmppSessionTarget target;
  target.host = host_;
  // A configured remote port overrides the one taken from the interface name.
  target.remote_port =
      settings_.sender_port_remote ? static_cast<uint16_t>(settings_.sender_port_remote) : port_;
  target.local_port = static_cast<uint16_t>(settings_.sender_port_local);
  target.bind_ip = settings_.bind_ip;
  // When both settings are on, receive-only wins over the single connection.
  target.mode = settings_.receive_only                ? MORDAX_BIND_RECEIVER
                : settings_.receive_single_connection ? MORDAX_BIND_TRANSCEIVER
                                                      : MORDAX_BIND_TRANSMITTER;
  if (!OpenSmppSession(settings_, name_, target, session_, failure)) return false;
  DebugLog(kTag, "SMPP connection OK " + name_);
  SetSmppSocketOptions(session_.sock);
  // Blocking submits are used when no window size is set, when the plug-in has no asynchronous
  // entry point, or for WDP adaptation without TLVs. In that last case segments have to be joined
  // first, which SendSynchronous does.
  const bool synchronous = settings_.window_size == 0 || !Mordax().SMPPSubmitMessageAsync ||
                           (settings_.wdp_adaptation && !settings_.use_tlv);
  if (!synchronous) window_ = std::make_unique<SmppSubmitAsyncQ>(settings_, session_, name_);
  state.last_yield_tick = CurrentTickMs();
  return true;
}

void SmppLink::Disconnect(InterfaceThreadState& state) {
  // The order matters: the window was built on session_, so it is drained while the session is
  // still open and destroyed before the session closes. The null window_ also lets the next
  // Connect choose the mode again.
  if (window_) window_->Drain(state);
  window_.reset();
  CloseSmppSession(settings_, name_, session_);
}

void SmppLink::YieldPlugin(InterfaceThreadState& state, unsigned wait_ms) {
  YieldSmppSession(state, session_, name_, settings_.version, wait_ms);
}

void SmppLink::Pace(InterfaceThreadState& state) {
  // The wait polls instead of sleeping, so the session keeps being served. It also ends on a stop
  // or a broken link, so a return does not prove that the interval has passed; Send checks
  // link_error for that reason.
  while (!IsStopping() && !state.link_error &&
         !IsIntervalElapsed(state.send_interval, &state.last_send_tick)) {
    WriteHeldLogLines();  // no line waits out the pause
    YieldPlugin(state, 0);
    if (!LinkStatus()) state.link_error = true;
    if (window_) window_->Check(state, 2);
    std::this_thread::yield();
  }
}

SendResult SmppLink::Send(InterfaceThreadState& state, ClaimedMessage& m) {
  if (window_) {
    Pace(state);
    // The message has not reached the plug-in yet, so it can stay in the queue and go out later
    // without being sent twice.
    if (state.link_error) {
      SendResult result;
      result.leave_queued = true;
      return result;
    }
    return window_->Submit(state, m);
  }
  return SendSynchronous(state, m);
}

SendResult SmppLink::SendSynchronous(InterfaceThreadState& state, ClaimedMessage& m) {
  SendResult result;
  SMSMessageRecord& r = m.record;
  if (settings_.wdp_adaptation && !settings_.use_tlv && StartsWithNoCase(m.file_name, "SAR-")) {
    // The claims on the other segments travel in result, so the caller holds them along with the
    // outcome. With kNotSegment the record is sent unchanged.
    if (RecombineLongMessage(m.directory, m.file_name, r, result.other_segments) ==
        RecombineOutcome::kMissingSegment) {
      result.leave_queued = true;
      return result;
    }
  }
  std::string recipient = r.recipient;
  // Works on a copy, so the record keeps the recipient as it was queued.
  NormalisePhoneNumber(recipient, nullptr);
  const std::string gateway_id = Stem(m.file_name);
  const std::string options = BuildSmppSubmitOptions(r, settings_);
  // A message with a header is submitted as binary even when its record is not marked so.
  const bool binary = r.binary || !r.udh.empty();
  Pace(state);

  const MordaxEntryPoints& plugin = Mordax();
  // This value survives when a stop prevents the first attempt. ClassifySmppFailure then treats it
  // as a connection failure, unless a reject list names it, so the message is not blamed.
  int32_t status = MORDAX_STATUS_LINK_FAILED;
  char message_id[MORDAX_MESSAGE_ID_SIZE] = "";
  for (int attempt = 1; attempt <= kSubmitAttempts && !IsStopping(); ++attempt) {
    state.link_error = false;
    // The buffer goes in with the receipt id and is read afterwards as the SMSC's id, so it is
    // filled again before each attempt in case the last one changed it.
    std::snprintf(message_id, sizeof message_id, "%s", r.receipt_message_id.c_str());
    status = plugin.SMPPSubmitMessage(session_.sock, session_.Tls(), name_.c_str(),
                                      settings_.version, m.sender.c_str(), recipient.c_str(), r.pid,
                                      r.dcs, r.udh.c_str(), r.data.c_str(), r.flags, binary ? 1 : 0,
                                      message_id, gateway_id.c_str(), options.c_str());
    if (status == 0) {
      state.last_activity_tick = CurrentTickMs();
      break;
    }
    // Any failure first counts as a suspected link error. One that is not throttling leaves the
    // loop with the flag set, and AfterFile then asks the SMSC whether the link really is down.
    state.link_error = true;
    if (!IsSmppThrottleStatus(status, settings_.throttle_for_queue_full)) break;
    // A throttled answer says nothing about the session: look at it again.
    state.link_error = !LinkStatus();
    const uint32_t delay_ms = settings_.throttle_error_delay_seconds * 1000;
    const uint32_t start = CurrentTickMs();
    // The delay is spent in short steps that keep the session served and notice a lost link or a
    // stop early. A delay of 0 skips the loop, and the next attempt follows at once.
    while (delay_ms > 0 && !IsStopping() && !state.link_error &&
           CurrentTickMs() - start < delay_ms) {
      YieldPlugin(state, 0);
      if (!LinkStatus()) state.link_error = true;
      SleepUnlessStopping(1);
    }
    // This comes after the delay, so even a fifth throttled answer is followed by the full pause
    // before the thread moves on to another message.
    if (state.link_error || attempt == kSubmitAttempts) {
      if (settings_.restart_queue_after_throttle_error) state.end_scan = true;
      break;
    }
    LogRetryPending(m, plugin.SMPPErrorText(status), name_);
  }

  if (status == 0) {
    result.sent = true;
    result.smsc_message_id = message_id;
    RecordSmscMessageId(name_, m, result.smsc_message_id, recipient);
    return result;
  }
  ClassifySmppFailure(name_, status, settings_.throttle_for_queue_full, result);
  return result;
}

void SmppLink::AfterFile(InterfaceThreadState& state) {
  const bool debug = Settings().debug || Settings().debug_async_smpp;
  if (window_) window_->FlushIfDue(state);
  // The flag is only a suspicion at this point. An answered enquiry clears it, so one refused
  // message does not cost a working session.
  if (state.link_error) {
    if (Enquire() == 0) {
      state.link_error = false;
      state.last_activity_tick = CurrentTickMs();
      if (window_ && debug)
        DebugLog(kTag, "Info -- SMPP Connection Error denied by SMPPEnquireLink");
    } else if (window_ && debug) {
      DebugLog(kTag, "Info -- SMPP Connection Error confirmed by SMPPEnquireLink");
    }
  } else if (KeepAliveDue(state)) {
    // A keep-alive can come due in the middle of a long scan, so it is checked after each file and
    // not left to EndOfScan alone.
    if (Enquire() != 0) {
      state.link_error = true;
    } else {
      state.last_activity_tick = CurrentTickMs();
    }
  }
  // Throttled messages go again only after the enquiry above has had its chance to clear or raise
  // the flag.
  if (window_ && !state.link_error) window_->ResubmitThrottled(state, RoutingSettings());
}

unsigned SmppLink::IdleWait(const InterfaceThreadState& state) const {
  // A thread that found nothing for a while in a large queue of others' files lists it less
  // often; every other idle scan rests in RestUntilWork.
  if (state.sent_this_scan > 0 || CurrentTickMs() - state.last_scan_send_tick <= kIdleBackOffMs ||
      GetStatsCounterValue(kCounterSmsQSize) <= kLargeQueue)
    return 0;
  if (settings_.keep_alive_seconds > 0) {
    const uint32_t seconds = (CurrentTickMs() - state.last_activity_tick) / 1000;
    // Leaving here keeps the unsigned subtraction below from wrapping once the keep-alive time has
    // passed.
    if (seconds > settings_.keep_alive_seconds) return 0;
    // Whole seconds are compared: with a keep-alive of 30, an idle time of 29 leaves 1000 ms and
    // the wait is 5, while 30 leaves nothing and the wait is 0.
    return std::min<unsigned>(kLargeQueueWaitMs, (settings_.keep_alive_seconds - seconds) * 1000);
  }
  return kLargeQueueWaitMs;
}

void SmppLink::RestUntilWork(InterfaceThreadState& state) {
  // A walk cut short, or throttled files to send again, go on at once.
  if (state.link_error || state.sent_this_scan > 0 || state.end_scan || IsStopping() ||
      (window_ && window_->has_resubmits()))
    return;
  // TLS may hold decrypted bytes the socket no longer shows.
  if (session_.tls.pending && session_.tls.pending(session_.tls.ssl) > 0) return;
  // A file held by another for a moment is tried again after the short yield of a busy link.
  int wait_ms = state.busy_this_scan > 0 ? kBusyRestMs : kIdleRestMs;
  if (settings_.keep_alive_ms > 0) {
    const uint32_t since = CurrentTickMs() - state.last_activity_tick;
    // The enquiry is due, so the thread returns to let the next pass send it instead of sleeping
    // past it.
    if (since >= settings_.keep_alive_ms) return;
    // With a keep-alive of 30000 ms and 29400 ms gone, an idle rest of 1000 ms is cut to 600.
    wait_ms = static_cast<int>(std::min<uint32_t>(wait_ms, settings_.keep_alive_ms - since));
  }
  WriteHeldLogLines();  // no line waits with the thread
  // After a timeout or a new file there is nothing to do here, since the next scan looks at the
  // queue anyway. Only socket data has to be handled at once.
  if (WaitForQueueArrival(session_.sock, wait_ms) != QueueWaitEnd::kSocket) return;
  // What the SMSC sent: answers, receipts and messages, enquire_link.
  YieldPlugin(state, 0);
  // The yield may have found the link broken, in which case the window is left alone.
  if (window_ && !state.link_error) window_->Check(state, settings_.window_size + 1);
}

void SmppLink::EndOfScan(InterfaceThreadState& state) {
  const bool debug = Settings().debug || Settings().debug_async_smpp;
  if (!window_) {
    // One enquiry serves both purposes: it settles a suspected error and counts as the keep-alive.
    if (state.link_error || KeepAliveDue(state)) {
      if (Enquire() == 0) {
        state.link_error = false;
        state.last_activity_tick = CurrentTickMs();
      } else {
        state.link_error = true;
      }
    }
    // Runs even when no enquiry was due, and can overrule an enquiry that has just succeeded.
    if (!LinkStatus()) state.link_error = true;
    if (!state.link_error) YieldPlugin(state, IdleWait(state));
    RestUntilWork(state);
    return;
  }
  // Unlike the blocking branch above, the windowed path does not clear link_error: an error
  // present on entry skips every step and reaches the caller unchanged.
  if (!state.link_error) {
    YieldPlugin(state, IdleWait(state));
    if (state.link_error && debug)
      DebugLog(kTag, "Info -- SMPP Connection Error reported by SMPPYield 2");
    // The yield comes first because it lets the plug-in take in what the SMSC sent; the check then
    // works through the window's answers.
    window_->Check(state, settings_.window_size + 1);
  }
  if (!state.link_error && KeepAliveDue(state)) {
    if (Enquire() == 0) {
      state.last_activity_tick = CurrentTickMs();
    } else {
      state.link_error = true;
      if (debug) DebugLog(kTag, "Info -- SMPP Connection Error reported by SMPPEnquireLink");
    }
  }
  if (!state.link_error && !LinkStatus()) {
    state.link_error = true;
    if (debug) DebugLog(kTag, "Info -- SMPP Connection Error reported by SMPPCheckLinkStatus");
  }
  // A second round without waiting picks up answers that came in while the enquiry was waiting for
  // its own.
  if (!state.link_error) {
    YieldPlugin(state, 0);
    if (state.link_error && debug)
      DebugLog(kTag, "Info -- SMPP Connection Error reported by SMPPYield 3");
    window_->Check(state, settings_.window_size + 1);
  }
  RestUntilWork(state);
}

// Closes a socket that never got as far as a session.
void CloseRawSocket(int& sock) {
  if (sock >= 0) ::close(sock);
  // The caller's variable is reset through the reference; -1 is how CloseSmppSession and the
  // link's destructor recognise that nothing is open.
  sock = -1;
}

}  // namespace

std::unique_ptr<InterfaceLink> MakeSmppLink(InterfaceThreadState& state) {
  return std::make_unique<SmppLink>(state);
}

void SmppTargetOfName(std::string_view interface_name, std::string& host, uint16_t& port) {
  std::string_view text = interface_name;
  // The prefix is optional: "SMPP - host:2775" and "host:2775" resolve to the same target.
  if (StartsWithNoCase(text, kSmppPrefix)) text.remove_prefix(kSmppPrefix.size());
  port = 0;
  ResolveLocalWebAddress(text, host, port, true);
}

bool OpenSmppSession(const SmppLinkSettings& settings, std::string_view interface_name,
                     const SmppSessionTarget& target, SmppSession& session, std::string& failure) {
  const MordaxEntryPoints& plugin = Mordax();
  const std::string name(interface_name);
  session.bound = false;
  session.ssl = nullptr;
  session.sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (session.sock < 0) {
    failure = "SMPP Failure -- General Socket Error";
    return false;
  }
  if (!target.bind_ip.empty() || target.local_port != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(target.local_port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    int on = 1;
    ::setsockopt(session.sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if ((!target.bind_ip.empty() && !ParseIPv4Address(target.bind_ip, local.sin_addr)) ||
        ::bind(session.sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      failure = Printf("SMPP Failure -- Unable to bind to SMPP %s port %u", target.port_kind,
                       static_cast<unsigned>(target.local_port));
      CloseRawSocket(session.sock);
      return false;
    }
    if (target.local_port != 0) {
      DebugLogF(target.tag, "Debug:  SMPP %s port bound to %u", target.port_kind,
                static_cast<unsigned>(target.local_port));
    }
  }
  if (plugin.SMPPConnect(session.sock, name.c_str(), target.host.c_str(), target.remote_port) !=
      0) {
    failure = Printf("SMPP Failure -- Unable to connect to SMPP server at %s:%u",
                     target.host.c_str(), static_cast<unsigned>(target.remote_port));
    CloseRawSocket(session.sock);
    return false;
  }
  if (settings.use_ssl && SslAvailable()) {
    std::string text(kSslTextSize, '\0');
    // The peer's certificate is checked against the host we connect to.
    session.ssl =
        Fenlis().sslInitSession(session.sock, target.host.c_str(), 0, text.data(), text.size());
    text.resize(std::strlen(text.c_str()));
    if (!session.ssl) {
      failure =
          Printf("SMPP Failure -- Unable to negotiate SSL/TLS connection with SMPP server at %s:%u",
                 target.host.c_str(), static_cast<unsigned>(target.remote_port));
      DebugLog(target.tag, text);
      CloseSocketGracefully(session.sock);
      session.sock = -1;
      return false;
    }
    if (!text.empty()) DebugLog(target.tag, text);
    session.tls.ssl = session.ssl;
    session.tls.send = Fenlis().sslSend;
    session.tls.recv = Fenlis().sslRecv;
    session.tls.pending = Fenlis().sslDataPending;
  }
  // An older plug-in without the range entry point binds with an empty range, as before.
  const int status =
      plugin.SMPPBindAddressRange
          ? plugin.SMPPBindAddressRange(
                session.sock, session.Tls(), name.c_str(), settings.version, target.mode,
                settings.user_name.c_str(), settings.password.c_str(), settings.system_type.c_str(),
                settings.address_range.c_str(), settings.bind_ton, settings.bind_npi)
          : plugin.SMPPBind(session.sock, session.Tls(), name.c_str(), settings.version,
                            target.mode, settings.user_name.c_str(), settings.password.c_str(),
                            settings.system_type.c_str());
  if (status != 0) {
    failure = "SMPP Failure -- Unable to login to SMPP server with specified parameters:  " +
              std::string(plugin.SMPPErrorText(status));
    plugin.SMPPUnbind(session.sock, session.Tls(), name.c_str(), settings.version);
    if (session.ssl) Fenlis().sslFreeSession(session.ssl);
    session.ssl = nullptr;
    CloseSocketGracefully(session.sock);
    session.sock = -1;
    return false;
  }
  session.bound = true;
  return true;
}

void CloseSmppSession(const SmppLinkSettings& settings, std::string_view interface_name,
                      SmppSession& session) {
  // A session that is already closed, or was never opened, is left alone, so a second call does no
  // harm.
  if (session.sock < 0) return;
  const std::string name(interface_name);
  // Unbind also makes the plug-in forget the socket, so it runs even when the bind never held.
  Mordax().SMPPUnbind(session.sock, session.Tls(), name.c_str(), settings.version);
  session.bound = false;
  // Freed after the unbind, which still goes through the TLS session, and before the socket
  // beneath it closes.
  if (session.ssl) Fenlis().sslFreeSession(session.ssl);
  session.ssl = nullptr;
  // Drops the pointers to the freed session, so a later test of tls.pending finds none.
  session.tls = MordaxTlsIo{};
  CloseSocketGracefully(session.sock);
  session.sock = -1;
}

std::string BuildSmppSubmitOptions(const SMSMessageRecord& r, const SmppLinkSettings& settings) {
  std::string options;
  // The record's own options lead and the derived ones follow. With no options of its own, a
  // record from user u1 on a link with TLVs gives "LocalUser=u1; LongMessage=SAR" when service
  // type and validity are empty.
  AppendOption(options, r.smpp_options);
  if (!r.submit_user.empty()) AppendOption(options, "LocalUser=" + r.submit_user);
  if (!r.service_type.empty()) AppendOption(options, "ServiceType=" + r.service_type);
  // The message's own validity wins; the interface's value fills in when it has none.
  const std::string& validity = r.validity.empty() ? settings.validity : r.validity;
  if (!validity.empty()) AppendOption(options, "Validity=" + validity);
  // A message that already names a LongMessage method keeps it, and the default is not added
  // beside it.
  if (settings.use_tlv && FindNoCasePlain(r.smpp_options, "LongMessage=") == std::string::npos)
    AppendOption(options, "LongMessage=SAR");
  return options;
}

bool IsSmppThrottleStatus(int32_t status, bool throttle_for_queue_full) {
  // Status 0x58, throttled, counts in every case; 0x14, message queue full, counts only when the
  // interface asks for it.
  return status == 0x58 || (status == 0x14 && throttle_for_queue_full);
}

void ClassifySmppFailure(std::string_view interface_name, int32_t status,
                         bool throttle_for_queue_full, SendResult& result) {
  result.sent = false;
  // The entry point is tested first, so a failure can be classified even without a usable plug-in,
  // with an empty text.
  result.error_text = Mordax().SMPPErrorText ? Mordax().SMPPErrorText(status) : "";
  result.failure_code = static_cast<uint32_t>(status);
  result.check_max_age = true;
  // A message the plug-in cannot encode (an unknown SMPPOption_, a malformed UDH, more than 255
  // segments) never will be.
  if (IsSmppRejectErrorCode(interface_name, status) || status == 0x0A || status == 0x0B ||
      status == 0x66 || status == MORDAX_STATUS_BAD_REQUEST ||
      status == MORDAX_STATUS_TOO_MANY_SEGMENTS) {
    // Returning here gives the permanent verdict priority: a throttling status that the interface
    // lists as a reject code fails the message for good and is not treated as a connection
    // failure.
    result.permanent = true;
    return;
  }
  // Throttling and a broken link are no fault of the message: they never use up its last
  // attempt.
  if (status == 0x58 || status == 0x14 || status == MORDAX_STATUS_LINK_FAILED ||
      IsSmppThrottleStatus(status, throttle_for_queue_full))
    result.connection_failure = true;
}

void RecordSmscMessageId(std::string_view interface_name, const ClaimedMessage& m,
                         std::string_view smsc_message_id, std::string_view recipient) {
  if (smsc_message_id.empty()) return;
  // The id is needed to match a later receipt to its message, so it is stored only when a delivery
  // or non-delivery receipt was requested.
  if (!(m.record.flags & (kFlagReceiptRequested | kFlagNonDelReceiptRequested))) return;
  AddSmscMessageId(interface_name, m, smsc_message_id, recipient);
}

void AddSmscMessageId(std::string_view interface_name, const ClaimedMessage& m,
                      std::string_view smsc_message_id, std::string_view recipient) {
  // A failed store is logged and not reported to the caller, so it does not change the outcome of
  // the submit. The file name goes in without its extension, the same form that is given to the
  // plug-in as the gateway id.
  if (!SMSCMessageIdAdd(interface_name, smsc_message_id, Stem(m.file_name), m.record.submit_user,
                        m.sender, recipient)) {
    DebugLogF(kTag, "Unable to record SMSC message id %s of %s",
              std::string(smsc_message_id).c_str(), m.file_name.c_str());
  }
}

void YieldSmppSession(InterfaceThreadState& state, SmppSession& session,
                      const std::string& interface_name, uint32_t version, unsigned wait_ms,
                      bool write_held_lines) {
  if (wait_ms > 0 && write_held_lines) WriteHeldLogLines();  // no line waits with the thread
  int link_error = 0;
  Mordax().SMPPYield(session.sock, session.Tls(), interface_name.c_str(), version, wait_ms,
                     &link_error);
  // Taken after the call, so time spent waiting inside the yield does not count towards the time
  // since the last one.
  state.last_yield_tick = CurrentTickMs();
  // The flag is raised here but not cleared, so a quiet yield cannot hide an error found earlier.
  if (link_error) state.link_error = true;
}
