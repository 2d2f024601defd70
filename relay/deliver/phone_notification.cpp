// Notification of local phones: the four m-notification-ind variants, the content location of
// each recipient, and the three transports (PPG queue, IP notification queue, binary SMS files
// for the gateway) with their logging, counting and accounting.
#include "relay/deliver/phone_notification.h"

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "http/http_client.h"
#include "logs/user_message_log.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "queue/stats_counters.h"
#include "relay/core/address_match.h"
#include "relay/core/ip_notify_queue.h"
#include "relay/core/ppg_queue.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_directories.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_state.h"
#include "relay/core/relay_text.h"
#include "relay/dll/tolvex_dll.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace {

// Tag under which this file's debug log lines appear.
constexpr const char* kTag = "DeliverMMSMessage";
// Upper bound in bytes handed to FindWspHeader for a header copied out of the submitted PDU.
constexpr size_t kWorkBuffer = 2048;
// Already in hex, 64 digits for 32 bytes including the closing 00. Its length is counted in the
// "22" written before it in BuildNotificationVariants, so the two must change together.
constexpr const char* kNokiaContentType =
    "6170706C69636174696F6E2F766E642E7761702E6D6D732D6D65737361676500";

std::span<const uint8_t> Bytes(std::string_view pdu) {
  return {reinterpret_cast<const uint8_t*>(pdu.data()), pdu.size()};
}

// Two upper-case digits per byte, high nibble first: 0x8C gives "8C". Code that cuts push_hex
// counts digits, not bytes.
void AppendHex(std::string& hex, const uint8_t* data, size_t size) {
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < size; ++i) {
    hex.push_back(digits[data[i] >> 4]);
    hex.push_back(digits[data[i] & 15]);
  }
}
void AppendHex(std::string& hex, std::string_view bytes) {
  AppendHex(hex, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
void AppendHex(std::string& hex, const std::vector<uint8_t>& bytes) {
  AppendHex(hex, bytes.data(), bytes.size());
}

// Hex of the submitted header when present (and within the work buffer).
bool CopyHex(std::string_view pdu, uint8_t code, std::string& hex) {
  // On false hex is left untouched, so a caller can append a default header in its place.
  std::vector<uint8_t> header;
  if (!FindWspHeader(Bytes(pdu), code, header, kWorkBuffer)) return false;
  AppendHex(hex, header);
  return true;
}

// The push's address of the recipient: letters and digits kept, the rest "%xx".
std::string EscapeRecipient(std::string_view recipient, bool compact) {
  std::string out;
  char buf[4];
  // The unsigned type matters: a byte above 0x7F held in a signed char would print as eight hex
  // digits and be cut by the four-byte buffer.
  for (unsigned char c : recipient) {
    // With compact "+1555" becomes "I1555"; without it the plus takes the general path and gives
    // "%2b1555".
    if (compact && c == '+') {
      out.push_back('I');
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "%%%02x", c);
      out += buf;
    }
  }
  return out;
}

// A key or value of a queue or record line: nothing below 0x20, so no text ends a line early.
std::string LineSafe(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The cast keeps bytes of 0x80 and up, such as UTF-8 text, which would compare as negative
    // where char is signed and be dropped.
    if (static_cast<unsigned char>(c) >= 0x20) out.push_back(c);
  }
  return out;
}

// A new file of fixed content under a fresh unique name in dir, visible whole and durable. The
// bare name (no directory) on success, empty on failure.
std::string WriteNewQueueFile(const std::string& dir, std::string_view extension,
                              std::string_view content) {
  // The name is appended to dir as it stands, so dir must end with its separator.
  if (!platform::MakeDirectories(dir)) return {};
  platform::WholeFileOptions options;
  // An existing file is reported as EEXIST instead of being overwritten. That error leads to
  // another id, up to 100 times; any other error ends the attempt at once.
  options.replace_existing = false;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char name[32];
    std::snprintf(name, sizeof name, "%08X.%.*s", GetNextUniqueId(),
                  static_cast<int>(extension.size()), extension.data());
    int error = 0;
    if (platform::WriteWholeFile(dir + name, content, options, &error)) return name;
    if (error != EEXIST) {
      DebugLogF(kTag, "Error creating file %s%s: %s", dir.c_str(), name, std::strerror(error));
      return {};
    }
  }
  return {};
}

