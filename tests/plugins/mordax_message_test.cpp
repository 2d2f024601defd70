// Messages to and from SMPP PDUs: addresses, data codings, segmentation with a header or the
// sar_ parameters, options, and received messages and receipts read back for the callback.
#include <gtest/gtest.h>

#include <string>

#include "plugins/mordax/smpp_message.h"
#include "plugins/mordax/smpp_text.h"
#include "plugins/mordax_test_support.h"

namespace {

using mordax::BuildMessagePdus;
using mordax::BuiltMessage;
using mordax::OutboundMessage;
using mordax::Pdu;
using mordax::ToHex;

// The sender carries a plus and the recipient does not, so a default message exercises both
// address forms: the submit test reads type of number 1 for the first and 0 for the second. The
// fields left unset keep their defaults, which give GSM 7-bit text with no header and no flags.
OutboundMessage Text(const std::string& text, const std::string& options = "") {
  OutboundMessage m;
  m.sender = "+447700900123";
  m.recipient = "447700900456";
  m.data = text;
  m.options = options;
  return m;
}

// Fixes the command to submit_sm and passes the rest on. The two octets of the default reference
// differ, so a test can tell which part of it was used: the 8-bit concatenation header shows 34,
// the 16-bit one and the sar_ parameter show 1234.
BuiltMessage Build(const OutboundMessage& m, unsigned version = 0x34, uint16_t ref = 0x1234) {
  return BuildMessagePdus(m, mordax::kSubmitSm, version, ref);
}

std::string Repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Ten septets are 70 bits and so take nine octets, the last with two unused bits. The second
// argument of both functions is the number of header octets in front of the data, which decides
// the fill.
TEST(SmppTextTest, SeptetPackingKnownVectorAndFill) {
  // "hellohello" packed: the example of GSM 03.38 septet packing.
  EXPECT_EQ(ToHex(mordax::PackSeptets(mordax::Utf8ToSeptets("hellohello"), 0)),
            "E8329BFD4697D9EC37");
  EXPECT_EQ(
      mordax::SeptetsToUtf8(mordax::UnpackSeptets(mordax_testing::Bytes("E8329BFD4697D9EC37"), 0)),
      "hellohello");
  // After a 6-octet header one fill bit aligns the first septet.
  const std::string septets = mordax::Utf8ToSeptets("Hi");
  // Six header octets are 48 bits and the next septet boundary is bit 49, hence one fill bit. With
  // it, H (0x48) shifts to 0x90 and i (0x69) starts exactly on the second octet, giving 90 69.
  const std::string packed = mordax::PackSeptets(septets, 6);
  EXPECT_EQ(ToHex(packed), "9069");
  // Unpacking needs the same header length as packing, otherwise the fill bit would be read as
  // part of the first septet.
  EXPECT_EQ(mordax::UnpackSeptets(packed, 6), septets);
  // Seven septets leave a zero septet of padding at the end, which is dropped.
  EXPECT_EQ(mordax::UnpackSeptets(mordax::PackSeptets(mordax::Utf8ToSeptets("1234567"), 0), 0),
            mordax::Utf8ToSeptets("1234567"));
}

TEST(SmppTextTest, CodingsRoundTrip) {
  // Septets are held one per octet. The euro sign and the bracket take an escape pair each (1B65
  // and 1B3C), and @ is septet 0, so four characters become six octets and the string contains a
  // real zero octet.
  EXPECT_EQ(ToHex(mordax::Utf8ToSeptets("a€[@")), "611B651B3C00");
  EXPECT_EQ(mordax::SeptetsToUtf8(mordax::Utf8ToSeptets("a€[@ÄΩ")), "a€[@ÄΩ");
  // A character outside the GSM alphabet turns into a question mark instead of failing the
  // conversion.
  EXPECT_EQ(mordax::Utf8ToSeptets("中"), "?");
  // UCS-2 is written high octet first, and the emoji, beyond 16 bits, becomes the surrogate pair
  // D83D DE00.
  EXPECT_EQ(ToHex(mordax::Utf8ToUcs2("hé😀")), "006800E9D83DDE00");
  EXPECT_EQ(mordax::Ucs2ToUtf8(mordax::Utf8ToUcs2("hé😀")), "hé😀");
  EXPECT_EQ(mordax::Latin1ToUtf8(mordax::Utf8ToLatin1("Grüße")), "Grüße");
  EXPECT_EQ(mordax::AlphabetOf(0x00), mordax::Alphabet::kGsm7);
  EXPECT_EQ(mordax::AlphabetOf(0x08), mordax::Alphabet::kUcs2);
  EXPECT_EQ(mordax::AlphabetOf(0x04), mordax::Alphabet::kEightBit);
  // In the group of codings from 0xF0 upwards, bit 2 tells 8-bit data from GSM text: 0xF5 has it
  // set, 0xF0 does not.
  EXPECT_EQ(mordax::AlphabetOf(0xF5), mordax::Alphabet::kEightBit);
  EXPECT_EQ(mordax::AlphabetOf(0xF0), mordax::Alphabet::kGsm7);
  EXPECT_EQ(mordax::AlphabetOf(0x03), mordax::Alphabet::kLatin1);
}

TEST(SmppMessageTest, SubmitCarriesAddressesCodingAndText) {
  OutboundMessage m = Text("hello");
  m.pid = 0x41;
  m.flags = mordax::kFlagReceiptRequested;
  BuiltMessage b = Build(m);
  ASSERT_EQ(b.status, 0) << b.error;
  ASSERT_EQ(b.pdus.size(), 1u);
  const Pdu& p = b.pdus[0];
  EXPECT_EQ(p.command_id, mordax::kSubmitSm);
  // The plus is not sent. It is expressed as type of number 1 (international), while the recipient
  // below, given without a plus, keeps its digits and gets type 0.
  EXPECT_EQ(p.source_addr, "447700900123");
  EXPECT_EQ(p.source_addr_ton, 1);
  EXPECT_EQ(p.source_addr_npi, 1);
  EXPECT_EQ(p.destination_addr, "447700900456");
  EXPECT_EQ(p.dest_addr_ton, 0);
  EXPECT_EQ(p.dest_addr_npi, 1);
  EXPECT_EQ(p.protocol_id, 0x41);
  EXPECT_EQ(p.data_coding, 0);
  // The receipt flag becomes registered_delivery 1. It must not touch esm_class, which stays 0 for
  // a plain message without a header.
  EXPECT_EQ(p.registered_delivery, 1);
  EXPECT_EQ(p.esm_class, 0);
  EXPECT_EQ(p.short_message, "hello");

  // One sender with its options, and the address, type of number and numbering plan expected on
  // the wire.
  struct AddressCase {
    std::string sender;
    std::string options;
    std::string addr;
    int ton, npi;
  };
  // The form of the sender chooses the numbers: letters give 5/0, plain digits 0/1, a leading plus
  // 1/1. The last row has plain digits too, but its options override that choice with 3/9.
  for (const AddressCase& c : std::vector<AddressCase>{
           {"ALERTS", "", "ALERTS", 5, 0},
           {"12345", "", "12345", 0, 1},
           {"+4912345", "", "4912345", 1, 1},
           {"12345", "SourceTON=3; SourceNPI=9", "12345", 3, 9},
       }) {
    OutboundMessage o = Text("x", c.options);
    o.sender = c.sender;
    BuiltMessage r = Build(o);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.pdus[0].source_addr, c.addr);
    EXPECT_EQ(r.pdus[0].source_addr_ton, c.ton) << c.sender;
    EXPECT_EQ(r.pdus[0].source_addr_npi, c.npi) << c.sender;
  }

