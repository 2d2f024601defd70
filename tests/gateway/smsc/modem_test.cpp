// GSM and IP modems against our own AT modem emulator (TCP with telnet, and a pseudo-terminal):
// the connection cycle and its init sequence, SMS-SUBMIT PDUs checked field by field, +CMS ERROR
// answers, reception from the storage and unsolicited, status reports, and recovery of a modem
// that stops answering. Modem time-outs and pauses run ten times faster here.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "queue/interface_error_file.h"
#include "gateway/inbound/inbound_worker.h"
#include "gateway/inbound/mms_in_queue.h"
#include "gateway/smsc/modem_interface.h"
#include "gateway/smsc/modem_pdu.h"
#include "interface_test_support.h"
#include "logs/message_logs.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/serial_port.h"
#include "support/modem_emulator.h"
#include "quendal/sealed_secret.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "runtime/stop_flag.h"
#include "smsc_test_support.h"
#include "text/charset.h"
#include "text/connection_names.h"
#include "text/password_scrambler.h"

namespace {

using smsc_testing::AtModemEmulator;
using smsc_testing::GatewayHome;
using smsc_testing::InterfaceThreads;
using smsc_testing::QueueMessage;
using smsc_testing::ReadOutLogs;
using smsc_testing::SmsFile;
using testing_support::Exists;
using testing_support::ReadFile;
using testing_support::WaitFor;

// Upper limit handed to the waits below; the recovery test passes 60 seconds instead.
constexpr std::chrono::seconds kLong(30);

// --- An independent reading of an SMS-SUBMIT (3GPP TS 23.040 9.2.2.2) ---------------------

struct Submit {
  // Digits with a leading "+" when the type octet is 0x91; empty when the service-centre length
  // octet is 00.
  std::string sca;
  unsigned first = 0;
  unsigned reference = 0;
  std::string destination;
  unsigned pid = 0;
  unsigned dcs = 0;
  // -1 means the first octet announced no one-octet relative validity, so an absent field can't be
  // mistaken for octet 0, which is a valid period.
  int validity = -1;
  // Counts septets for 7-bit text but octets for 8-bit data, so the length of ud_hex can't be
  // worked out from it without the DCS.
  unsigned udl = 0;
  // Everything after the length octet, with any user data header still in front. It is not checked
  // against udl; the tests do that themselves.
  std::string ud_hex;
};

// Reads the two hex digits at the position and moves the caller's position past them. At the end
// of the string std::stoul gets no digits and throws, so a PDU cut short fails the test instead of
// yielding zeros.
unsigned Octet(const std::string& hex, size_t& at) {
  const unsigned v = static_cast<unsigned>(std::stoul(hex.substr(at, 2), nullptr, 16));
  at += 2;
  return v;
}

// Addresses store their digits in swapped pairs, with an F filling the last octet when the count
// is odd. For "2143F5" and 5 digits the loop takes 1,2, then 3,4, then 5, and stops before the F.
// The position is passed by value, so the caller has to move past the address itself.
std::string Digits(const std::string& hex, size_t at, size_t digits) {
  std::string out;
  for (size_t i = 0; out.size() < digits; i += 2) {
    out += hex[at + i + 1];
    if (out.size() < digits) out += hex[at + i];
  }
  return out;
}

// Walks the fields in the order they are sent, with one position shared by all the steps; an octet
// read too many or too few would shift every later field. Pass false for with_sca when the PDU has
// no service-centre part, or its first octet would be taken for an address length.
Submit ReadSubmit(const std::string& hex, bool with_sca = true) {
  Submit s;
  size_t at = 0;
  if (with_sca) {
    // This length counts octets including the type octet, unlike the destination length below,
    // which counts digits. 07 leaves 6 octets after the type, which is 12 digits.
    const unsigned sca_octets = Octet(hex, at);
    if (sca_octets > 0) {
      const unsigned type = Octet(hex, at);
      s.sca = (type == 0x91 ? "+" : "") + Digits(hex, at, (sca_octets - 1) * 2);
      // The octet count can't tell an odd number of digits from an even one, so the filler F comes
      // back as a digit and is dropped here.
      if (!s.sca.empty() && s.sca.back() == 'F') s.sca.pop_back();
      at += (sca_octets - 1) * 2;
    }
  }
  s.first = Octet(hex, at);
  s.reference = Octet(hex, at);
  const unsigned digits = Octet(hex, at);
  const unsigned type = Octet(hex, at);
  s.destination = (type == 0x91 ? "+" : "") + Digits(hex, at, digits);
  // An odd digit count still fills a whole octet: 5 digits take (5 + 1) / 2 * 2 = 6 hex
  // characters, and 12 digits take 12.
  at += (digits + 1) / 2 * 2;
  s.pid = Octet(hex, at);
  s.dcs = Octet(hex, at);
  // Bits 3 and 4 of the first octet give the validity format. 0x10 is the relative one, a single
  // octet; with 0 there the field is left out and the next octet is already the user data length.
  if ((s.first & 0x18) == 0x10) s.validity = static_cast<int>(Octet(hex, at));
  s.udl = Octet(hex, at);
  s.ud_hex = hex.substr(at);
  return s;
}

// Septets unpacked LSB first, as the standard packs them.
std::string UnpackText(const std::string& hex, unsigned count) {
  // The hex is turned into octets first, because a septet can straddle two of them.
  std::vector<unsigned> octets;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    octets.push_back(std::stoul(hex.substr(i, 2), nullptr, 16));
  std::string out;
  for (unsigned n = 0; n < count; ++n) {
    const unsigned bit = n * 7;
    // Septet n starts at bit 7n. In C8 32 9B FD 06 ("Hello") septet 1 starts at bit 7: C8 >> 7
    // gives 1, and 32 << 1 adds 64, which makes 65, the letter e.
    unsigned value = octets[bit / 8] >> (bit % 8);
    // A septet that starts at bit 0 or 1 fits in its octet, so the next octet is needed just from
    // offset 2 on. The bound on the size covers a last septet that ends with the data.
    if (bit % 8 > 1 && bit / 8 + 1 < octets.size()) value |= octets[bit / 8 + 1] << (8 - bit % 8);
    // The value is a code of the GSM alphabet and is used as a character unchanged. That works for
    // the letters and spaces these tests send, which have the same codes in ASCII; other
    // characters would need a conversion.
    out += static_cast<char>(value & 0x7F);
  }
  return out;
}

// --- PDU building on its own -------------------------------------------------------------

TEST(ModemPduTest, AddressesAndValidityOctets) {
  // The first octet counts digits, not octets: 0C is 12. 91 marks an international number and
  // stands for the "+", while 81 goes with a plain one. An empty address is just the length 00,
  // with no type octet.
  EXPECT_EQ(EncodePduAddress("+447700900123"), "0C91447700091032");
  EXPECT_EQ(EncodePduAddress("12345"), "05812143F5");
  EXPECT_EQ(EncodePduAddress(""), "00");
  // Up to 12 hours the expected octet is the minutes divided by 5: 30m gives 6 and 2h gives 24,
  // with 12h held at 143, the top of that range. Days are 166 plus their number, so 7d is 173 and
  // 48h is 168; 40d is held at 196, which stands for 30 days. Empty or unreadable text gives -1.
  struct Case {
    const char* validity;
    int octet;
  } cases[] = {{"7d", 173},  {"1d", 167}, {"40d", 196}, {"2h", 24},  {"12h", 143},
               {"24h", 167}, {"30m", 6},  {"", -1},     {"abc", -1}, {"48h", 168}};
  for (const Case& c : cases) EXPECT_EQ(RelativeValidityOctet(c.validity), c.octet) << c.validity;
}

// The built PDU is read back with the separate parser above rather than compared with a fixed
// string, because the message reference changes from one PDU to the next.
TEST(ModemPduTest, SubmitFieldsFollowTheStandard) {
  SubmitPduInput in;
  in.recipient = "+447700900123";
  in.smsc_address = "+447700900999";
  in.user_data = "Hello";
  in.validity = "7d";
  in.flags = kFlagReceiptRequested;
  unsigned length = 0;
  const std::string pdu = BuildSubmitPdu(in, &length);
  const Submit s = ReadSubmit(pdu);
  EXPECT_EQ(s.sca, "+447700900999");
  EXPECT_EQ(s.first, 0x01u | 0x10u | 0x20u);  // SUBMIT, relative validity, status report
  EXPECT_NE(s.reference, 0u);
  EXPECT_EQ(s.destination, "+447700900123");
  EXPECT_EQ(s.validity, 0xAD);
  EXPECT_EQ(s.udl, 5u);
  EXPECT_EQ(UnpackText(s.ud_hex, s.udl), "Hello");
  EXPECT_EQ(length, (pdu.size() - 16) / 2);  // the service-centre part is 8 octets

  // Two PDUs in a row never share a reference; TestZeroMR keeps it 00.
  const Submit next = ReadSubmit(BuildSubmitPdu(in, nullptr));
  EXPECT_NE(next.reference, s.reference);
  in.zero_reference = true;
  EXPECT_EQ(ReadSubmit(BuildSubmitPdu(in, nullptr)).reference, 0u);
}

// One input is changed step by step, so a field set in an early part stays in force in the later
// ones; the order of the parts matters.
TEST(ModemPduTest, UserDataLengths) {
  SubmitPduInput in;
  in.recipient = "4477";
  in.user_data = std::string(160, 'a');
  Submit s = ReadSubmit(BuildSubmitPdu(in, nullptr));
  EXPECT_EQ(s.udl, 0xA0u);
  // 160 septets are 1120 bits, which is 140 octets or 280 hex digits.
  EXPECT_EQ(s.ud_hex.size(), 280u);  // 140 octets
  EXPECT_EQ(UnpackText(s.ud_hex, s.udl), std::string(160, 'a'));

  // A concatenation header alone with a 7-bit DCS is padded to 7 octets: length 8.
  in.text = false;
  in.udh_present = true;
  in.user_data = "050003AA0201";
  s = ReadSubmit(BuildSubmitPdu(in, nullptr));
  EXPECT_EQ(s.first & 0x40u, 0x40u);
  // The 7 octets are 56 bits, and 56 / 7 is 8 septets.
  EXPECT_EQ(s.udl, 8u);
  EXPECT_EQ(s.ud_hex, "050003AA020100");

  // 8-bit data counts octets.
  in.udh_present = false;
  in.dcs = 0xF5;
  in.user_data = "0102030405";
  EXPECT_EQ(ReadSubmit(BuildSubmitPdu(in, nullptr)).udl, 5u);

  // ExcludeSMSC: the PDU starts with the first octet and its whole length is the TPDU length.
  in.exclude_smsc = true;
  unsigned length = 0;
  const std::string pdu = BuildSubmitPdu(in, &length);
  // 01 is a SUBMIT with no validity, header or report bit. With the service-centre part present
  // the PDU would start with that part's length octet instead.
  EXPECT_EQ(pdu.substr(0, 2), "01");
  EXPECT_EQ(length, pdu.size() / 2);
}

TEST(ModemIoTest, UnsolicitedMessageEnds) {
  // 64 hex digits: an 8-octet service-centre part and 24 octets of TPDU, which is the 24 in the
  // +CMT header. The search looks at the framing, so the user data need not be properly packed
  // text.
  const std::string pdu = "07914477009009F9040C914477009010320000622172115000000548656C6C6F";
  const std::string cmt = "+CMT: ,24\r\n" + pdu + "\r\n";
  EXPECT_EQ(FindUnsolicitedMessage("OK\r\n" + cmt), 4u);
  // The end lies right after the last PDU digit and before the closing CR LF: 11 characters of
  // header line plus 64 digits is 75.
  EXPECT_EQ(FindUnsolicitedMessageEnd(cmt, 0), 11 + pdu.size());
  // Input that stops inside the PDU has no end yet, so npos tells the caller that more must be
  // read.
  EXPECT_EQ(FindUnsolicitedMessageEnd(cmt.substr(0, 30), 0), std::string::npos);
  const std::string text = "+CMT: \"+4477\",,\"26/12/27,10:00:00+00\",145\r\nHi there\r\n";
  // In text mode the body line counts as finished with its CR LF, and here the end includes those
  // two characters. Without them, as in the next check, the message is still incomplete.
  EXPECT_EQ(FindUnsolicitedMessageEnd(text, 0), text.size());
  EXPECT_EQ(FindUnsolicitedMessageEnd("+CMT: \"+4477\",,\"x\",145\r\nHi", 0), std::string::npos);
  // 10 characters of header line plus the 4 digits give 14. The PDU is shorter than the 25 octets
  // announced, so it is the end of the line that decides here.
  EXPECT_EQ(FindUnsolicitedMessageEnd("+CDS: 25\r\n06AB\r\n", 0), 14u);
  EXPECT_EQ(FindUnsolicitedMessage("nothing here"), std::string::npos);
  EXPECT_TRUE(IsModemOK("\r\nOK\r\n"));
  // Without the closing CR LF the answer may still be arriving, so it doesn't count as OK yet.
  EXPECT_FALSE(IsModemOK("\r\nOK"));
}

TEST(ModemSettingsTest, PortNamesAndReloads) {
  GatewayHome home;
  home.WriteIni("[PARLEN]\nModem1=COM3:\nCOM12Device=/dev/ttyUSB0\n[Modem - COM3:]\nValidity=1d\n");
  // COMn: maps to the serial device numbered one lower, so COM3: is ttyS2, unless [PARLEN] names a
  // device for it as COM12Device does. A device path is returned unchanged, and a name that is no
  // serial port gives an empty string.
  EXPECT_EQ(SerialDeviceOfName("COM3:"), "/dev/ttyS2");
  EXPECT_EQ(SerialDeviceOfName("COM12:"), "/dev/ttyUSB0");
  EXPECT_EQ(SerialDeviceOfName("/dev/ttyACM1"), "/dev/ttyACM1");
  EXPECT_EQ(SerialDeviceOfName("COM3"), "");  // without the colon: a TAPI line name
  EXPECT_EQ(SerialDeviceOfName("IPModem - 127.0.0.1:1"), "");

  ModemLinkSettings s;
  LoadModemLinkSettings(1, "COM3:", s);
  EXPECT_EQ(s.validity, "1d");
  // Neither key is in the ini text above, so these are the defaults.
  EXPECT_EQ(s.receive_poll_ms, 2000u);
  EXPECT_TRUE(s.hard_reset_after_error);
  // Validity applies on the fly; AllowPhase2Plus needs a new connection.
  home.WriteIni("[PARLEN]\nModem1=COM3:\n[Modem - COM3:]\nValidity=2d\n");
  // The check updates the settings it is given and returns whether the connection must be made
  // anew. False with a changed validity means the running connection takes the new value over.
  EXPECT_FALSE(CheckReloadModemSet(1, "COM3:", s));
  EXPECT_EQ(s.validity, "2d");
  home.WriteIni("[PARLEN]\nModem1=COM3:\n[Modem - COM3:]\nValidity=2d\nAllowPhase2Plus=Yes\n");
  EXPECT_TRUE(CheckReloadModemSet(1, "COM3:", s));
  home.WriteIni("[PARLEN]\nModem1=COM4:\n");
  // Modem1 now names another port, so the connection to COM3: can't be kept whatever its section
  // says.
  EXPECT_TRUE(CheckReloadModemSet(1, "COM3:", s));
  // ModemHardResetAfterError is No only when both [PARLEN] and the section say No.
  home.WriteIni(
      "[PARLEN]\nModemHardResetAfterError=No\n[Modem - COM3:]\nModemHardResetAfterError=No\n");
  LoadModemLinkSettings(1, "COM3:", s);
  EXPECT_FALSE(s.hard_reset_after_error);
  home.WriteIni("[PARLEN]\nModemHardResetAfterError=No\n");
  LoadModemLinkSettings(1, "COM3:", s);
  EXPECT_TRUE(s.hard_reset_after_error);
}

// --- The whole cycle against the emulator --------------------------------------------------

// SMS-DELIVER from +447700900555 with text (7-bit), SCA +447700900999.
std::string DeliverPdu(const std::string& text) {
  // The length octet below is taken from the size of the text, so the text must use characters
  // that are one byte here and one septet in the GSM alphabet, and at most 160 of them.
  std::string septets_hex = PackSeptetsToHex(Utf8ToGsm(text));
  char udl[3];
  std::snprintf(udl, sizeof udl, "%02X", static_cast<unsigned>(text.size()));
  // In order: service centre, first octet 04 (a DELIVER with no user data header), sender,
  // protocol identifier, data coding, timestamp. The timestamp has its digits swapped like an
  // address: 62 21 72 11 50 00 00 reads 26-12-27 11:05:00, zone 0.
  return "0791447700099099"
         "04"
         "0C91447700095055"
         "00"
         "00"
         "62217211500000" +
         std::string(udl) + septets_hex;
}

// Runs a real interface thread against the emulator in a home directory of its own. SetUp changes
// settings that belong to the whole process, and TearDown must put them all back, or later tests
// in this program would run with the shortened times.
class ModemCycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CloseOutLog();
    CloseInLog();
    SetQueueSyncMode(QueueSyncMode::kNone);
    SetModemTimeScaleForTests(10);
    ResetDebugLogForTests();
    // The tests follow the connection through the text of the debug log; with debugging off,
    // WaitForDebug would have nothing to find and would run into its timeout.
    Settings().debug = true;
  }
  void TearDown() override {
    // The interface thread talks to the emulator and writes the logs, so it has to stop before the
    // emulator is destroyed and the logs are closed.
    threads_.StopAll();
    modem_.reset();
    CloseOutLog();
    CloseInLog();
    CloseDebugLog();
    ResetDebugLogForTests();
    Settings().debug = false;
    SetModemTimeScaleForTests(1);
    SetQueueSyncMode(QueueSyncMode::kGroupSyncfs);
  }
  // global_lines go into [PARLEN] and section_lines into the section of the modem. Both must end
  // with a newline when not empty, since more text is appended after them. The two zero delays
  // keep retries from waiting.
  void WriteIni(const std::string& name, const std::string& section_lines,
                const std::string& global_lines = "") {
    name_ = name;
    home_.WriteIni("[PARLEN]\nModem1=" + name + "\nInitRetryDelay=0\nRetryDelay=0\n" +
                   global_lines + "[" + EncodeConnectionName(name) + "]\nRoute1=*\n" +
                   section_lines);
  }
  // The 1 is the number in Modem1, the entry WriteIni makes, so the ini file has to be written
  // first.
  void Start() { threads_.Start(1); }
  // The modem outlives the interface thread.
  AtModemEmulator& Emulator(AtModemEmulator::Kind kind) {
    // A second call in a test would destroy the first emulator and leave its reference dangling.
    // The reference is good until TearDown.
    modem_ = std::make_unique<AtModemEmulator>(kind);
    return *modem_;
  }
  // Returns the path of the queued file. Its disappearance shows that the message is finished
  // with, and its presence that it is kept for a retry.
  std::string Queue(const std::string& lines) {
    return QueueMessage(home_.QueueDir(), SmsFile(lines));
  }
  std::string OutLog() const { return ReadOutLogs(home_.dir()); }
  // Joins all the inbound log files. The directory gives them in no fixed order, so look for text
  // in the result and don't rely on the order of lines from different files.
  std::string InLog() const {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(home_.dir())) {
      if (e.path().filename().string().rfind("SMSIN-", 0) == 0) all += ReadFile(e.path().string());
    }
    return all;
  }
  // The file may not exist when a test starts polling; that reads as empty text, so the wait
  // simply goes on.
  std::string DebugLogText() const {
    const std::string path = home_.dir() + "SMSDEBUG.LOG";
    return Exists(path) ? ReadFile(path) : std::string();
  }
  bool WaitForDebug(const std::string& needle, std::chrono::seconds timeout = kLong) {
    return WaitFor([&] { return DebugLogText().find(needle) != std::string::npos; }, timeout);
  }
  std::vector<std::string> InboundFiles() const {
    std::vector<std::string> out;
    // The error code form keeps a missing SMS-IN directory from throwing: the loop then has
    // nothing to visit and the result is empty. The files come in no fixed order.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home_.dir() + "SMS-IN", ec))
      out.push_back(ReadFile(e.path().string()));
    return out;
  }

  // Members are destroyed in reverse order, so threads_ goes before modem_ and modem_ before
  // home_, in step with what each one uses.
  GatewayHome home_;
  std::unique_ptr<AtModemEmulator> modem_;
  InterfaceThreads threads_;
  std::string name_;
};

