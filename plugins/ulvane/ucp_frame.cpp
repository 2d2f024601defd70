// The UCP/EMI frame, the field tables of its operations and its text codings.
#include "plugins/ulvane/ucp_frame.h"

#include <cstdint>
#include <cstdio>

#include "quendal/gsm_text.h"

namespace ulvane {
namespace {

// O/51, O/52 and O/53 share one layout (UCP 4.x).
constexpr FieldRule k5xRules[kFieldCount5x] = {
    {"AdC", 16, ValueKind::kAddress},  {"OAdC", 22, ValueKind::kText},
    {"AC", 16, ValueKind::kText},      {"NRq", 1, ValueKind::kDigits},
    {"NAdC", 16, ValueKind::kAddress}, {"NT", 1, ValueKind::kDigits},
    {"NPID", 4, ValueKind::kDigits},   {"LRq", 1, ValueKind::kDigits},
    {"LRAd", 16, ValueKind::kAddress}, {"LPID", 4, ValueKind::kDigits},
    {"DD", 1, ValueKind::kDigits},     {"DDT", 10, ValueKind::kDigits},
    {"VP", 10, ValueKind::kDigits},    {"RPID", 4, ValueKind::kDigits},
    {"SCTS", 12, ValueKind::kDigits},  {"Dst", 1, ValueKind::kDigits},
    {"Rsn", 3, ValueKind::kDigits},    {"DSCTS", 12, ValueKind::kDigits},
    {"MT", 1, ValueKind::kDigits},     {"NB", 4, ValueKind::kDigits},
    {"Msg", 640, ValueKind::kHex},     {"MMS", 1, ValueKind::kDigits},
    {"PR", 1, ValueKind::kDigits},     {"DCs", 1, ValueKind::kDigits},
    {"MCLs", 1, ValueKind::kDigits},   {"RPI", 1, ValueKind::kDigits},
    {"CPg", 1, ValueKind::kDigits},    {"RPLy", 1, ValueKind::kText},
    {"OTOA", 4, ValueKind::kDigits},   {"HPLMN", 16, ValueKind::kAddress},
    {"XSer", 400, ValueKind::kHex},    {"RES4", 0, ValueKind::kText},
    {"RES5", 0, ValueKind::kText},
};
// An alphanumeric OAdC (OTON 5) is coded as in the 5x operations, so it takes their limit.
constexpr FieldRule k60Rules[kFieldCount60] = {
    {"OAdC", 22, ValueKind::kText},  {"OTON", 1, ValueKind::kDigits},
    {"ONPI", 1, ValueKind::kDigits}, {"STYP", 1, ValueKind::kDigits},
    {"PWD", 64, ValueKind::kHex},    {"NPWD", 64, ValueKind::kHex},
    {"VERS", 4, ValueKind::kDigits}, {"LAdC", 16, ValueKind::kAddress},
    {"LTON", 1, ValueKind::kDigits}, {"LNPI", 1, ValueKind::kDigits},
    {"OPID", 2, ValueKind::kDigits}, {"RES1", 0, ValueKind::kText},
};
// The arrays without a count constant are measured by hand in RulesOf, 2 here and 2 or 3 for the
// answers, so adding a field means changing the number there too.
constexpr FieldRule k31Rules[] = {{"AdC", 16, ValueKind::kAddress}, {"PID", 4, ValueKind::kDigits}};
// Acknowledgements: of the 5x operations with the validity, of the others without.
constexpr FieldRule kAck5xRules[] = {
    {"ACK", 1, ValueKind::kText}, {"MVP", 10, ValueKind::kDigits}, {"SM", 100, ValueKind::kText}};
// The "A" or "N" itself is not checked by these tables: RulesOf tells the two apart through IsAck
// and IsNack before it picks one.
constexpr FieldRule kAckRules[] = {{"ACK", 1, ValueKind::kText}, {"SM", 100, ValueKind::kText}};
constexpr FieldRule kNackRules[] = {
    {"NACK", 1, ValueKind::kText}, {"EC", 2, ValueKind::kDigits}, {"SM", 100, ValueKind::kText}};

// Checks one value against its rule, in encoding and decoding alike. Without a rule (an operation
// the tables lack) just the frame bytes and the overall size are checked. error may be null, as
// EncodeFrame passes it.
bool FieldFits(const FieldRule* rule, std::string_view value, std::string* error) {
  for (char c : value) {
    // A "/" inside a value would come out as two fields at the other end, and STX or ETX would
    // break the framing.
    if (c == '/' || c == kStx || c == kEtx) {
      if (error) *error = std::string("frame byte in field ") + (rule ? rule->name : "?");
      return false;
    }
  }
  if (!rule) return value.size() <= kMaxFrameSize;
  // RES fields are reserved: empty; a limit of 0 means just that.
  if (value.size() > rule->max_length) {
    if (error) *error = std::string("field ") + rule->name + " too long";
    return false;
  }
  // Empty is valid for each kind, and the address case below reads value[0], which needs at least
  // one character.
  if (value.empty()) return true;
  bool ok = true;
  switch (rule->kind) {
    case ValueKind::kDigits:
      ok = AllDigits(value);
      break;
    case ValueKind::kAddress:
      ok = AllDigits(value[0] == '+' ? value.substr(1) : value);
      break;
    case ValueKind::kHex:
      // Two digits make one octet, so an odd count cannot be turned back into bytes.
      ok = value.size() % 2 == 0;
      for (char c : value) ok = ok && IsHexDigit(c);
      break;
    case ValueKind::kText:
      break;
  }
  if (!ok && error) *error = std::string("field ") + rule->name + " has a bad character";
  return ok;
}

// Septets of UTF-8 text (0x1B before an extension character); false for a character GSM lacks.
bool ToSeptets(std::string_view utf8, std::string& septets) {
  size_t i = 0;
  while (i < utf8.size()) {
    const uint32_t cp = NextCodePoint(utf8, i);
    int s = gsm::DefaultSeptetOf(cp);
    if (s >= 0) {
      septets += static_cast<char>(s);
      continue;
    }
    s = gsm::ExtensionSeptetOf(cp);
    if (s < 0) return false;
    // An extension character takes two septets, so "€" becomes 1B 65 and counts twice against the
    // limit of 11 in EncodeAlphanumericAddress.
    septets += '\x1B';
    septets += static_cast<char>(s);
  }
  return true;
}

}  // namespace

// Picks the table by direction, kind of answer and operation. An empty result has two readings: an
// "O" frame without rules may have any number of fields, while DecodeFrame refuses an "R" frame
// without them.
std::vector<FieldRule> RulesOf(const Frame& f) {
  auto span = [](const FieldRule* begin, size_t n) {
    return std::vector<FieldRule>(begin, begin + n);
  };
  const bool five = f.operation == kSubmitShortMessage || f.operation == kDeliverShortMessage ||
                    f.operation == kDeliverNotification;
  if (!f.result) {
    if (five) return span(k5xRules, kFieldCount5x);
    if (f.operation == kSessionManagement) return span(k60Rules, kFieldCount60);
    if (f.operation == kAlert) return span(k31Rules, 2);
    return {};
  }
  // A NACK has the same three fields whatever it answers, so it is settled before the operation is
  // looked at.
  if (f.IsNack()) return span(kNackRules, 3);
  if (!f.IsAck()) return {};
  if (five) return span(kAck5xRules, 3);
  if (f.operation == kSessionManagement || f.operation == kAlert) return span(kAckRules, 2);
  return {};
}

// Builds the fields first, then the header, then the checksum, since the header holds the length
// of the fields and the checksum covers both. out is written after all checks have passed, so a
// refused frame leaves it as it was.
bool EncodeFrame(const Frame& f, std::string& out) {
  // TRN and OT have two digits each, and DecodeFrame reads them at fixed places; a third digit
  // would shift everything behind it.
  if (f.trn < 0 || f.trn > 99 || f.operation < 0 || f.operation > 99) return false;
  const std::vector<FieldRule> rules = RulesOf(f);
  if (!rules.empty() && rules.size() != f.fields.size()) return false;
  std::string fields;
  for (size_t i = 0; i < f.fields.size(); ++i) {
    if (!FieldFits(rules.empty() ? nullptr : &rules[i], f.fields[i], nullptr)) return false;
    fields += f.fields[i];
    fields += '/';
  }
  // TRN(2) / LEN(5) / O|R / OT(2) / fields... checksum(2)
  const size_t length = 2 + 1 + 5 + 1 + 1 + 1 + 2 + 1 + fields.size() + 2;
  // LEN leaves out STX and ETX, hence the 2 added here. For O/31 with "12345" and "0539" the
  // fields take 11 characters, so LEN is 14 + 11 + 2 = 27, sent as 00027.
  if (length + 2 > kMaxFrameSize) return false;
  char head[32];
  std::snprintf(head, sizeof head, "%02d/%05zu/%c/%02d/", f.trn, length, f.result ? 'R' : 'O',
                f.operation);
  std::string body = std::string(head) + fields;
  char sum[4];
  // The sum runs from the TRN through the "/" after the last field, the same span that DecodeFrame
  // calls summed.
  std::snprintf(sum, sizeof sum, "%02X", Checksum(body));
  out.clear();
  out += kStx;
  out += body;
  out += sum;
  out += kEtx;
  return true;
}

// The checks go from the outside in: size and STX/ETX, header, length, checksum, then fields.
// Later steps cut and index without tests of their own because the earlier ones have passed. frame
// is assigned at the very end, so a failure leaves the caller's frame unchanged.
DecodeStatus DecodeFrame(std::string_view bytes, Frame& frame, std::string* error) {
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return DecodeStatus::kMalformed;
  };
  if (bytes.size() > kMaxFrameSize) return fail("frame too long");
  if (bytes.size() < 2 || bytes.front() != kStx || bytes.back() != kEtx) return fail("not a frame");
  const std::string_view body = bytes.substr(1, bytes.size() - 2);
  if (body.find(kStx) != std::string_view::npos) return fail("STX inside a frame");
  // Header: TRN / LEN / O|R / OT /
  if (body.size() < 16 || !AllDigits(body.substr(0, 2)) || body[2] != '/' ||
      !AllDigits(body.substr(3, 5)) || body[8] != '/' || (body[9] != 'O' && body[9] != 'R') ||
      body[10] != '/' || !AllDigits(body.substr(11, 2)) || body[13] != '/')
    return fail("bad header");
  if (static_cast<size_t>(ParseDigits(body.substr(3, 5))) != body.size())
    return fail("length field does not match");
  const std::string_view checksum = body.substr(body.size() - 2);
  // The shortest body is 16 characters, 14 of header and 2 of checksum; with no fields, the "/"
  // required here is the one that closes the header.
  if (!IsHexDigit(checksum[0]) || !IsHexDigit(checksum[1]) || body[body.size() - 3] != '/')
    return fail("bad checksum field");
  const std::string_view summed = body.substr(0, body.size() - 2);
  if (unsigned(HexValue(checksum[0]) * 16 + HexValue(checksum[1])) != Checksum(summed))
    return fail("checksum mismatch");
  Frame out;
  out.trn = ParseDigits(body.substr(0, 2));
  out.result = body[9] == 'R';
  out.operation = ParseDigits(body.substr(11, 2));
  // Fields between the header and the checksum, each closed by "/".
  std::string_view rest = summed.substr(14);
  // summed ends in "/" by the check above, so find always hits; without it slash + 1 would wrap to
  // 0 and the loop would never end. "A//12345/" gives "A", an empty field and "12345".
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    out.fields.emplace_back(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
  }
  const std::vector<FieldRule> rules = RulesOf(out);
  // An operation without a table is passed on with its fields as they came, so that HandleIncoming
  // can refuse it with a NACK.
  if (!rules.empty()) {
    if (rules.size() != out.fields.size())
      return fail("operation " + std::to_string(out.operation) + " with " +
                  std::to_string(out.fields.size()) + " fields");
    for (size_t i = 0; i < rules.size(); ++i) {
      std::string why;
      if (!FieldFits(&rules[i], out.fields[i], &why)) return fail(why);
    }
  } else if (out.result) {
    return fail("result neither A nor N");
  }
  frame = std::move(out);
  return DecodeStatus::kOk;
}

