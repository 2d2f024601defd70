// The UCP and CIMD links: session set-up through the plug-in, one submit at a time, the
// keep-alive and idle yield at the end of a scan, the receive callbacks and the ReceivePort
// listener with its connection threads. The two kinds differ only in their row of kKinds.
#include "gateway/smsc/ucp_cimd_interface.h"
#include "gateway/smsc/smsc_receive.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "gateway/common/protocol_plugins.h"
#include "gateway/common/send_pacing.h"
#include "gateway/common/sms_accounting.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/inbound/inbound_filing.h"
#include "gateway/smsc/link_settings.h"
#include "gateway/smsc/send_pacing_rejects.h"
#include "gateway/smsc/smpp_interface.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "http/web_address.h"
#include "logs/message_logs.h"
#include "net/socket_close.h"
#include "net/tcp_connect.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_frame.h"
#include "text/text_format.h"
#include "text/value_rules.h"

using smsc_internal::StartsWithNoCase;
using smsc_internal::Stem;

namespace {

// Runs UCP and CIMD links through one class, with a table row per kind that hides the differing
// plug-in calls. A link connects and logs in, submits one message at a time, and at the end of a
// scan sends the keep-alive and yields to the plug-in. If receiving is on, a listener thread
// accepts connections from the SMSC and gives each its own thread, which yields until the link
// ends. Received messages arrive through the plug-in callbacks and share one path into logging and
// filing. Link health travels in state.link_error, and the listener's flags and connection count
// in a shared control block.
constexpr char kTag[] = "ThreadProcessModem";
constexpr size_t kOptionsSize = 751;
constexpr uint32_t kFailureCode = 11;
constexpr int kStopWaitSteps = 150;
constexpr int kStopStepMs = 100;
constexpr size_t kLargeSkipQueue = 20000;

const char* Safe(const char* text) {
  return text ? text : "";
}

// What differs between the two kinds.
struct KindRow {
  // Also handed to the listener's control block, from which its threads find their way back to
  // this row.
  LinkKind kind;
  // Stands before the address in an interface name and is removed, without regard to case, to get
  // the address.
  std::string_view prefix;
  const char* label;  // "UCP" / "CIMD"
  const char* dll;
  const char* listener_tag;
  const char* connection_tag;
  // Has to succeed before the other plug-in entries of the row are used, since those call straight
  // into the loaded table.
  bool (*bind)();
  void (*register_callbacks)();
  int (*connect)(int sock, const char* name, const char* host, uint16_t port);
  int (*login)(int sock, const char* name, const char* user, const char* password);
  // smsc_id (ULVANE_MESSAGE_ID_SIZE) gets the SMSC's id of an accepted message, when the kind
  // gives one.
  int (*submit)(int sock, const char* name, const char* sender, const char* options,
                const char* recipient, uint8_t pid, uint8_t dcs, const char* udh, const char* data,
                unsigned flags, int binary, char* smsc_id);
  // Gives the plug-in time on the socket for at most wait_ms; 0 means look and return.
  void (*yield)(int sock, const char* name, unsigned wait_ms);
  bool (*link_status)(int sock, const char* name);
  int (*keep_alive)(int sock, const char* name, const char* user);
  // Callers pass the result through Safe, so a status without a text gives an empty one.
  const char* (*error_text)(int status);
  bool (*is_reject)(std::string_view name, int32_t code);
  void (*load)(int number, std::string_view name, UcpCimdLinkSettings& settings);
  bool (*check_reload)(int number, std::string_view name, UcpCimdLinkSettings& settings);
};

// The CIMD entries take the name before the socket. The lambdas put the arguments in that order,
// so the link code can use one order for both kinds. They capture nothing, which is what lets them
// convert to the plain function pointers of the row.
const KindRow kCimd = {
    LinkKind::kCimd,
    "CIMD - ",
    "CIMD",
    "CORVISH.DLL",
    "ThreadProcessCIMDReceive",
    "ThreadProcessCIMDReceiveConnection",
    [] { return BindCorvish() != nullptr; },
    [] {
      Corvish().CIMDSetReceiveMessageCallback(CIMDReceiveMessageCallback);
      // The extended callback is an optional entry point, so it is tested before use; the plain
      // one is registered in either case.
      if (Corvish().CIMDSetReceiveMessageCallbackEx)
        Corvish().CIMDSetReceiveMessageCallbackEx(CIMDReceiveMessageCallbackEx);
    },
    [](int sock, const char* name, const char* host, uint16_t port) {
      return Corvish().CIMDConnect(name, sock, host, port);
    },
    [](int sock, const char* name, const char* user, const char* password) {
      return Corvish().CIMDBind(name, sock, user, password);
    },
    [](int sock, const char* name, const char* sender, const char* options, const char* recipient,
       uint8_t pid, uint8_t dcs, const char* udh, const char* data, unsigned flags, int binary,
       char*) {
      // This call has no place for an id, so the caller's buffer keeps the empty string it was set
      // up with.
      return Corvish().CIMDSubmitMessage(name, sock, sender, options, recipient, pid, dcs, udh,
                                         data, flags, binary);
    },
    [](int sock, const char* name, unsigned wait_ms) { Corvish().CIMDYield(name, sock, wait_ms); },
    [](int sock, const char* name) { return Corvish().CIMDCheckLinkStatus(name, sock) != 0; },
    [](int sock, const char* name, const char* user) {
      return Corvish().CIMDEnquireLink(name, sock, user);
    },
    [](int status) { return Corvish().CIMDErrorText(status); },
    IsCimdRejectErrorCode,
    LoadCimdLinkSettings,
    CheckReloadCimdSet,
};

// The UCP calls take the options as a late argument and get "" in the place where CIMD takes them.
const KindRow kUcp = {
    LinkKind::kUcp,
    "UCP - ",
    "UCP",
    "ULVANE.DLL",
    "ThreadProcessUCPReceive",
    "ThreadProcessUCPReceiveConnection",
    [] { return BindUlvane() != nullptr; },
    [] { Ulvane().UCPSetReceiveMessageCallback(UCPReceiveMessageCallback); },
    [](int sock, const char* name, const char* host, uint16_t port) {
      return Ulvane().UCPConnect(sock, name, host, port);
    },
    [](int sock, const char* name, const char* user, const char* password) {
      return Ulvane().UCPBind(sock, name, user, password);
    },
    [](int sock, const char* name, const char* sender, const char* options, const char* recipient,
       uint8_t pid, uint8_t dcs, const char* udh, const char* data, unsigned flags, int binary,
       char* smsc_id) {
      // An optional entry point that also returns the SMSC's message id. With the plain call the
      // id buffer stays as the caller prepared it.
      if (Ulvane().UCPSubmitMessageEx)
        return Ulvane().UCPSubmitMessageEx(sock, name, sender, "", recipient, pid, dcs, udh, data,
                                           flags, binary, options, smsc_id);
      return Ulvane().UCPSubmitMessage(sock, name, sender, "", recipient, pid, dcs, udh, data,
                                       flags, binary, options);
    },
    [](int sock, const char* name, unsigned wait_ms) { Ulvane().UCPYield(sock, name, wait_ms); },
    [](int sock, const char* name) { return Ulvane().UCPCheckLinkStatus(sock, name) != 0; },
    [](int sock, const char* name, const char* user) {
      return Ulvane().UCPEnquireLink(sock, name, user);
    },
    [](int status) { return Ulvane().UCPErrorText(status); },
    IsUcpRejectErrorCode,
    LoadUcpLinkSettings,
    CheckReloadUcpSet,
};

const KindRow& RowOf(LinkKind kind) {
  // Every kind other than kUcp gets the CIMD row.
  return kind == LinkKind::kUcp ? kUcp : kCimd;
}

void AppendOption(std::string& options, const std::string& item) {
  // The separator goes only between items, so the list never starts with "; ".
  AppendStringBounded(options, options.empty() ? item : "; " + item, kOptionsSize);
}

bool StartListener(const std::shared_ptr<UcpCimdListenerControl>& control, const KindRow& row) {
  // The thread needs an owner of its own, because the link may be destroyed while the thread is
  // still finishing.
  std::shared_ptr<UcpCimdListenerControl> shared = control;
  if (StartFramedThread(row.listener_tag, [shared] { ThreadProcessUcpCimdReceive(shared); }))
    return true;
  DebugLog(row.listener_tag, "Error starting thread");
  // Marks the listener as finished, so StopListener doesn't wait 15 s for a thread that never ran.
  control->ended = true;
  return false;
}

// Waits for the accepting thread and for the connection threads as well, since those run on by
// themselves after the listener has ended. After 150 steps of 100 ms it gives up and returns.
void StopListener(UcpCimdListenerControl& control) {
  control.stop = true;
  for (int i = 0; i < kStopWaitSteps && (!control.ended || control.connections > 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(kStopStepMs));
}

class UcpCimdLink : public InterfaceLink {
 public:
  // Prepares the settings and the address but opens no session; Connect does that. The listener is
  // independent of the session and stays up across reconnects until the link is destroyed.
  UcpCimdLink(InterfaceThreadState& state, const KindRow& row)
      : row_(row), name_(state.interface_name) {
    row_.load(state.interface_number, name_, settings_);
    std::string_view target = name_;
    if (StartsWithNoCase(target, row_.prefix)) target.remove_prefix(row_.prefix.size());
    ResolveLocalWebAddress(target, host_, port_, true);
    if (row_.bind() && settings_.receive) {
      // Must come before the listener starts, or a message on an early connection would find no
      // callback.
      row_.register_callbacks();
      listener_ = std::make_shared<UcpCimdListenerControl>();
      listener_->interface_name = name_;
      listener_->kind = row_.kind;
      StartListener(listener_, row_);
    }
  }
  // May take up to 15 s when a listener or connection thread is slow to end.
  ~UcpCimdLink() override {
    CloseSession();
    if (listener_) StopListener(*listener_);
  }

  LinkRoutingSettings RoutingSettings() const override {
    LinkRoutingSettings routing;
    routing.route_name = settings_.route_name;
    routing.sender_list = settings_.sender_list;
    routing.first_sender = settings_.first_sender;
    routing.sender_override = settings_.sender_override;
    routing.disable_delivery_receipt = settings_.disable_delivery_receipt;
    return routing;
  }

  bool Connect(InterfaceThreadState& state, std::string& failure) override;
  void Disconnect(InterfaceThreadState&) override { CloseSession(); }
  // Replaces the settings only. The address, taken from the interface name, and the open session
  // are left as they are.
  bool CheckReload(InterfaceThreadState& state) override {
    return row_.check_reload(state.interface_number, name_, settings_);
  }
  // Reads the flag alone and asks the plug-in nothing; AfterFile and EndOfScan keep the flag up to
  // date.
  bool IsLinkUp(const InterfaceThreadState& state) const override { return !state.link_error; }
  SendResult Send(InterfaceThreadState& state, ClaimedMessage& message) override;
  void AfterFile(InterfaceThreadState& state) override {
    // Send raises the flag for every failed submit. Asking the plug-in here tells a refused
    // message on a working link, which clears it, from a lost connection, which keeps it.
    if (state.link_error) state.link_error = !LinkStatus();
  }
  void EndOfScan(InterfaceThreadState& state) override;

 private:
  std::string Failure(const std::string& rest) const {
    return std::string(row_.label) + " Failure -- " + rest;
  }
  // The test of sock_ comes first, so a closed session counts as down without handing -1 to the
  // plug-in.
  bool LinkStatus() const { return sock_ >= 0 && row_.link_status(sock_, name_.c_str()); }
  // Resetting sock_ makes a second call harmless, as when Disconnect is followed by the
  // destructor. Without it the descriptor, perhaps reused by then, would be closed twice.
  void CloseSession() {
    if (sock_ < 0) return;
    CloseSocketGracefully(sock_);
    sock_ = -1;
  }
  unsigned IdleWait(const InterfaceThreadState& state) const;

  const KindRow& row_;
  std::string name_;
  UcpCimdLinkSettings settings_;
  std::string host_;
  uint16_t port_ = 0;
  int sock_ = -1;
  std::shared_ptr<UcpCimdListenerControl> listener_;
};

// Goes through load, socket, optional local bind, connect and login, and on any failure closes the
// socket and leaves sock_ at -1 with the reason in failure. Expects no open session on entry, as
// the new descriptor overwrites sock_.
bool UcpCimdLink::Connect(InterfaceThreadState& state, std::string& failure) {
  // Tried again on each connect, so a plug-in that failed to load earlier can still come up.
  if (!row_.bind()) {
    failure = Failure(std::string("Support DLL ") + row_.dll + " did not initialize");
    return false;
  }
  sock_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) {
    failure = Failure("General Socket Error");
    return false;
  }
  // With port 0 the system chooses a local port at connect time and no bind is needed.
  if (settings_.local_port != 0) {
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<uint16_t>(settings_.local_port));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // Lets a reconnect take the same fixed port while the previous connection is still in
    // TIME_WAIT; otherwise the bind would fail for that time.
    int on = 1;
    ::setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // An address that can't be parsed stops the set-up here, before bind is tried with it. An
    // empty one leaves INADDR_ANY in place.
    if ((!settings_.bind_ip.empty() && !ParseIPv4Address(settings_.bind_ip, local.sin_addr)) ||
        ::bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      failure = Failure(Printf("Unable to bind to local %s port %u", row_.label,
                               static_cast<unsigned>(settings_.local_port)));
      ::close(sock_);
      sock_ = -1;
      return false;
    }
    DebugLogF(kTag, "Debug:  %s local port bound to %u", row_.label,
              static_cast<unsigned>(settings_.local_port));
  }
  if (row_.connect(sock_, name_.c_str(), host_.c_str(), port_) != 0) {
    failure = Failure(Printf("Unable to connect to %s server at %s:%u", row_.label, host_.c_str(),
                             static_cast<unsigned>(port_)));
    CloseSession();
    return false;
  }
  const int status =
      row_.login(sock_, name_.c_str(), settings_.user_name.c_str(), settings_.password.c_str());
  if (status != 0) {
    failure =
        Failure(Printf("Unable to login to %s server with specified parameters:  ", row_.label)) +
        Safe(row_.error_text(status));
    CloseSession();
    return false;
  }
  // The login counts as activity, so the first keep-alive is due a full interval from now.
  state.last_activity_tick = CurrentTickMs();
  return true;
}

