/*
 * Turns a submitted ring tone or picture into messages for the recipients. Both entry points read
 * the data from inline text, an upload or a URL, recognise its format by its content and let an
 * output parameter choose the delivery. Without a known output name the file is handed to the MMS
 * submission through a rewritten request. Otherwise it is converted and cut into SMS segments,
 * which reach the queue only after the accounting gate has passed them. Parameters of the original
 * request must be read before that rewrite, since it replaces the request text.
 */
#include "gateway/web/content_submissions.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/web/mms_submission.h"
#include "gateway/web/sms_submission.h"
#include "gateway/web/submission_context.h"
#include "gateway/web/submitter_fetch.h"
#include "gateway/web/web_request_internal.h"
#include "http/http_client.h"
#include "http/request_parameters.h"
#include "http/web_address.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "queue/queue_file.h"
#include "runtime/debug_log.h"
#include "runtime/settings_record.h"
#include "text/charset.h"
#include "text/content_converters.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_format.h"

namespace {

constexpr const char* kTag = "ContentSubmission";
// Tones and pictures for phones are small; a larger upload or download is not one.
constexpr size_t kMaxContent = 1 << 20;
constexpr int kFetchSeconds = 120;

constexpr std::string_view kRingToneFailed = "Ringtone conversion failed";
constexpr std::string_view kRingToneTooLarge = "Ringtone is too large for selected output format";
constexpr std::string_view kPictureFailed = "Picture conversion failed";
constexpr std::string_view kPictureTooLarge = "Picture is too large for selected output format";
constexpr std::string_view kPictureWidth =
    "Picture images must have a width size that is a multiple of 8 (example: 8, 16, 24, 32, 40, "
    "etc.)";

// Atomic because requests run on their connections' threads; each fetch_add hands out a different
// number for the names of content that came without one.
std::atomic<uint32_t> g_ring_tone_counter{0};
std::atomic<uint32_t> g_picture_counter{0};

// Two upper-case digits per byte. The loop variable is unsigned, so bytes from 0x80 up give an
// index of 8 to 15 and not a negative one.
std::string Hex(std::string_view bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// For short header fragments: output beyond 63 characters is cut off. Arguments the format does
// not use are passed as 0 and ignored.
std::string Format(const char* format, unsigned a, unsigned b = 0, unsigned c = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, format, a, b, c);
  return buf;
}

// A name safe as one file name: letters, digits, "-", "_" and "." kept, the rest "_", no
// leading dot.
std::string SafeFileName(std::string_view name) {
  // Can return an empty string, for instance for "..", so callers must have a name of their own
  // ready.
  std::string out;
  for (char ch : name.substr(0, 250)) {
    unsigned char u = static_cast<unsigned char>(ch);
    out += (std::isalnum(u) || ch == '-' || ch == '_' || ch == '.') ? ch : '_';
  }
  while (!out.empty() && out.front() == '.') out.erase(0, 1);
  return out;
}

// The data of the first of the three parameters with a value, and the name it gives.
void ReadContentInput(WebRequest& r, std::string_view text_name, std::string_view file_name,
                      std::string_view url_name, std::string& data, std::string& name) {
  // The limit grows with the request, so a long tone or picture sent inline is not held to a fixed
  // length.
  const size_t size = std::max<size_t>(r.request.size(), 8192) + 1;
  std::string value;
  GetUrlParameter(r.request, text_name, value, size);
  if (!value.empty()) {
    data = std::move(value);
    return;
  }
  // A file parameter with a value settles the source: if the upload is refused or unreadable, the
  // URL is not tried and data stays empty, which the callers answer with a 400 page.
  GetUrlParameter(r.request, file_name, value, 261);
  if (!value.empty()) {
    // Only a plain file the request's own upload saved: no path, no "..", no link.
    if (value.find_first_of("/\\:") != std::string::npos || value.find("..") != std::string::npos ||
        SafeUploadFileName(value) != value || !r.uploads || r.uploads->directory().empty()) {
      DebugLogF(kTag, "Upload name refused: %s", value.c_str());
      return;
    }
    std::string path = r.uploads->PathOf(value);
    struct stat st{};
    // lstat describes a link itself and not its target, so a symbolic link fails the regular file
    // test.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // The name is taken over only when the read worked. The upload is deleted in either case,
    // because later steps work from data and store copies of their own.
    if (platform::ReadWholeFile(path, data, kMaxContent)) name = value;
    ::unlink(path.c_str());
    return;
  }
  GetUrlParameter(r.request, url_name, value, 4096);
  if (value.empty()) return;
  std::string url = value;
  if (!StartsWithNoCase(url, "http://") && !StartsWithNoCase(url, "https://")) {
    if (url.find("://") != std::string::npos) return;
    url = "http://" + url;
  }
  HttpFetchResult result;
  if (!RetrieveSubmitterURL(url, result, 0, kFetchSeconds) || result.body_length > kMaxContent) {
    DebugLogF(kTag, "Fetch of %s failed: %s", url.c_str(), result.error_text.c_str());
    return;
  }
  // The response holds headers and body in one buffer, and the body starts at header_length.
  data.assign(result.response, result.header_length, result.body_length);
  std::string_view tail = url;
  tail = tail.substr(0, tail.find('?'));
  size_t slash = tail.rfind('/');
  if (slash != std::string_view::npos) name = std::string(tail.substr(slash + 1));
}

// Writes data to the file of that name in the upload directory <private data>/TEMP/.
bool WriteTempFile(const std::string& file_name, std::string_view data) {
  std::string dir = GetPrivateDataDirectory() + "TEMP/";
  platform::MakeDirectories(dir);
  platform::WholeFileOptions options;
  // The file is read back and removed within the same request, so it need not survive a crash.
  options.sync = false;
  return platform::WriteWholeFile(dir + file_name, data, options);
}

// Hands the content to the web MMS submission as a rewritten request that names it as its
// MMSFile: the file goes into the request's own upload folder, the only place besides its own
// work folder the MMS submission reads parts from, and goes with that folder at the end of the
// request. The rewritten request's parameters are read anew, as for any submission.
void HandToMmsSubmission(WebRequest& r, SubmissionContext& c, std::string_view text,
                         std::string_view subject, const std::string& file_name,
                         std::string_view data, std::string_view title, std::string_view reason) {
  // A request without an upload folder takes the same path as a failed save and gets the 400 page.
  const std::string path = r.uploads ? r.uploads->Save(file_name, data) : std::string();
  if (path.empty()) {
    SendErrorPage(r, "400 Bad Request", title, reason, reason);
    return;
  }
  // The request must be built before ReadSubmissionContext refills c, since recipients, sender and
  // options come from it. The file name is taken from the path Save returned, not from the name
  // asked for.
  r.request = BuildMmsDeliveryRequest(c, text, subject, platform::BaseNameOf(path));
  DebugLog(kTag, r.request);
  r.keep_alive = false;
  if (!ReadSubmissionContext(r, c)) return;
  ProcessMmsSubmission(r, c);
}

void SendRingToneError(WebRequest& r, std::string_view reason) {
  SendErrorPage(r, "400 Bad Request", kRingToneFailed, reason, reason);
}

void SendPictureError(WebRequest& r, std::string_view reason) {
  SendErrorPage(r, "400 Bad Request", "Picture Message Conversion Failed", reason, reason);
}

// A setting of 0 stands for the default of 6 segments, not for no limit.
uint32_t MaxFragments() {
  uint32_t n = Settings().max_ring_tone_fragment_count;
  return n == 0 ? 6 : n;
}

// The accounting gate and the queue files of binary segments.
void QueueSegments(WebRequest& r, SubmissionContext& c, const std::vector<BinarySegment>& segments,
                   uint8_t dcs, bool binary, std::string_view gate_udh, std::string_view data,
                   const char* kind) {
  // The gate comes first and fills the lists the queue step needs; when it refuses, no queue file
  // is written. With binary false the segments carry everything in their header, so only header
  // lines are written.
  AccountingLists lists;
  if (!PassAccountingGate(r, c, static_cast<uint32_t>(segments.size()), binary, gate_udh, data,
                          lists)) {
    return;
  }
  QueueBinaryPushSegments(r, c, lists, segments, dcs, kind, {},
                          binary ? SegmentLines::kHeaderThenData : SegmentLines::kHeaderOnly);
}

enum class ToneOut { kMidi, kEms, kEmsShort, kNokia, kNokiaSckl };

ToneOut RingToneOut(const WebRequest& r) {
  std::string out;
  GetUrlParameter(r.request, "RingToneOut", out, 64);
  // The longer names are tested first, because "NokiaSCKL" also begins with "Nokia" and "EMSShort"
  // with "EMS". A missing or unknown value means MIDI by MMS.
  if (StartsWithNoCase(out, "NokiaSCKL")) return ToneOut::kNokiaSckl;
  if (StartsWithNoCase(out, "Nokia")) return ToneOut::kNokia;
  if (StartsWithNoCase(out, "EMSShort")) return ToneOut::kEmsShort;
  if (StartsWithNoCase(out, "EMS")) return ToneOut::kEms;
  return ToneOut::kMidi;
}

// Text from pos up to a control character or the stop character (at most 250 characters).
std::string NameAt(std::string_view data, size_t pos, char stop) {
  while (pos < data.size() && data[pos] == ' ') ++pos;
  std::string name;
  while (pos < data.size() && name.size() < 250) {
    unsigned char u = static_cast<unsigned char>(data[pos]);
    // The control character test ends an iMelody name at its line break even when the stop
    // character does not occur.
    if (u < ' ' || data[pos] == stop) break;
    name += data[pos++];
  }
  return name;
}

// Needs two colons with either a "=" or only blanks between them: "Tune:d=4,o=5:8c" and "Tune::8c"
// pass. "BEGIN:IMELODY", a line break and "VERSION:1.2" do not, as the part between the colons is
// neither, so an iMelody text goes on to its own test.
bool IsRtttl(std::string_view data) {
  size_t colon = data.find(':');
  if (colon == std::string_view::npos) return false;
  size_t next = data.find(':', colon + 1);
  std::string_view settings = data.substr(colon + 1, next == std::string_view::npos ? data.npos
                                                                                     : next - colon - 1);
  if (next == std::string_view::npos) return false;
  if (settings.find('=') != std::string_view::npos) return true;
  return settings.find_first_not_of(' ') == std::string_view::npos;
}

// The pieces of an iMelody text for EMS.
struct ImelodyPieces {
  std::string header, melody, footer, next_header;
};

// Removes the lines that begin with one of the keys. With only_beat_120 a line goes only when its
// value is exactly "120", the tempo iMelody assumes anyway: "BEAT:120" is dropped and "BEAT:140"
// stays.
std::string WithoutLines(std::string text, std::initializer_list<std::string_view> keys,
                         bool only_beat_120) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    end = end == std::string::npos ? text.size() : end + 1;
    std::string_view line(text.data() + pos, end - pos);
    bool drop = false;
    for (std::string_view key : keys) {
      if (!StartsWithNoCase(line, key)) continue;
      if (only_beat_120) {
        std::string_view value = line.substr(key.size());
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
        drop = value == "120";
      } else {
        drop = true;
      }
    }
    if (drop) {
      // pos stays where it is, since the next line has moved up to it.
      text.erase(pos, end - pos);
    } else {
      pos = end;
    }
  }
  return text;
}