TEST_F(ModemCycleTest, IpModemInitialisesAndSendsAPdu) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  WriteIni(modem.ip_modem_name(), "");
  const std::string path = Queue("PhoneNumber=+447700900123\nData=Hello\nValidity=7d\n");
  Start();
  ASSERT_TRUE(WaitForDebug("Modem initialization complete:  " + modem.ip_modem_name()))
      << DebugLogText();
  const std::string ok = "OK -- " + modem.ip_modem_name();
  ASSERT_TRUE(WaitFor([&] { return OutLog().find(ok) != std::string::npos; }, kLong)) << OutLog();
  // Gone soon after its line: the sent file leaves the queue on a thread of its own.
  EXPECT_TRUE(WaitFor([&] { return !Exists(path); }, kLong));

  // The wake-up and init sequence, in order.
  const std::vector<std::string> commands = modem.commands();
  // The position moves forward and not back, so other commands may come in between, but a command
  // seen only before its predecessor is reported as missing.
  size_t at = 0;
  for (const char* expected :
       {"ATE1", "AT", "AT+CFUN?", "ATE0V1", "ATE0V1", "ATI0", "AT+CSMS=0", "AT+CMGF=0", "AT+CREG?",
        "AT+CPMS=?", "AT+CMEE=1", "AT+CNUM", "AT+CMMS=2"}) {
    while (at < commands.size() && commands[at] != expected) ++at;
    ASSERT_LT(at, commands.size()) << "missing " << expected;
  }

  ASSERT_EQ(modem.bodies().size(), 1u);
  const std::string pdu = modem.bodies()[0];
  const Submit s = ReadSubmit(pdu);
  EXPECT_EQ(s.sca, "");  // no SMSC set: the modem's own
  // SUBMIT with relative validity; the report bit 0x20 is clear because no receipt was asked for.
  EXPECT_EQ(s.first, 0x11u);
  EXPECT_EQ(s.destination, "+447700900123");
  EXPECT_EQ(s.pid, 0u);
  EXPECT_EQ(s.dcs, 0u);
  EXPECT_EQ(s.validity, 173);
  EXPECT_EQ(s.udl, 5u);
  EXPECT_EQ(UnpackText(s.ud_hex, s.udl), "Hello");
  // AT+CMGS is given the length of the TPDU without the service-centre part, which is the single
  // octet 00 here. This PDU has 20 octets, so the command is AT+CMGS=19.
  EXPECT_EQ(modem.CountCommand("AT+CMGS=" + std::to_string(pdu.size() / 2 - 1)), 1);
}