// Builds the options, waits out the send interval, submits and turns the status into a result.
// Success records the SMSC's id and refreshes the activity time; failure raises link_error and
// leaves it to AfterFile to find out whether the link is really down.
SendResult UcpCimdLink::Send(InterfaceThreadState& state, ClaimedMessage& m) {
  SendResult result;
  const SMSMessageRecord& r = m.record;
  // A copy is normalised, so the record keeps the number as it was given.
  std::string recipient = r.recipient;
  NormalisePhoneNumber(recipient, nullptr);
  const std::string gateway_id = Stem(m.file_name);
  // A user data header makes the message binary even when the record doesn't say so.
  const bool binary = r.binary || !r.udh.empty();
  std::string options;
  if (!r.billing_info.empty()) AppendOption(options, "BillingInfo=" + r.billing_info);
  if (!r.submit_user.empty()) AppendOption(options, "LocalUser=" + r.submit_user);
  // Added to every message, and last: file "A1B2.req" with billing info "77" gives
  // "BillingInfo=77; OurMsgId=A1B2".
  AppendOption(options, "OurMsgId=" + gateway_id);
  // Placed right before the submit so that the pause separates the submits themselves. The tick it
  // returns is the base for the next message.
  state.last_send_tick = WaitForInterval(state.send_interval, state.last_send_tick);

  // Starts empty because not every submit call fills it.
  char smsc_id[ULVANE_MESSAGE_ID_SIZE] = "";
  const int status =
      row_.submit(sock_, name_.c_str(), m.sender.c_str(), options.c_str(), recipient.c_str(), r.pid,
                  r.dcs, r.udh.c_str(), r.data.c_str(), r.flags, binary ? 1 : 0, smsc_id);
  if (status == 0) {
    state.last_activity_tick = CurrentTickMs();
    result.sent = true;
    // Guarantees an end to the string even if the plug-in used every byte of the buffer.
    smsc_id[sizeof smsc_id - 1] = 0;
    // In the store, not the plug-in, so a receipt after a restart still finds its message.
    RecordSmscMessageId(name_, m, smsc_id, recipient);
    // No SMSC id on the SMSOUT line; the accounting gets the file's own receipt id there.
    result.accounting_message_id = r.receipt_message_id;
    return result;
  }
  // Raised for a plain refusal too; the flag is a suspicion here, not a finding.
  state.link_error = true;
  result.error_text = Safe(row_.error_text(status));
  // The same code for every status. The plug-in's own status survives only in the text and in the
  // permanent flag.
  result.failure_code = kFailureCode;
  result.check_max_age = true;
  // Decided by interface name as well as by code, so the same status may be final on one link and
  // not on another.
  result.permanent = row_.is_reject(name_, status);
  return result;
}