// Splits the text so that each SMS can hold a playable tune: header up to and including "MELODY:",
// the notes up to the first control character, and the rest as footer. Without "MELODY:" the whole
// text counts as notes.
ImelodyPieces CutImelody(std::string_view text, bool short_form) {
  ImelodyPieces p;
  size_t at = FindNoCasePlain(text, "MELODY:");
  size_t start = 0;
  if (at != std::string_view::npos) {
    // "MELODY:" must begin a line; "...NAME:MELODY:" would be a value.
    start = at + 7;
    while (start < text.size() && text[start] == ' ') ++start;
    p.header = WithoutLines(std::string(text.substr(0, start)), {"BEAT:"}, true);
  }
  size_t end = start;
  while (end < text.size() && static_cast<unsigned char>(text[end]) >= ' ') ++end;
  p.melody = std::string(text.substr(start, end - start));
  if (at == std::string_view::npos) p.melody = std::string(text);
  p.footer = at == std::string_view::npos ? std::string() : std::string(text.substr(end));
  // The footer always ends in one CR LF pair here, also when the text stopped right after the
  // notes or used bare line feeds at its end.
  if (p.footer.size() < 2 || p.footer.compare(p.footer.size() - 2, 2, "\r\n") != 0) {
    while (!p.footer.empty() && (p.footer.back() == '\r' || p.footer.back() == '\n')) {
      p.footer.pop_back();
    }
    p.footer += "\r\n";
  }
  // Later segments repeat only the lines a tune cannot do without, which leaves more room for
  // notes.
  p.next_header = WithoutLines(p.header, {"NAME:", "COMPOSER:", "BEAT:", "STYLE:", "VOLUME:"}, false);
  // The short form gives up the envelope altogether: each segment is "MELODY:" and its notes.
  if (short_form) {
    p.header = p.next_header = "MELODY:";
    p.footer.clear();
  }
  return p;
}

}  // namespace