bool IsSmsUser(const MmsDeliveryArgs& args) {
  return StartsWithNoCase(args.sender, "SMS:");
}

// Decides how Account logs an "SMS:" user's notification: kPpg has its own form, kIp and kSms
// share the other.
enum class Transport { kPpg, kIp, kSms };

// Accounting of one notification; first: the phone's first queue file (MMS accounting once).
void Account(DeliveryContext& ctx, const PhoneNotification& n, const std::string& file,
             std::string_view udh, std::string_view data, Transport transport, bool first) {
  // Runs after the queue file has been written, so the quota and credit calls below charge without
  // holding anything back and their results are not used. The branches exclude one another: mail
  // origin first, then "SMS:" users, then other named senders. An empty sender or a "localsystem-"
  // one is not charged here.
  const MmsDeliveryArgs& args = ctx.args;
  const RelaySettings& settings = RelaySettingsRecord();
  const bool vasp = !args.sender.empty() && IsVaspAccount(args.sender);
  const std::string_view vasp_sender = vasp ? std::string_view(args.display_sender) : "";
  const std::string* request = args.request_text;
  if (args.email_origin) {
    if (first) {
      // A message from mail is checked against the quota of the receiving phone, not of the
      // sender.
      CheckMmsQuota(n.phone, 1, false, nullptr);
      MmsAccountingCallback(
          n.accounting_kind, args.sender.empty() ? args.display_sender : args.sender, n.phone,
          args.store_id, static_cast<uint32_t>(args.pdu.size()), "", vasp_sender, request);
    }
  } else if (IsSmsUser(args)) {
    // Drops the four characters of "SMS:", which IsSmsUser has just matched.
    const std::string user = args.sender.substr(4);
    if (transport == Transport::kPpg) {
      WriteUserSmsLog(user, "SendMMS", n.recipient, args.peer, "unknown", "SendMMS", false, 0, 0,
                      "", "");
      SmsAccountingCallback("SMSSend", user, n.recipient, "unknown");
    } else {
      WriteUserSmsLog(user, "SMSSubmit", n.phone, args.peer, file, "SendMMS", true, 0,
                      settings.binary_dcs, udh, data);
      SmsAccountingCallback("SMSSend", user, n.phone, file);
    }
    // One credit per queue file: a user pays for each SMS segment. The message goes even
    // when the balance refuses.
    ApplyUserCreditUnits(user, nullptr, 1, false);
    CheckMessageQuota(user, 1, false, nullptr);
  } else if (!args.sender.empty() && !StartsWithNoCase(args.sender, "localsystem-")) {
    if (first) {
      CheckMmsQuota(args.sender, 1, false, nullptr);
      MmsAccountingCallback(n.accounting_kind, args.sender, n.phone, args.store_id,
                            static_cast<uint32_t>(args.pdu.size()), "", vasp_sender, request);
    }
  }
}

// Writes the activity line and nothing else; the counters belong to CountOnce. A push split into
// three files therefore gives three log lines but is counted once.
void CountAndLog(DeliveryContext& ctx, const PhoneNotification& n, const std::string& file) {
  const MmsDeliveryArgs& args = ctx.args;
  LogActivity(n.log_kind, args.peer, args.sender.empty() ? args.display_sender : args.sender,
              n.phone, args.store_id, file, static_cast<uint32_t>(args.pdu.size()));
}

void CountOnce(const MmsDeliveryArgs& args) {
  // Counter 1 is for VASP senders and counter 0 for the rest; counter 2 rises in both cases.
  IncrementStatsCounter(!args.sender.empty() && IsVaspAccount(args.sender) ? 1 : 0, 1);
  IncrementStatsCounter(2, 1);
}