  // An address field holds 20 characters and a NUL, so 21 is the first length refused. An empty
  // recipient gets the same status, and an overlong sender gets its own, so the caller can tell
  // which address was wrong.
  OutboundMessage far = Text("x");
  far.recipient = std::string(21, '9');
  EXPECT_EQ(Build(far).status, int32_t(mordax::kInvalidDestAddress));
  far.recipient = "";
  EXPECT_EQ(Build(far).status, int32_t(mordax::kInvalidDestAddress));
  OutboundMessage long_sender = Text("x");
  long_sender.sender = std::string(21, 'A');
  EXPECT_EQ(Build(long_sender).status, int32_t(mordax::kInvalidSourceAddress));
}

TEST(SmppMessageTest, DataCodingsOfTextAndBinary) {
  OutboundMessage ucs2 = Text("hé");
  ucs2.dcs = 8;
  EXPECT_EQ(ToHex(Build(ucs2).pdus[0].short_message), "006800E9");

  OutboundMessage gsm = Text("€5");
  // Two characters take three octets here, because the euro sign is sent as the escape 1B followed
  // by 65.
  EXPECT_EQ(ToHex(Build(gsm).pdus[0].short_message), "1B6535");

  // With binary set, data is hex text: "0102FF" stands for three octets. The header, hex as well,
  // goes in front of them unchanged, and its first octet, 06, counts the six that follow it.
  OutboundMessage binary = Text("0102FF");
  binary.binary = true;
  binary.dcs = 0xF5;
  binary.udh_hex = "0605040B8423F0";
  const Pdu p = Build(binary).pdus[0];
  EXPECT_EQ(ToHex(p.short_message), "0605040B8423F00102FF");
  // 0x40 is the user data header indicator. Without it the receiver would take the header octets
  // for message content.
  EXPECT_EQ(p.esm_class, 0x40);

  // Packed GSM data after a header goes out one septet per octet.
  OutboundMessage packed = Text(ToHex(mordax::PackSeptets(mordax::Utf8ToSeptets("Hi"), 6)));
  // The data coding stays 0, GSM 7-bit, so binary data is understood as packed septets. The six
  // header octets tell the builder to skip one fill bit, and 9069 comes out as 48 69.
  packed.binary = true;
  packed.udh_hex = "050003070201";
  EXPECT_EQ(ToHex(Build(packed).pdus[0].short_message), "050003070201" + ToHex("Hi"));

  // The number of digits is even, so it is the G alone that makes this invalid. Bad input from the
  // caller is reported with the plug-in's own status, not with an SMPP one.
  OutboundMessage bad = Text("0G");
  bad.binary = true;
  EXPECT_EQ(Build(bad).status, MORDAX_STATUS_BAD_REQUEST);
  OutboundMessage bad_udh = Text("x");
  bad_udh.udh_hex = "0500";  // says 5 octets follow, has 1
  EXPECT_EQ(Build(bad_udh).status, MORDAX_STATUS_BAD_REQUEST);
}

