// The WSP push PDU (WAP-230 connectionless Push) that goes to phones by binary SMS to port 2948
// or by UDP, and the hexadecimal header part of the simple SI and SL pushes. No I/O besides
// debug lines; settings are read on each call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// How CreateWAPPushBinary reads its body text.
enum WapPushBodyKind : int {
  kWapPushBodyBytes = 0,  // any value but the two below: the text's bytes as they are
  kWapPushBodyHex = 1,    // hexadecimal digits, two to a byte (other characters passed over)
  kWapPushBodyXml = 2,    // an XML document compiled to WBXML by its root element
};

// Builds one push PDU into pdu: transaction_id (the caller's NextPushTransactionId), 0x06, the
// header length as uintvar, the content type (its well-known code or its text) with its
// parameters and, when pin is given, the SEC and MAC of OMA provisioning security, the WSP
// form of header_lines and of application_id as X-Wap-Application-Id, then the body. An XML
// content type is replaced by its WBXML one when the body is compiled. capacity bounds the PDU
// (0: 1000 bytes). True on success; false with pdu empty and error set to
// "XML Content Not Recognised", "Push data is too large (%u + %u + %u > %u)" or
// "Insufficient Memory to process request".
bool CreateWAPPushBinary(uint8_t transaction_id, std::string_view content_type,
                         std::string_view body, int body_kind, std::string_view application_id,
                         std::string_view header_lines, std::string_view pin,
                         std::string_view pin_type, std::string& error, std::vector<uint8_t>& pdu,
                         uint32_t capacity);

// Appends to hex (upper-case digits, two a byte) the header length as uintvar, the caller's
// content-type hex as it is, and the optional Date (WAPPushIncludeDate), X-Wap-Initiator-URI
// and Push-Flag fields; an empty initiator_uri or push_flag is taken from WAPPushInitiatorURI
// or WAPPushFlag. The caller has written the transaction id and PDU type and adds the body.
void BuildWapPushHeaderHex(std::string& hex, std::string_view content_type_hex,
                           std::string_view initiator_uri, std::string_view push_flag);