// The SMS files of one message's many phones, committed together: each writer's file joins the
// flusher's batches without waiting, and the call waits once for all of them before it logs
// and accounts the files that made it (the submitter is answered only after that).
struct DeferredFile {
  PhoneNotification n;
  std::string name;
  std::string udh;
  std::string data;
  size_t phone = 0;  // which phone of the message
};
// The commit callbacks keep a pointer to this object, so it must stay alive until Finish has seen
// pending_ reach zero. Add and the phone field belong to the sending thread; the mutex covers what
// the callbacks share with it.
class CommitBatch {
 public:
  void Add(PendingQueueFile&& file, const std::string& content, DeferredFile entry) {
    // The slot is reserved and pending_ raised before the commit starts, so a callback that runs
    // at once finds its result entry and cannot take the count below zero. The callback keeps an
    // index because the vectors may reallocate as more files are added.
    size_t index;
    {
      std::lock_guard<std::mutex> held(mutex_);
      index = files_.size();
      files_.push_back(std::move(entry));
      results_.push_back(0);
      ++pending_;
    }
    // The callback may run at once on this thread: no lock held here.
    CommitQueueFileAsync(std::move(file), content, [this, index](bool ok) {
      std::lock_guard<std::mutex> held(mutex_);
      results_[index] = ok ? 1 : 0;
      // Notifying under the lock keeps the waiter in Finish from returning, and the batch from
      // being destroyed, while the condition variable is still in use.
      if (--pending_ == 0) done_.notify_all();
    });
  }
  // Waits for every commit, then logs, counts and accounts the files in order.
  void Finish(DeliveryContext& ctx) {
    {
      // Once the count is zero no callback is left to write results_, so the loop below reads it
      // without the lock.
      std::unique_lock<std::mutex> held(mutex_);
      done_.wait(held, [this] { return pending_ == 0; });
    }
    // SIZE_MAX matches no phone number, as SendLocalPhoneNotifications counts from 1.
    size_t counted = SIZE_MAX;
    for (size_t i = 0; i < files_.size(); ++i) {
      if (!results_[i]) continue;
      const DeferredFile& f = files_[i];
      // True for the first file of a phone that was committed, which need not be its first
      // segment: with results 0, 1, 1 the second segment is counted and the third is not. This
      // relies on a phone's files standing next to each other in files_.
      const bool first = f.phone != counted;
      counted = f.phone;
      CountAndLog(ctx, f.n, f.name);
      if (first) CountOnce(ctx.args);
      Account(ctx, f.n, f.name, f.udh, f.data, Transport::kSms, first);
    }
  }
  // Raised by SendLocalPhoneNotifications before each send and copied into the entries that
  // SendViaSms adds, which ties the segments of one push together.
  size_t phone = 0;

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  size_t pending_ = 0;
  std::vector<DeferredFile> files_;
  std::vector<int> results_;
};
// Set while SendLocalPhoneNotifications runs its loop. When it is null SendViaSms commits each
// file itself and waits for it. Being per thread, it keeps sends on other threads out of this
// batch.
thread_local CommitBatch* t_batch = nullptr;

// The record's lines of a push the gateway SMS transport carries, kept for resending.
void RecordSmsNotification(DeliveryContext& ctx, const PhoneNotification& n) {
  const MmsDeliveryArgs& args = ctx.args;
  // The recipient is the key of each line, so control characters are removed from it. A push that
  // is not an MMS notification adds no lines at all.
  const std::string recipient = LineSafe(n.recipient);
  if (n.mms_notification) {
    ctx.records.notify_pdus += recipient + "=" + n.push_hex + "\r\n";
    ctx.records.notify_ids += recipient + "=" + std::to_string(n.push_tid) + "\r\n";
  }
  if (n.mms_notification && !args.sender.empty() && IsVaspAccount(args.sender)) {
    ctx.records.notify_users += recipient + "=" + LineSafe(args.sender) + "\r\n";
  }
}

