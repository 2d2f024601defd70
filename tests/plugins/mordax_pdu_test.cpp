// The SMPP codec: fixed byte strings laid out by the SMPP 3.4 field tables, decoded whole and
// byte by byte and encoded back; bad input of every kind; the dump and the status texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/mordax/smpp_pdu.h"
#include "plugins/mordax_test_support.h"

namespace {

using mordax::DecodeResult;
using mordax::DecodeStatus;
using mordax::Pdu;
using mordax_testing::Bytes;

// Fields beyond these three stay at their defaults. Because the tests compare whole PDUs, a
// decoder that filled in a field the command does not have would fail them.
Pdu Header(uint32_t id, uint32_t status, uint32_t sequence) {
  Pdu p;
  p.command_id = id;
  p.command_status = status;
  p.sequence_number = sequence;
  return p;
}

// The password has eight characters, the most its field can carry. The address range is left empty
// and shows up in the bytes as the single NUL that ends the bind body.
Pdu Bind(uint32_t id) {
  Pdu p = Header(id, 0, 1);
  p.system_id = "SMPP3TEST";
  p.password = "secret08";
  p.system_type = "SUBMIT1";
  p.interface_version = 0x34;
  p.addr_ton = 1;
  p.addr_npi = 1;
  return p;
}

// Matches submit_body in Cases() field by field, so a change here needs the same change in those
// bytes and, if the size differs, in the command_length of both submit_sm cases.
Pdu Submit() {
  Pdu p = Header(mordax::kSubmitSm, 0, 2);
  p.source_addr_ton = 1;
  p.source_addr_npi = 1;
  p.source_addr = "447700900123";
  p.dest_addr_ton = 1;
  p.dest_addr_npi = 1;
  p.destination_addr = "447700900456";
  p.registered_delivery = 1;
  p.short_message = "hello";
  return p;
}

// A PDU in both of its forms. The test reads the pair in both directions: bytes must decode to
// expected, and expected must encode to the same bytes.
struct Case {
  const char* name;
  std::string bytes;
  Pdu expected;
};

// The first four octets of a case are its whole length, header included, and must be kept in step
// with the body by hand. For instance, bind_body has 10 + 9 + 8 octets of strings with their NULs
// and 4 more, 31 in all, and with the 16 of the header that is 47, or 0x2F.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  const std::string bind_body =
      "534D5050335445535400 736563726574303800 5355424D49543100 34 01 01 00";
  cases.push_back({"bind_transmitter", Bytes("0000002F 00000002 00000000 00000001" + bind_body),
                   Bind(mordax::kBindTransmitter)});
  cases.push_back({"bind_receiver", Bytes("0000002F 00000001 00000000 00000001" + bind_body),
                   Bind(mordax::kBindReceiver)});
  cases.push_back({"bind_transceiver", Bytes("0000002F 00000009 00000000 00000001" + bind_body),
                   Bind(mordax::kBindTransceiver)});
  {
    Pdu p = Header(mordax::kBindTransmitterResp, 0, 1);
    p.system_id = "SMSC";
    // The parameter adds five octets, two of tag, two of length and one of value, to the 21 of a
    // response with the same system_id and no parameter: 26, or 0x1A.
    p.tlvs.push_back({0x0210, "\x34"});
    cases.push_back({"bind_transmitter_resp with sc_interface_version",
                     Bytes("0000001A 80000002 00000000 00000001 534D534300 0210 0001 34"), p});
  }
  {
    Pdu p = Header(mordax::kBindReceiverResp, 0, 3);
    p.system_id = "SMSC";
    cases.push_back({"bind_receiver_resp of SMPP 3.3",
                     Bytes("00000015 80000001 00000000 00000003 534D534300"), p});
  }
  // A response that reports an error may end after its header. The decoder must accept that and
  // leave system_id empty instead of reporting a missing field.
  cases.push_back({"bind_transceiver_resp refused without a body",
                   Bytes("00000010 80000009 0000000E 00000001"),
                   Header(mordax::kBindTransceiverResp, 0x0E, 1)});
  {
    Pdu p = Header(mordax::kOutbind, 0, 4);
    p.system_id = "SMSC";
    p.password = "pw";
    cases.push_back({"outbind", Bytes("00000018 0000000B 00000000 00000004 534D534300 707700"), p});
  }
  cases.push_back({"enquire_link", Bytes("00000010 00000015 00000000 00000001"),
                   Header(mordax::kEnquireLink, 0, 1)});
  cases.push_back({"enquire_link_resp", Bytes("00000010 80000015 00000000 00000001"),
                   Header(mordax::kEnquireLinkResp, 0, 1)});
  // The status in the header says what was wrong, 3 being an unknown command, and the sequence
  // number ties it to the PDU it answers.
  cases.push_back({"generic_nack", Bytes("00000010 80000000 00000003 00000007"),
                   Header(mordax::kGenericNack, 3, 7)});
  cases.push_back(
      {"unbind", Bytes("00000010 00000006 00000000 00000005"), Header(mordax::kUnbind, 0, 5)});
  cases.push_back({"unbind_resp", Bytes("00000010 80000006 00000000 00000005"),
                   Header(mordax::kUnbindResp, 0, 5)});
  // After the two addresses come esm_class, protocol and priority, two empty time strings, and
  // four octets starting with registered_delivery 01. The 05 just before the text is sm_length.
  // The body is 46 octets, which makes the PDU 62, or 0x3E.
  const std::string submit_body =
      "00 0101 34343737303039303031323300 0101 34343737303039303034353600 000000 00 00 01000000 "
      "05 68656C6C6F";
  cases.push_back(
      {"submit_sm", Bytes("0000003E 00000004 00000000 00000002" + submit_body), Submit()});
  {
    Pdu p = Submit();
    // The reference needs an explicit length, as its first octet is zero. The three parameters
    // take 6 + 5 + 5 octets, which raises the length from 0x3E to 0x4E. Their order counts, since
    // the encoder must reproduce the same bytes.
    p.tlvs = {{0x020C, std::string("\x00\x01", 2)}, {0x020E, "\x02"}, {0x020F, "\x01"}};
    cases.push_back({"submit_sm with sar_ parameters",
                     Bytes("0000004E 00000004 00000000 00000002" + submit_body +
                           "020C 0002 0001 020E 0001 02 020F 0001 01"),
                     p});
  }
  {
    Pdu p = Header(mordax::kSubmitSmResp, 0, 2);
    p.message_id = "ABC123";
    cases.push_back(
        {"submit_sm_resp", Bytes("00000017 80000004 00000000 00000002 41424331323300"), p});
  }
  // As with the refused bind, an error status allows the message_id to be left out altogether, NUL
  // included.
  cases.push_back({"submit_sm_resp throttled without a body",
                   Bytes("00000010 80000004 00000058 00000002"),
                   Header(mordax::kSubmitSmResp, 0x58, 2)});
  {
    Pdu p = Header(mordax::kDeliverSm, 0, 9);
    p.source_addr = "123";
    p.destination_addr = "456";
    p.esm_class = 0x04;
    p.short_message = "id:1 stat:DELIVRD";
    // The decoder keeps a parameter's value exactly as received, so the NUL that ends the id
    // belongs to it here. It is removed later, when the message is read as a receipt.
    p.tlvs = {{0x001E, std::string("1\0", 2)}, {0x0427, "\x02"}};
    cases.push_back({"deliver_sm receipt",
                     Bytes("00000043 00000005 00000000 00000009 00 0000 31323300 0000 34353600 "
                           "04 00 00 00 00 00 00 00 00 11 69643A3120737461743A44454C49565244 "
                           "001E 0002 3100 0427 0001 02"),
                     p});
  }
  {
    // An empty message_id is still sent as its NUL, hence 17 octets and not 16.
    Pdu p = Header(mordax::kDeliverSmResp, 0, 9);
    cases.push_back({"deliver_sm_resp", Bytes("00000011 80000005 00000000 00000009 00"), p});
  }
  {
    Pdu p = Header(mordax::kDataSm, 0, 11);
    p.source_addr_ton = 1;
    p.source_addr_npi = 1;
    p.source_addr = "123";
    p.destination_addr = "456";
    p.data_coding = 8;
    // data_sm has neither short_message nor sm_length, so its text has to travel as a parameter.
    // The literal is two UCS-2 characters with zero high octets, and without the length of 4 it
    // would be empty.
    p.tlvs = {{0x0424, std::string("\x00H\x00i", 4)}};
    cases.push_back({"data_sm with message_payload",
                     Bytes("00000028 00000103 00000000 0000000B 00 0101 31323300 0000 34353600 00 "
                           "00 08 0424 0004 00480069"),
                     p});
  }
  {
    Pdu p = Header(mordax::kDataSmResp, 0, 11);
    p.message_id = "X";
    cases.push_back({"data_sm_resp", Bytes("00000012 80000103 00000000 0000000B 5800"), p});
  }
  {
    Pdu p = Header(mordax::kAlertNotification, 0, 12);
    p.source_addr_ton = 1;
    p.source_addr_npi = 1;
    p.source_addr = "123";
    p.esme_addr_ton = 1;
    p.esme_addr_npi = 1;
    p.esme_addr = "456";
    // A value of one zero octet differs from an empty value: the explicit length makes the encoder
    // write a length of 1 and the octet itself.
    p.tlvs = {{0x0422, std::string("\x00", 1)}};
    cases.push_back({"alert_notification",
                     Bytes("00000021 00000102 00000000 0000000C 0101 31323300 0101 34353600 "
                           "0422 0001 00"),
                     p});
  }
  return cases;
}

