// SMS TPDUs of the modem link (3GPP TS 23.040): the SMS-SUBMIT built for AT+CMGS, and the
// SMS-DELIVER and SMS-STATUS-REPORT a modem hands over, decoded and passed to the inbound side.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

// Semi-octet address: length in digits (two hex digits), type "91" (leading "+") or "81", the
// digits in swapped pairs with "F" filling an odd count. An empty number gives "00".
std::string EncodePduAddress(std::string_view number);

// The next process-wide message reference, 1..255 (never 0); safe from any thread.
uint8_t NextModemMessageReference();

// What an SMS-SUBMIT carries.
struct SubmitPduInput {
  std::string recipient;
  std::string smsc_address;
  uint8_t pid = 0;
  uint8_t dcs = 0;
  std::string user_data;  // hex (UDH then data) when not text, else UTF-8 text
  bool text = true;
  bool udh_present = false;
  uint32_t flags = 0;  // 0x01 reply path, 0x02 status report requested
  std::string validity;
  bool exclude_smsc = false;
  bool zero_reference = false;  // [PARLEN] TestZeroMR
};
// The PDU as hex and the TPDU length (octets after the service-centre part) for AT+CMGS.
std::string BuildSubmitPdu(const SubmitPduInput& input, unsigned* tpdu_length);
// The relative validity-period octet of a validity text ("7d", "2h", "30m"); -1 when it has none.
int RelativeValidityOctet(std::string_view validity);

// Decodes one received PDU (hex) and hands an SMS-DELIVER or a final status report on to the
// inbound side with the SMSIN line; 1 when an SMS-DELIVER was handed on. *last_receive is set
// when a message (not a report) went on.
int DecodeReceivedPdu(std::string_view interface_name, std::string_view own_number,
                      std::string_view pdu_hex, time_t* last_receive);
// A text-mode message: SMSIN line, the SMSIN accounting callback, then the inbound side.
void HandTextMessageOn(std::string_view interface_name, std::string_view sender,
                       std::string_view own_number, std::string_view text, time_t* last_receive);
// True for an optional "+" followed by one or more digits and nothing else.
bool IsPhoneNumberDigits(std::string_view text);