// The PPG queue when a PPG is set, else the IP notification queue when the phone has an
// entry, else the gateway's SMS queue.
Transport TransportOf(const PhoneNotification& n, std::string* target) {
  // A configured PPG URL takes precedence for every phone. The callers here use the returned
  // transport and leave *target unread.
  if (!TolvexIniGetProfileString("WAPPPG", "URL", "", 151).empty()) return Transport::kPpg;
  if (GetIPNotifyTarget(n.phone, target)) return Transport::kIp;
  return Transport::kSms;
}

void SendViaSms(DeliveryContext& ctx, const PhoneNotification& n) {
  const MmsDeliveryArgs& args = ctx.args;
  const RelaySettings& settings = RelaySettingsRecord();
  // PrepareLocalPhoneNotifications may have added these lines already; the flag prevents a second
  // set. A push sent directly, without that step, gets them here.
  if (!n.recorded) RecordSmsNotification(ctx, n);

  // Sizes are in hex digits, two per byte. The plain UDH takes 14 digits, the one with an 8-bit
  // reference 24 and the one with a 16-bit reference 26, which is where 14, 24 and r come from.
  // With m = 140 one file holds 266 digits of push, and a segment 256 or 254. The piece size is
  // always even, so no byte is split between segments.
  const size_t m = settings.max_sms_segment_length_binary;
  const size_t r = settings.concat_ref_16bit ? 2 : 0;
  const size_t piece = 2 * m - 24 - r;
  const size_t length = n.push_hex.size();
  size_t count = 1;
  if (!settings.send_long_messages_as_is && length > 2 * m - 14) {
    // Rounds up: 600 digits in pieces of 256 give 599 / 256 + 1 = 3 segments, the last with 88
    // digits. Exactly 512 digits give 2.
    count = (length - 1) / piece + 1;
  }
  const bool separate = settings.separate_user_queues && IsVaspAccount(args.sender);
  const std::string dir = GetGatewayQueueDirectory(separate ? std::string_view(args.sender) : "",
                                                   static_cast<uint32_t>(n.entry_index));

  // Segment names are new only: a clash with a file already there takes a fresh reference.
  uint32_t reference = n.push_tid;
  std::vector<PendingQueueFile> files(count);
  for (int attempt = 0; attempt < 8; ++attempt) {
    bool clash = false;
    for (size_t i = 0; i < count && !clash; ++i) {
      if (count == 1) {
        files[i] = CreateUniqueFile(dir, "req");
        continue;
      }
      std::string sender = n.phone;
      SanitizeSarSender(sender);
      char tail[64];
      // Reference in hex, total, and position from 1: the second of three segments under reference
      // 0x2A ends in "-2a-3-2.req".
      std::snprintf(tail, sizeof tail, "-%x-%zu-%zu.req", reference, count, i + 1);
      int error = 0;
      files[i] = CreateNamedQueueFile(dir + "SAR-" + sender + tail, false, &error);
      // Only a name already taken counts as a clash. Another error leaves the entry invalid, for
      // the check after the loop to find.
      clash = !files[i].valid() && error == EEXIST;
    }
    if (!clash) break;
    // Segments already created under the old reference are given up too, since the whole set has
    // to share one reference.
    files.clear();
    files.resize(count);
    reference = NextPushTransactionId();
  }
  // Part of a push is of no use to the phone: when one segment cannot be created none is
  // queued, and the record, which keeps the push, has the notification retries send it whole.
  for (const PendingQueueFile& file : files) {
    if (file.valid()) continue;
    DebugLogF(kTag, "Push to %s not queued: a segment could not be created", n.phone.c_str());
    return;
  }

  bool first = true;
  for (size_t i = 0; i < count; ++i) {
    // The last piece may be shorter; substr stops at the end of the push.
    const std::string data = count == 1 ? n.push_hex : n.push_hex.substr(i * piece, piece);
    char udh[40];
    if (count == 1) {
      // The first byte gives the number of bytes that follow: 06 here, 0C and 0B in the two forms
      // below.
      std::snprintf(udh, sizeof udh, "0605040B8423F0");
    } else if (settings.concat_ref_16bit) {
      std::snprintf(udh, sizeof udh, "0C05040B8423F00804%04X%02X%02X", reference & 0xFFFF,
                    static_cast<unsigned>(count), static_cast<unsigned>(i + 1));
    } else {
      // Reference, total and position are the last three bytes: reference 0x2A, three segments,
      // the second one, ends in "2A0302". Only the low eight bits of the reference fit here, and
      // sixteen in the form above.
      std::snprintf(udh, sizeof udh, "0B05040B8423F00003%02X%02X%02X", reference & 0xFF,
                    static_cast<unsigned>(count), static_cast<unsigned>(i + 1));
    }
    std::string content = "[SMS]\r\n";
    AppendQueueFileLine(content, "SubmittedBy", args.submitted_by);
    content += "SubmitUser=localsystem-tolvex\r\n";
    AppendQueueFileLine(content, "PhoneNumber", n.phone);
    if (!args.sender_override.empty()) AppendQueueFileLine(content, "Sender", args.sender_override);
    AppendQueueFileLine(content, "Data", data);
    AppendQueueFileLine(content, "UDH", udh);
    content += "pid=00\r\n";
    char dcs[16];
    std::snprintf(dcs, sizeof dcs, "dcs=%02X\r\n", settings.binary_dcs);
    content += dcs;
    content += "Binary=1\r\n";
    for (const std::string& option : args.options) {
      // These two options are left out of the gateway file; the rest are copied as they came.
      if (StartsWithNoCase(option, "MMWAPURLOnly=") || StartsWithNoCase(option, "MMWAPTemplate-")) {
        continue;
      }
      // An option is a "key=value" line of the file; nothing in it may start another line.
      content += LineSafe(option) + "\r\n";
    }
    // Has to be read before the file is moved into the batch.
    const std::string name = platform::BaseNameOf(files[i].path());
    if (t_batch) {
      // Logging, counting and accounting of this file now wait for CommitBatch::Finish, so the
      // loop goes straight on to the next segment.
      t_batch->Add(std::move(files[i]), content, {n, name, udh, data, t_batch->phone});
      continue;
    }
    // A failed commit leaves first set, so the next segment that is written carries the
    // once-per-phone counting and accounting.
    if (!CommitQueueFile(files[i], content)) continue;
    CountAndLog(ctx, n, name);
    if (first) CountOnce(args);
    Account(ctx, n, name, udh, data, Transport::kSms, first);
    first = false;
  }
}

}  // namespace

