// A bounded, deterministic mutation run of the SMPP decoder: tens of thousands of damaged PDUs,
// each decoded whole and byte by byte (both must agree), re-encoded when it decoded, and read
// as a received message. Under the sanitizers a read past the input fails the run.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "plugins/mordax/smpp_message.h"
#include "plugins/mordax/smpp_pdu.h"
#include "plugins/mordax/smpp_text.h"
#include "plugins/mordax_test_support.h"

namespace {

using mordax::DecodeResult;
using mordax::DecodeStatus;
using mordax::Pdu;

constexpr size_t kMax = 4096;

// Valid PDUs of every type to start the mutations from.
std::vector<std::string> Seeds() {
  std::vector<Pdu> pdus;
  auto add = [&](uint32_t id) -> Pdu& {
    pdus.emplace_back();
    pdus.back().command_id = id;
    pdus.back().sequence_number = uint32_t(pdus.size());
    return pdus.back();
  };
  for (uint32_t id : {mordax::kBindTransmitter, mordax::kBindReceiver, mordax::kBindTransceiver}) {
    Pdu& p = add(id);
    p.system_id = "sys";
    p.password = "pw";
    p.interface_version = 0x34;
  }
  for (uint32_t id :
       {mordax::kBindTransmitterResp, mordax::kBindReceiverResp, mordax::kBindTransceiverResp}) {
    Pdu& p = add(id);
    p.system_id = "SMSC";
    p.tlvs = {{mordax::kTagScInterfaceVersion, "\x34"}};
  }
  for (uint32_t id : {mordax::kEnquireLink, mordax::kEnquireLinkResp, mordax::kUnbind,
                      mordax::kUnbindResp, mordax::kGenericNack})
    add(id);
  for (uint32_t id : {mordax::kSubmitSm, mordax::kDeliverSm}) {
    Pdu& p = add(id);
    p.source_addr = "447700900123";
    p.destination_addr = "12345";
    p.esm_class = 0x44;
    p.short_message =
        mordax_testing::Bytes("050003010201") + mordax::Utf8ToSeptets("id:5 stat:DELIVRD");
    p.tlvs = {{mordax::kTagReceiptedMessageId, std::string("5\0", 2)},
              {mordax::kTagMessageState, "\x02"},
              {mordax::kTagSarMsgRefNum, std::string("\x01\x02", 2)},
              {0x1400, "vendor"}};
  }
  for (uint32_t id : {mordax::kSubmitSmResp, mordax::kDeliverSmResp, mordax::kDataSmResp}) {
    Pdu& p = add(id);
    p.message_id = "abc";
  }
  {
    Pdu& p = add(mordax::kDataSm);
    p.source_addr = "1";
    p.data_coding = 8;
    p.tlvs = {{mordax::kTagMessagePayload, mordax::Utf8ToUcs2("payload")}};
  }
  {
    Pdu& p = add(mordax::kAlertNotification);
    p.source_addr = "1";
    p.esme_addr = "2";
  }
  {
    Pdu& p = add(mordax::kOutbind);
    p.system_id = "s";
  }
  std::vector<std::string> seeds;
  for (const Pdu& p : pdus) {
    std::string bytes;
    EXPECT_TRUE(mordax::EncodePdu(p, bytes)) << mordax::DumpPdu(p);
    seeds.push_back(bytes);
  }
  return seeds;
}

void SetLength(std::string& bytes, uint32_t length) {
  if (bytes.size() < 4) return;
  bytes[0] = char(length >> 24);
  bytes[1] = char(length >> 16);
  bytes[2] = char(length >> 8);
  bytes[3] = char(length);
}

std::string Mutate(const std::string& seed, std::mt19937& rng) {
  std::string s = seed;
  auto pick = [&](size_t n) { return n ? size_t(rng() % n) : 0; };
  const int edits = 1 + int(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 8) {
      case 0:  // flip a bit
        if (!s.empty()) s[pick(s.size())] ^= char(1u << (rng() % 8));
        break;
      case 1:  // random byte
        if (!s.empty()) s[pick(s.size())] = char(rng());
        break;
      case 2:  // insert bytes
        s.insert(pick(s.size() + 1), std::string(1 + pick(8), char(rng())));
        break;
      case 3:  // delete bytes
        if (!s.empty()) s.erase(pick(s.size()), 1 + pick(8));
        break;
      case 4:  // truncate
        s.resize(pick(s.size() + 1));
        break;
      case 5:  // keep command_length consistent with the damaged body
        SetLength(s, uint32_t(s.size()));
        break;
      case 6:  // a length field inside the body (sm_length, TLV length) set to anything
        if (s.size() > 18) s[16 + pick(s.size() - 16)] = char(0xFF);
        break;
      case 7:  // command_length near the limits
        SetLength(s, uint32_t(rng() % 3 == 0 ? kMax + pick(4) : 12 + pick(8)));
        break;
    }
  }
  return s;
}