// Gives the yield time in milliseconds, normally 1, so that the next scan starts almost at once. A
// large skip queue lengthens it, and a keep-alive coming due shortens it.
unsigned UcpCimdLink::IdleWait(const InterfaceThreadState& state) const {
  unsigned wait = 1;
  const size_t skipped = state.skip_queue.entries.size();
  // 20001 skipped entries give 2 ms, 35000 give 3, and from 50000 on it stays at 5.
  if (skipped > kLargeSkipQueue) wait = static_cast<unsigned>(std::min<size_t>(5, skipped / 10000));
  if (settings_.keep_alive_seconds > 0) {
    const uint32_t passed = CurrentTickMs() - state.last_activity_tick;
    const uint32_t limit = settings_.keep_alive_seconds * 1000;
    // With 3 ms left until the keep-alive, a wait of 5 becomes 3. The first branch keeps the
    // unsigned subtraction from wrapping once the limit has passed.
    wait = passed >= limit ? 0 : std::min<unsigned>(wait, limit - passed);
  }
  return wait;
}

// Runs the keep-alive, takes the link status and then yields, in that order, so no yield is spent
// on a link already known to be down.
void UcpCimdLink::EndOfScan(InterfaceThreadState& state) {
  const uint32_t keep_alive_ms = settings_.keep_alive_seconds * 1000;
  // A raised link_error sends the enquiry at once instead of waiting for the interval, as a test
  // of the doubtful link. An interval of 0 turns both off.
  if (keep_alive_ms > 0 &&
      (state.link_error || CurrentTickMs() - state.last_activity_tick > keep_alive_ms)) {
    if (row_.keep_alive(sock_, name_.c_str(), settings_.user_name.c_str()) == 0) {
      state.link_error = false;
      state.last_activity_tick = CurrentTickMs();
    } else {
      state.link_error = true;
    }
  }
  // The plug-in's link status has the last word, whatever the enquiry returned.
  state.link_error = !LinkStatus();
  if (!state.link_error && !IsStopping()) {
    row_.yield(sock_, name_.c_str(), IdleWait(state));
    state.last_yield_tick = CurrentTickMs();
  }
}