TEST_F(ModemCycleTest, SerialModemOnAPseudoTerminal) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kPty);
  ASSERT_FALSE(modem.device_path().empty());
  WriteIni(modem.device_path(), "PhoneNumber=+447700900777\n");
  Queue("PhoneNumber=447700900123\nData=On the port\n");
  Start();
  ASSERT_TRUE(WaitFor(
      [&] { return OutLog().find("OK -- " + modem.device_path()) != std::string::npos; }, kLong))
      << OutLog() << DebugLogText();
  EXPECT_NE(DebugLogText().find("Initialised modem at 115200 bps"), std::string::npos);
  ASSERT_EQ(modem.bodies().size(), 1u);
  const Submit s = ReadSubmit(modem.bodies()[0]);
  EXPECT_EQ(s.destination, "447700900123");
  EXPECT_EQ(UnpackText(s.ud_hex, s.udl), "On the port");
  // The configured phone number is the sender of the SMSOUT line.
  EXPECT_NE(OutLog().find("+447700900777"), std::string::npos);
}

// A port another program holds (the control program testing it) is not opened a second time.
TEST_F(ModemCycleTest, APortHeldElsewhereIsReportedInUse) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kPty);
  // The descriptor must stay open until the checks are done, since it is what makes the port count
  // as in use.
  platform::UniqueFd held = platform::OpenSerialPort(modem.device_path());
  ASSERT_TRUE(held);
  WriteIni(modem.device_path(), "");
  Start();
  ASSERT_TRUE(WaitForDebug("Unable to open device " + modem.device_path() +
                           ", this device is already open by another application"))
      << DebugLogText();
  // The port was refused before anything was written to it, so the other program's session sees no
  // stray commands.
  EXPECT_TRUE(modem.commands().empty());
  platform::CloseSerialPort(held);
}

