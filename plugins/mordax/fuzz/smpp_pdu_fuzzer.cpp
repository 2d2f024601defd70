// libFuzzer entry of the SMPP decoder: any bytes, whole and as a stream, and the message
// reading of whatever decodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "plugins/mordax/smpp_message.h"
#include "plugins/mordax/smpp_pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  mordax::Pdu pdu;
  mordax::DecodePdu(bytes, 4096, pdu);
  mordax::PduReader reader(4096);
  for (size_t i = 0; i < size; i += 7) {
    reader.Feed(bytes.substr(i, 7));
    for (;;) {
      mordax::DecodeResult r = reader.Next(pdu);
      if (r.status == mordax::DecodeStatus::kNeedMore ||
          r.status == mordax::DecodeStatus::kBadFrame)
        break;
      if (r.status == mordax::DecodeStatus::kPdu) {
        mordax::DumpPdu(pdu);
        mordax::InboundMessage m = mordax::ParseInboundMessage(pdu);
        mordax::BuildExtraParameters(m, m.receipt_id);
      }
    }
  }
  return 0;
}