// Decodes a buffer whole; the status and, for a PDU, the bytes used.
DecodeResult Whole(const std::string& bytes, Pdu& out, size_t max = mordax::kDefaultMaxPduLength) {
  return mordax::DecodePdu(bytes, max, out);
}

// Feeds a buffer one byte at a time and returns every result that is not "need more".
std::vector<std::pair<DecodeResult, Pdu>> ByteByByte(const std::string& bytes,
                                                     size_t max = mordax::kDefaultMaxPduLength) {
  // The reader keeps the partial PDU between calls, which is what this helper exercises in
  // contrast to Whole().
  mordax::PduReader reader(max);
  std::vector<std::pair<DecodeResult, Pdu>> out;
  for (char c : bytes) {
    reader.Feed(std::string_view(&c, 1));
    // Next() gives one result per call, so it is repeated until it asks for more input. The PDU is
    // created inside the loop so that no field of an earlier one can remain in the next.
    for (;;) {
      Pdu pdu;
      DecodeResult r = reader.Next(pdu);
      if (r.status == DecodeStatus::kNeedMore) break;
      out.push_back({r, pdu});
      // A bad frame is final: the reader would answer the same on each further call and this loop
      // would not end. A bad body, on the other hand, is recorded and the reading goes on.
      if (r.status == DecodeStatus::kBadFrame) return out;
    }
  }
  return out;
}