TEST_F(ModemCycleTest, ModemWithoutPduModeSendsInTextMode) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  // A handler that returns text replaces the emulator's own answer, and nullopt leaves that answer
  // in place. Refusing PDU mode alone is what pushes the interface to text mode.
  modem.SetHandler([](const std::string& command) -> std::optional<std::string> {
    if (command == "AT+CMGF=0") return std::string("\r\nERROR\r\n");
    return std::nullopt;
  });
  WriteIni(modem.ip_modem_name(), "");
  Queue("PhoneNumber=+447700900123\nData=Plain text\n");
  // Text mode has no way to carry the header of this message, so it has to be refused while the
  // plain one goes out.
  const std::string binary =
      Queue("PhoneNumber=+447700900124\nUDH=050003010201\nData=41\nBinary=1\n");
  Start();
  ASSERT_TRUE(WaitFor(
      [&] { return OutLog().find("OK -- " + modem.ip_modem_name()) != std::string::npos; }, kLong))
      << OutLog();
  EXPECT_EQ(modem.CountCommand("AT+CMGF=1"), 1);
  // In text mode the command names the quoted recipient instead of a PDU length, and the body is
  // the text itself.
  EXPECT_EQ(modem.CountCommand("AT+CMGS=\"+447700900123\""), 1);
  ASSERT_GE(modem.bodies().size(), 1u);
  EXPECT_EQ(modem.bodies()[0], "Plain text");
  ASSERT_TRUE(WaitFor(
      [&] {
        return OutLog().find("ERROR - binary messages not supported for this modem") !=
               std::string::npos;
      },
      kLong))
      << OutLog();
  EXPECT_TRUE(Exists(binary));  // kept for a retry
}

