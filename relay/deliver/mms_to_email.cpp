// MMS to e-mail conversion: envelope lines for the mail recipients, the RFC 822 header from the
// PDU's fields, and the WSP multipart rebuilt as MIME, all in SMTP transparency form. The mail
// is composed in memory and queued whole.
#include "relay/deliver/mms_to_email.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <string_view>

#include "mime/relay_charsets.h"
#include "mime/transfer_encoding.h"
#include "mms/mms_headers.h"
#include "mms/wsp_relay_tables.h"
#include "platform/clock.h"
#include "quendal/ini_access.h"
#include "relay/core/mail_queue_files.h"
#include "relay/core/relay_accounting.h"
#include "relay/core/relay_accounts.h"
#include "relay/core/relay_counters.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_quotas.h"
#include "relay/core/relay_settings.h"
#include "relay/core/relay_text.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "text/charset.h"
#include "text/text_compare.h"
#include "text/value_rules.h"
#include "wap/wsp_codec.h"

namespace {

constexpr char kTag[] = "DeliverMMSMessage";
constexpr char kPartTag[] = "ThreadProcessConnection";
// An entry without this mark is a mail address; one with it belongs to another kind of recipient
// and is at most listed in To or Cc.
constexpr std::string_view kTypeMark = "/TYPE=";
constexpr std::string_view kWapMultipart = "application/vnd.wap.multipart.";
// Parts past this many pairs still go into the mail; just their "cid:" references in the SMIL stay
// as they are.
constexpr size_t kMaxCidPairs = 10000;

// Guards g_amr_to_wav and is held while the converter runs, so conversions of several threads take
// turns and the converter cannot be replaced in the middle of one.
std::mutex g_converter_lock;
std::function<bool(std::span<const uint8_t>, std::string&)> g_amr_to_wav;

using Cursor = const uint8_t*;

std::string Setting(std::string_view key, std::string_view def = {}, size_t size = 251) {
  return TolvexIniGetProfileString("TOLVEX", key, def, size);
}

// The relay's domain name comes first, then the HostName setting. The result can be empty, so
// callers check it before writing "@".
std::string MailDomain(std::string_view fallback) {
  std::string d = GetDomainName();
  if (d.empty()) d = Setting("HostName", fallback);
  return d;
}

// A NUL-terminated text at c (a leading quote byte 0x7F dropped); c moves past the NUL.
std::string ReadText(Cursor& c, Cursor end) {
  // WSP puts 0x7F before a text whose first byte is 0x80 or higher, so that it is not taken for a
  // binary value; it is not part of the text.
  if (c < end && *c == 0x7F) ++c;
  std::string out;
  while (c < end && *c != 0) out += static_cast<char>(*c++);
  // Text without its NUL ends at end, and c stays there instead of stepping past it.
  if (c < end) ++c;
  return out;
}

// Value-length at c: a short length (0..30) or 31 and a uintvar. nullopt when malformed.
std::optional<uint32_t> ReadValueLength(Cursor& c, Cursor end) {
  if (c >= end) return std::nullopt;
  uint8_t b = *c++;
  // The length is not compared with the bytes that remain; every caller has to do that before it
  // adds the length to c.
  if (b < 31) return b;
  if (b == 31) return DecodeUintvar(c, end);
  return std::nullopt;
}

// Takes off one matching pair of quotes or angle brackets: "<img1>" gives "img1", while "<img1"
// stays whole.
std::string StripQuotes(std::string_view text) {
  if (text.size() >= 2 && ((text.front() == '"' && text.back() == '"') ||
                           (text.front() == '<' && text.back() == '>'))) {
    return std::string(text.substr(1, text.size() - 2));
  }
  return std::string(text);
}

std::string CharsetName(Cursor& c, Cursor end) {
  auto mib = DecodeIntegerValue(c, end);
  if (!mib) return {};
  return std::string(GetCharsetNameForMibEnum(*mib));
}

// "=", control bytes other than ESC and 8-bit bytes as "=XX"; blanks stay.
std::string QuotedPrintableWordText(std::string_view text) {
  std::string out;
  char hex[4];
  // The unsigned char keeps %02X at two digits, which with "=" and the NUL just fills hex; a
  // negative char would print as eight digits. An e-acute in UTF-8 becomes "=C3=A9".
  for (unsigned char c : text) {
    if (c == '=' || (c < 0x20 && c != 0x1B) || c >= 0x80) {
      std::snprintf(hex, sizeof hex, "=%02X", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Base64 in lines of 76 characters, each ending in CR LF. Binary data: NUL bytes included.
std::string Base64Lines(std::string_view data) {
  std::string flat;
  // The encoder's own line breaks are dropped and the text is cut anew: 57 bytes give one full
  // line of 76 characters, and empty data gives no line at all. Base64 has no dots, so no dot
  // stuffing is needed here.
  for (char c : mime::Base64EncodeLines(data))
    if (c != '\r' && c != '\n') flat += c;
  std::string out;
  for (size_t i = 0; i < flat.size(); i += 76) out.append(flat, i, 76).append("\r\n");
  return out;
}

// Quoted-printable in transparency form.
std::string QuotedPrintable(std::string_view data) {
  std::string text(data);
  mime::QuotedPrintableEncodeInPlace(text, data.size() * 4 + 64);
  // Dots are stuffed after the encoding, because its soft line breaks can put a dot at the start
  // of a line that had none there before.
  return DotStuffLines(text);
}

// The media type and the parameters 7.106 writes, of a Content-Type value at c.
std::string ContentTypeText(Cursor c, Cursor end, bool* multipart) {
  std::string type;
  Cursor stop = end;
  if (c >= end) return type;
  // The value has three forms: a single byte from 0x80 up is a known type without parameters, a
  // byte below 0x20 starts a length followed by type and parameters, and anything else is the type
  // as text.
  if (*c >= 0x80) {
    type = mms::GetWspContentTypeName(*c);
    // With c at the end the parameter loop below does not run.
    c = end;
  } else if (*c < 0x20) {
    auto len = ReadValueLength(c, end);
    // The length must fit in what is left before stop is formed from it; otherwise the type is
    // returned empty.
    if (!len || *len > static_cast<uint32_t>(end - c)) return type;
    stop = c + *len;
    if (c < stop && *c >= 0x80) {
      type = mms::GetWspContentTypeName(*c++);
    } else {
      type = ReadText(c, stop);
    }
  } else {
    return ReadText(c, end);
  }
  std::string params;
  char number[32];
  while (c < stop && *c >= 0x20) {
    // A parameter given by name: two texts in a row, the name and its value.
    if (*c < 0x80) {
      std::string name = ReadText(c, stop);
      std::string value = ReadText(c, stop);
      params += "; " + name + "=" + value;
      continue;
    }
    // Known parameters come with the top bit set, so 0x81 is code 0x01, the charset.
    const uint8_t code = *c++ & 0x7F;
    switch (code) {
      case 0x00: {  // Q
        auto v = DecodeUintvar(c, stop);
        if (v) {
          uint32_t q = *v > 100 ? *v - 100 : *v - 1;
          std::snprintf(number, sizeof number, "; Q=0.%u", q);
          params += number;
        }
        break;
      }
      case 0x01:
        params += "; charset=" + CharsetName(c, stop);
        break;
      case 0x02: {  // level
        if (c < stop && *c >= 0x80) {
          // The major number is in the high bits and the minor in the low four, where 0x0F means
          // no minor: 0x92 gives "version=1.2", 0x9F gives "version=1".
          uint8_t v = *c++ & 0x7F;
          std::snprintf(number, sizeof number, "; version=%u", v >> 4);
          params += number;
          if ((v & 0x0F) != 0x0F) {
            std::snprintf(number, sizeof number, ".%u", v & 0x0F);
            params += number;
          }
        } else {
          params += "; version=" + ReadText(c, stop);
        }
        break;
      }
      // Two codes stand for the same parameter here and in the pairs below, and both are read
      // alike.
      case 0x05:
      case 0x17:
        params += "; name=" + ReadText(c, stop);
        break;
      case 0x06:
      case 0x18:
        params += "; filename=" + ReadText(c, stop);
        break;
      case 0x08:
      case 0x0E:
      case 0x16: {
        auto v = DecodeIntegerValue(c, stop);
        const char* name = code == 0x08 ? "padding" : code == 0x0E ? "max-age" : "size";
        if (v) {
          std::snprintf(number, sizeof number, "; %s=%u", name, *v);
          params += number;
        }
        break;
      }
      case 0x0B:
      case 0x1A:
        params += "; start-info=" + ReadText(c, stop);
        break;
      case 0x0C:
      case 0x1B:
        params += "; comment=" + ReadText(c, stop);
        break;
      case 0x0D:
      case 0x1C:
        params += "; domain=" + ReadText(c, stop);
        break;
      case 0x0F:
      case 0x1D:
        params += "; path=" + ReadText(c, stop);
        break;
      case 0x10:
        params += "; secure";
        // This parameter has no value, which is coded as a zero byte. It must be stepped over,
        // because the loop stops at any byte below 0x20 and would lose the parameters after it.
        if (c < stop && *c == 0) ++c;
        break;
      default:  // type, start, differences and the rest: passed over
        // Skipping the value leaves c on the next parameter's code.
        c = SkipWspHeaderValue(c, stop);
        break;
    }
  }
  // The WAP prefix gives way to "multipart/": "application/vnd.wap.multipart.alternative" becomes
  // "multipart/alternative", and related becomes mixed. The flag tells the caller to add a
  // boundary and to rebuild the body part by part.
  if (StartsWithNoCase(type, kWapMultipart)) {
    type = "multipart/" + type.substr(kWapMultipart.size());
    if (EqualsNoCase(type, "multipart/related")) type = "multipart/mixed";
    *multipart = true;
  }
  return type + params;
}

// One part of the WSP multipart, filled by ReadPartHeaders, with data set by WriteMultipartBody.
struct Part {
  std::string type;
  std::string name;
  // Empty when the part names none or the name is "unknown"; then no charset is written to the
  // mail.
  std::string charset;
  std::string location;
  // May still have its angle brackets; it goes into the Content-ID line like this, and StripQuotes
  // is applied for file names and "cid:" matching.
  std::string content_id;
  // A view into the caller's PDU, not a copy, so the PDU must outlive the part.
  std::span<const uint8_t> data;
};

// One part's content type and headers.
void ReadPartHeaders(Cursor c, Cursor end, Part& part, unsigned number) {
  if (c < end && *c >= 0x80) {
    part.type = mms::GetWspContentTypeName(*c++);
  } else if (c < end && *c < 0x20) {
    auto len = ReadValueLength(c, end);
    // A bad length leaves the part without type and headers. The caller still finds the part's
    // data, as it takes that position from the part's own length fields.
    if (!len || *len > static_cast<uint32_t>(end - c)) return;
    Cursor stop = c + *len;
    if (c < stop && *c >= 0x80) {
      part.type = mms::GetWspContentTypeName(*c++);
    } else {
      part.type = ReadText(c, stop);
    }
    while (c < stop && *c >= 0x20) {
      // Parameters given by name are read only to get past them: name, then value.
      if (*c < 0x80) {
        ReadText(c, stop);
        ReadText(c, stop);
        continue;
      }
      uint8_t code = *c++ & 0x7F;
      if (code == 0x05 || code == 0x17) {
        part.name = ReadText(c, stop);
      } else if (code == 0x01) {
        part.charset = CharsetName(c, stop);
        if (EqualsNoCase(part.charset, "unknown")) part.charset.clear();
      } else {
        c = SkipWspHeaderValue(c, stop);
      }
    }
    // The parameter loop can stop early at a byte below 0x20, so c is set to the end of the
    // content type, where the part's headers begin.
    c = stop;
  } else {
    part.type = ReadText(c, end);
  }
  while (c < end) {
    if (*c < 0x80) {  // a header by name
      ReadText(c, end);
      ReadText(c, end);
      continue;
    }
    uint8_t code = *c++;
    // 0x8E is Content-Location and 0xC0 is Content-ID, both with the top bit set as for every
    // header given by code.
    if (code == 0x8E) {
      part.location = ReadText(c, end);
    } else if (code == 0xC0) {
      part.content_id = ReadText(c, end);
      // A WSP quoted string opens with a quote but has no closing one, so just the first character
      // goes.
      if (!part.content_id.empty() && part.content_id[0] == '"') part.content_id.erase(0, 1);
    } else {
      c = SkipWspHeaderValue(c, end);
    }
  }
  if (!part.name.empty()) DebugLogF(kPartTag, "body part #%u name = %s", number, part.name.c_str());
  if (!part.charset.empty())
    DebugLogF(kPartTag, "body part #%u charset = %s", number, part.charset.c_str());
  DebugLogF(kPartTag, "body part #%u Content-Type = %s", number, part.type.c_str());
  if (!part.location.empty())
    DebugLogF(kPartTag, "body part #%u Content-location = %s", number, part.location.c_str());
  if (!part.content_id.empty())
    DebugLogF(kPartTag, "body part #%u Content-ID = %s", number, part.content_id.c_str());
}

// Cuts at the last slash of either kind, so "media/pics\a.jpg" becomes "a.jpg" and no path reaches
// the mail.
std::string BaseName(std::string name) {
  size_t slash = name.find_last_of("/\\");
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

// Picks the first source that is there: the location, the name parameter, the content id reduced
// to letters, digits, '.', '-' and '_', and last "unk" with the part's number. The extension is
// added to an id just when it has no dot: "<img 1>" of a JPEG part gives "img1" plus the
// extension, "<a.jpg>" gives "a.jpg".
std::string PartFileName(const Part& part, unsigned number) {
  std::string name = !part.location.empty() ? part.location : part.name;
  if (!name.empty()) return BaseName(StripQuotes(name));
  const std::string ext = mms::GetExtensionForContentType(part.type);
  std::string id = StripQuotes(part.content_id);
  std::string clean;
  for (char ch : id)
    if (std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == '_')
      clean += ch;
  if (!clean.empty()) return clean.find('.') == std::string::npos ? clean + ext : clean;
  return "unk" + std::to_string(number) + ext;
}

// Text is read as big-endian only when it starts with the mark FE FF, otherwise as little-endian,
// so 41 00 is "A". Reading stops at the first zero unit, byte order marks are dropped and an odd
// last byte is ignored.
std::string Ucs2Text(std::span<const uint8_t> data) {
  std::u16string units;
  bool big_endian = data.size() >= 2 && data[0] == 0xFE && data[1] == 0xFF;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t u = big_endian ? static_cast<char16_t>(data[i] << 8 | data[i + 1])
                            : static_cast<char16_t>(data[i + 1] << 8 | data[i]);
    if (u == 0) break;
    if (u != 0xFEFF) units += u;
  }
  return mime::Ucs2ToUtf8(units, data.size() * 5 + 8);
}

// Every src value of a SMIL text naming ".amr" names ".wav" instead.
void SmilAmrToWav(std::string& smil) {
  size_t pos = 0;
  while ((pos = FindNoCasePlain(smil, "src", pos)) != std::string::npos) {
    size_t eq = smil.find('=', pos);
    size_t close = smil.find('>', pos);
    // Without an "=" before the tag's ">" this "src" is no attribute with a value; the search goes
    // on behind it.
    if (eq == std::string::npos || close == std::string::npos || eq > close) {
      pos += 3;
      continue;
    }
    size_t at;
    while ((at = FindNoCasePlain(std::string_view(smil).substr(0, close), ".amr", eq)) !=
           std::string::npos) {
      // Both names are four characters long, so close still points at the same ">" after the
      // replacement.
      smil.replace(at, 4, ".wav");
      eq = at + 4;
    }
    pos = close;
  }
}

// "cid:<id>" references of the SMIL replaced by the parts' file names.
void RewriteCids(std::string& smil, const std::vector<std::pair<std::string, std::string>>& pairs) {
  size_t pos = 0;
  while ((pos = FindNoCasePlain(smil, "cid:", pos)) != std::string::npos) {
    bool replaced = false;
    for (const auto& [id, file] : pairs) {
      // The id must be followed by a quote, a slash or ">", otherwise the id "img1" would also
      // match the start of "cid:img10".
      const size_t end = pos + 4 + id.size();
      if (end < smil.size() && EqualsNoCase(std::string_view(smil).substr(pos + 4, id.size()), id) &&
          std::string_view(">'\"/").find(smil[end]) != std::string_view::npos) {
        smil.replace(pos, end - pos, file);
        // Going on behind the inserted name keeps it from being searched itself, so the loop
        // always moves forward.
        pos += file.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) pos += 4;
  }
}

struct Options {
  // When off, the SMIL part is left out of the mail and later text/plain parts are written inline
  // instead of as attachments.
  bool keep_smil = false;
  bool amr_to_wav = false;
};

// Finishes a part: the encoding line if one is needed, the blank line that ends the headers, and
// the data. All other header lines of the part must be in mail before the call.
void WriteData(std::string& mail, std::string_view data) {
  switch (mime::ChooseTransferEncoding(data, false, mime::MimeOptions{})) {
    // Without an encoding line MIME takes the data as plain 7-bit text, so this case writes none.
    case 0:
      mail += "\r\n";
      mail += DotStuffLines(data);
      break;
    case 1:
      mail += "Content-Transfer-Encoding: quoted-printable\r\n\r\n";
      mail += QuotedPrintable(data);
      break;
    default:
      mail += "Content-Transfer-Encoding: base64\r\n\r\n";
      mail += Base64Lines(data);
      break;
  }
  // This line end belongs to the boundary line that follows, as MIME requires one before it.
  mail += "\r\n";
}

void WriteMultipartBody(std::string& mail, Cursor c, Cursor end, const std::string& boundary,
                        const Options& options) {
  // MIME readers ignore text before the first boundary; it shows just in programs that do not know
  // MIME.
  mail += " This is the preamble of a MIME multipart message.\r\n\r\n";
  auto count = DecodeUintvar(c, end);
  // Without a readable part count no part is read, and the mail gets just the closing boundary.
  // The count itself is not used further: the loop runs until the data ends.
  if (!count) c = end;
  std::vector<std::pair<std::string, std::string>> cid_pairs;
  // The kept SMIL text waits for every part's name: its place in the mail and its text.
  size_t smil_at = std::string::npos;
  std::string smil_text;
  unsigned written = 0;
  // index counts all parts and serves the log; written counts the parts that reach the mail and
  // serves the file names and the rule for the first part.
  for (unsigned index = 1; c < end; ++index) {
    auto headers_len = DecodeUintvar(c, end);
    auto data_len = headers_len ? DecodeUintvar(c, end) : std::nullopt;
    // The data length is compared with what the headers leave, so no sum can overflow: with 100
    // bytes left and 20 of headers, the data may have at most 80. A part that does not fit ends
    // the loop, and the parts before it stay in the mail.
    if (!headers_len || !data_len || *headers_len > static_cast<uint32_t>(end - c) ||
        *data_len > static_cast<uint32_t>(end - c) - *headers_len) {
      break;
    }
    Part part;
    ReadPartHeaders(c, c + *headers_len, part, index);
    part.data = std::span<const uint8_t>(c + *headers_len, *data_len);
    c += *headers_len + *data_len;
    const bool smil = EqualsNoCase(part.type, "application/smil");
    // A dropped SMIL part takes no number, so a text behind it can still be the first part of the
    // mail.
    if (smil && !options.keep_smil) continue;
    unsigned number = ++written;
    std::string file = PartFileName(part, number);
    const std::string id = StripQuotes(part.content_id);
    if (!id.empty() && !EqualsNoCase(id, file) && cid_pairs.size() < kMaxCidPairs) {
      DebugLogF(kPartTag, "cid:%s=%s", id.c_str(), file.c_str());
      cid_pairs.emplace_back(id, file);
    }
    mail += "--" + boundary + "\r\n";
    const bool amr = EqualsNoCase(part.type, "audio/amr") || EqualsNoCase(part.type, "audio/x-amr");
    if (amr && options.amr_to_wav) {
      std::string wav;
      bool converted = false;
      {
        std::lock_guard<std::mutex> hold(g_converter_lock);
        // Without a converter, or when it fails, the AMR data goes out unchanged under its own
        // type and name.
        converted = g_amr_to_wav && g_amr_to_wav(part.data, wav);
      }
      std::string type = part.type;
      std::string_view bytes(reinterpret_cast<const char*>(part.data.data()), part.data.size());
      if (converted) {
        size_t dot = file.rfind('.');
        file = (dot == std::string::npos ? file : file.substr(0, dot)) + ".wav";
        type = "audio/wav";
        // bytes now points into wav, which therefore has to live until the data is written below.
        bytes = wav;
      }
      mail += "Content-Type: " + type + "; name=\"" + file + "\"\r\n";
      mail += "Content-disposition: attachment; filename=\"" + file + "\"\r\n";
      mail += "Content-Transfer-Encoding: base64\r\n\r\n";
      mail += Base64Lines(bytes);
      mail += "\r\n";
      continue;
    }
    const bool text_plain = EqualsNoCase(part.type, "text/plain");
    // The mail's first part is to be a text. If it is something else, an empty text/plain part
    // takes the boundary line already written and a new one follows: an image that came as part 1
    // becomes part 2. Its file name was made before and does not change.
    if (number == 1 && !text_plain) {
      mail += "Content-Type: text/plain\r\n\r\n\r\n--" + boundary + "\r\n";
      number = ++written;
    }
    std::string charset;
    if (!part.charset.empty()) {
      charset = "; charset=\"" +
                (EqualsNoCase(part.charset, "iso-10646-ucs-2") ? std::string("utf-8") : part.charset) +
                "\"";
    }
    // The leading text gets no name and no disposition, so mail programs show it as the message's
    // text rather than as a file.
    if (number == 1 && text_plain) {
      mail += "Content-Type: " + part.type + charset + "\r\n";
    } else {
      mail += "Content-Type: " + part.type + "; name=\"" + file + "\"" + charset + "\r\n";
      if (text_plain && !options.keep_smil) {
        mail += "Content-disposition: inline\r\n";
      } else {
        mail += "Content-disposition: attachment; filename=\"" + file + "\"\r\n";
      }
    }
    mail += "Content-location: " + file + "\r\n";
    if (!part.content_id.empty()) mail += "Content-ID: " + part.content_id + "\r\n";
    std::string data = EqualsNoCase(part.charset, "iso-10646-ucs-2")
                           ? Ucs2Text(part.data)
                           : std::string(reinterpret_cast<const char*>(part.data.data()),
                                         part.data.size());
    if (smil) {
      if (options.amr_to_wav) SmilAmrToWav(data);
      if (FindNoCasePlain(data, "cid:") != std::string::npos && smil_at == std::string::npos) {
        DebugLog(kPartTag, "SMIL file contains cid: reference");
        // The position is behind the header lines written so far and before the encoding line,
        // which WriteData adds later. Until then mail is only appended to, so the position stays
        // valid.
        smil_at = mail.size();
        smil_text = std::move(data);
        // Only the first SMIL with a "cid:" reference waits; another one is written at once with
        // its references unchanged.
        continue;
      }
    }
    WriteData(mail, data);
  }
  mail += "--" + boundary + "--\r\n";
  if (smil_at != std::string::npos) {
    if (!cid_pairs.empty()) {
      RewriteCids(smil_text, cid_pairs);
      DebugLog(kPartTag, "SMIL cid: references updated");
    }
    // The encoding is chosen after the references were replaced, since the new names are part of
    // the text that is encoded.
    std::string encoded;
    WriteData(encoded, smil_text);
    mail.insert(smil_at, encoded);
  }
}

// An address for a To or Cc line.
std::string ListAddress(std::string address, bool remove_plus) {
  // A recipient with a type mark gets the relay's domain: "+4412345/TYPE=PLMN" becomes "4412345@"
  // and the domain when remove_plus is set. A mail address is kept as it is, plus sign included.
  size_t type = FindNoCasePlain(address, kTypeMark);
  if (type != std::string::npos) {
    address.resize(type);
    if (remove_plus && !address.empty() && address[0] == '+') address.erase(0, 1);
    const std::string domain = MailDomain("");
    if (!domain.empty()) address += "@" + domain;
  }
  // A line break inside an address would otherwise start a header line of its own.
  ReplaceControlChars(address);
  return address;
}

void AddList(std::string& mail, const char* name, const std::vector<std::string>& list) {
  if (list.empty()) return;
  mail += name;
  for (size_t i = 0; i < list.size(); ++i) {
    // The blank after the line break marks a continued header line, so each further address stands
    // on its own line within the same header.
    if (i > 0) mail += ",\r\n ";
    mail += list[i];
  }
  mail += "\r\n";
}

std::string FromAddress(const MmsToEmailCall& call, bool remove_plus) {
  // An address that already has an "@" is used as it is. Otherwise the type mark is cut off, a
  // user's alias replaces the name if the account record has one, and the domain is added.
  std::string from = call.display_sender.empty() ? call.sender : call.display_sender;
  if (from.find('@') == std::string::npos) {
    size_t type = FindNoCasePlain(from, kTypeMark);
    if (type != std::string::npos) from.resize(type);
    bool aliased = false;
    if (!call.sender.empty() && LoadSqlLibrary() && Sarvoq().sqlTolvexFindUserRecord) {
      unsigned char record[relay_accounts::kRecordSize] = {};
      // Without a type mark the search gives npos, and substr then takes the whole sender.
      const std::string sender = call.sender.substr(0, FindNoCasePlain(call.sender, kTypeMark));
      if (Sarvoq().sqlTolvexFindUserRecord(sender.c_str(), record)) {
        std::string alias = relay_accounts::GetText(record, relay_accounts::kUserAlias,
                                                    relay_accounts::kUserAliasWidth);
        if (!alias.empty()) {
          from = alias;
          aliased = true;
        }
      }
    }
    // The plus sign is removed from a phone number but not from an alias.
    if (!aliased && remove_plus && !from.empty() && from[0] == '+') from.erase(0, 1);
    std::string domain = MailDomain("unknown");
    // HostName can be present but empty, in which case the fallback given above does not apply.
    if (domain.empty()) domain = "unknown";
    from += "@" + domain;
  }
  ReplaceControlChars(from);
  return from;
}

std::string DateLine() {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const platform::LocalTime t = platform::LocalTimeNow();
  const long west = platform::CurrentUtcOffsetSeconds() / 60;  // minutes west of UTC
  const long bias = west < 0 ? -west : west;
  char line[96];
  // The sign is the reverse of west: 300 minutes west gives "-0500", and -330 gives "+0530".
  // Months count from 1, so (month + 11) % 12 makes January 0, and the remainders keep both table
  // indexes in range.
  std::snprintf(line, sizeof line, "Date: %s, %d %s %02d %02d:%02d:%02d %c%04ld\r\n",
                kDays[t.day_of_week % 7], t.day, kMonths[(t.month + 11) % 12], t.year, t.hour,
                t.minute, t.second, west > 0 ? '-' : '+', bias / 60 * 100 + bias % 60);
  return line;
}

// field[0] is the header's code and field[1] its value, counted from 0x80: a priority of 0x82 is
// the third word, "High". A value outside the list gives "Unknown".
std::string EnumWord(const std::vector<uint8_t>& field, std::initializer_list<const char*> words) {
  if (field.size() < 2) return "Unknown";
  uint8_t v = field[1];
  size_t i = 0;
  for (const char* w : words) {
    if (v == 0x80 + i) return w;
    ++i;
  }
  return "Unknown";
}

std::string SubjectLine(std::span<const uint8_t> block) {
  std::vector<uint8_t> field;
  // Two bytes are the header code and a lone NUL, an empty subject, which gets the same standard
  // text as a missing one.
  if (!FindWspHeader(block, 0x96, field, 4096) || field.size() <= 2) {
    return "Subject: " + TranslateTextMultimediaMessage(100) + "\r\n";
  }
  Cursor c = field.data() + 1;
  Cursor end = field.data() + field.size();
  std::string line;
  // A first byte of 1 to 31 is a value length, so a charset comes before the text; otherwise the
  // text starts at once.
  if (*c >= 1 && *c <= 31) {
    auto len = ReadValueLength(c, end);
    // A length that runs past the field is replaced by the field's end.
    Cursor stop = len && *len <= static_cast<uint32_t>(end - c) ? c + *len : end;
    std::string charset = CharsetName(c, stop);
    std::string text = ReadText(c, stop);
    // Plain ASCII marked as utf-8 is written readable; text in other charsets or with 8-bit
    // characters becomes an encoded word that names its charset.
    if (!EqualsNoCase(charset, "utf-8") || HasEightBitChars(text)) {
      line = "Subject: =?" + charset + "?Q?" + QuotedPrintableWordText(text) + "?=";
    } else {
      line = "Subject: " + text;
    }
  } else {
    line = "Subject: " + ReadText(c, end);
  }
  // Done before the CR LF is added, which would otherwise be replaced as well.
  ReplaceControlChars(line);
  return line + "\r\n";
}

bool IsPrefixed(std::string_view entry, std::string_view prefix) {
  return StartsWithNoCase(entry, prefix);
}

std::string SkipBlanks(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  return std::string(text);
}

}  // namespace

void SetEmailAmrToWavConverter(std::function<bool(std::span<const uint8_t>, std::string&)> convert) {
  // Waits for a running conversion to end. An empty function switches conversion off, and AMR
  // parts then go out unchanged.
  std::lock_guard<std::mutex> hold(g_converter_lock);
  g_amr_to_wav = std::move(convert);
}

bool ConvertMmsToEmail(const MmsToEmailCall& call, std::string* file_name) {
  // The name stays empty when there was nothing to mail, which lets a caller tell this from a
  // queued mail, as both return true.
  if (file_name) file_name->clear();
  Cursor begin = call.pdu.data();
  Cursor end = begin + call.pdu.size();
  std::vector<uint8_t> field;
  // Header 0x8C is the message type: 0x80 is a message being sent and 0x84 a message being
  // fetched. A PDU without this header is treated as a message.
  if (FindWspHeader(call.pdu, 0x8C, field, 16) && field.size() >= 2 && field[1] != 0x80 &&
      field[1] != 0x84) {
    return true;  // a report, not a message
  }
  bool any_mail = false;
  for (const std::string& entry : call.recipients) {
    // Display-only entries receive nothing, so they alone are no reason to write a mail.
    if (IsPrefixed(entry, "D-TO: ") || IsPrefixed(entry, "D-CC: ")) continue;
    if (!entry.empty() && FindNoCasePlain(entry, kTypeMark) == std::string::npos) any_mail = true;
  }
  if (!any_mail) return true;

  const RelaySettings& settings = RelaySettingsRecord();
  const bool remove_plus = settings.remove_plus_from_email;
  const bool read_receipt = settings.enable_read_receipt;
  Options options;
  options.keep_smil = settings.email_keep_smil;
  options.amr_to_wav = settings.convert_email_wav_amr && ConvertersPresent();

  const std::string from = FromAddress(call, remove_plus);
  std::string mail = "From: " + from + "\r\n";
  std::vector<std::string> to, cc, mail_recipients;
  for (const std::string& entry : call.recipients) {
    std::string address;
    bool listed_to = false, listed_cc = false, display_only = false;
    if (IsPrefixed(entry, "D-TO: ")) {
      address = SkipBlanks(std::string_view(entry).substr(6));
      // Listed in To for the reader but given no envelope line, as the message reaches this
      // recipient some other way or not at all.
      listed_to = display_only = true;
    } else if (IsPrefixed(entry, "D-CC: ")) {
      continue;
    } else if (IsPrefixed(entry, "BCC: ")) {
      // Neither list flag is set, so a BCC recipient gets an envelope line but appears in no To or
      // Cc header.
      address = SkipBlanks(std::string_view(entry).substr(5));
    } else if (IsPrefixed(entry, "CC: ")) {
      address = SkipBlanks(std::string_view(entry).substr(4));
      listed_cc = true;
    } else if (IsPrefixed(entry, "TO: ")) {
      address = SkipBlanks(std::string_view(entry).substr(4));
      listed_to = true;
    } else {
      address = SkipBlanks(entry);
      listed_to = true;
    }
    // Phone recipients are listed as well, so the reader sees everyone addressed, though they get
    // no envelope line below.
    if (listed_to && !address.empty()) to.push_back(ListAddress(address, remove_plus));
    if (listed_cc && !address.empty()) cc.push_back(ListAddress(address, remove_plus));
    if (display_only || address.empty() || FindNoCasePlain(address, kTypeMark) != std::string::npos)
      continue;
    std::string clean = address;
    ReplaceControlChars(clean);
    mail_recipients.push_back(clean);
    mail += "X-TOLVEXSMTP-RCPT-TO: " + clean + "\r\n";
  }
  // The lists are written after the loop because the loop itself writes the envelope lines, which
  // would otherwise break into them.
  AddList(mail, "To: ", to);
  AddList(mail, "Cc: ", cc);
  mail += "X-Mms-Message-Type: m-retrieve-conf\r\n";
  mail += "MIME-Version: 1.0\r\n";
  mail += "X-Mms-Mms-Version: 1.0\r\n";
  mail += "Message-ID: <" + call.store_id + "@" + Setting("HostName", "X", 151) + ">\r\n";
  mail += DateLine();

  Cursor body = mms::FindMmsBody(begin, end);
  // Without a body the whole PDU counts as headers and the body is empty.
  if (!body) body = end;
  std::span<const uint8_t> block(begin, body);
  mail += SubjectLine(block);
  if (FindWspHeader(block, 0x8A, field, 256))
    mail += "X-Mms-Message-Class: " +
            EnumWord(field, {"Personal", "Advertisement", "Informational", "Auto"}) + "\r\n";
  if (FindWspHeader(block, 0x8F, field, 16))
    mail += "X-Mms-Priority: " + EnumWord(field, {"Low", "Normal", "High"}) + "\r\n";
  bool delivery_yes = false, read_yes = false;
  if (FindWspHeader(block, 0x86, field, 16)) {
    std::string word = EnumWord(field, {"Yes", "No"});
    delivery_yes = word == "Yes";
    mail += "X-Mms-Delivery-Report: " + word + "\r\n";
  }
  if (read_receipt && FindWspHeader(block, 0x90, field, 16)) {
    std::string word = EnumWord(field, {"Yes", "No"});
    read_yes = word == "Yes";
    mail += "X-Mms-Read-Reply: " + word + "\r\n";
  }
  // One mail header line for each notice, with the sender's address cut to 249 characters.
  const std::string notify = from.substr(0, 249);
  if (read_receipt && read_yes) mail += "Return-Receipt-To: " + notify + "\r\n";
  // Asked for by either report, while Return-Receipt-To needs the read report. With read receipts
  // disabled neither line is written, even if the X-Mms-Delivery-Report line says "Yes".
  if (read_receipt && (delivery_yes || read_yes))
    mail += "Disposition-Notification-To: " + notify + "\r\n";
  std::string extra = Setting("SMTPExtraHeader", "", 1001);
  if (!extra.empty()) {
    // The setting holds its line breaks in escaped form, so one setting can give several header
    // lines.
    UnescapeLineBreaks(extra);
    mail += DotStuffLines(extra) + "\r\n";
  }
  bool multipart = false;
  char boundary[64];
  // Message number 0x1A gives a boundary ending in "0000001A". The Content-Type line and
  // WriteMultipartBody must use this same text, or the reader finds no parts.
  std::snprintf(boundary, sizeof boundary, "--mime-boundary-mms-message-%08X", call.message_number);
  if (FindWspHeader(block, 0x84, field, block.size() + 1)) {
    std::string type = ContentTypeText(field.data() + 1, field.data() + field.size(), &multipart);
    if (multipart) type += std::string("; boundary=\"") + boundary + "\"";
    ReplaceControlChars(type);
    mail += "Content-Type: " + type + "\r\n";
  }
  mail += "\r\n";
  if (multipart) {
    WriteMultipartBody(mail, body, end, boundary, options);
  } else {
    mail += DotStuffLines(std::string_view(reinterpret_cast<const char*>(body), end - body));
  }

  char wanted[16];
  std::snprintf(wanted, sizeof wanted, "%08X.RFC", call.message_number);
  std::string name;
  // The mail is queued before anything is logged, counted or charged, so a failed write leaves no
  // trace there and the call can be repeated.
  if (!WriteNamedMailQueueFile(MailQueueDirectory(MailQueue::kOut), wanted, mail, kTag, &name)) {
    return false;
  }
  if (file_name) *file_name = name;
  const bool vasp = IsVaspAccount(call.sender);
  const std::string& who = call.sender.empty() ? call.display_sender : call.sender;
  // One mail file serves all recipients, but each of them gets its own log entry, count and
  // accounting call.
  for (const std::string& recipient : mail_recipients) {
    LogActivity("MMSIN", call.peer_address, who, recipient, call.store_id, name,
                static_cast<uint32_t>(call.pdu.size()));
    IncrementStatsCounter(vasp ? kRelayMmsInVasp : kRelayMmsInUser, 1);
    // Messages that came from mail or from the relay's own senders are logged and counted but go
    // through neither quota nor accounting.
    if (call.email_origin || StartsWithNoCase(call.sender, "localsystem-")) continue;
    DebugLogF(kTag, "%s sending to %s", call.sender.c_str(), recipient.c_str());
    if (StartsWithNoCase(call.sender, "SMS:")) continue;
    // The setting leaves out just the quota call; the accounting callback below still runs.
    if (!settings.no_charge_mms_to_email) CheckMmsQuota(call.sender, 1, false, nullptr);
    MmsAccountingCallback("MMSSend", call.sender, recipient, call.store_id,
                          static_cast<uint32_t>(call.pdu.size()), "",
                          vasp ? call.display_sender : std::string(), nullptr);
  }
  return true;
}