uint16_t NotificationWebPort() {
  auto read = [](std::string_view key, std::string_view def) {
    return static_cast<uint16_t>(
        std::strtoul(TolvexIniGetProfileString("TOLVEX", key, def, 1024).c_str(), nullptr, 10));
  };
  // A missing WebPort gives 8080. A WebPort of 0, or text without a leading number, gives 0 and
  // falls through to WebPortDynamic; if that is missing too the result is 0.
  const uint16_t port = read("WebPort", "8080");
  return port != 0 ? port : read("WebPortDynamic", "0");
}

std::string BuildContentLocation(std::string_view host, uint16_t port, std::string_view store_id,
                                 std::string_view recipient, bool compact) {
  std::string url = "http://" + std::string(host);
  if (port != 80) url += ":" + std::to_string(port);
  url += "/";
  // Asking for the compact form is not enough: the id must have 20 characters and start with "20"
  // or "21", as the code below picks the date out of fixed positions. Other ids get the long form.
  const bool compact_form = compact && store_id.size() == 20 && store_id[0] == '2' &&
                            (store_id[1] == '0' || store_id[1] == '1');
  if (!compact_form) {
    url += std::string(store_id) + ".MMS?id=" + EscapeRecipient(recipient, false);
    return url;
  }
  auto number = [&](size_t at, size_t n) {
    return std::atoi(std::string(store_id.substr(at, n)).c_str());
  };
  char year[8];
  // Three year digits become two hex digits: 2024 gives 024, written "18", and 2124 gives 124,
  // written "7C".
  std::snprintf(year, sizeof year, "%02X", number(1, 3) & 0xFF);
  url += year;
  const int month = number(4, 2);
  // Months 1 to 9 keep their digit, and 10, 11 and 12 become A, B and C.
  url.push_back(month >= 1 && month <= 9 ? static_cast<char>('0' + month)
                                         : static_cast<char>('A' + (month - 10)));
  url.push_back(Base62DigitChar(number(6, 2)));
  url.push_back(Base62DigitChar(number(9, 2)));
  // The characters at positions 8 and 11 of the id are not carried over. The last eight are copied
  // unchanged, and the recipient follows the question mark without "id=".
  url += std::string(store_id.substr(12, 8)) + "?" + EscapeRecipient(recipient, true);
  return url;
}

