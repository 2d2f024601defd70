// The CIMD2 frame, its parameter table and the user-data text coding.
#include "plugins/corvish/cimd_packet.h"

#include <cstdint>
#include <cstdio>

namespace corvish {
namespace {

// Every parameter this plug-in writes or reads, with the limits of the CIMD2 description.
constexpr ParameterRule kRules[] = {
    {kUserIdentity, 32, ValueKind::kText},
    {kPassword, 32, ValueKind::kText},
    {12, 3, ValueKind::kDigits},  // subaddress
    {19, 3, ValueKind::kDigits},  // window size
    {kDestinationAddress, 20, ValueKind::kAddress},
    {kOriginatingAddress, 20, ValueKind::kAddress},
    {26, 20, ValueKind::kDigits},  // originating IMSI
    {kAlphanumericOriginatingAddress, 11, ValueKind::kText},
    {28, 20, ValueKind::kAddress},  // originated visited MSC
    {kDataCodingScheme, 3, ValueKind::kDigits},
    {kUserDataHeader, 280, ValueKind::kHex},
    {kUserData, 480, ValueKind::kText},
    {kUserDataBinary, 280, ValueKind::kHex},
    {44, 1, ValueKind::kDigits},  // more messages to send
    {kValidityPeriodRelative, 3, ValueKind::kDigits},
    {51, 12, ValueKind::kDigits},  // validity period absolute
    {kProtocolIdentifier, 3, ValueKind::kDigits},
    {53, 3, ValueKind::kDigits},   // first delivery time relative
    {54, 12, ValueKind::kDigits},  // first delivery time absolute
    {55, 1, ValueKind::kDigits},   // reply path
    {kStatusReportRequest, 2, ValueKind::kDigits},
    {58, 1, ValueKind::kDigits},  // cancel enabled
    {59, 1, ValueKind::kDigits},  // cancel mode
    {kMcTimestamp, 12, ValueKind::kDigits},
    {kStatusCode, 2, ValueKind::kDigits},
    {kStatusErrorCode, 3, ValueKind::kDigits},
    {kDischargeTime, 12, ValueKind::kDigits},
    {kTariffClass, 2, ValueKind::kDigits},
    {kServiceDescription, 3, ValueKind::kDigits},
    {66, 3, ValueKind::kDigits},  // message count
    {kPriority, 1, ValueKind::kDigits},
    {68, 1, ValueKind::kDigits},    // delivery request mode
    {69, 20, ValueKind::kAddress},  // service centre address
    {500, 3, ValueKind::kDigits},   // get parameter
    {501, 12, ValueKind::kDigits},  // MC time
    {kErrorCode, 3, ValueKind::kDigits},
    {kErrorText, 64, ValueKind::kText},
};

// A value may hold no frame byte; beyond that its kind and length decide.
bool ValueFits(int code, std::string_view value, std::string* error) {
  for (char c : value) {
    if (c == kStx || c == kEtx || c == kTab) {
      if (error) *error = "control byte in parameter " + std::to_string(code);
      return false;
    }
  }
  const ParameterRule* rule = FindParameterRule(code);
  const size_t limit = rule ? rule->max_length : kMaxPacketSize;
  if (value.size() > limit) {
    if (error)
      *error = "parameter " + std::to_string(code) + " longer than " + std::to_string(limit);
    return false;
  }
  if (!rule) return true;
  bool ok = true;
  switch (rule->kind) {
    case ValueKind::kDigits:
      ok = value.empty() || AllDigits(value);
      break;
    case ValueKind::kAddress:
      ok = value.empty() || AllDigits(value[0] == '+' ? value.substr(1) : value);
      break;
    case ValueKind::kHex:
      ok = value.size() % 2 == 0;
      for (char c : value) ok = ok && IsHexDigit(c);
      break;
    case ValueKind::kText:
      break;
  }
  if (!ok && error) *error = "parameter " + std::to_string(code) + " has a bad character";
  return ok;
}

// The CIMD2 combinations of the characters GSM has and ISO-646 lacks (UTF-8, combination).
struct Combination {
  const char* utf8;
  const char* cimd;
};
constexpr Combination kCombinations[] = {
    {"@", "_Oa"},  {"£", "_L-"},  {"¥", "_Y-"}, {"è", "_e`"},  {"é", "_e'"}, {"ù", "_u`"},
    {"ì", "_i`"},  {"ò", "_o`"},  {"Ç", "_C,"}, {"Ø", "_O/"},  {"ø", "_o/"}, {"Å", "_A*"},
    {"å", "_a*"},  {"Δ", "_gd"},  {"_", "_--"}, {"Φ", "_gf"},  {"Γ", "_gg"}, {"Λ", "_gl"},
    {"Ω", "_go"},  {"Π", "_gp"},  {"Ψ", "_gi"}, {"Σ", "_gs"},  {"Θ", "_gt"}, {"Ξ", "_gx"},
    {"Æ", "_AE"},  {"æ", "_ae"},  {"ß", "_ss"}, {"É", "_E'"},  {"¤", "_ox"}, {"¡", "_!!"},
    {"Ä", "_A\""}, {"Ö", "_O\""}, {"Ñ", "_N~"}, {"Ü", "_U\""}, {"§", "_so"}, {"¿", "_??"},
    {"ä", "_a\""}, {"ö", "_o\""}, {"ñ", "_n~"}, {"ü", "_u\""}, {"à", "_a`"},
};

// Characters that stand for themselves in CIMD2 user data.
bool IsPlain(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || IsDigit(static_cast<char>(c)))
    return true;
  switch (c) {
    case ' ':
    case '\r':
    case '\n':
    case '!':
    case '"':
    case '#':
    case '%':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
      return true;
    default:
      return false;
  }
}

}  // namespace