TEST(SmppPduTest, FixedByteStringsDecodeWholeAndByteByByteAndEncodeBack) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Pdu whole;
    DecodeResult r = Whole(c.bytes, whole);
    ASSERT_EQ(r.status, DecodeStatus::kPdu) << r.error;
    // The length used must cover the whole buffer, as a stream reader relies on it to find the
    // start of the next PDU.
    EXPECT_EQ(r.used, c.bytes.size());
    EXPECT_EQ(whole, c.expected) << mordax::DumpPdu(whole);

    auto pieces = ByteByByte(c.bytes);
    // Exactly one result is expected, so a PDU reported early or twice fails here. The assertion
    // also protects the access to the first element below.
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].first.status, DecodeStatus::kPdu);
    EXPECT_EQ(pieces[0].second, whole);

    // Every prefix is only "need more".
    for (size_t n = 0; n < c.bytes.size(); ++n) {
      Pdu partial;
      ASSERT_EQ(Whole(c.bytes.substr(0, n), partial).status, DecodeStatus::kNeedMore) << n;
    }

    std::string encoded;
    ASSERT_TRUE(mordax::EncodePdu(c.expected, encoded));
    // Compared as hex so that a failure prints readable octets, zeros included.
    EXPECT_EQ(mordax::ToHex(encoded), mordax::ToHex(c.bytes));
  }
}

