// Windows code pages to and from UCS-2 units through iconv, with the Windows replacement rules;
// the code pages of MIME charset names.
#include <errno.h>
#include <iconv.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "text/charset.h"
#include "text/code_page_internal.h"
#include "text/text_compare.h"

namespace {

constexpr uint16_t kReplacementUnit = 0xFFFD;
const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// The bytes 1252 leaves undefined; Windows maps them to the control characters of equal value.
bool IsCp1252Hole(unsigned char byte) {
  return byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D;
}

bool IsCp1252(unsigned code_page) {
  return code_page == 0 || code_page == 3 || code_page == 1252;
}

// Opening a converter costs far more than a short conversion, so each thread keeps its last few
// (an iconv descriptor may not be shared between threads).
class ConverterCache {
 public:
  ConverterCache() = default;
  ConverterCache(const ConverterCache&) = delete;
  ConverterCache& operator=(const ConverterCache&) = delete;
  ~ConverterCache() {
    for (Slot& slot : slots_) {
      if (slot.cd != kNoConverter) iconv_close(slot.cd);
    }
  }

  // A converter in its initial shift state, or kNoConverter with errno set.
  iconv_t Get(unsigned code_page, bool to_units) {
    for (Slot& slot : slots_) {
      if (slot.cd != kNoConverter && slot.code_page == code_page && slot.to_units == to_units) {
        iconv(slot.cd, nullptr, nullptr, nullptr, nullptr);
        return slot.cd;
      }
    }
    const std::string name = CodePageCharsetName(code_page);
    iconv_t cd =
        to_units ? iconv_open("UTF-16LE", name.c_str()) : iconv_open(name.c_str(), "UTF-16LE");
    if (cd == kNoConverter) return kNoConverter;
    Slot& slot = slots_[next_];
    next_ = (next_ + 1) % slots_.size();
    if (slot.cd != kNoConverter) iconv_close(slot.cd);
    slot = Slot{code_page, to_units, cd};
    return cd;
  }

 private:
  struct Slot {
    unsigned code_page = 0;
    bool to_units = false;
    iconv_t cd = kNoConverter;
  };
  std::array<Slot, 4> slots_;
  size_t next_ = 0;
};

thread_local ConverterCache t_converters;

void PutUnit(char*& out, size_t& left, uint16_t unit) {
  out[0] = static_cast<char>(unit & 0xFF);
  out[1] = static_cast<char>(unit >> 8);
  out += 2;
  left -= 2;
}

// MIME charset names and the Windows code pages they stand for.
struct CharsetCodePage {
  std::string_view name;
  unsigned code_page;
};

constexpr CharsetCodePage kCharsets[] = {
    {"utf-8", 65001},       {"utf8", 65001},         {"us-ascii", 20127},
    {"ascii", 20127},       {"iso-8859-1", 28591},   {"latin1", 28591},
    {"iso-8859-2", 28592},  {"iso-8859-3", 28593},   {"iso-8859-4", 28594},
    {"iso-8859-5", 28595},  {"iso-8859-6", 28596},   {"iso-8859-7", 28597},
    {"iso-8859-8", 28598},  {"iso-8859-9", 28599},   {"iso-8859-13", 28603},
    {"iso-8859-15", 28605}, {"windows-1250", 1250},  {"windows-1251", 1251},
    {"windows-1252", 1252}, {"windows-1253", 1253},  {"windows-1254", 1254},
    {"windows-1255", 1255}, {"windows-1256", 1256},  {"windows-1257", 1257},
    {"windows-1258", 1258}, {"shift_jis", 932},      {"shift-jis", 932},
    {"euc-jp", 51932},      {"iso-2022-jp", 50220},  {"gb2312", 936},
    {"gbk", 936},           {"gb18030", 54936},      {"big5", 950},
    {"euc-kr", 51949},      {"ks_c_5601-1987", 949}, {"koi8-r", 20866},
    {"koi8-u", 21866},      {"utf-16", 1200},        {"utf-16le", 1200},
    {"utf-16be", 1201},     {"ucs-2", 1200},         {"utf-7", 65000},
    {"tis-620", 874},       {"windows-874", 874},    {"ibm437", 437},
};

}  // namespace

std::string CodePageCharsetName(unsigned code_page) {
  switch (code_page) {
    case 0:  // the ANSI code page of the system
    case 3:
    case 1252:
      return "CP1252";
    case 1:
      return "CP437";
    case 2:
    case 10000:
      return "MACINTOSH";
    case 1200:
      return "UTF-16LE";
    case 1201:
      return "UTF-16BE";
    case 12000:
      return "UTF-32LE";
    case 12001:
      return "UTF-32BE";
    case 20127:
      return "ASCII";
    case 20866:
      return "KOI8-R";
    case 21866:
      return "KOI8-U";
    case 20932:
    case 51932:
      return "EUC-JP";
    case 50220:
    case 50221:
    case 50222:
      return "ISO-2022-JP";
    case 51936:
      return "EUC-CN";
    case 51949:
      return "EUC-KR";
    case 54936:
      return "GB18030";
    case 65000:
      return "UTF-7";
    case 65001:
      return "UTF-8";
    case 28603:
      return "ISO-8859-13";
    case 28605:
      return "ISO-8859-15";
    default:
      break;
  }
  if (code_page >= 28591 && code_page <= 28599) {
    return "ISO-8859-" + std::to_string(code_page - 28590);
  }
  return "CP" + std::to_string(code_page);
}