// One connection an SMSC opened to the listener, served until it ends.
void ServeConnection(std::shared_ptr<UcpCimdListenerControl> control, int sock, std::string peer) {
  // The control block carries only the kind, and the row is looked up from it, so one thread body
  // serves both.
  const KindRow& row = RowOf(control->kind);
  DebugLogF(row.connection_tag, "Processing %s connection from %s...\n", row.label, peer.c_str());
  // Named for the interface, so a receipt on it is looked up under that interface's ids.
  const char* name = control->interface_name.c_str();
  while (!IsStopping() && !control->stop && row.link_status(sock, name)) row.yield(sock, name, 1);
  // Reached when the SMSC hangs up as well as on a stop; this thread owns the socket and is the
  // one to close it.
  CloseSocketGracefully(sock);
  DebugLog(row.connection_tag, "Releasing Connection");
  // Comes last, so once StopListener sees 0 the sockets are closed and the threads have nothing
  // left to do with the plug-in.
  --control->connections;
}

// The common steps of the two receive callbacks: debug line, SMSIN line, accounting, filing.
int ReceiveMessage(const char* tag, const char* interface_name_c, const char* sender_c,
                   const char* recipient_c, uint8_t pid, uint8_t dcs, const char* udh_c,
                   const char* data_c, unsigned flags, int binary, const char* smsc_id_c,
                   const char* extra_c, bool extended) {
  // Null arguments become empty views here, before the first use, so the rest needs no null tests.
  const std::string_view interface_name = Safe(interface_name_c);
  const std::string_view sender = Safe(sender_c);
  const std::string_view recipient = Safe(recipient_c);
  const std::string_view udh = Safe(udh_c);
  const std::string_view data = Safe(data_c);
  const std::string_view smsc_id = Safe(smsc_id_c);
  const std::string_view extra = Safe(extra_c);
  if (Settings().debug) {
    char head[64];
    std::string line = "inbound message:  sender=" + std::string(sender);
    if (extended) line += ", recip=" + std::string(recipient);
    // The short format leaves out the flags. The surplus argument is still passed, which is
    // allowed: printf functions evaluate it and ignore it.
    std::snprintf(head, sizeof head,
                  extended ? ", pid=%X, dcs=%X, msgFlags=%X" : ", pid=%X, dcs=%X", pid, dcs, flags);
    line += head;
    line += ", udh=" + std::string(udh) + ", msg=" + std::string(data);
    if (extended && !extra.empty()) line += ", extraParms=" + std::string(extra);
    DebugLog(tag, line);
  }
  // A receipt still to be resolved is logged by the receipt worker, once its id is mapped.
  if (!ParseSmppReceiveExtras(extra).resolve_receipt_id)
    LogReceivedMessage(interface_name, sender, recipient, binary != 0, pid, dcs, udh, data,
                       smsc_id);
  // The filing takes a pointer to a string, not a view, hence the copy. It gets null when the
  // callback has no extra parameters or they are empty.
  std::string extras(extra);
  ProcessInboundSMS(interface_name, sender, recipient, udh, data, pid, dcs, flags, binary != 0,
                    smsc_id, extended && !extras.empty() ? &extras : nullptr, std::string_view(),
                    std::string_view());
  return 1;
}

}  // namespace