TEST_F(ModemCycleTest, TapiLineNameTakesTheFailurePath) {
  // The name is neither a device path, a COMn: port nor an IP modem, so it is taken for a TAPI
  // line. No emulator is made, because the connection fails before any modem is reached.
  WriteIni("Some USB Modem", "");
  Start();
  const std::string failure =
      "System,,Some USB Modem,Modem Failure -- Unable to access modem, ensure that it is powered "
      "on "
      "and passes diagnostic tests.";
  ASSERT_TRUE(WaitFor([&] { return OutLog().find(failure) != std::string::npos; }, kLong))
      << OutLog();
  EXPECT_NE(DebugLogText().find("OpenDevice:  Unable to initialize TAPI"), std::string::npos);
  // Written after the log line.
  EXPECT_TRUE(WaitFor([&] { return Exists(InterfaceErrorFilePath("Some USB Modem")); }, kLong));
}

TEST_F(ModemCycleTest, TelnetNegotiationAndLoginScript) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  modem.SetGreeting(std::string("\xFF\xFD\x01", 3) + "Login: ");
  // Each pair is a line the emulator expects and its reply. The last reply carries the OK that
  // lets the interface go on to its AT commands.
  modem.SetLoginAnswers(
      {{"gw", "Password: "}, {"secret", "\r\nready> "}, {"connect modem", "\r\nOK\r\n"}});
  // The doubled backslash puts the two characters \r into the ini file; the interface turns them
  // into a carriage return when it sends the line.
  WriteIni(modem.ip_modem_name(),
           "Username=gw\nPassword=secret\nIPModemInitWaitFor1=ready>\nIPModemInitSend1=connect "
           "modem\\r\n");
  Start();
  ASSERT_TRUE(WaitForDebug("Modem initialization complete:  ")) << DebugLogText();
  // IAC DO 1 (echo) is answered with DO and WILL suppress-go-ahead, then WONT echo.
  EXPECT_EQ(modem.telnet_received(), std::string("\xFF\xFD\x03\xFF\xFB\x03\xFF\xFC\x01", 9));
  const std::vector<std::string> commands = modem.commands();
  ASSERT_GE(commands.size(), 3u);
  // Login lines are recorded with the AT commands, so the user name, the password and the script
  // line come first in the list.
  EXPECT_EQ(commands[0], "gw");
  EXPECT_EQ(commands[1], "secret");
  EXPECT_EQ(commands[2], "connect modem");
  const std::string log = DebugLogText();
  EXPECT_NE(log.find("Telnet IN:  DO Echo"), std::string::npos);
  EXPECT_NE(log.find("Telnet OUT:  WONT Echo"), std::string::npos);
}

// A password the configuration program stored scrambled reaches the modem in clear, and what
// the script sends stays out of the debug log.
TEST_F(ModemCycleTest, ScrambledPasswordLogsInAndScriptSecretsAreMasked) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  modem.SetGreeting("Login: ");
  modem.SetLoginAnswers(
      {{"gw", "Password: "}, {"s3cr3t-pw", "\r\nPIN> "}, {"pin zqkestrel", "\r\nOK\r\n"}});
  WriteIni(modem.ip_modem_name(),
           "Username=gw\nPassword=" + ScramblePassword(GetPasswordScramblerKey(), "s3cr3t-pw") +
               "\nIPModemInitWaitFor1=PIN>\nIPModemInitSend1=pin zqkestrel\\r\n");
  Start();
  ASSERT_TRUE(WaitForDebug("Modem initialization complete:  ")) << DebugLogText();
  const std::vector<std::string> commands = modem.commands();
  ASSERT_GE(commands.size(), 3u);
  EXPECT_EQ(commands[1], "s3cr3t-pw");
  EXPECT_EQ(commands[2], "pin zqkestrel");
  const std::string log = DebugLogText();
  // The line about the script is still logged, with its value masked. The searched word occurs in
  // no other setting of this test, so finding it would mean the script text had leaked.
  EXPECT_NE(log.find("IPModemInitSend1 = ********"), std::string::npos) << log;
  EXPECT_EQ(log.find("zqkestrel"), std::string::npos) << log;
}