// A parameter is named either by its SMPP name or by its tag in hex. Integers of a known parameter
// are written in the width of its tag, so 42 becomes 002A. For the tags given by number, plain
// text is sent as it is and a 0x value as octets. LocalUser matches nothing in the PDU and does
// not make the build fail.
TEST(SmppMessageTest, OptionsSetServiceTypeValidityReceiptsAndParameters) {
  BuiltMessage b = Build(Text("x",
                              "ServiceType=PROMO; Validity=2h; RegisteredDelivery=17; "
                              "SMPPOption_user_message_reference=42; "
                              "SMPPOption_0x1400=abc; SMPPOption_0x1401=0x0A0B; "
                              "SMPPOption_destination_port=0x0B84; LocalUser=bob"));
  ASSERT_EQ(b.status, 0) << b.error;
  const Pdu& p = b.pdus[0];
  EXPECT_EQ(p.service_type, "PROMO");
  // SMPP's relative time has two digits each for years, months, days, hours, minutes and seconds,
  // then 000R. Two hours therefore put 02 in the fourth pair.
  EXPECT_EQ(p.validity_period, "000000020000000R");
  EXPECT_EQ(p.registered_delivery, 17);
  // The lookup returns a pointer that is null for an absent tag, so this assertion ends the test
  // before the dereference that follows.
  ASSERT_NE(p.FindTlv(0x0204), nullptr);
  EXPECT_EQ(ToHex(p.FindTlv(0x0204)->value), "002A");
  EXPECT_EQ(p.FindTlv(0x1400)->value, "abc");
  EXPECT_EQ(ToHex(p.FindTlv(0x1401)->value), "0A0B");
  EXPECT_EQ(ToHex(p.FindTlv(0x020B)->value), "0B84");
  // The encoded submit decodes to the same.
  std::string bytes;
  ASSERT_TRUE(mordax::EncodePdu(p, bytes));
  Pdu back;
  ASSERT_EQ(mordax::DecodePdu(bytes, 70000, back).status, mordax::DecodeStatus::kPdu);
  EXPECT_EQ(back, p);

  // SMPP 3.3 has no optional parameters.
  EXPECT_TRUE(Build(Text("x", "SMPPOption_user_message_reference=42"), 0x33).pdus[0].tlvs.empty());

  // A port is a 16-bit value, so 99999 is over the limit of 65535 and is refused rather than cut
  // down.
  EXPECT_EQ(Build(Text("x", "SMPPOption_source_port=99999")).status, MORDAX_STATUS_BAD_REQUEST);
  // The name is neither known nor a hex tag, so there is no tag to send it under.
  EXPECT_EQ(Build(Text("x", "SMPPOption_no_such_thing=1")).status, MORDAX_STATUS_BAD_REQUEST);
  // The service type field has room for five characters and a NUL. PROMO above fits exactly, while
  // this one has seven.
  EXPECT_EQ(Build(Text("x", "ServiceType=TOOLONG")).status, MORDAX_STATUS_BAD_REQUEST);

  OutboundMessage nd = Text("x");
  nd.flags = mordax::kFlagNonDeliveryReceiptRequested;
  // A request for receipts on failure alone maps to 2, and no flag maps to 0.
  EXPECT_EQ(Build(nd).pdus[0].registered_delivery, 2);
  EXPECT_EQ(Build(Text("x")).pdus[0].registered_delivery, 0);
  // The timeout is returned beside the PDUs, for whoever sends them, and is not part of the
  // message.
  EXPECT_EQ(Build(Text("x", "CommandTimeout=7")).timeout_seconds, 7u);

  EXPECT_EQ(mordax::ValidityPeriodOf("7d"), "000007000000000R");
  EXPECT_EQ(mordax::ValidityPeriodOf("30m"), "000000003000000R");
  // Longer periods carry over into the higher pairs, with a year of 365 days and a month of 30:
  // 400 days are 1 year and 35 days, so 1 year, 1 month and 5 days (01 01 05).
  EXPECT_EQ(mordax::ValidityPeriodOf("400d"), "010105000000000R");
  // A value already in the SMPP time format passes through untouched. Text that is no period, and
  // a period of zero, give an empty string.
  EXPECT_EQ(mordax::ValidityPeriodOf("240315120000000+"), "240315120000000+");
  EXPECT_EQ(mordax::ValidityPeriodOf("soon"), "");
  EXPECT_EQ(mordax::ValidityPeriodOf("0d"), "");
}