TEST(SmppPduTest, SeveralPdusInOneBufferComeOneAtATime) {
  std::string stream;
  std::vector<Pdu> expected;
  for (const Case& c : Cases()) {
    stream += c.bytes;
    expected.push_back(c.expected);
  }
  // First the stream arrives in single octets, then below in one piece. In the second run the
  // buffer holds many PDUs at once, and each call must take just the front one and leave the rest.
  auto pieces = ByteByByte(stream);
  ASSERT_EQ(pieces.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(pieces[i].second, expected[i]) << i;

  mordax::PduReader reader;
  reader.Feed(stream);
  for (const Pdu& e : expected) {
    Pdu p;
    ASSERT_EQ(reader.Next(p).status, DecodeStatus::kPdu);
    EXPECT_EQ(p, e);
  }
  Pdu p;
  EXPECT_EQ(reader.Next(p).status, DecodeStatus::kNeedMore);
  // With the last PDU taken nothing may be left behind, or the octets would be put in front of
  // whatever arrives next.
  EXPECT_EQ(reader.buffered(), 0u);
}

// Damaged input with the two things the decoder must report: whether the stream can go on after
// it, and the status with which the peer is to be answered.
struct BadCase {
  const char* name;
  std::string bytes;
  DecodeStatus status;
  uint32_t nack;
};

TEST(SmppPduTest, BadInputIsRefusedWithoutReadingPastIt) {
  // In the rows with kBadBody the declared length matches the bytes given, so the damage lies
  // inside a complete PDU. For example, the sm_length row claims 255 octets where 12 are left, and
  // the parameter row claims 16 where 2 are left. In the two kBadFrame rows the length itself is
  // at fault, so nothing behind it counts.
  const std::vector<BadCase> cases = {
      {"command_length below the header", Bytes("0000000F 00000015 00000000 00000001"),
       DecodeStatus::kBadFrame, mordax::kInvalidCommandLength},
      {"command_length over the maximum", Bytes("00100000 00000004"), DecodeStatus::kBadFrame,
       mordax::kInvalidCommandLength},
      {"unknown command_id", Bytes("00000010 00000099 00000000 00000001"), DecodeStatus::kBadBody,
       mordax::kInvalidCommandId},
      {"C-string without its NUL", Bytes("00000013 80000004 00000000 00000002 414243"),
       DecodeStatus::kBadBody, mordax::kInvalidMessageLength},
      {"system_id longer than 15 characters",
       Bytes("00000033 00000002 00000000 00000001 3132333435363738393031323334353600 00 00 34 "
             "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"),
       DecodeStatus::kBadBody, mordax::kInvalidMessageLength},
      {"sm_length beyond the PDU",
       Bytes("0000002F 00000004 00000000 00000002 00 0000 3100 0000 3200 000000 00 00 00000000 "
             "FF 68656C6C6F 00 00 00 00 00 00 00"),
       DecodeStatus::kBadBody, mordax::kInvalidMessageLength},
      {"parameter length beyond the PDU",
       Bytes("00000029 00000004 00000000 00000002 00 0000 3100 0000 3200 000000 00 00 00000000 "
             "00 0204 0010 0001"),
       DecodeStatus::kBadBody, mordax::kInvalidTlvLength},
      {"fixed-size parameter of the wrong length",
       Bytes("00000029 00000004 00000000 00000002 00 0000 3100 0000 3200 000000 00 00 00000000 "
             "00 020E 0002 0102"),
       DecodeStatus::kBadBody, mordax::kInvalidTlvLength},
      {"partial parameter header",
       Bytes("00000026 00000004 00000000 00000002 00 0000 3100 0000 3200 000000 00 00 00000000 "
             "00 020E 00"),
       DecodeStatus::kBadBody, mordax::kInvalidTlvStream},
      {"octets after a PDU without a body", Bytes("00000011 00000015 00000000 00000001 00"),
       DecodeStatus::kBadBody, mordax::kInvalidCommandLength},
      {"missing mandatory field", Bytes("00000012 00000002 00000000 00000001 4100"),
       DecodeStatus::kBadBody, mordax::kInvalidMessageLength},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pdu whole;
    DecodeResult r = Whole(c.bytes, whole);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.nack_status, c.nack);
    EXPECT_FALSE(r.error.empty());
    if (c.status == DecodeStatus::kBadBody) {
      // The damaged PDU is consumed as a whole, which lets the reader step over it to the next.
      EXPECT_EQ(r.used, c.bytes.size());
      // The header stays readable so the peer can be answered.
      EXPECT_EQ(whole.sequence_number,
                (c.bytes.size() >= 16) ? uint32_t(uint8_t(c.bytes[15])) : 0u);
    }
    auto pieces = ByteByByte(c.bytes);
    // One result and no more: a bad frame must show itself from the length field, and a bad body
    // once its last octet is in.
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0].first.status, r.status);
    EXPECT_EQ(pieces[0].first.nack_status, r.nack_status);
  }
}