void Check(const std::string& input, size_t& decoded) {
  Pdu whole;
  const DecodeResult r = mordax::DecodePdu(input, kMax, whole);
  ASSERT_LE(r.used, input.size());
  if (r.status == DecodeStatus::kPdu || r.status == DecodeStatus::kBadBody) {
    ASSERT_GE(r.used, mordax::kHeaderLength);
  }

  // The same bytes one at a time give the same first result.
  mordax::PduReader reader(kMax);
  DecodeResult first;
  Pdu streamed;
  for (char c : input) {
    reader.Feed(std::string_view(&c, 1));
    first = reader.Next(streamed);
    if (first.status != DecodeStatus::kNeedMore) break;
  }
  ASSERT_EQ(first.status, r.status);
  ASSERT_EQ(first.used, r.used);
  ASSERT_EQ(first.nack_status, r.nack_status);

  if (r.status != DecodeStatus::kPdu) return;
  ++decoded;
  ASSERT_EQ(streamed, whole);
  mordax::DumpPdu(whole);
  mordax::InboundMessage m = mordax::ParseInboundMessage(whole);
  mordax::BuildExtraParameters(m, m.receipt_id);
  std::string again;
  if (mordax::EncodePdu(whole, again)) {
    Pdu back;
    // Re-encoding a decoded PDU reads back the same (responses with a status lose their body).
    if (mordax::DecodePdu(again, kMax, back).status == DecodeStatus::kPdu &&
        !((whole.command_id & mordax::kResponseBit) && whole.command_status != 0)) {
      ASSERT_EQ(back, whole);
    }
  }
}

TEST(SmppDecoderFuzzTest, MutatedPdusNeverCrashAndAgreeWholeAndByteByByte) {
  std::mt19937 rng(20240229);
  const std::vector<std::string> seeds = Seeds();
  size_t decoded = 0;
  for (int i = 0; i < 30000; ++i) {
    const std::string input = Mutate(seeds[size_t(i) % seeds.size()], rng);
    ASSERT_NO_FATAL_FAILURE(Check(input, decoded)) << mordax::ToHex(input);
  }
  // The mutations keep enough PDUs valid that the readers behind the decoder ran too.
  EXPECT_GT(decoded, 1000u);
}

TEST(SmppDecoderFuzzTest, RandomBytesNeverCrash) {
  std::mt19937 rng(7);
  size_t decoded = 0;
  for (int i = 0; i < 5000; ++i) {
    std::string input(size_t(rng() % 64), '\0');
    for (char& c : input) c = char(rng());
    if (input.size() >= 4 && rng() % 2) SetLength(input, uint32_t(input.size()));
    ASSERT_NO_FATAL_FAILURE(Check(input, decoded)) << mordax::ToHex(input);
  }
}

TEST(SmppDecoderFuzzTest, EncodedMessagesOfRandomTextReadBack) {
  // Random UTF-8-ish texts through the submit builder and back through the reader.
  std::mt19937 rng(99);
  const char* pieces[] = {"a", "Z", "0", " ", "€", "é", "ß", "Ω", "中", "😀", "[", "~", "\n", "@"};
  for (int i = 0; i < 500; ++i) {
    std::string text;
    const size_t n = 1 + rng() % 400;
    for (size_t k = 0; k < n; ++k) text += pieces[rng() % std::size(pieces)];
    mordax::OutboundMessage m;
    m.sender = "12345";
    m.recipient = "447700900123";
    m.dcs = rng() % 2 ? 8 : 0;
    m.data = text;
    m.options = rng() % 2 ? "LongMessage=SAR" : "";
    mordax::BuiltMessage b = mordax::BuildMessagePdus(m, mordax::kDeliverSm, 0x34, uint16_t(i));
    ASSERT_EQ(b.status, 0) << b.error;
    for (const Pdu& p : b.pdus) {
      std::string bytes;
      ASSERT_TRUE(mordax::EncodePdu(p, bytes));
      // 140 octets of user data: 160 septets carried one per octet, or 140 UCS-2 octets.
      ASSERT_LE(p.short_message.size(), m.dcs == 8 ? 140u : 160u);
      Pdu back;
      ASSERT_EQ(mordax::DecodePdu(bytes, kMax, back).status, DecodeStatus::kPdu);
      mordax::ParseInboundMessage(back);
    }
  }
}

}  // namespace