// Characters that are not hex digits are skipped, so spaces and line breaks may separate the
// digits. A last digit without a partner is dropped: "4D 54 6" gives two bytes.
std::string HexTextToBytes(std::string_view text) {
  std::string out;
  int high = -1;
  for (char ch : text) {
    if (!IsHexDigit(ch)) continue;
    int v = HexDigitValue(ch);
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high * 16 + v);
      high = -1;
    }
  }
  return out;
}

// Each recipient is encoded on its own and the commas between them stay plain, so they still
// separate the list. Optional parameters are written only when set, and the blank line at the end
// closes the request head.
std::string BuildMmsDeliveryRequest(const SubmissionContext& c, std::string_view text,
                                    std::string_view subject, std::string_view file_name) {
  std::string out = "GET /?PhoneNumber=";
  for (size_t i = 0; i < c.recipients.size(); ++i) {
    if (i) out += ',';
    out += UrlEncodeValue(c.recipients[i]);
  }
  if (!text.empty()) out += "&MMSTEXT=" + UrlEncodeValue(text);
  out += "&MMSSUBJECT=" + UrlEncodeValue(subject) + "&MMSWAPPUSH=Yes";
  out += "&MMSFILE=" + UrlEncodeValue(file_name);
  if (!c.sender.empty()) out += "&SENDER=" + UrlEncodeValue(c.sender);
  if (!c.validity.empty()) out += "&VALIDITY=" + UrlEncodeValue(c.validity);
  if (c.reply_requested) out += "&ReplyRequested=Yes";
  if (c.receipt_requested) out += "&ReceiptRequested=Yes";
  out += " HTTP/1.0\r\n\r\n";
  return out;
}