// Builds one push prefix and then four bodies that grow with the version. The content location is
// left out because it differs per recipient; PrepareLocalPhoneNotifications appends it as the last
// header, so a finished push is a variant plus that header.
NotificationVariants BuildNotificationVariants(const DeliveryContext& ctx,
                                               const StoredMessageInfo& stored) {
  const MmsDeliveryArgs& args = ctx.args;
  const RelaySettings& s = RelaySettingsRecord();
  // Used when the PDU has no size header of its own. The limits apply in turn: 100000 bytes with
  // image conversion becomes 30704, and a configured maximum of 20480 lowers that to 20480. A
  // maximum of 0 means no limit.
  uint64_t announced = stored.size;
  if (s.convert_images && announced > 30704) announced = 30704;
  if (s.mms_notification_header_max_size != 0 && announced > s.mms_notification_header_max_size) {
    announced = s.mms_notification_header_max_size;
  }

  std::string push;
  char tid[8];
  std::snprintf(tid, sizeof tid, "%02X06", stored.push_tid);
  push = tid;
  if (s.nokia3510_compatible) {
    // "22" is the push header length, 34 bytes: the 32 of the content type and the two of "AF84"
    // below. The short form's "03" counts BE, AF and 84. SendPhoneNotification reads this byte to
    // find where the notification starts.
    push += std::string("22") + kNokiaContentType;
  } else {
    push += "03BE";
  }
  push += "AF84";

  std::string from = args.display_sender.empty() ? args.sender : args.display_sender;
  // Replaces the display sender as well: the national form is made from the submitting address.
  if (stored.national) from = MakeLocalNumber(args.sender);
  // Mail addresses and addresses that already carry a type stay as they are; "+1555" becomes
  // "+1555/TYPE=PLMN".
  if (!from.empty() && from.find('@') == std::string::npos &&
      from.find("/TYPE=") == std::string::npos) {
    from += "/TYPE=PLMN";
  }
  std::string from_bytes = "\x89";
  // The two extra bytes are the 0x80 token and the closing zero. Up to 30 the length is a single
  // byte, so 15 characters give 0x11. Above that 0x1F announces a uintvar: 40 characters give 1F
  // 2A.
  const size_t from_length = from.size() + 2;
  if (from_length <= 30) {
    from_bytes.push_back(static_cast<char>(from_length));
  } else {
    from_bytes.push_back(0x1F);
    std::vector<uint8_t> var;
    EncodeUintvar(static_cast<uint32_t>(from_length), var);
    from_bytes.append(reinterpret_cast<const char*>(var.data()), var.size());
  }
  from_bytes.push_back(static_cast<char>(0x80));
  from_bytes += from;
  from_bytes.push_back('\0');

  char tid_text[16];
  if (s.compact_mms_url) {
    // Keeps the low 12 bits: 0x12345678 is sent as "678".
    std::snprintf(tid_text, sizeof tid_text, "%03X", args.message_number & 0xFFF);
  } else {
    std::snprintf(tid_text, sizeof tid_text, "%08X", args.message_number);
  }
  const bool with_from = !s.short_mms_notification && !s.mms_notification_no_sender;
  const bool with_subject = !s.short_mms_notification && !s.mms_notification_no_subject;

  NotificationVariants variants;
  for (int v = 0; v < 4; ++v) {
    std::string& hex = variants.hex[v];
    hex = push;
    AppendHex(hex, std::string_view("\x8C\x82\x98", 3));
    AppendHex(hex, tid_text);
    // Ends the transaction id text, which was appended as the hex of its characters.
    hex += "00";
    const uint8_t version[2] = {0x8D, static_cast<uint8_t>(0x90 + v)};
    AppendHex(hex, version, 2);
    if (with_from) AppendHex(hex, from_bytes);
    if (with_subject) {
      std::vector<uint8_t> subject;
      // The field code and the closing zero alone take two bytes, so a subject that short has no
      // text and is left out.
      if (FindWspHeader(Bytes(args.pdu), 0x96, subject, kWorkBuffer) && subject.size() > 2) {
        AppendHex(hex, subject);
      }
    }
    // From here on each variant keeps the headers of the lower versions and adds its own. A header
    // the submitter did not send is skipped, or gets a default where one is given.
    if (v >= 1) CopyHex(args.pdu, 0x86, hex);
    if (!CopyHex(args.pdu, 0x8A, hex)) hex += "8A80";
    if (v >= 2) CopyHex(args.pdu, 0x8F, hex);
    // A size sent by the submitter wins over the announced size worked out above.
    if (!CopyHex(args.pdu, 0x8E, hex)) {
      std::vector<uint8_t> size = {0x8E};
      EncodeLongInteger(static_cast<uint32_t>(announced), size);
      AppendHex(hex, size);
    }
    // The default expiry is relative: 093A80 is 604800 seconds, seven days.
    if (!CopyHex(args.pdu, 0x88, hex)) hex += "88058103093A80";
    if (v >= 1) {
      for (uint8_t code : {0x9C, 0x9D, 0x9F, 0x9E}) CopyHex(args.pdu, code, hex);
    }
    if (v >= 2) CopyHex(args.pdu, 0xB1, hex);
    if (v >= 3) {
      for (uint8_t code : {0xB4, 0xB5, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBD}) {
        CopyHex(args.pdu, code, hex);
      }
    }
  }
  return variants;
}