const ParameterRule* FindParameterRule(int code) {
  for (const ParameterRule& rule : kRules)
    if (rule.code == code) return &rule;
  return nullptr;
}

const std::string* Packet::Find(int code) const {
  for (const auto& [c, value] : parameters)
    if (c == code) return &value;
  return nullptr;
}

bool EncodePacket(const Packet& packet, std::string& out) {
  if (packet.operation < 0 || packet.operation > 99 || packet.number < 0 || packet.number > 255)
    return false;
  char head[16];
  std::snprintf(head, sizeof head, "%c%02d:%03d%c", kStx, packet.operation, packet.number, kTab);
  std::string frame = head;
  for (const auto& [code, value] : packet.parameters) {
    if (code < 0 || code > 999 || !ValueFits(code, value, nullptr)) return false;
    char name[8];
    std::snprintf(name, sizeof name, "%03d:", code);
    frame += name;
    frame += value;
    frame += kTab;
  }
  char tail[4];
  std::snprintf(tail, sizeof tail, "%02X%c", Checksum(frame), kEtx);
  frame += tail;
  if (frame.size() > kMaxPacketSize) return false;
  out = std::move(frame);
  return true;
}

DecodeStatus DecodePacket(std::string_view frame, Packet& packet, std::string* error) {
  auto fail = [&](const char* why) {
    if (error) *error = why;
    return DecodeStatus::kMalformed;
  };
  if (frame.size() > kMaxPacketSize) return fail("packet too long");
  if (frame.size() < 9 || frame.front() != kStx || frame.back() != kEtx) return fail("not a frame");
  std::string_view body = frame.substr(1, frame.size() - 2);
  // Header "OO:NNN" and its TAB.
  if (body.size() < 7 || !AllDigits(body.substr(0, 2)) || body[2] != ':' ||
      !AllDigits(body.substr(3, 3)) || body[6] != kTab)
    return fail("bad header");
  Packet out;
  out.operation = ParseDigits(body.substr(0, 2));
  out.number = ParseDigits(body.substr(3, 3));
  if (out.number > 255) return fail("packet number above 255");
  size_t pos = 7;
  // Parameters "PPP:value" each closed by a TAB; what follows the last TAB is the checksum.
  while (true) {
    const size_t tab = body.find(kTab, pos);
    if (tab == std::string_view::npos) break;
    std::string_view item = body.substr(pos, tab - pos);
    if (item.size() < 4 || !AllDigits(item.substr(0, 3)) || item[3] != ':')
      return fail("bad parameter");
    const int code = ParseDigits(item.substr(0, 3));
    std::string_view value = item.substr(4);
    std::string why;
    if (!ValueFits(code, value, &why)) {
      if (error) *error = why;
      return DecodeStatus::kMalformed;
    }
    out.Add(code, std::string(value));
    pos = tab + 1;
  }
  std::string_view checksum = body.substr(pos);
  if (!checksum.empty()) {
    if (checksum.size() != 2 || !IsHexDigit(checksum[0]) || !IsHexDigit(checksum[1]))
      return fail("bad checksum field");
    const unsigned expected = Checksum(frame.substr(0, 1 + pos));
    const unsigned given =
        static_cast<unsigned>(HexValue(checksum[0]) * 16 + HexValue(checksum[1]));
    if (given != expected) return fail("checksum mismatch");
  }
  for (char c : body)
    if (c == kStx) return fail("STX inside a packet");
  packet = std::move(out);
  return DecodeStatus::kOk;
}

DecodeStatus TakePacket(std::string& stream, Packet& packet, std::string* error) {
  std::string frame;
  const DecodeStatus cut = linkcore::CutFrame(stream, kMaxPacketSize, "packet", frame, error);
  return cut == DecodeStatus::kOk ? DecodePacket(frame, packet, error) : cut;
}

bool EncodeUserText(std::string_view utf8, std::string& out) {
  std::string text;
  size_t i = 0;
  while (i < utf8.size()) {
    const size_t start = i;
    const uint32_t cp = NextCodePoint(utf8, i);
    if (cp < 0x80 && IsPlain(static_cast<unsigned char>(cp))) {
      text += static_cast<char>(cp);
      continue;
    }
    const std::string_view ch = utf8.substr(start, i - start);
    bool found = false;
    for (const Combination& c : kCombinations) {
      if (ch == c.utf8) {
        text += c.cimd;
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  out = std::move(text);
  return true;
}

std::string DecodeUserText(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == '_' && i + 3 <= text.size()) {
      bool found = false;
      for (const Combination& c : kCombinations) {
        if (text.substr(i, 3) == c.cimd) {
          out += c.utf8;
          i += 3;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    const unsigned char c = static_cast<unsigned char>(text[i++]);
    AppendUtf8(out, c);  // anything else is read as Latin-1
  }
  return out;
}

}  // namespace corvish