// A password the configuration program stored sealed reaches the modem in clear and never the
// debug log.
TEST_F(ModemCycleTest, SealedPasswordLogsIn) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  modem.SetGreeting("Login: ");
  modem.SetLoginAnswers({{"gw", "Password: "}, {"s3aled-pw", "\r\nOK\r\n"}});
  const std::optional<std::string> sealed = quendal::SealSecret("s3aled-pw");
  // Sealing can fail and return nothing; the assertion stops the test before the value is used.
  ASSERT_TRUE(sealed);
  WriteIni(modem.ip_modem_name(), "Username=gw\nPassword=" + *sealed + "\n");
  Start();
  ASSERT_TRUE(WaitForDebug("Modem initialization complete:  ")) << DebugLogText();
  const std::vector<std::string> commands = modem.commands();
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "gw");
  EXPECT_EQ(commands[1], "s3aled-pw");
  EXPECT_EQ(DebugLogText().find("s3aled-pw"), std::string::npos);
}

TEST_F(ModemCycleTest, CmsErrorsAreRetriedThenFailed) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  modem.SetHandler([](const std::string& command) -> std::optional<std::string> {
    // The emulator passes a message body to the handler with "<body>" in front. The error
    // therefore comes after the prompt was given and the PDU sent, not in answer to AT+CMGS.
    if (command.rfind("<body>", 0) == 0) return std::string("\r\n+CMS ERROR: 500\r\n");
    return std::nullopt;
  });
  WriteIni(modem.ip_modem_name(), "RetryMaxAttempts=2\n");
  const std::string path = Queue("PhoneNumber=+447700900123\nData=Hello\n");
  Start();
  const std::string retry = "Retry Pending - ERROR - Modem Response (2):    +CMS ERROR: 500";
  ASSERT_TRUE(WaitFor([&] { return OutLog().find(retry) != std::string::npos; }, kLong))
      << OutLog();
  const std::string failed =
      "ERROR - Modem Response (2):    +CMS ERROR: 500   -- " + modem.ip_modem_name();
  // The retry lines can contain this same text after "Retry Pending", so the text alone doesn't
  // prove the final failure. The queue file being gone does.
  ASSERT_TRUE(
      WaitFor([&] { return OutLog().find(failed) != std::string::npos && !Exists(path); }, kLong))
      << OutLog();
  EXPECT_EQ(modem.bodies().size(), 3u);  // RetryMaxAttempts retries after the first
  // A failed answer is followed by the command reset (ESC, CR, AT).
  EXPECT_GE(modem.CountCommand("AT"), 2);
}

TEST_F(ModemCycleTest, WavecomError512IsSentAgain) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  std::atomic<int> rejected{0};
  modem.SetHandler([&](const std::string& command) -> std::optional<std::string> {
    // The special treatment of error 512 depends on the modem's make, which the interface takes
    // from this identification answer.
    if (command == "ATI0") return std::string("\r\nWAVECOM MODEM\r\n\r\nOK\r\n");
    if (command.rfind("<body>", 0) == 0 && rejected < 2) {
      ++rejected;
      return std::string("\r\n+CMS ERROR: 512\r\n");
    }
    return std::nullopt;
  });
  WriteIni(modem.ip_modem_name(), "");
  Queue("PhoneNumber=+447700900123\nData=Hello\n");
  Start();
  ASSERT_TRUE(WaitFor(
      [&] { return OutLog().find("OK -- " + modem.ip_modem_name()) != std::string::npos; }, kLong))
      << OutLog();
  // Two rejected bodies and the accepted third. With no "Retry Pending" in the log, the repeats
  // happened within one attempt and not by way of the queue.
  EXPECT_EQ(modem.bodies().size(), 3u);
  EXPECT_EQ(OutLog().find("Retry Pending"), std::string::npos);
  EXPECT_NE(DebugLogText().find("Retry CMS ERROR 512 for Wavecom modems"), std::string::npos);
}

TEST_F(ModemCycleTest, StoredMessagesAreListedFiledAndDeleted) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  modem.StoreMessage(3, DeliverPdu("Hi gateway"));
  // An alphanumeric sender: 7 semi-octets of packed "Test", type D0.
  modem.StoreMessage(5,
                     "00"
                     "04"
                     "07D0" +
                         PackSeptetsToHex(Utf8ToGsm("Test")) + "0000" +
                         "62217211500000"
                         "04" +
                         PackSeptetsToHex(Utf8ToGsm("Name")));
  WriteIni(modem.ip_modem_name(), "ReceiveSMS=Yes\n");
  Start();
  ASSERT_TRUE(WaitFor([&] { return modem.StoredCount() == 0; }, kLong)) << DebugLogText();
  // The number is the storage index the message was put at, so the interface deletes by the index
  // it was given in the listing.
  EXPECT_GE(modem.CountCommand("AT+CMGD=3"), 1);
  ASSERT_TRUE(WaitFor(
      [&] {
        return InLog().find("Hi gateway") != std::string::npos &&
               InLog().find("Name") != std::string::npos;
      },
      kLong));
  const std::string in = InLog();
  EXPECT_NE(in.find("+447700900555"), std::string::npos) << in;
  EXPECT_NE(in.find(modem.ip_modem_name()), std::string::npos) << in;
  EXPECT_NE(in.find("Test,IPModem"), std::string::npos) << in;
  std::vector<std::string> files = InboundFiles();
  ASSERT_EQ(files.size(), 2u);
  // Directory order is not fixed; after the swap files[0] is the "Hi gateway" message, as the
  // checks below assume.
  if (files[0].find("Hi gateway") == std::string::npos) std::swap(files[0], files[1]);
  EXPECT_NE(files[1].find("Sender=Test"), std::string::npos) << files[1];
  EXPECT_NE(files[0].find("[SMS-IN]"), std::string::npos);
  EXPECT_NE(files[0].find("Hi gateway"), std::string::npos) << files[0];
  EXPECT_NE(files[0].find("ReceivedSMSC=+447700900999"), std::string::npos) << files[0];
  // The own number read with AT+CNUM is the recipient.
  EXPECT_NE(files[0].find("+447700900001"), std::string::npos) << files[0];
}