TEST(SmppMessageTest, LongGsmTextWithConcatenationHeaders) {
  const std::string text = Repeat("0123456789", 30);  // 300 characters
  BuiltMessage b = Build(Text(text), 0x34, 0x1234);
  ASSERT_EQ(b.status, 0) << b.error;
  ASSERT_EQ(b.pdus.size(), 2u);
  std::string joined;
  for (size_t i = 0; i < 2; ++i) {
    const Pdu& p = b.pdus[i];
    EXPECT_EQ(p.esm_class, 0x40);
    // The 8-bit header has room for one octet of the reference, so 0x1234 appears as 34. After it
    // come the total, 02, and the part number, which counts from 1.
    EXPECT_EQ(ToHex(p.short_message.substr(0, 6)), std::string("05000334020") + char('1' + i));
    joined += p.short_message.substr(6);
    EXPECT_TRUE(p.tlvs.empty());
  }
  // A segment has 140 octets of user data. Less the 6-octet header that leaves 134 octets, or 1072
  // bits, which hold 153 whole septets. The 300 characters split into 153 and 147.
  EXPECT_EQ(b.pdus[0].short_message.size(), 6u + 153);
  EXPECT_EQ(joined, text);

  BuiltMessage b16 = Build(Text(text, "LongMessage=UDH16"), 0x34, 0x1234);
  ASSERT_EQ(b16.pdus.size(), 2u);
  EXPECT_EQ(ToHex(b16.pdus[1].short_message.substr(0, 7)), "06080412340202");
  // The 16-bit reference makes the header one octet longer: 133 octets are 1064 bits, exactly 152
  // septets.
  EXPECT_EQ(b16.pdus[0].short_message.size(), 7u + 152);
}