void SendPhoneNotification(DeliveryContext& ctx, const PhoneNotification& n) {
  std::string target;
  // Chosen again at send time, independently of the choice made when the notification was
  // prepared.
  const Transport transport = TransportOf(n, &target);
  if (transport == Transport::kPpg) {
    // The m-notification-ind alone: the PPG adds its own push header.
    size_t skip = 6;
    // Four digits of transaction id and type and two of header length come first, then the headers
    // themselves. A length of "03" gives 6 + 2 * 3 = 12 digits to skip, and "22" gives 6 + 68 =
    // 74.
    if (n.push_hex.size() >= 6) {
      skip += 2 * std::strtoul(n.push_hex.substr(4, 2).c_str(), nullptr, 16);
    }
    std::string content = "[WAPPUSH]\r\n";
    AppendQueueFileLine(content, "PhoneNumber", n.phone);
    AppendQueueFileLine(content, "ContentType", n.ppg_content_type);
    if (n.mms_notification) content += "XWapApplicationId=x-wap-application:mms.ua\r\n";
    // A push with nothing after its headers gets an empty Data line.
    AppendQueueFileLine(content, "Data", skip < n.push_hex.size() ? n.push_hex.substr(skip) : "");
    const std::string name = WriteNewQueueFile(GetPPGQueueDirectory(), "req", content);
    if (name.empty()) return;
    CountAndLog(ctx, n, name);
    CountOnce(ctx.args);
    // One file carries the whole push, so it is also the phone's first.
    Account(ctx, n, name, "", "", Transport::kPpg, true);
    return;
  }
  if (transport == Transport::kIp) {
    std::string content = "[IPNotify]\r\n";
    AppendQueueFileLine(content, "PhoneNumber", n.phone);
    AppendQueueFileLine(content, "OriginalRecipient", n.recipient);
    // Unlike the PPG, this queue gets the push with its WSP header still on.
    AppendQueueFileLine(content, "PushData", n.push_hex);
    AppendQueueFileLine(content, "MessageID", ctx.args.store_id);
    const std::string name = WriteNewQueueFile(GetIPNotifyQueueDirectory(), "ipn", content);
    if (name.empty()) return;
    CountAndLog(ctx, n, name);
    CountOnce(ctx.args);
    Account(ctx, n, name, "", n.push_hex, Transport::kIp, true);
    return;
  }
  SendViaSms(ctx, n);
}