// SMS-DELIVER segment with a concatenation header (reference 7, total 2).
std::string SegmentPdu(unsigned sequence, const std::string& text) {
  // The length counts the header as septets: its 6 octets are 48 bits, and one fill bit brings
  // them to 49, or 7 septets. For "world" that is 7 + 5 = 12, written 0C.
  char head[64];
  std::snprintf(head, sizeof head,
                "%02X"
                "0500030702%02X",
                7 + static_cast<unsigned>(text.size()), sequence);
  // First octet 44 is the 04 of a DELIVER plus 0x40, which announces the user data header. The 6
  // given to the packing below is the header's size in octets, so the text starts on a septet
  // boundary.
  return std::string(
             "0791447700099099"
             "44"
             "0C91447700095055"
             "00"
             "00"
             "62217211500000") +
         head + PackSeptetsToHex(Utf8ToGsm(text), 6);
}

TEST_F(ModemCycleTest, ConcatenatedPdusAreJoined) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  // The second segment is stored at the lower index, so the parts arrive in the wrong order and
  // must be joined by sequence number.
  modem.StoreMessage(1, SegmentPdu(2, "world"));
  modem.StoreMessage(2, SegmentPdu(1, "Hello "));
  WriteIni(modem.ip_modem_name(), "", "ReceiveSMS=Yes\nAccountingExtended=No\n");
  Start();
  ASSERT_TRUE(
      WaitFor([&] { return modem.StoredCount() == 0 && InboundFiles().size() == 2; }, kLong))
      << DebugLogText();
  // The modem thread only files the two segments; joining them is the work of the inbound scan.
  // The threads are stopped first so that the scans called here work on files that no longer
  // change.
  threads_.StopAll();
  ScanInboundQueueOnce(1);
  ScanInboundQueueOnce(1);
  bool joined = false;
  // Looks through all the files for the whole text instead of expecting a certain number of them
  // after the scans.
  for (const std::string& file : InboundFiles()) {
    SMSMessageRecord record;
    LoadSMSMessageFromText(file, record);
    if (record.data == "Hello world") {
      joined = true;
      EXPECT_EQ(record.sender, "+447700900555");
      EXPECT_EQ(record.modem_name, modem.ip_modem_name());
    }
  }
  EXPECT_TRUE(joined);
  if (!joined) {
    for (const std::string& file : InboundFiles()) ADD_FAILURE() << file;
  }
}

TEST_F(ModemCycleTest, StatusReportBecomesAReceipt) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  // SMS-STATUS-REPORT, reference 7, recipient +447700900123, delivered (status 00).
  const std::string report =
      "07914477009009F9"
      "06"
      "07"
      "0C91447700091032"
      "62217211500000"
      "62217211501000"
      "00";
  modem.StoreMessage(1, report);
  // And a temporary error (status 0x30), which is suppressed.
  modem.StoreMessage(2,
                     "07914477009009F9"
                     "06"
                     "08"
                     "0C91447700091032"
                     "62217211500000"
                     "62217211501000"
                     "30");
  WriteIni(modem.ip_modem_name(), "ReceiveSMS=Yes\n");
  Start();
  ASSERT_TRUE(WaitFor([&] { return modem.StoredCount() == 0; }, kLong)) << DebugLogText();
  ASSERT_TRUE(WaitFor([&] { return InLog().find("stat:DELIVRD") != std::string::npos; }, kLong));
  const std::string in = InLog();
  // The identifier is "unknown" because no message with reference 7 was sent in this test. The two
  // timestamps differ by one second (11:05:00 and 11:05:01), but the line shows minutes, so both
  // read 2612271105.
  EXPECT_NE(in.find("id:unknown sub:001 dlvrd:001 submit date:2612271105 done date:2612271105 "
                    "stat:DELIVRD err:000"),
            std::string::npos)
      << in;
  // The suppressed report was still deleted from the modem, as the count of 0 above shows, yet it
  // leaves no inbound log line and no file.
  EXPECT_EQ(in.find("err:030"), std::string::npos);
  EXPECT_NE(DebugLogText().find("Delivery report suppressed."), std::string::npos);
  const std::vector<std::string> files = InboundFiles();
  ASSERT_EQ(files.size(), 1u);
}

TEST_F(ModemCycleTest, StatusReportFindsTheSentMessage) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  WriteIni(modem.ip_modem_name(), "ReceiveSMS=Yes\n");
  const std::string path =
      Queue("PhoneNumber=+447700900123\nSender=4400\nData=Tell me\nReceiptRequested=Yes\n");
  // The file name without its extension is the message identifier that the receipt must carry.
  const std::string stem = std::filesystem::path(path).stem().string();
  Start();
  ASSERT_TRUE(WaitFor(
      [&] { return OutLog().find("OK -- " + modem.ip_modem_name()) != std::string::npos; }, kLong))
      << OutLog();
  ASSERT_EQ(modem.bodies().size(), 1u);
  EXPECT_EQ(ReadSubmit(modem.bodies()[0]).first & 0x20u, 0x20u);  // status report requested
  // The emulator answered "+CMGS: 1": the report names reference 1.
  modem.StoreMessage(4,
                     "0791447700099099"
                     "06"
                     "01"
                     "0C91447700091032"
                     "62217211500000"
                     "62217211501000"
                     "46");
  ASSERT_TRUE(WaitFor([&] { return InLog().find("stat:REJECTD") != std::string::npos; }, kLong))
      << DebugLogText();
  EXPECT_NE(InLog().find("id:" + stem + " sub:001 dlvrd:000"), std::string::npos) << InLog();
  EXPECT_NE(InLog().find("err:046"), std::string::npos) << InLog();
  // The receipt goes back to the sender of the submitted message.
  std::vector<std::string> files;
  ASSERT_TRUE(WaitFor(
      [&] {
        files = InboundFiles();
        return files.size() == 1;
      },
      kLong));
  SMSMessageRecord record;
  LoadSMSMessageFromText(files[0], record);
  // The two addresses change places: the phone that received the message is now the sender, and
  // 4400, which sent it, the recipient.
  EXPECT_EQ(record.recipient, "4400");
  EXPECT_EQ(record.sender, "+447700900123");
  EXPECT_EQ(record.flags & (kFlagIsReceipt | kFlagReceiptFailed),
            kFlagIsReceipt | kFlagReceiptFailed);
}