// Returns one complete user data header in hex per SMS, with the tune inside the header and no
// message text. An empty result comes with one of the two flags set.
std::vector<std::string> EmsRingToneSegments(std::string_view imelody, bool short_form,
                                             uint8_t reference, uint32_t max_segments,
                                             bool* too_large, bool* header_too_long) {
  *too_large = false;
  *header_too_long = false;
  ImelodyPieces p = CutImelody(imelody, short_form);
  if (p.header.size() + p.footer.size() >= 121) {
    *header_too_long = true;
    return {};
  }
  const bool wide = Settings().concat_ref_16bit;
  std::vector<std::string> udhs;
  // The 4 octets are the header length, the element id 0C, its length and the position 00. With
  // 100 octets of tune the header starts 67 0C 65 00: 103 octets follow the first one, and the
  // element holds 101.
  if (p.header.size() + p.melody.size() + p.footer.size() + 4 <= 140) {
    unsigned l = static_cast<unsigned>(p.header.size() + p.melody.size() + p.footer.size());
    udhs.push_back(Format("%02X0C%02X00", l + 3, l + 1) + Hex(p.header) + Hex(p.melody) +
                   Hex(p.footer));
    return udhs;
  }
  // A later segment spends 9 of its 140 octets: the length, 5 for concatenation and 3 for the
  // sound element, leaving 131. The first also carries the 3 octets of element 13, leaving 128. A
  // 16-bit reference costs one more in both.
  long first = (wide ? 127 : 128) - static_cast<long>(p.header.size() + p.footer.size());
  long each = (wide ? 130 : 131) - static_cast<long>(p.next_header.size() + p.footer.size());
  if (first <= 0 || each <= 0) {
    *too_large = true;
    return {};
  }
  long melody = static_cast<long>(p.melody.size());
  // Rounds up the notes left after the first segment. With first 74, each 87 and 200 notes, 126
  // remain, so the count is 1 + 212 / 87 = 3.
  long count = melody <= first ? 1 : 1 + (melody - first + each - 1) / each;
  // Count and segment number are single octets in the header, so 255 is the ceiling whatever the
  // setting allows.
  if (count > static_cast<long>(max_segments) || count > 255) {
    *too_large = true;
    return {};
  }
  size_t pos = 0;
  for (long n = 1; n <= count; ++n) {
    const std::string& header = n == 1 ? p.header : p.next_header;
    size_t take = static_cast<size_t>(n == 1 ? first : each);
    std::string slice = p.melody.substr(std::min(pos, p.melody.size()), take);
    pos += take;
    unsigned d = static_cast<unsigned>(header.size() + slice.size() + p.footer.size());
    // Excludes the length octet itself. A full first segment has d = 128 and length 139, which
    // makes 140 octets in all.
    unsigned length = d + (n == 1 ? 11 : 8) + (wide ? 1 : 0);
    std::string udh = Format("%02X", length);
    udh += wide ? Format("0804%04X%02X%02X", reference, static_cast<unsigned>(count),
                         static_cast<unsigned>(n))
                : Format("0003%02X%02X%02X", reference, static_cast<unsigned>(count),
                         static_cast<unsigned>(n));
    if (n == 1) udh += Format("1301%02X", static_cast<unsigned>(count));
    udh += Format("0C%02X00", d + 1) + Hex(header) + Hex(slice) + Hex(p.footer);
    udhs.push_back(std::move(udh));
  }
  return udhs;
}