TEST(SmppMessageTest, LongGsmTextWithSarParametersOrPayload) {
  const std::string text = Repeat("0123456789", 30);
  BuiltMessage sar = Build(Text(text, "LongMessage=SAR"), 0x34, 0x1234);
  ASSERT_EQ(sar.pdus.size(), 2u);
  // The sar_ parameters lie outside the user data, so a segment keeps its full 160 septets and the
  // text splits into 160 and 140.
  EXPECT_EQ(sar.pdus[0].short_message, text.substr(0, 160));
  EXPECT_EQ(sar.pdus[1].short_message, text.substr(160));
  for (size_t i = 0; i < 2; ++i) {
    const Pdu& p = sar.pdus[i];
    EXPECT_EQ(p.esm_class, 0);
    EXPECT_EQ(ToHex(p.FindTlv(mordax::kTagSarMsgRefNum)->value), "1234");
    EXPECT_EQ(mordax::TlvInteger(*p.FindTlv(mordax::kTagSarTotalSegments)), 2u);
    EXPECT_EQ(mordax::TlvInteger(*p.FindTlv(mordax::kTagSarSegmentSeqnum)), i + 1);
  }

  BuiltMessage payload = Build(Text(text, "LongMessage=Payload"));
  ASSERT_EQ(payload.pdus.size(), 1u);
  // The text travels either in short_message or in message_payload, so the first must be empty
  // when the second is used. One PDU then carries all 300 characters.
  EXPECT_TRUE(payload.pdus[0].short_message.empty());
  EXPECT_EQ(payload.pdus[0].FindTlv(mordax::kTagMessagePayload)->value, text);

  // SMPP 3.3 has neither: the header form is used.
  BuiltMessage v33 = Build(Text(text, "LongMessage=SAR"), 0x33);
  ASSERT_EQ(v33.pdus.size(), 2u);
  EXPECT_EQ(v33.pdus[0].esm_class, 0x40);
  EXPECT_TRUE(v33.pdus[0].tlvs.empty());
}