std::vector<PhoneNotification> PrepareLocalPhoneNotifications(DeliveryContext& ctx,
                                                             const StoredMessageInfo& stored) {
  const MmsDeliveryArgs& args = ctx.args;
  const RelaySettings& s = RelaySettingsRecord();
  const NotificationVariants variants = BuildNotificationVariants(ctx, stored);
  const uint16_t port = NotificationWebPort();
  // The user records are searched for a phone's MMS version only under these conditions; otherwise
  // default_mms_version applies to each recipient.
  const bool look_up =
      args.recipients.size() < 100 && !s.disable_mms_direct_delivery && GetRelayUserCount() >= 1;
  std::vector<PhoneNotification> out;
  for (size_t i = 0; i < args.recipients.size(); ++i) {
    // kinds runs parallel to recipients, one entry for each index.
    if (ctx.kinds[i] != RecipientKind::kPhone) continue;
    PhoneNotification n;
    n.entry_index = i;
    // Cleaned once here, as this text becomes the key of the record lines and part of the content
    // location.
    n.recipient = LineSafe(RecipientOfEntry(args.recipients[i]).substr(0, 512));
    n.phone = n.recipient;
    NormalizePhoneNumber(args.sender, n.phone);
    uint8_t version = s.default_mms_version;
    if (look_up) {
      unsigned char record[TOLVEX_RECORD_SIZE] = {0};
      std::string key = n.phone;
      // The record is looked up by the bare number, without its type suffix.
      const size_t type = FindNoCasePlain(key, "/TYPE=");
      if (type != std::string::npos) key.resize(type);
      // Byte 284 is taken as the version only when byte 283 holds 0xCE; without that mark the
      // default stays.
      if (TolvexFindUserRecord(key.c_str(), record) && record[283] == 0xCE) version = record[284];
    }
    ctx.records.pending += n.recipient + "=Pending\r\n";
    const char* label = version == 0x91   ? "1.1"
                        : version == 0x92 ? "1.2"
                        : version == 0x93 ? "1.3"
                                          : "1.0";
    ctx.records.versions += n.recipient + "=" + label + "\r\n";
    // Follows the same rule as the label, so the recorded version and the pushed variant agree:
    // 0x92 gives "1.2" and variant 2, and a value outside 0x91 to 0x93 gives "1.0" and variant 0.
    const int variant = version >= 0x91 && version <= 0x93 ? version - 0x90 : 0;
    std::string location = "\x83";
    location +=
        BuildContentLocation(ctx.notify_host, port, args.store_id, n.recipient, s.compact_mms_url);
    // The zero ends the URL text inside the header that starts with 0x83.
    location.push_back('\0');
    n.push_hex = variants.hex[variant];
    AppendHex(n.push_hex, location);
    n.push_tid = stored.push_tid;
    n.log_kind = "MMSIN";
    n.accounting_kind = args.email_origin ? "MMSEMail" : "MMSSend";
    std::string target;
    // The resend lines are added now so that they are in ctx.records before anything is queued.
    if (TransportOf(n, &target) == Transport::kSms) {
      RecordSmsNotification(ctx, n);
      n.recorded = true;
    }
    out.push_back(std::move(n));
  }
  return out;
}

void SendLocalPhoneNotifications(DeliveryContext& ctx,
                                 const std::vector<PhoneNotification>& notifications) {
  // Lives on this stack frame, so Finish must run before the function returns. PPG and IP
  // notifications pass the batch by and are logged and accounted inside the loop.
  CommitBatch batch;
  t_batch = &batch;
  for (const PhoneNotification& n : notifications) {
    ++batch.phone;
    SendPhoneNotification(ctx, n);
  }
  // Cleared before the wait, so that later sends on this thread do not reach for a batch that is
  // gone.
  t_batch = nullptr;
  batch.Finish(ctx);
}
