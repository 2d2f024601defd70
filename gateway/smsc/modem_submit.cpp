// Modem message submission: the SMS-SUBMIT (addresses, relative validity, user data and its
// length) and the AT+CMGS dialogue.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>

#include "gateway/common/send_pacing.h"
#include "gateway/common/submission_utilities.h"
#include "gateway/smsc/modem_interface.h"
#include "gateway/smsc/modem_pdu.h"
#include "gateway/smsc/smsc_text_internal.h"
#include "logs/message_logs.h"
#include "logs/user_message_log.h"
#include "quendal/ini_access.h"
#include "runtime/debug_log.h"
#include "runtime/stop_flag.h"
#include "text/charset.h"
#include "text/connection_names.h"
#include "text/value_rules.h"

namespace {

// Turns one claimed message into an AT+CMGS exchange with the modem. SendModemMessage runs the
// configured pre-send commands, waits out the send interval and makes up to kMaxAttempts tries; in
// PDU mode BuildSubmitPdu assembles a fresh hex SMS-SUBMIT for each try. A try goes command,
// prompt, body, answer, and BreakOut brings the modem back to command mode when that order is
// broken. The counter here is shared by the whole process, so it is atomic.
std::atomic<uint8_t> g_message_reference{0};

// Only the low byte is kept, so the result is two digits and fits text with its terminator.
std::string Hex2(unsigned value) {
  char text[3];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

}  // namespace

// The first octet counts digits, without the "+", and the digits follow in swapped pairs with F
// filling an odd end: "+12345" gives 05, 91, then 21 43 F5. An empty number is the single octet
// 00, with no type octet after it.
std::string EncodePduAddress(std::string_view number) {
  if (number.empty()) return "00";
  std::string type = "81";
  if (number.front() == '+') {
    type = "91";
    number.remove_prefix(1);
  }
  std::string out = Hex2(static_cast<unsigned>(number.size())) + type;
  for (size_t i = 0; i < number.size(); i += 2) {
    out += i + 1 < number.size() ? number[i + 1] : 'F';
    out += number[i];
  }
  return out;
}

uint8_t NextModemMessageReference() {
  uint8_t current = g_message_reference.load();
  uint8_t next;
  // A failed exchange reloads current, so next is worked out again from the newer value. 255 wraps
  // to 0, which is replaced by 1, so the references run from 1 to 255 and round again.
  do {
    next = static_cast<uint8_t>(current + 1);
    if (next == 0) next = 1;
  } while (!g_message_reference.compare_exchange_weak(current, next));
  return next;
}

int RelativeValidityOctet(std::string_view validity) {
  int days = 0;
  int hours = 0;
  int minutes = 0;
  if (!ParseValidityPeriod(validity, &days, &hours, &minutes)) return -1;
  // Minutes past the 5-minute range go in hours, hours past a day in whole days (rounded up),
  // so a period is never cut shorter than asked.
  if (minutes > 715) hours = (minutes + 59) / 60;
  // Must follow the minutes step, whose result it carries on: 1500 minutes become 1559 / 60 = 25
  // hours, then 48 / 24 = 2 days, octet 168. The cap of 30 days keeps the octet at 196 or below.
  if (hours > 24) days = (hours + 23) / 24;
  if (days > 0) return std::min(days, 30) + 166;
  // Two steps an hour from here: 12 hours give 143, 13 give 145, and 24 give 167, the same octet
  // as one day.
  if (hours >= 12) return (hours - 12) * 2 + 143;
  if (hours > 0) return (hours * 60 + 4) / 5;
  return (minutes + 4) / 5;
}

std::string BuildSubmitPdu(const SubmitPduInput& in, unsigned* tpdu_length) {
  std::string sca;
  if (!in.exclude_smsc) {
    sca = EncodePduAddress(in.smsc_address);
    // The service centre's length counts octets including the type, not digits as a recipient's
    // does: "0591" + "2143F5" is 10 characters, so 10 / 2 - 1 = 4 replaces the 05. An empty
    // address stays the lone 00.
    if (sca.size() > 2) sca.replace(0, 2, Hex2(static_cast<unsigned>(sca.size() / 2 - 1)));
  }
  const int validity = RelativeValidityOctet(in.validity);
  unsigned first = 0x01;
  if (in.udh_present) first |= 0x40;
  if (in.flags & 0x02) first |= 0x20;
  if (validity >= 0) first |= 0x10;
  if (in.flags & 0x01) first |= 0x80;
  std::string pdu = sca + Hex2(first);
  pdu += in.zero_reference ? std::string("00") : Hex2(NextModemMessageReference());
  pdu += EncodePduAddress(in.recipient);
  pdu += Hex2(in.pid) + Hex2(in.dcs);
  // Present under the same test that set bit 0x10 in the first octet. The fields are read by
  // position, so the two tests must stay alike.
  if (validity >= 0) pdu += Hex2(static_cast<unsigned>(validity));
  // The length stands before the data but is known only after encoding, so 00 holds its place
  // until the replace below. It counts septets for a 7-bit dcs and octets otherwise.
  const size_t length_at = pdu.size();
  pdu += "00";
  size_t length = 0;
  const bool seven_bit = IsDcsGsm7Bit(in.dcs);
  if (in.text && seven_bit) {
    const Septets septets = Utf8ToGsm(in.user_data, 500);
    pdu += PackSeptetsToHex(septets);
    length = septets.size();
  } else if (in.text) {
    for (unsigned char c : in.user_data) pdu += Hex2(c);
    length = in.user_data.size();
  } else {
    // Here user_data is already hex, two characters an octet. For a 7-bit dcs the septets are
    // packed, so their number has to be worked back from the octets.
    std::string data = in.user_data;
    size_t n = data.size() / 2;
    if (!seven_bit) {
      length = n;
    } else {
      const size_t udh_octets = in.udh_present && n > 0 ? ParseHexNumber(data.substr(0, 2)) + 1 : 0;
      if (in.udh_present && n == udh_octets) {
        // A header with no text after it: 6 octets leave 6 % 7 = 6, so a zero octet makes them 7
        // and the length 7 * 8 / 7 = 8.
        if (n % 7 > 1) {
          data += "00";
          ++n;
        }
        length = n * 8 / 7;
      } else {
        length = n * 8 / 7;
        const std::string_view tail =
            std::string_view(data).substr(data.size() >= 2 ? data.size() - 2 : 0);
        // Seven octets can hold 7 or 8 septets. The last septet fills the upper seven bits of the
        // last octet, so a tail of 00 or 01 means those bits are zero and count as padding: 7
        // octets ending in 01 give 7, not 8.
        if (length != 0 && length % 8 == 0 && (tail == "00" || tail == "01")) --length;
      }
    }
    pdu += data;
  }
  pdu.replace(length_at, 2, Hex2(static_cast<unsigned>(length)));
  // AT+CMGS wants the octets of the TPDU alone, so the service centre part is left out although it
  // is sent in the body.
  if (tpdu_length) *tpdu_length = static_cast<unsigned>((pdu.size() - sca.size()) / 2);
  return pdu;
}

// The send dialogue: AT+CMGS, the prompt, the body, the final answer.

namespace {

constexpr char kSendTag[] = "ThreadProcessModem";
constexpr uint32_t kFailedForGoodCode = 69;
constexpr int kMaxAttempts = 10;

void RunSendCommands(ModemChannel& ch, std::string_view prefix) {
  const std::string section = EncodeConnectionName(ch.device_name);
  // Keys are numbered from 1 and the first empty one ends the list, so a gap hides the commands
  // after it. A command that fails is logged and the next one still runs.
  for (unsigned n = 1; !IsStopping(); ++n) {
    const std::string key = std::string(prefix) + std::to_string(n);
    const std::string command = SMSIniGetProfileString(section, key, "", 501);
    if (command.empty()) break;
    DebugLog(kSendTag, command);
    std::string answer;
    if (!SendModemCommand(ch, command + "\r")) {
      DebugLog(kSendTag, "Error sending command: " + key);
    } else if (!ReadModemResponse(ch, answer, 30)) {
      DebugLog(kSendTag, "Error waiting for response to command: " + key);
    } else {
      DebugLog(kSendTag, answer);
    }
  }
}

// ESC, CR, then command; up to 10 answers of 1 s read and logged.
void BreakOut(ModemChannel& ch, std::string_view command) {
  // Escape leaves a pending body prompt; without it the modem would take the command below as
  // message text. The answers are then read off so that a stale one is not taken for the next
  // command's.
  SendModemCommand(ch, "\x1b");
  ModemPause(100);
  SendModemCommand(ch, "\r");
  SendModemCommand(ch, command);
  std::string answer;
  for (int i = 0; i < 10 && !IsStopping(); ++i) {
    if (!ReadModemResponse(ch, answer, 1) || answer.empty()) break;
    DebugLog(kSendTag, "IN: " + answer);
  }
}

// "ERROR - Modem Response (n):  " and the answer with control characters as blanks.
std::string ResponseError(int n, std::string_view answer) {
  std::string text = "ERROR - Modem Response (" + std::to_string(n) + "):  ";
  for (char c : answer) {
    if (text.size() >= 498) break;
    text += static_cast<unsigned char>(c) < 32 ? ' ' : c;
  }
  return text;
}

}  // namespace

SendResult SendModemMessage(ModemSendContext& cx, InterfaceThreadState& st, ClaimedMessage& m) {
  ModemChannel& ch = *cx.channel;
  const ModemLinkSettings& s = *cx.settings;
  const SMSMessageRecord& r = m.record;
  SendResult result;
  m.sender = s.phone_number.empty() ? r.sender : s.phone_number;
  std::string answer;
  // Asks the modem to keep the link open between messages, at the start of a run only. The answer
  // is not looked at, so a modem that refuses still sends.
  if (cx.sent_for_user == 0) ModemCommand(ch, "AT+CMMS=2\r", answer, 10);
  // A header makes the whole message binary: header and data are joined as hex and reach
  // BuildSubmitPdu with text off.
  const bool binary = r.binary || !r.udh.empty();
  const std::string user_data = r.udh.empty() ? r.data : r.udh + r.data;
  std::string recipient = r.recipient;
  NormalisePhoneNumber(recipient, nullptr);
  RunSendCommands(ch, "CommandPreSend");
  // Outside the loop, so the interval is kept between messages and not between tries of one
  // message.
  st.last_send_tick = WaitForInterval(st.send_interval, st.last_send_tick);
  const bool zero_reference = IsYes(SMSIniGetProfileString("PARLEN", "TestZeroMR", "No", 16));

  bool sent = false;
  std::string error;
  for (int attempt = 1; attempt <= kMaxAttempts && !IsStopping(); ++attempt) {
    error.clear();
    bool reset = false;
    bool acknowledge_and_restart = false;
    std::string command;
    std::string body;
    if (cx.text_mode) {
      if (binary) {
        error = "ERROR - binary messages not supported for this modem";
        break;
      }
      command = "AT+CMGS=\"" + recipient + "\"\r";
      body = user_data;
    } else {
      SubmitPduInput in;
      in.recipient = recipient;
      in.smsc_address = cx.smsc_address;
      in.pid = r.pid;
      in.dcs = r.dcs;
      in.user_data = user_data;
      in.text = !binary;
      in.udh_present = !r.udh.empty();
      in.flags = r.flags;
      in.validity = r.validity;
      in.exclude_smsc = s.exclude_smsc;
      in.zero_reference = zero_reference;
      unsigned length = 0;
      body = BuildSubmitPdu(in, &length);
      command = "AT+CMGS=" + std::to_string(length) + "\r";
    }
    DebugLog(kSendTag, "OUT: " + command);
    if (!SendModemCommand(ch, command)) {
      error = "ERROR - Error communication with modem (1)";
    } else {
      bool deferred = false;
      // With the workaround the wait is 2 s instead of 15 and a missing prompt is no error: the
      // body is sent regardless, unless deferred is set.
      const bool read = ReadModemPrompt(ch, answer, s.send_workaround ? 2 : 15, &deferred);
      if (s.send_workaround) {
        acknowledge_and_restart = deferred;
      } else if (!read) {
        error = "ERROR - Error waiting for response from modem (1)";
        reset = true;
      } else if (answer.find('>') == std::string::npos) {
        error = ResponseError(1, answer);
        reset = true;
      } else {
        DebugLog(kSendTag, "IN: " + answer);
      }
      // Deferral outranks whatever the prompt check found, so its error and reset are dropped and
      // the try starts over after AT+CNMA.
      if (deferred) {
        acknowledge_and_restart = true;
        error.clear();
        reset = false;
      }
      if (!acknowledge_and_restart && error.empty()) {
        DebugLog(kSendTag, "OUT: " + body);
        if (!SendModemCommand(ch, body + "\x1a")) {
          error = "ERROR - Error communication with modem (2)";
        } else {
          if (cx.extra_cr) {
            ModemPause(100);
            SendModemCommand(ch, "\r");
          }
          const bool got = ReadModemResponse(
              ch, answer, 120, s.send_response_simple ? std::string_view() : "+CMGS:", cx.extra_cr);
          if (!got) {
            error = "ERROR - Error waiting for response from modem (2)";
            reset = true;
          } else if (answer.find("+CMGS:") != std::string::npos ||
                     (s.send_response_simple && IsModemOK(answer))) {
            sent = true;
            if (r.flags & kFlagReceiptRequested)
              StoreModemMessageReference(st.interface_name, answer, m.file_name, r.submit_user,
                                         r.sender, recipient);
            size_t lead = 0;
            while (lead < answer.size() && std::isspace(static_cast<unsigned char>(answer[lead])))
              ++lead;
            DebugLog(kSendTag, "IN: " + answer.substr(lead));
          } else {
            error = ResponseError(2, answer);
            reset = true;
          }
        }
      }
    }
    // Starting over uses up one of the tries, which bounds the loop, and skips the post-send
    // commands.
    if (acknowledge_and_restart) {
      BreakOut(ch, "AT+CNMA\r");
      continue;
    }
    if (reset) BreakOut(ch, "AT\r");
    RunSendCommands(ch, "CommandPostSend");
    if (sent) break;
    const char* wavecom_code = nullptr;
    if (error.find("+CMS ERROR: 512") != std::string::npos ||
        error.find("ERROR 512") != std::string::npos)
      wavecom_code = "512";
    if (error.find("+CMS ERROR: 513") != std::string::npos ||
        error.find("ERROR 513") != std::string::npos)
      wavecom_code = "513";
    // Only Wavecom modems answering 512 or 513 get another try, after 3 s; any other error ends
    // the loop at once.
    if (!cx.wavecom || !wavecom_code || attempt >= kMaxAttempts) break;
    DebugLogF(kSendTag, "Retry CMS ERROR %s for Wavecom modems", wavecom_code);
    ModemPause(3000);
  }

  if (sent) {
    result.sent = true;
    if (cx.delay_after_send) ModemPause(static_cast<int>(cx.delay_after_send));
    return result;
  }
  if (s.delay_after_error) ModemPause(static_cast<int>(s.delay_after_error));
  result.error_text = error;
  result.failure_code = kFailedForGoodCode;
  return result;
}