// Detects the format from the data, then converts to what the chosen output needs: MIDI for MMS,
// iMelody for EMS, or Nokia data sent as binary segments or as text. Each failure sends its error
// page and returns before anything is queued.
void ProcessRingToneSubmission(WebRequest& r, SubmissionContext& c) {
  std::string data, name;
  ReadContentInput(r, "RingToneDataText", "RingToneDataFile", "RingToneDataURL", data, name);
  // These digits spell "MThd", the start of a MIDI file, so the data came as hex text.
  if (StartsWithNoCase(data, "4D546864")) data = HexTextToBytes(data);
  int format = 0;
  if (data.compare(0, 4, "MThd") == 0) {
    format = kRingToneMidi;
  } else if (IsRtttl(data)) {
    format = kRingToneRtttl;
    // The title inside an RTTTL text replaces the upload's name, whereas an iMelody name is used
    // only when there is none yet.
    name = NameAt(data, 0, ':') + ".midi";
  } else if (FindNoCasePlain(data, "MELODY:") != std::string::npos) {
    format = kRingToneImelody;
    size_t at = FindNoCasePlain(data, "NAME:");
    if (name.empty() && at != std::string::npos) name = NameAt(data, at + 5, ' ') + ".midi";
  }
  const ToneOut out = RingToneOut(r);
  // Data of an unknown format is let through for MMS alone, where it is sent as it came; the SMS
  // outputs need a known format to convert from.
  if (data.empty() || (format == 0 && out != ToneOut::kMidi)) {
    SendErrorPage(r, "400 Bad Request", "Invalid Ring Tone Data",
                  "Unable to determine format of ring tone data",
                  "Unable to determine format of ring tone data");
    return;
  }
  const GatewaySettings& s = Settings();
  if (out == ToneOut::kMidi) {
    if ((format == kRingToneRtttl || format == kRingToneImelody) &&
        (!ConvertRingTone(data, format, kRingToneMidi) || data.empty())) {
      SendRingToneError(r, kRingToneFailed);
      return;
    }
    std::string file = SafeFileName(name);
    size_t dot = file.find('.');
    if (file.empty()) {
      file = Format("ringtone-%03u.midi", g_ring_tone_counter.fetch_add(1) + 1);
    } else if (dot == std::string::npos) {
      // The first dot decides: "song.mid" is kept, "song" becomes "song.midi", and "a.b.mid"
      // becomes "a.midi".
      file += ".midi";
    } else if (!StartsWithNoCase(std::string_view(file).substr(dot), ".mi")) {
      file = file.substr(0, dot) + ".midi";
    }
    HandToMmsSubmission(r, c, "", "Ringtone Delivery", file, data, kRingToneFailed,
                        kRingToneFailed);
    return;
  }
  if (out == ToneOut::kEms || out == ToneOut::kEmsShort) {
    if (format == kRingToneRtttl || format == kRingToneMidi) {
      if (!ConvertRingTone(data, format, kRingToneImelody) || data.empty()) {
        SendRingToneError(r, kRingToneFailed);
        return;
      }
    } else if (format != kRingToneImelody) {
      SendRingToneError(r, kRingToneFailed);
      return;
    }
    bool too_large = false, header_too_long = false;
    std::vector<std::string> udhs =
        EmsRingToneSegments(data, out == ToneOut::kEmsShort, NextPushTransactionId(),
                            MaxFragments(), &too_large, &header_too_long);
    if (header_too_long) {
      SendErrorPage(r, "400 Bad Request", kRingToneFailed, "", "");
      return;
    }
    if (too_large || udhs.empty()) {
      SendRingToneError(r, kRingToneTooLarge);
      return;
    }
    std::vector<BinarySegment> segments;
    // The data part stays empty because the whole tune sits in the header.
    for (std::string& udh : udhs) segments.push_back({"", std::move(udh)});
    QueueSegments(r, c, segments, c.dcs, false, "", data, "Ringtone");
    return;
  }
  // Smart Messaging, as binary SMS or as "//SCKL" text.
  if (!ConvertRingTone(data, format, kRingToneNokia)) {
    SendRingToneError(r, kRingToneFailed);
    return;
  }
  std::string hex;
  for (char ch : data) {
    // Keeps only the digits, in upper case, since the lengths below count hex characters and two
    // of them must make one octet.
    if (IsHexDigit(ch)) hex += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  }
  hex.resize(hex.size() & ~size_t{1});
  if (hex.empty()) {
    SendRingToneError(r, kRingToneFailed);
    return;
  }
  const bool wide = s.concat_ref_16bit;
  const uint8_t reference = NextPushTransactionId();
  c.pid = 0;
  if (out == ToneOut::kNokiaSckl) {
    std::vector<std::string> texts;
    // The prefix is 11 characters long, so 129 digits would just fill 140.
    if (hex.size() <= 129) {
      texts.push_back("//SCKL1581 " + hex);
    } else {
      size_t count = (hex.size() + 119) / 118;
      if (count > MaxFragments() || count > 255) {
        SendRingToneError(r, kRingToneTooLarge);
        return;
      }
      for (size_t n = 1; n <= count; ++n) {
        // The prefix with reference, count and number takes 21 characters, and 118 digits bring
        // the text to 139. As 118 is even, no octet is split between two messages.
        std::string text = Format("//SCKL15811581%02X%02X%02X ", reference,
                                  static_cast<unsigned>(count), static_cast<unsigned>(n)) +
                           hex.substr((n - 1) * 118, 118);
        texts.push_back(text.substr(0, 139));
      }
    }
    AccountingLists lists;
    if (!PassAccountingGate(r, c, static_cast<uint32_t>(texts.size()), true, "06050415810000",
                            hex, lists)) {
      return;
    }
    // The gate was given the tone as binary data with a port header; the messages themselves go
    // out as plain text, so the context is switched only after it.
    c.binary = false;
    c.dcs = 0;
    QueueSeparateTextMessages(r, c, lists, texts, "Ringtone");
    return;
  }
  std::vector<BinarySegment> segments;
  const size_t bytes = hex.size() / 2;
  // Two digits per octet: 133 octets and the 7 of the port header fill one SMS of 140.
  if (hex.size() <= 267) {
    segments.push_back({hex.substr(0, 4096), "06050415811581"});
  } else {
    // The joint port and concatenation header takes 12 octets, which with 128 of data makes 140;
    // with a 16-bit reference it takes 13. For example, 300 octets at 128 each give 3 segments of
    // 128, 128 and 44.
    const size_t per = wide ? 126 : 128;
    const size_t count = (bytes + per - 1) / per;
    if (count > MaxFragments() || count > 255) {
      SendRingToneError(r, kRingToneTooLarge);
      return;
    }
    for (size_t n = 1; n <= count; ++n) {
      std::string udh = wide ? Format("0C0504158115810804%04X%02X%02X", reference,
                                      static_cast<unsigned>(count), static_cast<unsigned>(n))
                             : Format("0B0504158115810003%02X%02X%02X", reference,
                                      static_cast<unsigned>(count), static_cast<unsigned>(n));
      segments.push_back({hex.substr((n - 1) * per * 2, per * 2), udh});
    }
  }
  QueueSegments(r, c, segments, s.binary_dcs, true, "06050415810000", hex, "Ringtone");
}