TEST(SmppPduTest, BadBodyIsSkippedAndTheStreamGoesOnButABadFrameEndsIt) {
  mordax::PduReader reader;
  reader.Feed(Bytes("00000010 00000099 00000000 00000001"));  // unknown command
  reader.Feed(Bytes("00000010 00000015 00000000 00000002"));  // enquire_link
  Pdu p;
  // The frame of the unknown command is intact, so its length leads to the enquire_link behind it,
  // which is then decoded normally.
  EXPECT_EQ(reader.Next(p).status, DecodeStatus::kBadBody);
  ASSERT_EQ(reader.Next(p).status, DecodeStatus::kPdu);
  EXPECT_EQ(p.command_id, mordax::kEnquireLink);
  EXPECT_EQ(p.sequence_number, 2u);

  reader.Feed(Bytes("00000008 00000015"));  // too short to be a PDU
  reader.Feed(Bytes("00000010 00000015 00000000 00000003"));
  EXPECT_EQ(reader.Next(p).status, DecodeStatus::kBadFrame);
  // The failure persists although a valid PDU follows in the buffer. Once a length is wrong there
  // is no telling where the next PDU starts, so the reader does not search for it.
  EXPECT_EQ(reader.Next(p).status, DecodeStatus::kBadFrame);
}

TEST(SmppPduTest, LengthLimitIsTheCallersChoice) {
  const std::string enquire = Bytes("00000010 00000015 00000000 00000001");
  Pdu p;
  // The limit is inclusive: a PDU of 16 octets passes with a maximum of 16 and is refused with 15,
  // even though it is otherwise valid.
  EXPECT_EQ(Whole(enquire, p, 16).status, DecodeStatus::kPdu);
  EXPECT_EQ(Whole(enquire, p, 15).status, DecodeStatus::kBadFrame);
  // A huge declared length is refused from its first four bytes, before any of it arrives.
  EXPECT_EQ(Whole(Bytes("7FFFFFFF"), p).status, DecodeStatus::kBadFrame);
}

TEST(SmppPduTest, EncoderRefusesFieldsOverTheirSize) {
  Pdu bind = Bind(mordax::kBindTransmitter);
  std::string out, error;
  // Nine characters are one too many, as the field's nine octets include the NUL. The error text
  // has to name the field, and the eight-character value below shows that the boundary itself is
  // accepted.
  bind.password = "ninechars";
  EXPECT_FALSE(mordax::EncodePdu(bind, out, &error));
  EXPECT_NE(error.find("password"), std::string::npos);
  bind.password = "eight888";
  EXPECT_TRUE(mordax::EncodePdu(bind, out, &error));

  Pdu submit = Submit();
  // SMPP 3.4 allows at most 254 octets in short_message. The count of 255 would still fit the
  // one-octet sm_length, so the encoder needs a check of its own.
  submit.short_message.assign(255, 'x');
  EXPECT_FALSE(mordax::EncodePdu(submit, out, &error));
  submit.short_message.assign(254, 'x');
  EXPECT_TRUE(mordax::EncodePdu(submit, out, &error));
  // The message is back at a permitted size by now, which leaves the address, one character over
  // its 20, as the sole reason for the refusal.
  submit.destination_addr = std::string(21, '1');
  EXPECT_FALSE(mordax::EncodePdu(submit, out, &error));

  Pdu enquire = Header(mordax::kEnquireLink, 0, 1);
  // The value has the right size for this tag. It is refused because enquire_link has no body, and
  // the decoder would reject such octets after the header.
  enquire.tlvs.push_back({0x0204, "xx"});
  EXPECT_FALSE(mordax::EncodePdu(enquire, out, &error));
}