DecodeStatus TakeFrame(std::string& stream, Frame& frame, std::string* error) {
  std::string bytes;
  // A result other than kOk is returned as it is and frame is not touched; after kOk the bytes
  // still have to pass DecodeFrame.
  const DecodeStatus cut = linkcore::CutFrame(stream, kMaxFrameSize, "frame", bytes, error);
  return cut == DecodeStatus::kOk ? DecodeFrame(bytes, frame, error) : cut;
}

Frame Make5x(int operation) {
  Frame f;
  f.operation = operation;
  // Callers set fields by index, which needs the vector at full length, and EncodeFrame refuses a
  // 5x operation with another count.
  f.fields.assign(kFieldCount5x, std::string());
  return f;
}

// hex is set on success alone. UCPSubmitMessageEx relies on that: it passes the message field
// itself and falls back to UCS-2 on false.
bool EncodeIraText(std::string_view utf8, std::string& hex) {
  std::string septets;
  if (!ToSeptets(utf8, septets)) return false;
  // Each GSM character as its IRA (ASCII) code where it has one, else its Latin-1 code, else
  // (the Greek capitals) its GSM code; the extension characters after the escape 1B.
  std::string bytes;
  for (size_t i = 0; i < septets.size(); ++i) {
    const unsigned char s = static_cast<unsigned char>(septets[i]);
    if (s == 0x1B && i + 1 < septets.size()) {
      const char32_t ext = gsm::kExtensionTable[static_cast<unsigned char>(septets[++i])];
      // An extension character that ASCII has becomes that one octet without the escape: "[" goes
      // as 5B, while "€" stays 1B 65.
      if (ext < 0x80) {
        bytes += static_cast<char>(ext);
      } else {
        bytes += '\x1B';
        bytes += septets[i];
      }
      continue;
    }
    // "@" (septet 00) becomes 40 and "é" (05) becomes E9, while "Δ" (10), which lies above
    // Latin-1, keeps 10.
    const char32_t cp = gsm::kDefaultAlphabet[s];
    bytes += static_cast<char>(cp <= 0xFF ? cp : s);
  }
  hex = ToHex(bytes);
  return true;
}