namespace {

// The Nokia picture message's text item: code page 1252 when the text survives it, else UCS-2.
std::string NokiaTextItem(const std::string& text) {
  // The length is given explicitly, since a plain literal would end at its first zero octet.
  if (text.empty()) return std::string("\0\0\0", 3);
  std::string ansi = text;
  // The conversion works on ansi in place, so it must run before the count. A character the code
  // page lacks shows up as an extra "?": if the text had one and the result has two, the text goes
  // as UCS-2.
  bool fits = !HasEightBitChars(text) ||
              (Utf8ToAnsi(ansi) && std::count(ansi.begin(), ansi.end(), '?') ==
                                       std::count(text.begin(), text.end(), '?'));
  std::string item;
  if (fits) {
    ansi = ansi.substr(0, 0xFFFF);
    // An item is a type octet, its length in two octets with the high one first, and the data; 300
    // octets are written as 01 2C.
    item += '\0';
    item += static_cast<char>(ansi.size() >> 8);
    item += static_cast<char>(ansi.size() & 0xFF);
    return item + ansi;
  }
  std::u16string units = Utf8ToUcs2(text);
  // The limit is even so that no UCS-2 unit is cut in half.
  size_t length = std::min<size_t>(units.size() * 2, 0xFFFE);
  item += '\x01';
  item += static_cast<char>(length >> 8);
  item += static_cast<char>(length & 0xFF);
  for (size_t i = 0; i * 2 < length; ++i) {
    item += static_cast<char>(units[i] >> 8);
    item += static_cast<char>(units[i] & 0xFF);
  }
  return item;
}

}  // namespace