TEST_F(ModemCycleTest, UnsolicitedCmtIsAcknowledgedWithPhase2Plus) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  WriteIni(modem.ip_modem_name(), "ReceiveSMS=Yes\nReceiveTo=Direct\nAllowPhase2Plus=Yes\n");
  Start();
  ASSERT_TRUE(WaitForDebug("Modem initialization complete:  ")) << DebugLogText();
  EXPECT_GE(modem.CountCommand("AT+CSMS=1"), 1);
  EXPECT_GE(modem.CountCommand("AT+CNMI=2,2,2,1,0"), 1);
  const std::string pdu = DeliverPdu("Pushed");
  // The header gives the TPDU length, so the 8 octets of the service-centre part are taken off: 33
  // octets for "Pushed" give 25.
  modem.Push("\r\n+CMT: ," + std::to_string(pdu.size() / 2 - 8) + "\r\n" + pdu + "\r\n");
  ASSERT_TRUE(WaitFor([&] { return InLog().find("Pushed") != std::string::npos; }, kLong))
      << DebugLogText();
  EXPECT_TRUE(WaitFor([&] { return modem.CountCommand("AT+CNMA") >= 1; }, kLong));
}

TEST_F(ModemCycleTest, SilentModemFailsItsTestThenRecovers) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  WriteIni(modem.ip_modem_name(), "");
  Start();
  ASSERT_TRUE(WaitForDebug("Modem initialization complete:  ")) << DebugLogText();
  // Silenced after the initialisation, so it is the periodic modem test that notices. The emulator
  // still accepts connections, so the reconnection fails while waiting for OK and not at the TCP
  // level.
  modem.SetSilent(true);
  ASSERT_TRUE(WaitForDebug("ThreadProcessModem:  Modem Test Failed")) << DebugLogText();
  const std::string failure =
      "System,,IPModem - 127.0.0.1:" + std::to_string(modem.port()) +
      ",Modem Failure -- Unable to access modem, ensure that it is powered on and passes "
      "diagnostic tests.";
  ASSERT_TRUE(WaitFor([&] { return OutLog().find(failure) != std::string::npos; }, kLong))
      << OutLog();
  // The error file is written beside the event line, not before it: wait for it too.
  const std::string error_file = InterfaceErrorFilePath(modem.ip_modem_name());
  EXPECT_TRUE(WaitFor([&] { return Exists(error_file); }, kLong));
  EXPECT_NE(DebugLogText().find("IP Modem connection failed, waiting for prompt:  OK"),
            std::string::npos);

  // Queued while the modem is still silent, so the message has to wait in the queue for the new
  // connection and go out on it.
  const std::string path = Queue("PhoneNumber=+447700900123\nData=Later\n");
  modem.SetSilent(false);
  ASSERT_TRUE(
      WaitFor([&] { return OutLog().find("OK -- " + modem.ip_modem_name()) != std::string::npos; },
              std::chrono::seconds(60)))
      << OutLog();
  // Gone soon after its line: the sent file leaves the queue on a thread of its own.
  EXPECT_TRUE(WaitFor([&] { return !Exists(path); }, kLong));
  // Needs no wait: the error file belongs to the failed connection and is cleared before a message
  // can go out on the new one.
  EXPECT_FALSE(Exists(error_file));
  EXPECT_GE(modem.connections(), 2);
}

TEST_F(ModemCycleTest, FailedSendIsFollowedByAModemTestAndARetry) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  std::atomic<int> ignored{0};
  modem.SetHandler([&](const std::string& command) -> std::optional<std::string> {
    // The first AT+CMGS gets no prompt at all.
    if (command.rfind("AT+CMGS=", 0) == 0 && ignored++ == 0) return std::string();
    return std::nullopt;
  });
  WriteIni(modem.ip_modem_name(), "");
  Start();
  ASSERT_TRUE(WaitForDebug("Modem initialization complete:  ")) << DebugLogText();
  // The initialisation sends AT+CREG? as well, so the count is taken after it; a higher count
  // later can then come from a modem test.
  const size_t tests_before = modem.CountCommand("AT+CREG?");
  const std::string path = Queue("PhoneNumber=+447700900123\nData=Again\n");
  ASSERT_TRUE(WaitFor(
      [&] { return OutLog().find("OK -- " + modem.ip_modem_name()) != std::string::npos; }, kLong))
      << OutLog();
  const std::string out = OutLog();
  // No prompt within the wait: the (empty) answer is the error.
  EXPECT_NE(out.find("Retry Pending - ERROR - Modem Response (1):   -- " + modem.ip_modem_name()),
            std::string::npos)
      << out;
  // Gone soon after its line: the sent file leaves the queue on a thread of its own.
  EXPECT_TRUE(WaitFor([&] { return !Exists(path); }, kLong));
  EXPECT_GT(static_cast<size_t>(modem.CountCommand("AT+CREG?")), tests_before);  // a modem test ran
  EXPECT_EQ(modem.connections(), 1);  // the test passed: the connection stayed
}

// A modem whose section receives MMS starts the retrieval thread of its notification folder.
TEST_F(ModemCycleTest, ModemThatReceivesMmsStartsItsRetrievalThread) {
  AtModemEmulator& modem = Emulator(AtModemEmulator::Kind::kTcp);
  WriteIni(modem.ip_modem_name(), "ReceiveMMS=Yes\n");
  Start();
  const std::string lock = GetMmsInQueueDirectory(modem.ip_modem_name()) + "MMSINQ.LCK";
  // Made, then locked: held once the kernel lists a lock on it. A lock of the test's own, even
  // for a moment, could make the thread's own attempt fail, so the list is only read.
  auto held = [&] {
    const platform::FileInfo info = platform::StatPath(lock);
    if (!info.exists) return false;
    const std::string inode = ":" + std::to_string(info.ino) + " ";
    std::istringstream locks(ReadFile("/proc/locks"));
    for (std::string line; std::getline(locks, line);)
      if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
        return true;
    return false;
  };
  ASSERT_TRUE(WaitFor(held, kLong)) << DebugLogText();
  EXPECT_FALSE(platform::TryDeleteIfUnused(lock));  // held by its running thread
  // The retrieval thread is not one the fixture joins: stop it before the fixture's stop.
  SetStopFlag();
  EXPECT_TRUE(WaitFor([&] { return !Exists(lock); }, kLong));
}

}  // namespace