std::string DecodeIraText(std::string_view hex) {
  std::string bytes, out;
  // Bad hexadecimal gives an empty text; the caller gets no other sign of it.
  if (!FromHex(hex, bytes)) return out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    if (c == 0x1B && i + 1 < bytes.size()) {
      // The mask keeps the index within the 128 septet codes, and a code without an extension
      // character shows as a space. An escape in last place never gets here and falls to the final
      // branch.
      const char32_t ext = gsm::kExtensionTable[static_cast<unsigned char>(bytes[++i]) & 0x7F];
      AppendUtf8(out, ext ? ext : U' ');
    } else if (c >= 0x10 && c <= 0x1A && c != 0x11) {
      // Code 11 is left out of the range because in the GSM alphabet it is the underscore, which
      // the encoder sends as 5F.
      AppendUtf8(out, gsm::kDefaultAlphabet[c]);  // the Greek capitals
    } else {
      AppendUtf8(out, c);  // IRA, and Latin-1 above it
    }
  }
  return out;
}

bool EncodeAlphanumericAddress(std::string_view utf8, std::string& out) {
  std::string septets;
  // Eleven septets are 77 bits, so 10 octets or 20 digits; with the two digits of the length that
  // fills the 22 allowed for OAdC.
  if (!ToSeptets(utf8, septets) || septets.empty() || septets.size() > 11) return false;
  std::string packed;
  unsigned bits = 0, carry = 0;
  // Septets are packed low bits first: each is put above the bits still waiting in carry, and full
  // octets leave from the bottom. "AB" (41, 42) gives 41 21 and, with its length in front,
  // "044121".
  for (char s : septets) {
    carry |= (static_cast<unsigned>(static_cast<unsigned char>(s)) & 0x7F) << bits;
    bits += 7;
    while (bits >= 8) {
      packed += static_cast<char>(carry & 0xFF);
      carry >>= 8;
      bits -= 8;
    }
  }
  if (bits > 0) packed += static_cast<char>(carry & 0xFF);
  char length[4];
  std::snprintf(length, sizeof length, "%02X", unsigned((septets.size() * 7 + 3) / 4));
  out = length + ToHex(packed);
  return true;
}