// Identifies the image by its first bytes, then sends it by MMS unchanged or converts it to a
// one-bit OTB bitmap for Nokia or EMS segments. The Nokia form cuts one byte stream, while the EMS
// form cuts the picture into vertical strips that each stand as a picture element.
void ProcessPictureSubmission(WebRequest& r, SubmissionContext& c) {
  std::string data, name;
  ReadContentInput(r, "PictureMessageDataText", "PictureMessageDataFile", "PictureMessageDataURL",
                   data, name);
  // The hex forms of the signatures tested below, for images sent as text.
  for (std::string_view prefix : {"FFD8FF", "474946", "89504E47", "424D"}) {
    if (StartsWithNoCase(data, prefix)) {
      data = HexTextToBytes(data);
      break;
    }
  }
  // The extension follows the content, not the submitted name. Each one must be four characters
  // long, as the bitmap's name is made by cutting off four.
  const char* extension = nullptr;
  if (data.compare(0, 3, "\xFF\xD8\xFF") == 0) {
    extension = ".jpg";
  } else if (data.compare(0, 3, "GIF") == 0) {
    extension = ".gif";
  } else if (data.compare(0, 4, "\x89PNG") == 0) {
    extension = ".png";
  } else if (data.compare(0, 2, "BM") == 0) {
    extension = ".bmp";
  }
  if (!extension) {
    SendErrorPage(r, "400 Bad Request", "Invalid Picture Message Data",
                  "Unable to determine format of image data",
                  "Unable to determine format of image data");
    return;
  }
  std::string file = SafeFileName(name);
  file = file.substr(0, file.find('.'));
  if (file.empty()) file = Format("picture-%03u", g_picture_counter.fetch_add(1) + 1);
  file += extension;
  std::string out;
  GetUrlParameter(r.request, "PictureMessageOut", out, 64);
  const bool nokia = StartsWithNoCase(out, "Nokia");
  const bool ems = !nokia && StartsWithNoCase(out, "EMS");
  if (!nokia && !ems) {
    // A copy, because the handover fills c anew while it runs.
    const std::string text = c.text;
    HandToMmsSubmission(r, c, text, "Picture Delivery", file, data,
                        "Picture Message Conversion Failed", "Image conversion failed");
    return;
  }
  // Working names of their own, so that two requests naming the same picture never meet.
  const std::string dir = GetPrivateDataDirectory() + "TEMP/";
  const std::string image = dir + Format("%08X-", GetNextUniqueId()) + file;
  const std::string bitmap = image.substr(0, image.size() - 4) + ".otb";
  uint32_t width = 0, height = 0;
  std::string otb;
  if (WriteTempFile(platform::BaseNameOf(image), data)) {
    GetImageAttributes(image, &width, &height);
    // Only widths in whole octets are converted, since the code below treats each row as width / 8
    // octets.
    if (width != 0 && height != 0 && width % 8 == 0) {
      ConvertImage(image, bitmap, false, 0, 0);
      // Success is judged by the bitmap file having content; a conversion that wrote nothing
      // leaves otb empty and is answered below.
      platform::ReadWholeFile(bitmap, otb, kMaxContent);
    }
  }
  ::unlink(image.c_str());
  ::unlink(bitmap.c_str());
  // An image that could not be written or measured still has both sizes at 0 and gets this answer
  // too.
  if (width == 0 || height == 0 || width % 8 != 0) {
    SendPictureError(r, kPictureWidth);
    return;
  }
  if (otb.empty()) {
    SendPictureError(r, kPictureFailed);
    return;
  }
  const GatewaySettings& s = Settings();
  const bool wide = s.concat_ref_16bit;
  const uint8_t reference = NextPushTransactionId();
  c.pid = 0;
  std::vector<BinarySegment> segments;
  // Used as it is for Nokia and for EMS without text; an EMS text replaces it with 8 for UCS-2 or
  // 0 for the GSM alphabet.
  uint8_t dcs = s.binary_dcs;
  if (nokia) {
    std::string payload = "0" + NokiaTextItem(c.text);
    payload += '\x02';
    payload += static_cast<char>((otb.size() >> 8) & 0xFF);
    payload += static_cast<char>(otb.size() & 0xFF);
    payload += otb;
    // A 72 by 14 picture without text has 126 pixel octets, 4 of bitmap header and 7 around them:
    // 137, so it needs two segments.
    if (payload.size() <= 133) {
      segments.push_back({Hex(payload), "060504158A158A"});
    } else {
      const size_t per = wide ? 127 : 128;
      const size_t count = (payload.size() + per - 1) / per;
      if (count > MaxFragments() || count > 255) {
        SendPictureError(r, kPictureTooLarge);
        return;
      }
      for (size_t n = 1; n <= count; ++n) {
        std::string udh = wide ? Format("0C0504158A158A0804%04X%02X%02X", reference,
                                        static_cast<unsigned>(count), static_cast<unsigned>(n))
                               : Format("0B0504158A158A0003%02X%02X%02X", reference,
                                        static_cast<unsigned>(count), static_cast<unsigned>(n));
        segments.push_back({Hex(payload.substr((n - 1) * per, per)), udh});
      }
    }
    QueueSegments(r, c, segments, dcs, true, "060504158A0000", Hex(payload), "PictureMessage");
    return;
  }
  // EMS: a variable picture element per segment, the text on the first one.
  const size_t header = (width > 255 || height > 255) ? 6 : 4;
  const size_t columns = width / 8;
  // The size must match exactly, because the strips are cut by computed offsets into the pixel
  // rows.
  if (otb.size() < header || otb.size() - header != columns * height) {
    SendPictureError(r, "Picture conversion failed - size error");
    return;
  }
  const std::string pixels = otb.substr(header);
  const bool unicode = !c.text.empty() && UTF8StringRequiresUnicodeEncoding(c.text);
  std::u16string units;
  Septets septets;
  size_t t = 0;
  if (!c.text.empty()) {
    if (unicode) {
      units = Utf8ToUcs2(c.text);
      t = units.size() * 2;
      dcs = 8;
    } else {
      septets = Utf8ToGsm(c.text, 140);
      t = septets.size();
      dcs = 0;
    }
    // A strip is at least one octet wide and so takes height octets; the text shares the first SMS
    // with it.
    if (t + height > 126) {
      SendPictureError(r, "Picture is too large (wide) for selected output format with included text");
      return;
    }
  }
  std::vector<size_t> widths;
  // A single message spends 6 octets on the header length and the picture element, leaving 134 of
  // 140.
  if (t + pixels.size() <= 134) {
    widths.push_back(columns);
  } else {
    // Strips are whole octets wide, hence the division by height. A 64 by 32 picture without text
    // has 8 columns of 32 octets: the first segment takes 126 / 32 = 3, later ones up to 129 / 32
    // = 4, giving widths 3, 4 and 1.
    size_t first = ((wide ? 125 : 126) - t) / height;
    size_t each = (wide ? 128 : 129) / height;
    if (each == 0) {
      SendPictureError(r, "Picture is too large (wide) for selected output format");
      return;
    }
    size_t count = columns <= first ? 1 : 1 + (columns - first + each - 1) / each;
    if (count > MaxFragments() || count > 255) {
      SendPictureError(r, kPictureTooLarge);
      return;
    }
    widths.push_back(std::min(first, columns));
    size_t left = columns - widths.back();
    while (left > 0) {
      widths.push_back(std::min(each, left));
      left -= widths.back();
    }
  }
  const size_t count = widths.size();
  size_t column = 0;
  for (size_t n = 1; n <= count; ++n) {
    const size_t w = widths[n - 1];
    size_t length = w * height + 5;
    // 5 octets for concatenation and 5 for the picture element, plus 3 for element 13 on the first
    // segment. A first strip of 3 columns and 32 rows gives 96 + 10 + 3 = 109.
    if (count > 1) length = w * height + 10 + (wide ? 1 : 0) + (n == 1 ? 3 : 0);
    std::string udh = Format("%02X", static_cast<unsigned>(length));
    if (count > 1) {
      udh += wide ? Format("0804%04X%02X%02X", reference, static_cast<unsigned>(count),
                           static_cast<unsigned>(n))
                  : Format("0003%02X%02X%02X", reference, static_cast<unsigned>(count),
                           static_cast<unsigned>(n));
      if (n == 1) udh += Format("1301%02X", static_cast<unsigned>(count));
    }
    // The element's length covers the position, width and height octets and the pixels; the width
    // is counted in octets, not in pixels.
    udh += Format("12%02X00%02X%02X", static_cast<unsigned>(w * height + 3),
                  static_cast<unsigned>(w), height);
    std::string slice;
    // Takes w octets out of each row, starting at this strip's column: with 8 columns, row 2 of a
    // strip at column 3 starts at offset 19.
    for (size_t row = 0; row < height; ++row) slice += pixels.substr(row * columns + column, w);
    udh += Hex(slice);
    column += w;
    std::string text_hex;
    if (n == 1 && !c.text.empty()) {
      if (unicode) {
        for (char16_t unit : units) {
          if (udh.size() + text_hex.size() + 4 > 276) break;
          text_hex += Format("%04X", unit);
        }
      } else {
        // Packed septets must begin on a septet boundary after the header, so the packing needs
        // the header's full size, including its length octet.
        text_hex = PackSeptetsToHex(septets, length + 1);
      }
    }
    segments.push_back({text_hex, udh});
  }
  QueueSegments(r, c, segments, dcs, true, "060504158A0000", Hex(pixels), "PictureMessage");
}