std::unique_ptr<InterfaceLink> MakeUcpCimdLink(InterfaceThreadState& state, LinkKind kind) {
  // The row is one of the two constants above, so the reference the link keeps stays valid for its
  // whole life.
  return std::make_unique<UcpCimdLink>(state, RowOf(kind));
}

extern "C" int UCPReceiveMessageCallback(const char* interface_name, const char* sender,
                                         const char* recipient, unsigned char pid,
                                         unsigned char dcs, const char* udh_hex, const char* data,
                                         unsigned flags, int binary, const char* smsc_message_id,
                                         const char* extra) {
  // Passing true as the last argument puts the recipient, flags and extra parameters in the debug
  // line and hands the extras to the filing.
  return ReceiveMessage("UCPReceiveMessageCallback", interface_name, sender, recipient, pid, dcs,
                        udh_hex, data, flags, binary, smsc_message_id, extra, true);
}

extern "C" int CIMDReceiveMessageCallback(const char* interface_name, const char* sender,
                                          const char* recipient, unsigned char pid,
                                          unsigned char dcs, const char* udh_hex, const char* data,
                                          int binary) {
  // This callback carries no flags, message id or extra parameters, so 0 and empty strings stand
  // in, and false leaves them out of the debug line.
  return ReceiveMessage("CIMDReceiveMessageCallback", interface_name, sender, recipient, pid, dcs,
                        udh_hex, data, 0, binary, "", "", false);
}