bool MultiByteToUcs2(unsigned code_page, std::string_view text, size_t capacity,
                     std::u16string& out, int* error) {
  out.clear();
  iconv_t cd = t_converters.Get(code_page, /*to_units=*/true);
  if (cd == kNoConverter) {
    if (error) *error = errno;
    return false;
  }
  const size_t max_units = capacity > 0 ? capacity - 1 : 0;
  std::string bytes(max_units * 2, '\0');
  char* in = const_cast<char*>(text.data());  // iconv does not write its input
  size_t in_left = text.size();
  char* put = bytes.data();
  size_t put_left = bytes.size();
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &put, &put_left) != static_cast<size_t>(-1)) break;
    const int failure = errno;
    if (failure != EILSEQ && failure != EINVAL) break;  // E2BIG: the capacity is reached
    if (put_left < 2) break;
    const auto byte = static_cast<unsigned char>(*in);
    PutUnit(put, put_left, IsCp1252(code_page) && IsCp1252Hole(byte) ? byte : kReplacementUnit);
    if (failure == EINVAL) break;  // an incomplete sequence at the end
    ++in;
    --in_left;
  }
  const size_t units = (bytes.size() - put_left) / 2;
  out.resize(units);
  for (size_t i = 0; i < units; ++i) {
    out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                   static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
  }
  return true;
}

bool Ucs2ToMultiByte(unsigned code_page, std::u16string_view units, size_t size, std::string& out,
                     int* error) {
  out.clear();
  iconv_t cd = t_converters.Get(code_page, /*to_units=*/false);
  if (cd == kNoConverter) {
    if (error) *error = errno;
    return false;
  }
  std::string in_bytes(units.size() * 2, '\0');
  for (size_t i = 0; i < units.size(); ++i) {
    in_bytes[2 * i] = static_cast<char>(units[i] & 0xFF);
    in_bytes[2 * i + 1] = static_cast<char>(units[i] >> 8);
  }
  // Every code page fits a unit in 4 bytes; the margin covers the shift sequences of stateful
  // ones.
  const size_t room = size > 0 ? size - 1 : 0;
  out.resize(std::min(room, units.size() * 4 + 16));
  char* in = in_bytes.data();
  size_t in_left = in_bytes.size();
  char* put = out.data();
  size_t put_left = out.size();
  bool cut = false;
  while (in_left > 0) {
    if (iconv(cd, &in, &in_left, &put, &put_left) != static_cast<size_t>(-1)) break;
    const int failure = errno;
    if (failure == E2BIG) {
      cut = true;
      break;
    }
    if (failure != EILSEQ && failure != EINVAL) break;
    // The "?" goes through the converter too, so a stateful code page stays consistent.
    char question[2] = {'?', '\0'};
    char* q = question;
    size_t q_left = sizeof(question);
    if (iconv(cd, &q, &q_left, &put, &put_left) == static_cast<size_t>(-1)) {
      cut = true;
      break;
    }
    if (failure == EINVAL) break;  // a lone high surrogate at the end
    in += 2;
    in_left -= std::min<size_t>(2, in_left);
  }
  if (iconv(cd, nullptr, nullptr, &put, &put_left) == static_cast<size_t>(-1)) cut = true;
  out.resize(out.size() - put_left);
  if (cut) {
    if (error) *error = E2BIG;
    return false;
  }
  return true;
}

unsigned GetCodePageForCharset(std::string_view charset) {
  while (!charset.empty() && (charset.front() == ' ' || charset.front() == '"'))
    charset.remove_prefix(1);
  while (!charset.empty() && (charset.back() == ' ' || charset.back() == '"'))
    charset.remove_suffix(1);
  for (const CharsetCodePage& entry : kCharsets) {
    if (EqualsNoCase(entry.name, charset)) return entry.code_page;
  }
  return 0;
}

std::vector<std::string> KnownCharsetNames() {
  std::vector<std::string> names;
  for (const CharsetCodePage& entry : kCharsets) names.emplace_back(entry.name);
  return names;
}

bool IsDbcsLeadByte(unsigned code_page, unsigned char byte) {
  switch (code_page) {
    case 932:  // Shift_JIS: 0x81-0x9F and 0xE0-0xFC lead a pair
      return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
    case 936:  // GBK, Korean unified Hangul and Big5
    case 949:
    case 950:
      return byte >= 0x81 && byte <= 0xFE;
    default:
      return false;
  }
}