std::string DecodeAlphanumericAddress(std::string_view field) {
  std::string packed;
  // A field too short or not hexadecimal is returned as received, so the sender is not lost.
  if (field.size() < 2 || !FromHex(field.substr(2), packed)) return std::string(field);
  const size_t semi_octets = size_t(HexValue(field[0]) * 16 + HexValue(field[1]));
  // Rounding up to semi-octets added at most 3 bits, less than a septet, so rounding down restores
  // the count: 4 * 4 / 7 is 2. The octets alone would not tell, as 7 septets and 8 septets both
  // take 7 of them.
  const size_t septet_count = semi_octets * 4 / 7;
  std::string out;
  unsigned carry = 0, bits = 0;
  size_t byte = 0, done = 0;
  while (done < septet_count) {
    // With fewer than 7 bits left, one more octet is enough. If the data ends before the stated
    // count, the text read so far is returned.
    if (bits < 7) {
      if (byte >= packed.size()) break;
      carry |= static_cast<unsigned>(static_cast<unsigned char>(packed[byte++])) << bits;
      bits += 8;
    }
    AppendUtf8(out, gsm::kDefaultAlphabet[carry & 0x7F]);
    carry >>= 7;
    bits -= 7;
    ++done;
  }
  return out;
}

// Unlike EncodeIraText this maps no characters: the bytes of the text are written out as they are.
std::string IraHex(std::string_view text) {
  return ToHex(text);
}