extern "C" int CIMDReceiveMessageCallbackEx(const char* interface_name, const char* sender,
                                            const char* recipient, unsigned char pid,
                                            unsigned char dcs, const char* udh_hex,
                                            const char* data, unsigned flags, int binary,
                                            const char* smsc_message_id, const char* extra) {
  return ReceiveMessage("CIMDReceiveMessageCallbackEx", interface_name, sender, recipient, pid, dcs,
                        udh_hex, data, flags, binary, smsc_message_id, extra, true);
}

// Loads its own copy of the settings, so it shares nothing with the link but the control block.
// Port and bind address are read once and hold until the thread ends.
void ThreadProcessUcpCimdReceive(std::shared_ptr<UcpCimdListenerControl> control) {
  const KindRow& row = RowOf(control->kind);
  const char* tag = row.listener_tag;
  UcpCimdLinkSettings settings;
  row.load(-1, control->interface_name, settings);
  // Without a port there is nothing to listen on. That is a normal end, so nothing is logged.
  if (settings.receive_port == 0) {
    control->ended = true;
    return;
  }
  // Used for each set-up error: it logs, closes the socket if there is one and marks the listener
  // as ended. The thread returns straight after it.
  auto fail = [&](int sock, const char* what) {
    const std::string text = std::string(row.label) + " Receive Failure -- " + what;
    LogOutMessage("System", "", control->interface_name, text);
    DebugLog(tag, text);
    if (sock >= 0) ::close(sock);
    control->ended = true;
  };
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail(-1, "General Socket Error");
  // Allows the port to be bound again right after a restart, while old connections on it are still
  // in TIME_WAIT.
  int on = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(settings.receive_port));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if ((!settings.bind_ip.empty() && !ParseIPv4Address(settings.bind_ip, addr.sin_addr)) ||
      ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return fail(listener, "Socket Bind Error");
  if (::listen(listener, 100) != 0) return fail(listener, "Socket listen Error");
  DebugLogF(tag, "%s Receive started on port %u", row.label, settings.receive_port);
  while (!IsStopping() && !control->stop) {
    // Short steps, so a stop request is seen at once.
    fd_set set;
    // select overwrites the set with its result, so it has to be filled again in each round.
    FD_ZERO(&set);
    FD_SET(listener, &set);
    // Linux writes the time left back into this, so it too is set anew; reused, it would reach 0
    // and the loop would spin.
    timeval wait{0, 100000};
    const int ready = ::select(listener + 1, &set, nullptr, nullptr, &wait);
    // A signal is no fault of the socket, so the wait just starts over. Any other error ends the
    // listener through the normal close below.
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) break;
    if (ready == 0) continue;
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int sock = ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_CLOEXEC);
    if (sock < 0) continue;
    char dotted[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &peer.sin_addr, dotted, sizeof dotted);
    // Counted before the thread exists, so StopListener can't see 0 while a connection is on its
    // way to its thread. A failed start takes it back.
    ++control->connections;
    std::string peer_text = dotted;
    // The captured control keeps the block alive for the connection, which may outlast both this
    // thread and the link.
    if (!StartFramedThread(row.connection_tag, [control, sock, peer_text] {
          ServeConnection(control, sock, peer_text);
        })) {
      --control->connections;
      DebugLog(tag, "Error starting thread");
      ::close(sock);
    }
  }
  ::close(listener);
  // Set after the close, so whoever sees it knows the listening socket is gone. Connections may
  // still be running then and are counted separately.
  control->ended = true;
}