TEST(SmppMessageTest, SegmentsNeverSplitEscapesOrSurrogatesAndRepeatTheHeader) {
  // An escape pair across the 153rd septet moves whole into the next segment.
  const std::string text = std::string(152, 'a') + "€" + std::string(10, 'b');
  BuiltMessage b = Build(Text(text));
  ASSERT_EQ(b.pdus.size(), 2u);
  // The escape would be septet 153 and its partner 154, so the first segment stops one short of
  // its limit. Cut between them, neither half would read as a euro sign.
  EXPECT_EQ(b.pdus[0].short_message.size(), 6u + 152);
  EXPECT_EQ(ToHex(b.pdus[1].short_message.substr(6, 2)), "1B65");

  // UCS-2: 70 characters fit one message, 71 need two of 67 and 4.
  OutboundMessage u70 = Text(std::string(70, 'x'));
  u70.dcs = 8;
  EXPECT_EQ(Build(u70).pdus.size(), 1u);
  OutboundMessage u71 = Text(std::string(71, 'x'));
  u71.dcs = 8;
  BuiltMessage b71 = Build(u71);
  ASSERT_EQ(b71.pdus.size(), 2u);
  // Less the header, 134 octets are left, or 67 characters of two octets each.
  EXPECT_EQ(b71.pdus[0].short_message.size(), 6u + 134);
  EXPECT_EQ(b71.pdus[1].short_message.size(), 6u + 8);
  OutboundMessage emoji = Text(std::string(66, 'x') + "😀" + "yyyy");
  emoji.dcs = 8;
  BuiltMessage be = Build(emoji);
  ASSERT_EQ(be.pdus.size(), 2u);
  // The surrogates are units 67 and 68 of 72, so a cut after 67 would part them. The first segment
  // ends after 66 units, 132 octets.
  EXPECT_EQ(be.pdus[0].short_message.size(), 6u + 132);  // the pair goes to the second

  // A port header is repeated in every segment before the concatenation element.
  OutboundMessage binary = Text(std::string(300, 'A'));
  binary.binary = true;
  binary.data = Repeat("AB", 300);
  binary.dcs = 0xF5;
  binary.udh_hex = "0605040B8423F0";
  BuiltMessage bb = Build(binary, 0x34, 0x07);
  // The merged header takes 12 octets: a length of 0B, six for the ports and five for the
  // concatenation. That leaves 128 octets per segment, and 300 split into 128, 128 and 44.
  ASSERT_EQ(bb.pdus.size(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(ToHex(bb.pdus[i].short_message.substr(0, 12)),
              std::string("0B05040B8423F0000307030") + char('1' + i));
  EXPECT_EQ(bb.pdus[0].short_message.size(), 140u);

  // A segment of a message cannot be split again.
  OutboundMessage segment = Text(std::string(200, 'a'));
  segment.udh_hex = "050003010201";
  // With a 6-octet header 153 septets fit, and this text has 200. The header already holds a
  // concatenation element, so the builder refuses the message instead of adding a second one.
  EXPECT_EQ(Build(segment).status, int32_t(mordax::kInvalidMessageLength));
}

// Builds the PDU as it comes from the peer: short_message holds the raw octets, so the caller must
// encode the text to match dcs and set 0x40 in esm when a header is in front.
Pdu Deliver(const std::string& short_message, uint8_t dcs = 0, uint8_t esm = 0) {
  Pdu p;
  p.command_id = mordax::kDeliverSm;
  p.source_addr = "447700900123";
  p.destination_addr = "12345";
  p.data_coding = dcs;
  p.esm_class = esm;
  p.short_message = short_message;
  return p;
}

TEST(SmppMessageTest, ReceivedMessagesInTheCallbacksTerms) {
  mordax::InboundMessage gsm = mordax::ParseInboundMessage(Deliver(mordax::Utf8ToSeptets("hé €")));
  EXPECT_EQ(gsm.data, "hé €");
  EXPECT_FALSE(gsm.binary);
  EXPECT_EQ(gsm.udh_hex, "");
  EXPECT_EQ(gsm.sender, "447700900123");
  EXPECT_EQ(gsm.recipient, "12345");
  EXPECT_EQ(gsm.flags, 0u);

  mordax::InboundMessage ucs2 = mordax::ParseInboundMessage(Deliver(mordax::Utf8ToUcs2("中文"), 8));
  EXPECT_EQ(ucs2.data, "中文");
  EXPECT_FALSE(ucs2.binary);

  // A header makes the data binary; GSM text is then packed after it, as the host reads it.
  mordax::InboundMessage seg = mordax::ParseInboundMessage(
      Deliver(mordax_testing::Bytes("050003070201") + mordax::Utf8ToSeptets("Hi"), 0, 0x40));
  EXPECT_EQ(seg.udh_hex, "050003070201");
  EXPECT_TRUE(seg.binary);
  // Binary data is handed over as hex. These are the same octets as in the packing test: two
  // septets after a 6-octet header, with one fill bit.
  EXPECT_EQ(seg.data, "9069");

  // sar_ parameters become the concatenation header.
  Pdu sar = Deliver("part");
  // The length must be given because the value starts with a zero octet, and a plain literal would
  // end there and leave the string empty.
  sar.tlvs = {{mordax::kTagSarMsgRefNum, std::string("\x00\x09", 2)},
              {mordax::kTagSarTotalSegments, "\x03"},
              {mordax::kTagSarSegmentSeqnum, "\x02"}};
  mordax::InboundMessage s = mordax::ParseInboundMessage(sar);
  // The 8-bit header form is built, with reference 09, three parts in total and this one the
  // second. The message becomes binary although its esm_class announced no header.
  EXPECT_EQ(s.udh_hex, "050003090302");
  EXPECT_TRUE(s.binary);

  Pdu payload = Deliver("");
  payload.tlvs = {{mordax::kTagMessagePayload, std::string(200, 'z')}};
  EXPECT_EQ(mordax::ParseInboundMessage(payload).data, std::string(200, 'z'));

  Pdu eight = Deliver("\x01\x02", 4);
  EXPECT_EQ(mordax::ParseInboundMessage(eight).data, "0102");
  EXPECT_TRUE(mordax::ParseInboundMessage(eight).binary);

  Pdu asks = Deliver("x");
  asks.registered_delivery = 1;
  EXPECT_EQ(mordax::ParseInboundMessage(asks).flags, mordax::kFlagReceiptRequested);
}

TEST(SmppMessageTest, ReceiptsFromParametersOrText) {
  // The text and the parameters contradict each other on purpose: the text names another id and a
  // failure, while message_state 2 means delivered. The expected result shows that the parameters
  // win, that the NUL ending the id is removed, and that the text is still passed on as data.
  Pdu tlv = Deliver("id:ignored stat:UNDELIV", 0, 0x04);
  tlv.tlvs = {{mordax::kTagReceiptedMessageId, std::string("ABC9\0", 5)},
              {mordax::kTagMessageState, "\x02"}};
  mordax::InboundMessage r = mordax::ParseInboundMessage(tlv);
  EXPECT_EQ(r.flags, mordax::kFlagIsReceipt | mordax::kFlagReceiptDelivered);
  EXPECT_EQ(r.receipt_id, "ABC9");
  EXPECT_EQ(r.data, "id:ignored stat:UNDELIV");

  struct TextCase {
    const char* text;
    uint8_t esm;
    unsigned flag;
  };
  // In these rows the state comes from the stat word: UNDELIV and EXPIRED both count as failed,
  // ENROUTE as in transit. The last row has no stat at all and is marked by 0x20, an intermediate
  // notification, so it is in transit too.
  for (const TextCase& c : std::vector<TextCase>{
           {"id:123 sub:001 dlvrd:001 submit date:2401011200 done date:2401011201 stat:DELIVRD "
            "err:000 text:hi",
            0x04, mordax::kFlagReceiptDelivered},
           {"id:123 stat:UNDELIV err:001", 0x04, mordax::kFlagReceiptFailed},
           {"id:123 stat:EXPIRED", 0x04, mordax::kFlagReceiptFailed},
           {"id:123 stat:ENROUTE", 0x04, mordax::kFlagReceiptInTransit},
           {"id:123", 0x20, mordax::kFlagReceiptInTransit},
       }) {
    mordax::InboundMessage m =
        mordax::ParseInboundMessage(Deliver(mordax::Utf8ToSeptets(c.text), 0, c.esm));
    EXPECT_EQ(m.flags, mordax::kFlagIsReceipt | c.flag) << c.text;
    EXPECT_EQ(m.receipt_id, "123") << c.text;
  }

  // The id is taken as a decimal number and written in hex (123456 is 0x1E240), and the second
  // argument selects lower case. An id with a letter in it is not decimal and comes back as it
  // was.
  EXPECT_EQ(mordax::ReceiptIdAsHex("123456", false), "1E240");
  EXPECT_EQ(mordax::ReceiptIdAsHex("123456", true), "1e240");
  EXPECT_EQ(mordax::ReceiptIdAsHex("1E240", false), "1E240");
}

TEST(SmppMessageTest, ExtraParametersAndNoInjectionThroughValues) {
  Pdu receipt = Deliver("id:77 stat:DELIVRD", 0, 0x04);
  receipt.service_type = "WAP";
  receipt.tlvs = {{0x0204, std::string("\x00\x05", 2)}, {0x1400, "x"}};
  mordax::InboundMessage r = mordax::ParseInboundMessage(receipt);
  // A known integer parameter is shown by name and in decimal, so 0005 reads 5. An unknown tag is
  // shown by number with its octets in hex, so "x" reads 78. The id passed in comes after them,
  // then the resolve marker.
  EXPECT_EQ(mordax::BuildExtraParameters(r, "77"),
            "ServiceType=WAP; SMPPOption_user_message_reference=5; SMPPOption_0x1400=78; "
            "ReceiptMsgIdOrig=77; ResolveReceiptID=Yes");

  // A peer's string value cannot add items, not even the resolve marker.
  Pdu mo = Deliver("hi");
  mo.service_type = "A;B";
  // The length of 45 keeps the CR, LF and NUL at the end inside the value. It is counted by hand
  // and must be corrected along with the text, since the constructor reads that many characters
  // from the literal.
  mo.tlvs = {{0x001D, std::string("x; ResolveReceiptID=Yes; SMPPOption_evil=1\r\n\0", 45)}};
  const std::string extra = mordax::BuildExtraParameters(mordax::ParseInboundMessage(mo), "");
  EXPECT_EQ(extra.find("ResolveReceiptID=Yes"), std::string::npos) << extra;
  EXPECT_EQ(extra.find("SMPPOption_evil="), std::string::npos) << extra;
  size_t items = 1;
  // Semicolons separate the items, so there is one more item than semicolons. The expected two are
  // the service type and the single parameter: a semicolon surviving from either value would raise
  // the count.
  for (char c : extra) items += c == ';';
  EXPECT_EQ(items, 2u) << extra;
}

TEST(SmppMessageTest, OptionsTextParsing) {
  // Spaces around names and values are trimmed, the empty item between two semicolons is skipped
  // and "=z" is dropped for want of a name, which leaves three. An item is split at its first
  // equals sign, so the value of c may contain another.
  auto items = mordax::ParseOptions(" a = 1 ;b=;; c=x=y ;=z");
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].name, "a");
  EXPECT_EQ(items[0].value, "1");
  EXPECT_EQ(items[1].value, "");
  EXPECT_EQ(items[2].value, "x=y");
  // Names are found regardless of case. An option with an empty value, such as b, is still in the
  // list, whereas a missing one is reported as a null pointer.
  EXPECT_EQ(*mordax::FindOption(items, "C"), "x=y");
  EXPECT_EQ(mordax::FindOption(items, "d"), nullptr);
}

}  // namespace
