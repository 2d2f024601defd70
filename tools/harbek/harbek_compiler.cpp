/*
 * Turns a text description of a multimedia message, one header or part to a line, into a binary
 * MMS PDU. CompileMmsFile reads the description and passes it to CompileMmsDescription, which
 * gives each line to a Compiler and then calls Finish once. The lines only collect state: encoded
 * fields, checked part paths, message type, transaction id and version. Finish reads the part
 * files and writes the PDU, because type, transaction id and version must lead it whatever the
 * order of the lines. The first error stops the run and leaves its reason in a string shared by
 * all steps.
 */
#include "tools/harbek/harbek_compiler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>

#include "mime/relay_charsets.h"
#include "mms/mms_file_rewrite.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "text/charset.h"
#include "text/text_compare.h"
#include "wap/wsp_codec.h"

namespace harbek {
namespace {

constexpr std::string_view kPartLine = "x-zorvatmms-content-location";
constexpr std::string_view kPartIdLine = "x-zorvatmms-content-id";
constexpr size_t kMaxBody = 64u << 20;  // all part files together

// Selects the value encoding in AddField; several fields share one kind.
enum class Kind {
  kMessageType,
  kText,
  kVersion,
  kRecipient,
  kDate,
  kYesNo,
  kTime,
  kFrom,
  kClass,
  kLong,
  kPriority,
  kEncoded,
  kVisibility,
  kStatus,
  kReadStatus,
  kReplyCharging,
  kIgnored
};

struct Field {
  std::string_view name;  // lower case, without "x-mms-"
  uint8_t code;
  Kind kind;
  uint8_t version;  // lowest MMS version carrying the field: 0x10 for 1.0 .. 0x13
};

// The codes already have the high bit set and are written as they stand. Names lack the prefix so
// that "Subject" and "X-Mms-Subject" find the same row.
constexpr Field kFields[] = {
    {"message-type", 0x8C, Kind::kMessageType, 0x10},
    {"transaction-id", 0x98, Kind::kText, 0x10},
    {"mms-version", 0x8D, Kind::kVersion, 0x10},
    {"bcc", 0x81, Kind::kRecipient, 0x10},
    {"cc", 0x82, Kind::kRecipient, 0x10},
    {"content-location", 0x83, Kind::kText, 0x10},
    {"content-type", 0x84, Kind::kIgnored, 0x10},  // made from the parts
    {"date", 0x85, Kind::kDate, 0x10},
    {"delivery-report", 0x86, Kind::kYesNo, 0x10},
    {"delivery-time", 0x87, Kind::kTime, 0x10},
    {"expiry", 0x88, Kind::kTime, 0x10},
    {"from", 0x89, Kind::kFrom, 0x10},
    {"message-class", 0x8A, Kind::kClass, 0x10},
    {"message-id", 0x8B, Kind::kText, 0x10},
    {"message-size", 0x8E, Kind::kLong, 0x10},
    {"priority", 0x8F, Kind::kPriority, 0x10},
    {"read-reply", 0x90, Kind::kYesNo, 0x10},
    {"report-allowed", 0x91, Kind::kYesNo, 0x10},
    {"response-text", 0x93, Kind::kEncoded, 0x10},
    {"sender-visibility", 0x94, Kind::kVisibility, 0x10},
    {"status", 0x95, Kind::kStatus, 0x10},
    {"subject", 0x96, Kind::kEncoded, 0x10},
    {"to", 0x97, Kind::kRecipient, 0x10},
    {"retrieve-text", 0x9A, Kind::kEncoded, 0x11},
    {"read-status", 0x9B, Kind::kReadStatus, 0x11},
    {"reply-charging", 0x9C, Kind::kReplyCharging, 0x11},
    {"reply-charging-deadline", 0x9D, Kind::kTime, 0x11},
    {"reply-charging-id", 0x9E, Kind::kText, 0x11},
    {"reply-charging-size", 0x9F, Kind::kLong, 0x11},
    {"store", 0xA2, Kind::kYesNo, 0x12},
    {"stored", 0xA7, Kind::kYesNo, 0x12},
    {"applic-id", 0xB7, Kind::kText, 0x13},
    {"reply-applic-id", 0xB8, Kind::kText, 0x13},
    {"aux-applic-info", 0xB9, Kind::kText, 0x13},
    {"drm-content", 0xBB, Kind::kYesNo, 0x13},
    {"adaptation-allowed", 0xBC, Kind::kYesNo, 0x13},
};

// The value is the octet written to the PDU, except in kMonths, where it is the month index from 0
// that struct tm expects.
struct Token {
  std::string_view name;
  uint8_t value;
};
constexpr Token kMessageTypes[] = {
    {"m-send-req", 0x80},       {"m-send-conf", 0x81},     {"m-notification-ind", 0x82},
    {"m-notifyresp-ind", 0x83}, {"m-retrieve-conf", 0x84}, {"m-acknowledge-ind", 0x85},
    {"m-delivery-ind", 0x86},   {"m-read-rec-ind", 0x87},  {"m-read-orig-ind", 0x88},
    {"m-forward-req", 0x89},    {"m-forward-conf", 0x8A}};
constexpr Token kYesNo[] = {{"yes", 0x80}, {"no", 0x81}};
constexpr Token kClasses[] = {
    {"personal", 0x80}, {"advertisement", 0x81}, {"informational", 0x82}, {"auto", 0x83}};
constexpr Token kPriorities[] = {{"low", 0x80}, {"normal", 0x81}, {"high", 0x82}};
constexpr Token kVisibilities[] = {{"hide", 0x80}, {"show", 0x81}};
constexpr Token kStatuses[] = {{"expired", 0x80},   {"retrieved", 0x81},    {"rejected", 0x82},
                               {"deferred", 0x83},  {"unrecognised", 0x84}, {"indeterminate", 0x85},
                               {"forwarded", 0x86}, {"unreachable", 0x87}};
constexpr Token kReadStatuses[] = {{"read", 0x80}, {"deleted", 0x81}};
constexpr Token kReplyChargings[] = {
    {"requested", 0x80}, {"requested-text", 0x81}, {"accepted", 0x82}, {"accepted-text", 0x83}};
constexpr Token kMonths[] = {{"jan", 0}, {"feb", 1}, {"mar", 2},  {"apr", 3},
                             {"may", 4}, {"jun", 5}, {"jul", 6},  {"aug", 7},
                             {"sep", 8}, {"oct", 9}, {"nov", 10}, {"dec", 11}};

template <size_t N>
std::optional<uint8_t> LookUp(const Token (&table)[N], std::string_view name) {
  for (const Token& token : table) {
    if (EqualsNoCase(token.name, name)) return token.value;
  }
  return std::nullopt;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The CR is removed at the end only, which lets descriptions with CR LF line ends through.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
    text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out;
  for (char c : text) out += CharToLower(c);
  return out;
}

bool AllDigits(std::string_view text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void AppendValueLength(std::vector<uint8_t>& out, size_t length) {
  // Lengths up to 30 are a single octet; from 31 on, the octet 0x1F announces a variable-length
  // integer. So 10 becomes 0A, and 40 becomes 1F 28.
  if (length < 31) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    out.push_back(0x1F);
    EncodeUintvar(static_cast<uint32_t>(length), out);
  }
}

void AppendText(std::vector<uint8_t>& out, std::string_view text) {
  // A Text-string whose first byte has the high bit set needs the quote.
  if (!text.empty() && static_cast<uint8_t>(text[0]) >= 0x80) out.push_back(0x7F);
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// An HTTP date ("Sun, 13 Sep 2020 12:26:40 GMT", the weekday optional) or decimal seconds.
std::optional<uint32_t> ParseDate(std::string_view text) {
  if (AllDigits(text))
    return static_cast<uint32_t>(std::strtoul(std::string(text).c_str(), nullptr, 10));
  // The weekday is cut off unchecked. "Sun, 13 Sep 2020 12:26:40 GMT" leaves day 13, month index 8
  // and tm_year 120, which makes 1600000000.
  const size_t comma = text.find(',');
  if (comma != std::string_view::npos) text = Trim(text.substr(comma + 1));
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  const std::string copy(text);
  // All six items must be read. The zone after the seconds is not looked at; the time is taken as
  // GMT.
  if (std::sscanf(copy.c_str(), "%d %3s %d %d:%d:%d", &day, month, &year, &hour, &minute,
                  &second) != 6)
    return std::nullopt;
  const std::optional<uint8_t> m = LookUp(kMonths, month);
  if (!m || day < 1 || day > 31 || year < 1970 || hour > 23 || minute > 59 || second > 60)
    return std::nullopt;
  struct tm t {};
  t.tm_year = year - 1900;
  t.tm_mon = *m;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
  const time_t seconds = ::timegm(&t);
  if (seconds < 0 || seconds > static_cast<time_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<uint32_t>(seconds);
}

// A header value with its RFC 2047 words decoded to UTF-8.
std::string DecodedValue(std::string_view value) {
  std::string text(value);
  if (text.find("=?") != std::string::npos) mime::DecodeMimeHeaderWords(text);
  return text;
}

// AddPart fills in all but data, which stays empty until Finish reads the file.
struct Part {
  std::string name;  // as the line names it, backslashes turned into slashes
  std::string content_type;
  std::string charset;
  std::string content_id;
  std::string data;
};

// Resolves name inside folder: false when it is absolute, climbs out or is not a plain file.
bool ResolvePart(const std::string& folder, const std::string& name, std::string& path,
                 std::string& reason) {
  // The second character test refuses drive names such as "C:/a.jpg".
  if (name.empty() || name[0] == '/' || (name.size() > 1 && name[1] == ':')) {
    reason = "part \"" + name + "\" is not a name inside the description's folder";
    return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    // Whole segments are compared, so "a..b" is allowed, while "a/../b" is refused even though it
    // would end up inside the folder again.
    if (name.compare(start, slash - start, "..") == 0) {
      reason = "part \"" + name + "\" lies outside the description's folder";
      return false;
    }
    start = slash + 1;
  }
  char real_folder[PATH_MAX];
  char real_part[PATH_MAX];
  const std::string joined = folder + "/" + name;
  // realpath follows symbolic links, so a link in the folder that points elsewhere shows its true
  // target to the prefix test below. It also fails for a file that does not exist.
  if (!::realpath(folder.c_str(), real_folder) || !::realpath(joined.c_str(), real_part)) {
    reason = "part \"" + name + "\" not found";
    return false;
  }
  // The closing slash keeps a neighbour apart: without it, "/data/msg2/x" would pass as lying in
  // "/data/msg".
  const std::string root = std::string(real_folder) + "/";
  if (std::string(real_part).compare(0, root.size(), root) != 0) {
    reason = "part \"" + name + "\" lies outside the description's folder";
    return false;
  }
  struct stat st {};
  if (::stat(real_part, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = "part \"" + name + "\" is not a plain file";
    return false;
  }
  path = real_part;
  return true;
}

std::string BaseName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

void AppendContentType(std::vector<uint8_t>& out, const Part& part) {
  // Collected separately because the length of the whole value has to be written before it.
  std::vector<uint8_t> value;
  const uint8_t code = GetWspContentTypeCode(part.content_type);
  // A code up to 0x46 is sent as one octet with the high bit set, 0x1E as 0x9E; anything higher
  // means the type is written out as text.
  if (code <= 0x46) {
    value.push_back(static_cast<uint8_t>(code | 0x80));
  } else {
    AppendText(value, part.content_type);
  }
  if (!part.charset.empty()) {
    const unsigned mib = GetMibEnumForCharset(part.charset);
    // A charset without a number is left out rather than failing the part. 0x81 is the charset
    // parameter.
    if (mib != 0) {
      value.push_back(0x81);
      EncodeIntegerValue(mib, value);
    }
  }
  value.push_back(0x85);  // Name
  AppendText(value, BaseName(part.name));
  AppendValueLength(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// Serves one description: Line for each line in order, then Finish once. It keeps references to
// folder and reason, so both must outlive it.
class Compiler {
 public:
  Compiler(const std::string& folder, std::string& reason) : folder_(folder), reason_(reason) {}

  bool Line(std::string_view line) {
    line = Trim(line);
    if (line.empty()) return true;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0)
      return Fail("line without a header name: " + std::string(line));
    std::string name = Lower(Trim(line.substr(0, colon)));
    const std::string_view value = Trim(line.substr(colon + 1));
    if (name == kPartLine) return AddPart(value);
    if (name == kPartIdLine) {
      // An id line belongs to the part line before it and replaces that part's default id; before
      // the first part it has no effect.
      if (!parts_.empty()) parts_.back().content_id = Unbracketed(value);
      return true;
    }
    // The two part lines start with the same prefix, so they have to be tested before this.
    if (name.compare(0, 11, "x-zorvatmms") == 0) return true;  // envelope lines of the relay
    // The prefix decides how strict the line is: with it, a bad value fails the whole description;
    // without it, the line may fall back to an application header.
    const bool mms_named = name.compare(0, 6, "x-mms-") == 0;
    if (mms_named) name.erase(0, 6);
    for (const Field& field : kFields) {
      if (field.name != name) continue;
      // A PDU carries a single-valued header once: the first line wins, so a mail's own MM4
      // lines copied after the relay's never replace them.
      const bool repeats = field.kind == Kind::kRecipient || field.kind == Kind::kIgnored;
      // A repeated line is dropped before its value is looked at, so even a malformed repeat
      // causes no error.
      if (!repeats && seen_.count(field.code)) return true;
      if (mms_named) {
        if (!AddField(field, value)) return false;
        seen_.insert(field.code);
        return true;
      }
      // A mail header that shares a field's name but not its value form ("Priority: urgent",
      // "Status: RO") is the mail's own: it goes out as an application header below.
      const std::string kept = reason_;
      if (AddField(field, value)) {
        seen_.insert(field.code);
        return true;
      }
      reason_ = kept;
      break;
    }
    // Any other header goes out as an application header.
    std::vector<uint8_t> bytes;
    // Taken from the line again, not from name, which is lower case by now and may have lost its
    // "x-mms-".
    AppendText(bytes, Trim(line.substr(0, colon)));
    AppendText(bytes, value);
    // Code 0 marks a header without a field code. It keeps its place among the other fields.
    fields_.push_back({0, std::move(bytes)});
    return true;
  }

  bool Finish(std::vector<uint8_t>& pdu) {
    if (!message_type_) return Fail("no Message-type line");
    for (Part& part : parts_) {
      if (!ReadPart(part)) return false;
    }
    pdu.clear();
    pdu.push_back(0x8C);
    pdu.push_back(*message_type_);
    // Only a submission (0x80) gets an id made up for it, from the clock and the process number;
    // other types go out without one.
    if (transaction_id_.empty() && *message_type_ == 0x80) {
      char text[16];
      std::snprintf(text, sizeof text, "%08X",
                    static_cast<unsigned>(::time(nullptr) ^ (::getpid() << 16)));
      transaction_id_ = text;
    }
    if (!transaction_id_.empty()) {
      pdu.push_back(0x98);
      AppendText(pdu, transaction_id_);
    }
    pdu.push_back(0x8D);
    // A version given by the description wins; otherwise it is the lowest one that carries every
    // field used. The high bit marks a short integer, so 1.2, held as 0x12, is written as 0x92.
    pdu.push_back(static_cast<uint8_t>(0x80 | (version_ ? *version_ : lowest_version_)));
    bool from = false;
    for (const auto& [code, bytes] : fields_) {
      if (code == 0x89) from = true;
      pdu.insert(pdu.end(), bytes.begin(), bytes.end());
    }
    // The relay fills in the sender of a submission that names none.
    if (!from && *message_type_ == 0x80) pdu.insert(pdu.end(), {0x89, 0x01, 0x81});
    // Submissions and retrieved messages (0x84) have a body even with no parts, then with a part
    // count of 0. Other types get one only when parts were given.
    const bool has_body = *message_type_ == 0x80 || *message_type_ == 0x84 || !parts_.empty();
    if (!has_body) return true;
    const Part* smil = nullptr;
    for (const Part& part : parts_) {
      if (EqualsNoCase(part.content_type, "application/smil")) {
        smil = &part;
        break;
      }
    }
    // The content type has to be the last header, since the body starts right after its value.
    pdu.push_back(0x84);
    if (smil) {
      // With a SMIL part the message is multipart/related (0xB3). Its start parameter (0x8A) names
      // the SMIL part's Content-ID and must equal, angle brackets included, the one written with
      // that part below; 0x89 is the type parameter. Without SMIL the message is multipart/mixed
      // (0xA3).
      std::vector<uint8_t> value = {0xB3, 0x8A};
      AppendText(value, "<" + smil->content_id + ">");
      value.push_back(0x89);
      AppendText(value, "application/smil");
      AppendValueLength(pdu, value.size());
      pdu.insert(pdu.end(), value.begin(), value.end());
    } else {
      pdu.push_back(0xA3);
    }
    EncodeUintvar(static_cast<uint32_t>(parts_.size()), pdu);
    for (const Part& part : parts_) {
      // Built first because both lengths come before the headers: headers length, data length,
      // headers, data.
      std::vector<uint8_t> headers;
      AppendContentType(headers, part);
      headers.push_back(0x8E);  // Content-Location
      AppendText(headers, BaseName(part.name));
      headers.push_back(0xC0);  // Content-ID, a Quoted-string
      // A Quoted-string has only the opening quote; the NUL from AppendText ends it.
      headers.push_back('"');
      AppendText(headers, "<" + part.content_id + ">");
      // The headers length counts the content type and the headers after it.
      EncodeUintvar(static_cast<uint32_t>(headers.size()), pdu);
      EncodeUintvar(static_cast<uint32_t>(part.data.size()), pdu);
      pdu.insert(pdu.end(), headers.begin(), headers.end());
      pdu.insert(pdu.end(), part.data.begin(), part.data.end());
    }
    return true;
  }

 private:
  bool Fail(std::string reason) {
    reason_ = std::move(reason);
    return false;
  }

  static std::string Unbracketed(std::string_view value) {
    // Quotes are removed before brackets, so both "<a>" in quotes and a bare <a> give a. Finish
    // puts the brackets back, and an id that kept its own would get them twice.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.size() >= 2 && value.front() == '<' && value.back() == '>')
      value = value.substr(1, value.size() - 2);
    return std::string(value);
  }

  bool AddPart(std::string_view value) {
    Part part;
    const size_t semicolon = value.find(';');
    part.name = std::string(Trim(value.substr(0, semicolon)));
    // Done before ResolvePart, which splits at "/" only and would otherwise not recognise ".." in
    // a name written with backslashes.
    for (char& c : part.name) {
      if (c == '\\') c = '/';
    }
    if (semicolon != std::string_view::npos) {
      std::string_view rest = value.substr(semicolon + 1);
      // The items after the name may come in either order: in "pics\a.jpg; charset=utf-8;
      // image/jpeg" the first item that is no charset becomes the content type. Further ones are
      // ignored.
      while (!rest.empty()) {
        const size_t next = rest.find(';');
        const std::string_view item = Trim(rest.substr(0, next));
        if (StartsWithNoCase(item, "charset=")) {
          part.charset = std::string(item.substr(8));
        } else if (!item.empty() && part.content_type.empty()) {
          part.content_type = std::string(item);
        }
        if (next == std::string_view::npos) break;
        rest = rest.substr(next + 1);
      }
    }
    std::string path;
    if (!ResolvePart(folder_, part.name, path, reason_)) return false;
    if (part.content_type.empty()) part.content_type = mms::GetContentTypeForFile(part.name);
    part.content_id = BaseName(part.name);
    // parts_ and paths_ grow together, and ReadPart relies on equal indexes in both.
    parts_.push_back(std::move(part));
    paths_.push_back(std::move(path));
    return true;
  }

  bool ReadPart(Part& part) {
    // The index comes from the address, so part must be the element inside parts_ itself, not a
    // copy.
    const std::string& path = paths_[&part - parts_.data()];
    // The limit shrinks with each part: after 60 MiB, the next file may have at most 4 MiB.
    if (!platform::ReadWholeFile(path, part.data, kMaxBody - body_size_))
      return Fail("part \"" + part.name + "\" cannot be read or the parts are too large");
    body_size_ += part.data.size();
    return true;
  }

  // Encodes one value, field code first, and queues it for Finish. Message type, version and
  // transaction id return early and are kept in members instead, because Finish writes them at
  // fixed places. A refused value queues nothing.
  bool AddField(const Field& field, std::string_view value) {
    std::vector<uint8_t> bytes = {field.code};
    auto token = [&](auto& table) -> bool {
      const std::optional<uint8_t> v = LookUp(table, value);
      if (!v) return false;
      bytes.push_back(*v);
      return true;
    };
    switch (field.kind) {
      case Kind::kIgnored:
        return true;
      case Kind::kMessageType: {
        const std::optional<uint8_t> v = LookUp(kMessageTypes, value);
        if (!v) return Fail("unknown message type \"" + std::string(value) + "\"");
        message_type_ = *v;
        return true;
      }
      case Kind::kVersion: {
        // "auto" leaves version_ unset, so Finish takes the lowest version that fits.
        if (EqualsNoCase(value, "auto")) return true;
        unsigned major = 0, minor = 0;
        // The version octet has three bits for the major and four for the minor number, hence the
        // limits 7 and 15.
        if (std::sscanf(std::string(value).c_str(), "%u.%u", &major, &minor) != 2 || major < 1 ||
            major > 7 || minor > 15)
          return Fail("bad MMS version \"" + std::string(value) + "\"");
        version_ = static_cast<uint8_t>(major << 4 | minor);
        return true;
      }
      case Kind::kText:
        if (field.code == 0x98) {
          transaction_id_ = std::string(value);
          return true;
        }
        AppendText(bytes, value);
        break;
      case Kind::kRecipient:
      case Kind::kEncoded:
        EncodeMmsEncodedString(bytes, DecodedValue(value));
        break;
      case Kind::kFrom: {
        if (value.empty() || EqualsNoCase(value, "Insert-address-token")) {
          // Length 1 and the insert-address token: the relay is asked to fill in the sender. A
          // real address starts with the address-present token 0x80 instead, and its length covers
          // that token too.
          bytes.insert(bytes.end(), {0x01, 0x81});
          break;
        }
        std::vector<uint8_t> address = {0x80};
        EncodeMmsEncodedString(address, DecodedValue(value));
        AppendValueLength(bytes, address.size());
        bytes.insert(bytes.end(), address.begin(), address.end());
        break;
      }
      case Kind::kDate: {
        const std::optional<uint32_t> seconds = ParseDate(value);
        if (!seconds) return Fail("bad date \"" + std::string(value) + "\"");
        EncodeLongInteger(*seconds, bytes);
        break;
      }
      case Kind::kTime: {
        std::vector<uint8_t> time;
        std::string_view text = value;
        if (!text.empty() && text[0] == '+') text.remove_prefix(1);
        // A plain number, with or without "+", is a span in seconds from now (0x81): "+3600" means
        // one hour. Only a written-out date becomes an absolute time (0x80), although ParseDate
        // alone would take digits as one.
        if (AllDigits(text)) {
          time.push_back(0x81);
          EncodeLongInteger(
              static_cast<uint32_t>(std::strtoul(std::string(text).c_str(), nullptr, 10)), time);
        } else if (const std::optional<uint32_t> seconds = ParseDate(value)) {
          time.push_back(0x80);
          EncodeLongInteger(*seconds, time);
        } else {
          return Fail("bad time \"" + std::string(value) + "\"");
        }
        AppendValueLength(bytes, time.size());
        bytes.insert(bytes.end(), time.begin(), time.end());
        break;
      }
      case Kind::kLong:
        if (!AllDigits(value)) return Fail("bad number \"" + std::string(value) + "\"");
        EncodeLongInteger(
            static_cast<uint32_t>(std::strtoul(std::string(value).c_str(), nullptr, 10)), bytes);
        break;
      case Kind::kClass:
        // Unlike the other token fields, a class may be free text, so an unknown word is written
        // out instead of refused.
        if (!token(kClasses)) AppendText(bytes, value);
        break;
      case Kind::kYesNo:
        if (!token(kYesNo)) return Fail("bad yes/no value \"" + std::string(value) + "\"");
        break;
      case Kind::kPriority:
        if (!token(kPriorities)) return Fail("bad priority \"" + std::string(value) + "\"");
        break;
      case Kind::kVisibility:
        if (!token(kVisibilities))
          return Fail("bad sender visibility \"" + std::string(value) + "\"");
        break;
      case Kind::kStatus:
        if (!token(kStatuses)) return Fail("bad status \"" + std::string(value) + "\"");
        break;
      case Kind::kReadStatus:
        if (!token(kReadStatuses)) return Fail("bad read status \"" + std::string(value) + "\"");
        break;
      case Kind::kReplyCharging:
        if (!token(kReplyChargings))
          return Fail("bad reply charging \"" + std::string(value) + "\"");
        break;
    }
    // Reached only after the value was encoded, so a refused line cannot raise the version.
    // "Retrieve-text" raises it to 0x11, a later "Store" to 0x12.
    if (field.version > lowest_version_) lowest_version_ = field.version;
    fields_.push_back({field.code, std::move(bytes)});
    return true;
  }

  const std::string& folder_;
  std::string& reason_;
  std::optional<uint8_t> message_type_;
  std::optional<uint8_t> version_;
  std::set<uint8_t> seen_;  // single-valued fields already given
  uint8_t lowest_version_ = 0x10;
  std::string transaction_id_;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> fields_;
  std::vector<Part> parts_;
  std::vector<std::string> paths_;
  size_t body_size_ = 0;
};

}  // namespace

bool CompileMmsDescription(std::string_view description, const std::string& folder,
                           std::vector<uint8_t>& pdu, std::string& reason) {
  pdu.clear();
  // A byte-order mark of an edited description is not part of its first line.
  if (description.substr(0, 3) == "\xEF\xBB\xBF") description.remove_prefix(3);
  Compiler compiler(folder, reason);
  size_t pos = 0;
  while (pos < description.size()) {
    // A last line without a line feed is handled like the others.
    size_t eol = description.find('\n', pos);
    if (eol == std::string_view::npos) eol = description.size();
    if (!compiler.Line(description.substr(pos, eol - pos))) return false;
    pos = eol + 1;
  }
  if (!compiler.Finish(pdu)) {
    // Finish may have written part of the PDU by now; the caller gets an empty one on failure.
    pdu.clear();
    return false;
  }
  return true;
}

std::string OutputPathFor(const std::string& description_path) {
  const size_t slash = description_path.find_last_of('/');
  const size_t dot = description_path.rfind('.');
  // A dot in a folder name is no extension: "/a.b/msg" becomes "/a.b/msg.MMS", while "/a/msg.txt"
  // becomes "/a/msg.MMS".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
    return description_path + ".MMS";
  return description_path.substr(0, dot) + ".MMS";
}

bool CompileMmsFile(const std::string& description_path, std::string& reason) {
  const std::string output = OutputPathFor(description_path);
  ::unlink(output.c_str());  // a stale output must not pass for this run's
  std::string text;
  if (!platform::ReadWholeFile(description_path, text, 1u << 20)) {
    reason = "cannot read the description";
    return false;
  }
  const size_t slash = description_path.find_last_of('/');
  // Part names are looked up beside the description, so a path without a slash means the current
  // directory.
  const std::string folder = slash == std::string::npos ? "." : description_path.substr(0, slash);
  std::vector<uint8_t> pdu;
  if (!CompileMmsDescription(text, folder.empty() ? "/" : folder, pdu, reason)) return false;
  int error = 0;
  if (!platform::WriteWholeFile(
          output, std::string_view(reinterpret_cast<const char*>(pdu.data()), pdu.size()), {},
          &error)) {
    reason = "cannot write " + output + " (error " + std::to_string(error) + ")";
    return false;
  }
  return true;
}

}  // namespace harbek