// A UDH of 05 00 03 2A 02 01 with DCS 8 gives "0106", "0500032A0201" and "020108" in one string.
// An empty UDH or a negative dcs leaves its part out.
std::string EncodeXSer(std::string_view udh, int dcs) {
  std::string out;
  char head[8];
  if (!udh.empty()) {
    std::snprintf(head, sizeof head, "01%02X", unsigned(udh.size()));
    out += head + ToHex(udh);
  }
  if (dcs >= 0) {
    std::snprintf(head, sizeof head, "0201%02X", unsigned(dcs & 0xFF));
    out += head;
  }
  return out;
}

// Steps over other types by their length, and of a repeated type the last one counts. After a
// false result udh and dcs may hold what was read before the break.
bool DecodeXSer(std::string_view hex, std::string& udh, int& dcs) {
  std::string bytes;
  if (!FromHex(hex, bytes)) return false;
  udh.clear();
  dcs = -1;
  size_t i = 0;
  while (i + 2 <= bytes.size()) {
    const unsigned type = static_cast<unsigned char>(bytes[i]);
    const size_t length = static_cast<unsigned char>(bytes[i + 1]);
    if (i + 2 + length > bytes.size()) return false;
    const std::string_view data = std::string_view(bytes).substr(i + 2, length);
    if (type == 1) udh = std::string(data);
    if (type == 2 && length == 1) dcs = static_cast<unsigned char>(data[0]);
    i += 2 + length;
  }
  // A single octet left over stops the loop with i short of the size, which makes the whole field
  // invalid.
  return i == bytes.size();
}

}  // namespace ulvane
