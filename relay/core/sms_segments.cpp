// Text SMS segmenting shared by the relay's text-SMS writers.
#include "relay/core/sms_segments.h"

#include <algorithm>
#include <cerrno>

#include "runtime/debug_log.h"
#include "text/text_format.h"

SmsSegmentRules SmsSegmentRulesOf(const RelaySettings& s) {
  SmsSegmentRules c;
  c.text_length = s.max_sms_segment_length_text;
  c.binary_length = s.max_sms_segment_length_binary;
  c.wide_reference = s.concat_ref_16bit;
  // The six header octets take 48 bits, which fill 7 septets; the seven octets of the wide form
  // take 56 bits, exactly 8. With 160 septets a segment holds 153, or 152 with wide references.
  c.gsm_capacity = c.text_length - 7 - (c.wide_reference ? 1 : 0);
  // Six octets are 3 characters and seven round up to 4: 140 octets give 67 characters, or 66 with
  // wide references.
  c.ucs2_capacity = c.binary_length / 2 - 3 - (c.wide_reference ? 1 : 0);
  return c;
}

std::string ConcatUdhText(const SmsSegmentRules& c, uint8_t reference, uint32_t count,
                          uint32_t number) {
  // The reference has 8 bits, so the wide form's high byte is 00: reference 2A, part 2 of 3 gives
  // "0500032A0302" or "060804002A0302".
  return c.wide_reference ? Printf("060804%04X%02X%02X", reference, count, number)
                          : Printf("050003%02X%02X%02X", reference, count, number);
}

std::vector<size_t> GsmSegmentLengths(const Septets& septets, uint32_t capacity, uint32_t allowed) {
  // Pairs are marked from the front because an escape code can itself be the second half of a
  // pair; looking at a segment's last septet alone could not tell.
  std::vector<bool> escape_start(septets.size(), false);
  for (size_t i = 0; i < septets.size();) {
    if (septets[i] == 0x1B && i + 1 < septets.size()) {
      escape_start[i] = true;
      i += 2;
    } else {
      ++i;
    }
  }
  std::vector<size_t> lengths;
  size_t pos = 0;
  // Septets beyond the allowed segments are left out, so the lengths can add up to less than the
  // input.
  while (pos < septets.size() && lengths.size() < allowed) {
    size_t length = std::min<size_t>(capacity, septets.size() - pos);
    // With a capacity of 153 and a pair starting at index 152, the first segment takes 152 septets
    // and the pair opens the next. A length of 1 is kept, so the loop still advances.
    if (pos + length < septets.size() && length > 1 && escape_start[pos + length - 1]) --length;
    lengths.push_back(length);
    pos += length;
  }
  return lengths;
}

std::string HexUcs2Units(std::u16string_view units) {
  std::string hex;
  hex.reserve(units.size() * 4);
  for (char16_t u : units) hex += Printf("%04X", static_cast<unsigned>(u));
  return hex;
}

bool ReserveSegmentFiles(const std::string& directory, std::string_view recipient, uint32_t count,
                         int tries, const char* tag, std::vector<PendingQueueFile>& files,
                         uint8_t& reference) {
  std::string safe(recipient);
  SanitizeSarSender(safe);
  for (int attempt = 0; attempt < tries; ++attempt) {
    reference = NextPushTransactionId();
    files.clear();
    bool clash = false;
    for (uint32_t n = 1; n <= count && !clash; ++n) {
      const std::string path =
          directory + Printf("SAR-%s-%x-%u-%u.req", safe.c_str(), reference, count, n);
      int error = 0;
      PendingQueueFile file = CreateNamedQueueFile(path, false, &error);
      if (!file.valid()) {
        clash = error == EEXIST;
        if (!clash) DebugLogF(tag, "Unable to create %s", path.c_str());
      }
      // Invalid files are stored too, so files[n - 1] belongs to segment n.
      files.push_back(std::move(file));
    }
    if (!clash) return true;
  }
  files.clear();
  DebugLogF(tag, "No free segment reference for %s", safe.c_str());
  return false;
}