TEST(SmppPduTest, DumpNamesEveryFieldAndHidesThePassword) {
  Pdu bind = Bind(mordax::kBindTransmitter);
  const std::string dump = mordax::DumpPdu(bind);
  EXPECT_NE(dump.find("bind_transmitter seq=1"), std::string::npos) << dump;
  EXPECT_NE(dump.find("system_id=\"SMPP3TEST\""), std::string::npos);
  EXPECT_NE(dump.find("system_type=\"SUBMIT1\""), std::string::npos);
  // Both halves are needed: the value must be absent from the dump, and the field must still
  // appear, masked, so that a reader can see it was there.
  EXPECT_EQ(dump.find("secret08"), std::string::npos);
  EXPECT_NE(dump.find("password=********"), std::string::npos);

  Pdu submit = Submit();
  submit.tlvs.push_back({0x020C, std::string("\x00\x07", 2)});
  const std::string s = mordax::DumpPdu(submit);
  // Message text is dumped as hex, since it can be binary or in a coding that a log cannot show.
  // Parameters are listed by name and tag with their value in hex.
  EXPECT_NE(s.find("short_message=68656C6C6F"), std::string::npos) << s;
  EXPECT_NE(s.find("sar_msg_ref_num(0x020C)=0007"), std::string::npos) << s;
}

TEST(SmppPduTest, StatusTexts) {
  EXPECT_STREQ(mordax::StatusText(0), "No Error");
  EXPECT_STREQ(mordax::StatusText(0x58),
               "Throttling error (ESME has exceeded allowed message limits)");
  EXPECT_STREQ(mordax::StatusText(0x0B), "Invalid Dest Addr");
  EXPECT_STREQ(mordax::StatusText(0x14), "Message Queue Full");
  EXPECT_STREQ(mordax::StatusText(0xC2), "Invalid Parameter Length");
  // Codes without an entry of their own get a text by range: 0x401 lies in the block SMPP leaves
  // to vendors, and 0x70 in a reserved gap. The caller thus gets a usable string for these too.
  EXPECT_STREQ(mordax::StatusText(0x401), "SMSC vendor specific error");
  EXPECT_STREQ(mordax::StatusText(0x70), "Reserved SMPP error code");
  // These two statuses belong to the plug-in and do not come from a peer, but they share the
  // lookup with the SMPP codes.
  EXPECT_STREQ(mordax::StatusText(MORDAX_STATUS_LINK_FAILED),
               "SMPP connection failed or not bound");
  EXPECT_STREQ(mordax::StatusText(MORDAX_STATUS_TIMEOUT), "Timeout waiting for SMPP response");
  // Through the plug-in's entry point too.
  EXPECT_STREQ(mordax_testing::Plugin().SMPPErrorText(0x0E), "Invalid Password");
}

TEST(SmppPduTest, HexHelpers) {
  std::string out;
  // Digits of either case are read, while the output is written in upper case. An odd number of
  // digits and a character that is no hex digit both make the conversion fail.
  EXPECT_TRUE(mordax::FromHex("00fFa1", out));
  EXPECT_EQ(mordax::ToHex(out), "00FFA1");
  EXPECT_FALSE(mordax::FromHex("0", out));
  EXPECT_FALSE(mordax::FromHex("0g", out));
}

}  // namespace
