// Web pages of a delivered MMS: templates cut into head, text and content blocks, tokens filled
// in one pass per piece (inserted values are never rescanned, so message text cannot inject
// tokens or markup), previews of images, and the push step that announces the page.
#include "relay/deliver/wap_pages.h"

#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http/request_parameters.h"
#include "mime/relay_charsets.h"
#include "mms/parsed_mms_file.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "queue/queue_file.h"
#include "relay/core/address_match.h"
#include "relay/core/ppg_queue.h"
#include "relay/core/relay_handoffs.h"
#include "relay/core/relay_settings.h"
#include "relay/deliver/phone_notification.h"
#include "relay/deliver/sms_link_push.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "text/charset.h"
#include "text/content_converters.h"
#include "text/text_compare.h"
#include "text/text_search.h"

namespace {

constexpr const char* kTag = "DeliverMMSMessage";
constexpr size_t kHeaderFileLimit = 16u << 20;
// The limit of 64 MiB (64 << 20 = 67,108,864 bytes) is shared: ReadTextPart, DrmEntry and the
// template reads in RenderPages pass it, while the header file has its own limit of 16 MiB.
// Changing it for text parts changes it for templates and DRM files too.
constexpr size_t kTextPartLimit = 64u << 20;

// ---- escaping ----

// WML character data: the XML specials as entities, "$" doubled (a WML variable otherwise),
// every character above 0x7F as a numeric reference.
std::string WmlEscape(std::string_view text) {
  // Works byte by byte below 0x80 and by UTF-8 sequence above it, so the result is pure ASCII and
  // stays valid under whatever encoding the page declares. The extra 16 bytes are a first guess;
  // the string grows by itself when many characters need entities.
  std::string out;
  out.reserve(text.size() + 16);
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        case '$':
          out += "$$";
          break;
        default:
          // Control bytes other than CR, LF and tab are dropped, because XML 1.0 does not allow
          // them even as numeric references.
          if (c >= 0x20 || c == '\r' || c == '\n' || c == '\t') out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    // One UTF-8 sequence; a broken byte stands for itself (Latin-1).
    uint32_t cp = c;
    // The lead byte gives the length and the high bits of the character. For C3 A9, cp starts as
    // 0x03 and len is 2; the loop below then makes (0x03 << 6) | 0x29 = 0xE9, written as "&#233;".
    size_t len = 1;
    if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, len = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, len = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, len = 4;
    }
    // The length test comes before the loop reads ahead, so a sequence cut off at the end of the
    // text is not read past it. A stray continuation byte keeps len at 1 and fails here as well.
    bool ok = len > 1 && i + len <= text.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Falling back to one byte lets the scan resume at the next byte. E9 followed by "ab" looks
    // like a three-byte lead, fails on "a", and yields "&#233;" with "ab" still to be read
    // normally.
    if (!ok) cp = c, len = 1;
    out += "&#" + std::to_string(cp) + ";";
    i += len;
  }
  return out;
}

// The HTML counterpart of WmlEscape, for text and attribute values alike, hence the escaped
// apostrophe. "$" needs no doubling here, since it is special in WML alone.
std::string HtmlText(std::string_view text) {
  return HtmlEscape(text, HtmlApostrophe::kEscaped);
}

// Cut to n characters (UTF-8) and pad with blanks after (or, left, in front).
std::string Width(std::string_view value, size_t n, bool left) {
  std::string out;
  size_t chars = 0, i = 0;
  while (i < value.size() && chars < n) {
    size_t len = 1;
    // Takes the continuation bytes (10xxxxxx) along with their lead byte, so a cut never falls
    // inside a character.
    while (i + len < value.size() && (static_cast<unsigned char>(value[i + len]) & 0xC0) == 0x80) {
      ++len;
    }
    out.append(value.substr(i, len));
    i += len;
    ++chars;
  }
  // The loop stops at n, so chars cannot exceed it and the subtraction cannot wrap. "Hi" with n =
  // 5 becomes "Hi   ", or "   Hi" with left; "Hello" with n = 3 becomes "Hel"; n = 0 gives an
  // empty string.
  const std::string pad(n - chars, ' ');
  return left ? pad + out : out + pad;
}

// One replacement for FillTokens. Both views and values are used during the call alone, so a list
// built in the call expression is enough. Set escaped to false just for values that are already
// markup or URLs, because they go into the page unchanged.
struct Token {
  std::string_view name;  // "@@NAME@@"
  std::string value;      // raw value
  bool escaped;           // escaped for the page; such a token may carry ":N" or ":-N"
};

// One pass over text: every "@@" that starts one of tokens (without regard to case) is
// replaced; inserted values are not searched again.
std::string FillTokens(std::string_view text, const std::vector<Token>& tokens, bool wml) {
  std::string out;
  out.reserve(text.size() + 256);
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t at = text.find("@@", pos);
    if (at == std::string_view::npos) break;
    out.append(text.substr(pos, at - pos));
    const Token* hit = nullptr;
    // The first match in list order wins, so a name that is the start of another name must come
    // after it. The closing "@@" in the names keeps the present ones apart.
    for (const Token& t : tokens) {
      if (StartsWithNoCase(text.substr(at), t.name)) {
        hit = &t;
        break;
      }
    }
    // An unknown token stays in the text as it is. This is what lets the option tokens be filled
    // in one call and @@FROM@@ and @@SUBJECT@@ in a later one, and keeps the block markers in
    // place for CutTemplate.
    if (!hit) {
      out += "@@";
      pos = at + 2;
      continue;
    }
    pos = at + hit->name.size();
    std::string value = hit->value;
    if (hit->escaped) {
      // The width follows the closing "@@", as in "@@SUBJECT@@:20" or "@@SUBJECT@@:-20". A colon
      // without digits after it is ordinary text and is left for the next round.
      if (pos + 1 < text.size() && text[pos] == ':') {
        size_t p = pos + 1;
        const bool left = text[p] == '-';
        if (left) ++p;
        size_t digits = p;
        // At most five digits are taken, which bounds the padding at 99,999 characters; a sixth
        // digit stays in the page as text.
        while (digits < text.size() && digits - p < 5 && text[digits] >= '0' &&
               text[digits] <= '9') {
          ++digits;
        }
        if (digits > p) {
          value = Width(value,
                        std::strtoul(std::string(text.substr(p, digits - p)).c_str(), nullptr, 10),
                        left);
          pos = digits;
        }
      }
      // Escaping comes after Width so that the width counts visible characters. The other way
      // round, a cut could split "&amp;" in the middle and leave broken markup.
      value = wml ? WmlEscape(value) : HtmlText(value);
    }
    out += value;
  }
  out.append(text.substr(std::min(pos, text.size())));
  return out;
}

// ---- templates ----

constexpr const char* kBuiltInWml =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
    "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
    "<wml>\r\n"
    "<card title=\"@@SUBJECT@@\">\r\n"
    "<p>\r\n"
    "@@BEGINFROM@@\r\n"
    "<b>From:</b> @@FROM@@<br/>\r\n"
    "@@ENDFROM@@\r\n"
    "@@BEGINSUBJECT@@\r\n"
    "<b>@@SUBJECT@@</b><br/>\r\n"
    "@@ENDSUBJECT@@\r\n"
    "<br/>\r\n"
    "@@BEGINTEXT@@\r\n"
    "@@TEXT@@\r\n"
    "<br/>\r\n"
    "@@ENDTEXT@@\r\n"
    "@@BEGINCONTENT@@\r\n"
    "@@CONTENTPREVIEW@@\r\n"
    "@@CONTENTLINK@@\r\n"
    "<br/>\r\n"
    "@@ENDCONTENT@@\r\n"
    "</p>\r\n"
    "</card>\r\n"
    "</wml>\r\n";

// Begins with the UTF-8 byte order mark, which stays at the very start of the page because it
// belongs to the head that CutTemplate cuts. Like the WML one, this template holds both start
// markers, so CutTemplate accepts it.
constexpr const char* kBuiltInXhtml =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<!DOCTYPE html PUBLIC \"-//WAPFORUM//DTD XHTML Mobile 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/xhtml-mobile10.dtd\">\r\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\r\n"
    "<head>\r\n"
    "<title>@@SUBJECT@@</title>\r\n"
    "<link rel=\"stylesheet\" type=\"text/css\" href=\"/css/davizivov.css\"/>\r\n"
    "<meta name=\"viewport\" content=\"width=320, user-scalable=yes\"/>\r\n"
    "</head>\r\n"
    "<body>\r\n"
    "@@BEGINFROM@@\r\n"
    "   <p class=\"from\">From:&nbsp;&nbsp;@@FROM@@</p>\r\n"
    "@@ENDFROM@@\r\n"
    "@@BEGINSUBJECT@@\r\n"
    "   <p class=\"subject\">@@SUBJECT@@</p>\r\n"
    "@@ENDSUBJECT@@\r\n"
    "@@BEGINTEXT@@\r\n"
    "   <p class=\"text\">\r\n"
    "@@TEXT@@\r\n"
    "   </p>\r\n"
    "@@ENDTEXT@@\r\n"
    "@@BEGINCONTENT@@\r\n"
    "   <p class=\"content\">\r\n"
    "@@CONTENTPREVIEW@@\r\n"
    "@@CONTENTLINK@@\r\n"
    "   </p>\r\n"
    "@@ENDCONTENT@@\r\n"
    "</body>\r\n"
    "</html>\r\n";

// A page is put together as head, then one copy of text_block or content_block per part in message
// order, then tails. The order of the two blocks in the template therefore does not decide the
// order of text and media on the page.
struct PageTemplate {
  std::string head, text_block, content_block, tails;
};

// Cuts t into its pieces; false (with the debug lines) when a start marker is missing.
bool CutTemplate(std::string_view t, const char* file_label, PageTemplate& out) {
  const size_t bt = FindNoCase(t, "@@BEGINTEXT@@");
  const size_t bc = FindNoCase(t, "@@BEGINCONTENT@@");
  if (bt == std::string_view::npos) {
    DebugLogF(kTag, "Invalid %s file -- no @@BEGINTEXT@@ marker", file_label);
  }
  if (bc == std::string_view::npos) {
    DebugLogF(kTag, "Invalid %s file -- no @@BEGINCONTENT@@ marker", file_label);
  }
  // Both markers are checked before giving up, so a template that lacks the two of them gets two
  // debug lines.
  if (bt == std::string_view::npos || bc == std::string_view::npos) return false;
  const size_t et = FindNoCase(t, "@@ENDTEXT@@");
  const size_t ec = FindNoCase(t, "@@ENDCONTENT@@");
  const size_t marks[4] = {bt, bc, et, ec};
  // The next marker at or after from, or the end.
  auto next_mark = [&](size_t from) {
    size_t best = t.size();
    for (size_t m : marks) {
      if (m != std::string_view::npos && m >= from && m < best) best = m;
    }
    return best;
  };
  out.head = std::string(t.substr(0, std::min(bt, bc)));
  // The offsets are the marker lengths: 13 for "@@BEGINTEXT@@", 16 for "@@BEGINCONTENT@@", and
  // below 11 and 14 for the end markers. They must change together with the marker texts.
  const size_t ts = SkipWhitespace(t, bt + 13);
  // A block runs to whichever marker comes next, or to the end of the template. A marker directly
  // after the skipped whitespace gives an empty block.
  out.text_block = std::string(t.substr(ts, next_mark(ts) - ts));
  const size_t cs = SkipWhitespace(t, bc + 16);
  out.content_block = std::string(t.substr(cs, next_mark(cs) - cs));
  if (et != std::string_view::npos && ec != std::string_view::npos) {
    const size_t a = SkipWhitespace(t, et + 11);
    const size_t b = SkipWhitespace(t, ec + 14);
    const std::string tail_text(t.substr(a, next_mark(a) - a));
    const std::string tail_content(t.substr(b, next_mark(b) - b));
    // The pieces after the end markers are joined in template order. In the built-in WML the text
    // block ends first, with nothing but whitespace before @@BEGINCONTENT@@, so its tail is empty
    // and the whole result is the closing "</p>" to "</wml>".
    out.tails = et < ec ? tail_text + tail_content : tail_content + tail_text;
  }
  return true;
}

// Removes an optional block begin..end of head: only the markers when keep, else everything
// from begin through end; each marker takes the whitespace after it along.
void ApplyOptionalBlock(std::string& head, std::string_view begin, std::string_view end,
                        bool keep) {
  const size_t b = FindNoCase(head, begin);
  if (b == std::string::npos) return;
  // The start marker goes first, so b then points at the block's own text and the end marker is
  // searched from there. Without an end marker the text after b stays whatever keep says. "a@@B@@
  // x@@E@@ y" becomes "axy" with keep and "ay" without.
  head.erase(b, SkipWhitespace(head, b + begin.size()) - b);
  const size_t e = FindNoCase(head, end, b);
  if (e == std::string::npos) return;
  const size_t after = SkipWhitespace(head, e + end.size());
  if (keep) {
    head.erase(e, after - e);
  } else {
    head.erase(b, after - b);
  }
}

// ---- the message ----

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // A line break at the very end adds no empty last line, while a last line without a break still
  // counts. Blank lines inside the text are kept.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

// prefix must not exceed the line's length; the callers make sure of this by first testing that
// the line starts with the header name of that length.
std::string ValueAfter(std::string_view line, size_t prefix) {
  return std::string(line.substr(SkipSpaces(line, prefix)));
}

struct PartLine {
  std::string relative;  // inside the data directory, '/' separated
  std::string type;      // with its parameters
};

// The charset parameter of a content type: quoted to the closing quote, else to ';', ',' or a
// blank; stops at a control byte; at most 99 characters.
std::string CharsetOf(std::string_view type) {
  // Scanning starts right behind the "=". From text/plain; charset="utf-8"; name=a the result is
  // utf-8. An empty result means that no charset was named, and ReadTextPart then leaves the bytes
  // as they are.
  const size_t at = FindNoCaseEnd(type, "charset=");
  if (at == std::string_view::npos) return {};
  std::string out;
  size_t i = at;
  const bool quoted = i < type.size() && type[i] == '"';
  if (quoted) ++i;
  for (; i < type.size() && out.size() < 99; ++i) {
    const unsigned char c = static_cast<unsigned char>(type[i]);
    if (c < 0x20) break;
    if (quoted ? c == '"' : (c == ';' || c == ',' || c == ' ')) break;
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// The text of a text part in UTF-8.
bool ReadTextPart(const std::string& path, const std::string& charset, std::string& text) {
  if (!platform::ReadWholeFile(path, text, kTextPartLimit)) {
    std::fprintf(stderr, "Unable to open %s\n", path.c_str());
    return false;
  }
  std::fprintf(stderr, "charset for text is %s\r\n", charset.c_str());
  if (EqualsNoCase(charset, "iso-10646-ucs-2")) {
    // The bytes FF FE at the start select low byte first; anything else is read high byte first.
    // So FF FE 41 00 and 00 41 both give the unit 0x0041, "A".
    bool little = text.size() >= 2 && static_cast<unsigned char>(text[0]) == 0xFF &&
                  static_cast<unsigned char>(text[1]) == 0xFE;
    std::u16string units;
    units.reserve(text.size() / 2);
    // Reads whole pairs, so an odd last byte is ignored rather than paired with a byte past the
    // end.
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
      const unsigned a = static_cast<unsigned char>(text[i]);
      const unsigned b = static_cast<unsigned char>(text[i + 1]);
      units.push_back(static_cast<char16_t>(little ? (b << 8 | a) : (a << 8 | b)));
    }
    // A unit of two bytes needs at most three bytes in UTF-8, so a limit of four times the input
    // plus 16 leaves room for the whole text.
    text = mime::Ucs2ToUtf8(units, text.size() * 4 + 16);
  } else if (!charset.empty() && !EqualsNoCase(charset, "utf-8")) {
    std::string cs = charset;
    mime::ConvertToUtf8(cs, text);
  }
  return true;
}

// Both separators count, since names may come from header lines or from content names inside a DRM
// file. A path that ends in a separator gives an empty string.
std::string LastSegment(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The path of the n-th preview of a part file.
std::string PreviewPath(const std::string& part_file, uint32_t n) {
  const size_t slash = part_file.rfind('/');
  const size_t dot = part_file.rfind('.');
  const std::string suffix = "-" + std::to_string(n) + "-small.jpg";
  // A dot in front of the last slash belongs to a folder, not to the file's extension. With n = 2,
  // "/d.x/pic.png" and "/d.x/pic" both give "/d.x/pic-2-small.jpg"; the number is what keeps two
  // such parts from sharing one preview.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return part_file + suffix;
  }
  return part_file.substr(0, dot) + suffix;
}

// Zero and text that is no number both come out of strtoul as 0 and are turned into 80, so the
// converter is not asked for an empty image.
uint32_t PreviewSize(const char* key) {
  const uint32_t v = static_cast<uint32_t>(
      std::strtoul(TolvexIniGetProfileString("TOLVEX", key, "80", 50).c_str(), nullptr, 10));
  return v == 0 ? 80 : v;
}

// text/x-imelody is a ringtone format, hence its place with audio although its type begins with
// "text/". An empty or unknown type gets the general word for a file.
std::string LabelFor(std::string_view type) {
  if (StartsWithNoCase(type, "image/")) return TranslateTextDownloadImage(40);
  if (StartsWithNoCase(type, "audio/") || StartsWithNoCase(type, "text/x-imelody")) {
    return TranslateTextDownloadAudio(40);
  }
  if (StartsWithNoCase(type, "video/")) return TranslateTextDownloadVideo(40);
  return TranslateTextDownloadFile(40);
}

// One page being built: from its template, or (a first page without usable template) written
// directly.
struct Page {
  // The flags give three states: usable fills the cut template, direct appends markup without one,
  // and neither makes AddText and AddMedia do nothing, so that an empty file is written. usable
  // and direct are never both true.
  bool wml = true;
  bool usable = false;  // a template is there
  bool direct = false;  // first page without template
  PageTemplate tpl;
  std::string out;
};

// A part's media entry on the pages: what the content block gets.
struct MediaEntry {
  std::string preview_html;   // already markup (names escaped inside), or empty
  std::string label;          // download word
  std::string shown;          // the name shown (raw)
  std::string url;            // "/<store id>/<file>?id=@@msisdn@@"
  std::string file;           // the file name (raw)
  bool label_spaced = false;  // "label  name" (other parts) rather than "label name"
  bool colon = false;         // web view: "label:  <a ...>name</a>"
};

std::string EscapeFor(const Page& p, std::string_view text) {
  return p.wml ? WmlEscape(text) : HtmlText(text);
}

// Built per page and not stored in MediaEntry, because the label and name need other escaping in
// WML than in HTML. The URL goes in as it stands, so whoever fills m.url must already have encoded
// it.
std::string LinkHtml(const Page& p, const MediaEntry& m) {
  if (m.colon) {
    return EscapeFor(p, m.label) + ":  <a href=\"" + m.url + "\">" + EscapeFor(p, m.shown) +
           "</a>\r\n<br/>\r\n";
  }
  return "<a href=\"" + m.url + "\">" + EscapeFor(p, m.label) + (m.label_spaced ? "  " : " ") +
         EscapeFor(p, m.shown) + "</a>\r\n<br/>\r\n";
}

void AddMedia(Page& p, const MediaEntry& m) {
  if (p.direct) {
    p.out += m.preview_html;
    p.out += LinkHtml(p, m);
    return;
  }
  if (!p.usable) return;
  // The preview and link are finished markup and the URL is already encoded, so escaping these
  // again would show tags as text. The "@@msisdn@@" inside the URLs survives because FillTokens
  // does not search what it inserts.
  p.out += FillTokens(p.tpl.content_block,
                      {{"@@CONTENTPREVIEW@@", m.preview_html, false},
                       {"@@CONTENTLINK@@", LinkHtml(p, m), false},
                       {"@@CONTENTURL@@", m.url, false},
                       {"@@CONTENTFILENAME@@", m.file, true}},
                      p.wml);
}

void AddText(Page& p, const std::string& text) {
  if (p.direct) {
    p.out += WmlEscape(text) + "\r\n<br/>\r\n";
    return;
  }
  if (!p.usable) return;
  p.out += FillTokens(p.tpl.text_block, {{"@@TEXT@@", text, true}}, p.wml);
}

// A part file path inside the data directory: relative must not climb out.
bool SafeRelative(std::string_view relative) {
  if (relative.empty() || relative[0] == '/') return false;
  size_t start = 0;
  // The test is <= so that the part after the last slash is looked at too. "a/../b" and "a/.." are
  // refused, while "a/..b" passes since its segment is not exactly "..". Backslashes are not
  // separators here; the caller turns them into slashes first.
  while (start <= relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    if (relative.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

// The recipient is not known while the page is built, as one page serves all recipients, so
// "@@msisdn@@" is written literally into the link.
std::string PushUrlPath(std::string_view store_id, std::string_view file) {
  return "/" + UrlEncodeValue(store_id) + "/" + UrlEncodeValue(file) + "?id=@@msisdn@@";
}

// Takes the place of args.options when layout.apply_options is off, so the option loop in
// RenderPages runs zero times.
const std::vector<std::string> kNoOptions;

// A part's link: below the stored message for WAP pages, by the login query in the web view.
std::string PartUrl(const PageLayout& layout, std::string_view store_id, std::string_view file) {
  if (!layout.web_view) return PushUrlPath(store_id, file);
  // The file name stands on both sides of the query, once as the path and once as the end of
  // link_query.
  return UrlEncodeValue(file) + layout.link_query + UrlEncodeValue(file);
}

// Removes the whole line that holds the first token (with its line break).
void RemoveLineOf(std::string& text, std::string_view token) {
  // The text must keep the token on a line of its own: everything between the two surrounding line
  // breaks goes, labels and tags included. In the web view templates this removes the whole From
  // row when there is no sender to show.
  const size_t at = FindNoCase(text, token);
  if (at == std::string::npos) return;
  const size_t start = text.rfind('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  size_t end = text.find('\n', at);
  end = end == std::string::npos ? text.size() : end + 1;
  text.erase(from, end - from);
}

// The web view's XHTML template in the operator's language: "Multimedia Message" as written,
// in lower case or in upper case, becomes the [TranslateText] word, HTML-escaped. One pass, so
// a word that holds the English text is not replaced again.
std::string TranslateMultimediaMessage(std::string_view t) {
  const std::string word = TranslateTextMultimediaMessage(50);
  constexpr std::string_view kSpellings[] = {"Multimedia Message", "multimedia message",
                                             "MULTIMEDIA MESSAGE"};
  // With the English word in use, in whatever case, the template is returned untouched, which
  // keeps the spelling it was written with.
  if (EqualsNoCase(word, kSpellings[0])) return std::string(t);
  const std::string shown = HtmlText(word);
  std::string out;
  out.reserve(t.size());
  size_t pos = 0;
  while (pos < t.size()) {
    bool hit = false;
    for (std::string_view spelling : kSpellings) {
      // compare shortens the range at the end of the template, so a spelling that no longer fits
      // just does not match.
      if (t.compare(pos, spelling.size(), spelling) == 0) {
        out += shown;
        pos += spelling.size();
        hit = true;
        break;
      }
    }
    if (!hit) out.push_back(t[pos++]);
  }
  return out;
}

// The web view's From: the full name, then the display sender (else the sender) alone or in
// parentheses after it.
std::string WebViewFromText(const MmsDeliveryArgs& args) {
  std::string who = args.display_sender.empty() ? args.sender : args.display_sender;
  // Cuts the address type off, as in "+123/TYPE=PLMN", which becomes "+123". With the full name
  // "Ann" the result is then "Ann (+123)".
  if (size_t t = FindNoCasePlain(who, "/TYPE="); t != std::string::npos) who.resize(t);
  if (args.sender_full_name.empty()) return who;
  return who.empty() ? args.sender_full_name : args.sender_full_name + " (" + who + ")";
}

constexpr const char* kWebViewWml =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\" "
    "\"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
    "<wml>\r\n"
    "<card title=\"@@SUBJECT@@\">\r\n"
    "<p>\r\n"
    "<b>From:</b> @@FROM@@<br/>\r\n"
    "<b>Subject:</b> @@SUBJECT@@\r\n"
    "<br/>\r\n"
    "<br/>\r\n"
    "@@BEGINTEXT@@\r\n"
    "@@TEXT@@\r\n"
    "<br/>\r\n"
    "@@ENDTEXT@@\r\n"
    "@@BEGINCONTENT@@\r\n"
    "@@CONTENTPREVIEW@@\r\n"
    "<br/>\r\n"
    "@@CONTENTLINK@@\r\n"
    "<br/>\r\n"
    "@@ENDCONTENT@@\r\n"
    "</p>\r\n"
    "</card>\r\n"
    "</wml>\r\n";

// "Multimedia Message" must keep one of the spellings TranslateMultimediaMessage looks for, or the
// title stays English. The From row must stay on one line, because RemoveLineOf takes out exactly
// one line.
constexpr const char* kWebViewXhtml =
    "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<!DOCTYPE html PUBLIC \"-//WAPFORUM//DTD XHTML Mobile 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/xhtml-mobile10.dtd\">\r\n"
    "<html xmlns=\"http://www.w3.org/1999/xhtml\">\r\n"
    "<head><title>Multimedia Message</title></head>\r\n"
    "<body>\r\n"
    "<table align=\"center\" border=\"1\" cellspacing=\"0\" cellpadding=\"4\">\r\n"
    "<tr><td><b>Multimedia Message</b></td><td align=\"right\"><a href=\"/\">"
    "<img src=\"close.gif\" width=\"20\" height=\"21\" alt=\"Close\"/></a></td></tr>\r\n"
    "<tr><td>From:</td><td>@@FROM@@</td></tr>\r\n"
    "<tr><td>Subject:</td><td>@@SUBJECT@@</td></tr>\r\n"
    "<tr><td colspan=\"2\"><hr/></td></tr>\r\n"
    "@@BEGINTEXT@@\r\n"
    "<tr><td colspan=\"2\"><p>@@TEXT@@</p></td></tr>\r\n"
    "@@ENDTEXT@@\r\n"
    "@@BEGINCONTENT@@\r\n"
    "<tr><td colspan=\"2\"><p>@@CONTENTPREVIEW@@<br/>@@CONTENTLINK@@</p></td></tr>\r\n"
    "@@ENDCONTENT@@\r\n"
    "</table>\r\n"
    "</body>\r\n"
    "</html>\r\n";

// A DRM message part: the media inside it named and, for images, previewed from a temp copy.
MediaEntry DrmEntry(const DeliveryContext& ctx, const PageLayout& layout,
                    const std::string& part_folder, std::string& part_file,
                    uint32_t& preview_number, bool* usable) {
  MediaEntry m;
  *usable = false;
  // part_file is changed for the caller only after the move is seen to have worked; otherwise the
  // old name stays in use and the links point to it. Links and the displayed name are taken from
  // it further down, so the rename must come first.
  if (!EndsWithNoCase(part_file, ".dm")) {
    const std::string moved = part_file + ".dm";
    if (platform::MoveFileNoReplace(part_file, moved) && platform::StatPath(moved).exists) {
      part_file = moved;
    }
  }
  std::string data;
  // Returning with *usable still false makes RenderPages skip the part. Once the file has been
  // read, the part gets at least a download link, even if nothing inside can be made out.
  if (!platform::ReadWholeFile(part_file, data, kTextPartLimit)) return m;
  *usable = true;
  std::string boundary, type, name;
  size_t pos = 0;
  // Header lines of one embedded part, up to the first blank line; the first line of the
  // file is the boundary.
  auto read_headers = [&](bool first) {
    bool first_line = first;
    while (pos < data.size()) {
      size_t end = data.find('\n', pos);
      if (end == std::string::npos) end = data.size();
      // Only the first 1024 bytes of a line are looked at, but pos moves on by the full line, so
      // an overlong header does not upset the lines after it.
      std::string line = data.substr(pos, std::min<size_t>(end - pos, 1024));
      if (!line.empty() && line.back() == '\r') line.pop_back();
      pos = end + 1;
      if (first_line) {
        boundary = line.substr(0, 249);
        first_line = false;
        continue;
      }
      // pos already points behind the blank line here, which is the first byte of the embedded
      // content. The preview code relies on that.
      if (SkipWhitespace(line, 0) >= line.size()) break;
      if (StartsWithNoCase(line, "Content-type:")) type = ValueAfter(line, 13);
      if (StartsWithNoCase(line, "Content-location:")) name = ValueAfter(line, 17);
    }
  };
  read_headers(true);
  // In a file that begins with a rights object the media is the second embedded part. Its headers
  // are read after the next boundary, with type and name cleared so that nothing of the rights
  // part is taken for the media's. If no second boundary is found, the rights type remains and no
  // preview is made.
  if (StartsWithNoCase(type, "application/vnd.oma.drm.rights+") && !boundary.empty()) {
    // pos can be one past the end when the last line had no line break, hence the min.
    const size_t at = data.find(boundary, std::min(pos, data.size()));
    if (at != std::string::npos) {
      pos = at + boundary.size();
      if (pos < data.size() && data[pos] == '\r') ++pos;
      if (pos < data.size() && data[pos] == '\n') ++pos;
      type.clear();
      name.clear();
      read_headers(false);
    }
  }
  if (name.empty()) name = LastSegment(part_file);
  const std::string link_file = LastSegment(part_file);
  m.url = PartUrl(layout, ctx.args.store_id, link_file);
  m.file = link_file;
  // The link needs the real file name, but the reader sees it without the ending: "photo.jpg.dm"
  // is shown as "photo.jpg".
  m.shown =
      EndsWithNoCase(link_file, ".dm") ? link_file.substr(0, link_file.size() - 3) : link_file;
  m.label = LabelFor(type);
  // Without ConvertImages no preview is made; the protected media is never shown as it is.
  if ((StartsWithNoCase(type, "image/") || StartsWithNoCase(type, "video/")) && !boundary.empty() &&
      pos < data.size() && RelaySettingsRecord().convert_images) {
    size_t end = data.find(boundary, pos);
    if (end == std::string::npos) end = data.size();
    // The line break in front of a boundary belongs to the boundary, not to the content. LF is
    // taken off before CR because the scan runs backwards; end > pos keeps empty content from
    // going below its start.
    if (end > pos && data[end - 1] == '\n') --end;
    if (end > pos && data[end - 1] == '\r') --end;
    // The content name is outside input: only its last segment, made plain, names files.
    std::string plain;
    for (char c : LastSegment(name)) {
      const unsigned char u = static_cast<unsigned char>(c);
      plain.push_back(u < 0x20 || c == '/' || c == '\\' || c == ':' ? '_' : c);
    }
    while (!plain.empty() && plain[0] == '.') plain.erase(0, 1);
    // A name made up of dots alone is empty by now. For comparison, "dir/.my:pic.png" has become
    // "my_pic.png".
    if (plain.empty()) plain = "content";
    const std::string temp = part_folder + "temp-" + plain;
    DebugLogF("Debug", "%s", temp.c_str());
    platform::WholeFileOptions once;
    // A file that already bears the temp name is not replaced; if the write fails for that or
    // another reason, the part keeps its link and just has no preview. Syncing is left out since
    // the copy is deleted right after the conversion.
    once.replace_existing = false;
    once.sync = false;
    if (platform::WriteWholeFile(temp, std::string_view(data).substr(pos, end - pos), once)) {
      DebugLogF("Debug", "%s written", temp.c_str());
      // The extension is dropped so that the preview can end in ".jpg": "my_pic.png" as the first
      // preview gives "my_pic-1-small.jpg". The counter is the caller's, which keeps numbers
      // unique across DRM and plain parts.
      std::string stem = plain;
      if (size_t dot = stem.rfind('.'); dot != std::string::npos && dot > 0) stem.resize(dot);
      const std::string preview =
          part_folder + stem + "-" + std::to_string(++preview_number) + "-small.jpg";
      ConvertImage(temp, preview, true, PreviewSize("ImagePreviewWidth"),
                   PreviewSize("ImagePreviewHeight"));
      ::unlink(temp.c_str());
      DebugLogF("Debug", "%s", preview.c_str());
      // Success is judged by whether the preview file exists, not by a result of ConvertImage.
      // Without the file, preview_html stays empty and the page shows the link alone.
      if (platform::StatPath(preview).exists) {
        const std::string src = PartUrl(layout, ctx.args.store_id, LastSegment(preview));
        m.preview_html = layout.web_view ? "<img src=\"" + src + "\" alt=\"Image\"/>\r\n<br/>\r\n"
                                         : "<a href=\"" + m.url + "\"><img src=\"" + src +
                                               "\" alt=\"Image\"/></a>\r\n<br/>\r\n";
      }
    }
  }
  return m;
}

std::string PreviewMarkup(const std::string& part_url, std::string_view store_id,
                          const std::string& preview) {
  return "<a href=\"" + part_url + "\"><img src=\"" + PushUrlPath(store_id, LastSegment(preview)) +
         "\" alt=\"Image\"/></a>\r\n<br/>\r\n";
}

// Differs from WebViewFromText for senders starting with "VASP:": without a display sender they
// are left out here. If there is no full name either, the result is empty and the From block is
// removed from the page.
std::string FromText(const MmsDeliveryArgs& args) {
  std::string who = args.display_sender;
  if (who.empty() && !StartsWithNoCase(args.sender, "VASP:")) who = args.sender;
  if (size_t t = FindNoCasePlain(who, "/TYPE="); t != std::string::npos) who.resize(t);
  if (args.sender_full_name.empty()) return who;
  return who.empty() ? args.sender_full_name : args.sender_full_name + " (" + who + ")";
}

}  // namespace

// The name is appended to the data directory as it is, so it has to be a single file name.
// "news.wml" passes; "a/b.wml", ".news" and "a..b" do not, the last because ".." is refused
// anywhere in the name.
bool IsPlainTemplateName(std::string_view name) {
  if (name.empty() || name[0] == '.') return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

std::string EscapeLinkRecipient(std::string_view recipient) {
  std::string out;
  char buf[4];
  // The unsigned type matters: a negative char would print as eight hex digits. As it is, each
  // escape is three characters plus the terminator, which fills buf exactly. "+12" becomes
  // "%2b12".
  for (unsigned char c : recipient) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      out.push_back(static_cast<char>(c));
    } else {
      std::snprintf(buf, sizeof buf, "%%%02x", c);
      out += buf;
    }
  }
  return out;
}

std::string BuildPageUrl(std::string_view host, uint16_t port, std::string_view store_id,
                         std::string_view extension, std::string_view recipient) {
  std::string url = "http://" + std::string(host);
  if (port != 80) url += ":" + std::to_string(port);
  url += "/" + std::string(store_id) + std::string(extension) +
         "?id=" + EscapeLinkRecipient(recipient);
  return url;
}

std::string BuildServiceIndicationHex(std::string_view url, std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  auto hex = [&](std::string& out, std::string_view bytes) {
    for (unsigned char c : bytes) {
      // A zero byte would end the string early and make the phone read the rest as tokens, so it
      // is dropped.
      if (c == 0) continue;  // an inline string ends at its NUL
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
  };
  std::string si = "02056A0045C6";
  std::string_view rest = url;
  if (StartsWithNoCase(rest, "http://www.")) {
    si += "0D", rest.remove_prefix(11);
  } else if (StartsWithNoCase(rest, "http://")) {
    si += "0C", rest.remove_prefix(7);
  } else if (StartsWithNoCase(rest, "https://www.")) {
    si += "0F", rest.remove_prefix(12);
  } else if (StartsWithNoCase(rest, "https://")) {
    si += "0E", rest.remove_prefix(8);
  } else {
    si += "0C";
  }
  si += "03";
  hex(si, rest);
  si += "0001";
  si += "03";
  hex(si, text);
  si += "000101";
  return si;
}

// Gives one name, without the parentheses FromText adds, since it goes into the short push text.
// An empty result is possible, and DeliverWebPages then leaves out the " - " too.
std::string PushSenderText(const MmsDeliveryArgs& args) {
  if (!args.sender_full_name.empty()) return args.sender_full_name;
  if (!args.display_sender.empty()) return args.display_sender;
  if (StartsWithNoCase(args.sender, "VASP:")) return {};
  return args.sender;
}

WebPagesBuilt BuildWebPages(const DeliveryContext& ctx) {
  const MmsDeliveryArgs& args = ctx.args;
  PageLayout layout;
  const std::string data = GetTolvexDataDirectory();
  const std::string base = data + args.store_id;

  // The template the first recipient named, when it is a plain file of the data directory.
  std::string template_file;
  if (!ctx.template_name.empty()) {
    if (!IsPlainTemplateName(ctx.template_name)) {
      DebugLogF(kTag, "Template name refused: %s", ctx.template_name.c_str());
    } else if (platform::StatPath(data + ctx.template_name).exists) {
      template_file = data + ctx.template_name;
      const size_t dot = ctx.template_name.rfind('.');
      // The page takes over the template's extension if that is at most 49 characters with its
      // dot. "news.wml" makes the first page <store id>.wml. A refused extension leaves the
      // layout's own in place, while the template itself is still used.
      if (dot != std::string::npos && ctx.template_name.size() - dot <= 49) {
        const std::string ext = ctx.template_name.substr(dot);
        // Never a name of the stored message's own files.
        if (!EqualsNoCase(ext, ".INI") && !EqualsNoCase(ext, ".MMS") &&
            !EqualsNoCase(ext, ".HDR") && !EqualsNoCase(ext, ".HTM") && ext.size() > 1) {
          layout.first_extension = ext;
        }
      }
    }
  }

  layout.header_path = base + ".HDR";
  layout.page_base = base;
  // A template named by the recipient serves for both pages; otherwise each page has its own
  // default file in the data directory.
  layout.template_wml = !template_file.empty() ? template_file : data + "mmwap-template.wml";
  layout.template_htm = !template_file.empty() ? template_file : data + "mmwap-template.htm";
  layout.label_wml = "MMWAP-TEMPLATE.WML";
  layout.label_htm = "MMWAP-TEMPLATE.HTM";
  return RenderPages(ctx, layout);
}

// Works in fixed steps: parse the PDU into the header file and part files, read the header lines
// back, prepare the head of both pages, append every part to both, then add the endings and write.
// The lines of the header file drive everything after the parse, so their order is the order on
// the page.
WebPagesBuilt RenderPages(const DeliveryContext& ctx, const PageLayout& layout) {
  const MmsDeliveryArgs& args = ctx.args;
  WebPagesBuilt result;
  // Set before the first return, because the caller needs the extension for its links whatever the
  // outcome. On an early return built keeps its default and subject is still empty.
  result.extension = layout.first_extension;
  const std::string& hdr = layout.header_path;
  if (!mms::ParseMMSMessageToFile(
          reinterpret_cast<const uint8_t*>(args.pdu.data()), args.pdu.size(), nullptr,
          args.display_sender.empty() ? nullptr : args.display_sender.c_str(), nullptr, hdr)) {
    return result;
  }
  std::string header_text;
  if (!platform::ReadWholeFile(hdr, header_text, kHeaderFileLimit)) return result;
  const std::vector<std::string> lines = Lines(header_text);

  // Subject: the last Subject line, else the word for a multimedia message.
  std::string subject;
  for (const std::string& line : lines) {
    if (StartsWithNoCase(line, "Subject:")) {
      // The cut to 249 bytes is made on the line as stored, before encoded words are decoded.
      subject = ValueAfter(line, 8).substr(0, 249);
      mime::DecodeMimeHeaderWords(subject);
    }
  }
  if (subject.empty()) subject = TranslateTextMultimediaMessage(50);
  result.subject = subject;
  const std::string from = layout.web_view ? WebViewFromText(args) : FromText(args);

  // The two pages and their templates.
  Page pages[2];
  pages[1].wml = false;
  for (int i = 0; i < 2; ++i) {
    Page& p = pages[i];
    std::string t;
    const std::string& file = p.wml ? layout.template_wml : layout.template_htm;
    // In the web view an empty template file counts as missing and the built-in one is used. For
    // WAP pages it is taken as a template, fails in CutTemplate, and leads to a direct WML page
    // and an empty .HTM file.
    if (platform::ReadWholeFile(file, t, kTextPartLimit) && !(layout.web_view && t.empty())) {
      for (const std::string& option : layout.apply_options ? args.options : kNoOptions) {
        if (!StartsWithNoCase(option, "MMWAPTemplate-")) continue;
        const size_t eq = option.find('=');
        if (eq == std::string::npos) continue;
        // 14 is the length of "MMWAPTemplate-", which holds no "=", so eq is at least 14 and the
        // subtraction cannot wrap. "MMWAPTemplate-Logo=x" fills "@@Logo@@" with "x". This happens
        // before the cut, so such tokens work in the head, the blocks and the tails.
        const std::string token = "@@" + option.substr(14, eq - 14) + "@@";
        DebugLogF(kTag, "%s", option.c_str());
        DebugLogF(kTag, "%s", token.c_str());
        t = FillTokens(t, {{token, option.substr(eq + 1), false}}, p.wml);
      }
    } else if (layout.web_view) {
      t = p.wml ? kWebViewWml : kWebViewXhtml;
    } else {
      t = p.wml ? kBuiltInWml : kBuiltInXhtml;
    }
    // Must run before the subject is filled in, or a subject with these words would be translated
    // along with the template.
    if (layout.web_view && !p.wml) t = TranslateMultimediaMessage(t);
    p.usable = CutTemplate(t, (p.wml ? layout.label_wml : layout.label_htm).c_str(), p.tpl);
    // The built-in templates hold both markers, so this state arises from a template file without
    // them. The XHTML page has no such fallback.
    p.direct = p.wml && !p.usable && !layout.web_view;
    if (p.usable) {
      std::string head = p.tpl.head;
      if (layout.web_view && from.empty()) RemoveLineOf(head, "@@FROM@@");
      ApplyOptionalBlock(head, "@@BEGINFROM@@", "@@ENDFROM@@", !from.empty());
      ApplyOptionalBlock(head, "@@BEGINSUBJECT@@", "@@ENDSUBJECT@@", true);
      // Both values go in with one call, so a sender name containing "@@SUBJECT@@" stays literal.
      p.out = FillTokens(head, {{"@@FROM@@", from, true}, {"@@SUBJECT@@", subject, true}}, p.wml);
    } else if (p.direct) {
      p.out =
          "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
          "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.1//EN\"\r\n"
          "    \"http://www.wapforum.org/DTD/wml_1.1.xml\">\r\n"
          "<wml>\r\n<card title=\"" +
          WmlEscape(subject) + "\">\r\n<p>\r\n";
      std::string who = args.display_sender.empty() ? args.sender : args.display_sender;
      if (!args.sender_full_name.empty() || !who.empty()) {
        p.out += "<b>" + WmlEscape(TranslateTextFrom(40)) + ":</b> ";
        if (!args.sender_full_name.empty()) p.out += WmlEscape(args.sender_full_name) + " ";
        if (!who.empty()) p.out += "(" + WmlEscape(who) + ")";
        p.out += "<br/>\r\n";
      }
      // A subject equal to the general word is either the default or says no more than it, and the
      // card title shows it already, so no Subject line is added.
      if (!EqualsNoCase(subject, TranslateTextMultimediaMessage(50))) {
        p.out += "<b>" + WmlEscape(TranslateTextSubject(40)) + ":</b> " + WmlEscape(subject) +
                 "\r\n<br/>\r\n";
      }
      p.out += "<br/>\r\n";
    }
  }

  // The parts, in the header file's order.
  // Part lines name files relative to the header file's folder.
  const std::string store_dir = hdr.substr(0, hdr.rfind('/') + 1);
  const std::string part_folder = mms::PartFolderOf(hdr) + "/";
  uint32_t preview_number = 0;
  const uint32_t width = PreviewSize("ImagePreviewWidth");
  const uint32_t height = PreviewSize("ImagePreviewHeight");
  for (const std::string& line : lines) {
    if (!StartsWithNoCase(line, "X-ZorvatMMS-Content-Location:")) continue;
    // 29 is the length of the header name with its colon. From "ABC\pic.jpg; image/jpeg" come
    // relative "ABC/pic.jpg" and type "image/jpeg"; a value without ";" has no type and is
    // skipped.
    const std::string value = ValueAfter(line, 29);
    const size_t semi = value.find(';');
    if (semi == std::string::npos) continue;
    std::string relative = value.substr(0, semi);
    // Must come before SafeRelative, which splits at "/" alone; otherwise "..\x" would pass as one
    // harmless-looking segment.
    std::replace(relative.begin(), relative.end(), '\\', '/');
    const std::string type = value.substr(SkipSpaces(value, semi + 1)).substr(0, 249);
    if (!SafeRelative(relative)) continue;
    std::string part_file = store_dir + relative;
    const std::string file_name = LastSegment(relative);

    if (StartsWithNoCase(type, "text/plain")) {
      std::string text;
      if (!ReadTextPart(part_file, CharsetOf(type), text)) continue;
      for (Page& p : pages) AddText(p, text);
      continue;
    }
    // SMIL describes the layout of the slides and is nothing to read or download, so it leaves no
    // trace on the pages.
    if (StartsWithNoCase(type, "application/smil")) continue;

    MediaEntry m;
    if (StartsWithNoCase(type, "image/") || StartsWithNoCase(type, "video/")) {
      if (!platform::StatPath(part_file).exists) continue;
      m.url = PartUrl(layout, args.store_id, file_name);
      m.file = m.shown = file_name;
      m.label = StartsWithNoCase(type, "video/") ? TranslateTextDownloadVideo(40)
                                                 : TranslateTextDownloadImage(40);
      // Without ConvertImages an image is shown as it was sent; a video gets no preview.
      std::string preview;
      if (RelaySettingsRecord().convert_images) {
        // The number is used up even if the conversion fails, so later previews keep names of
        // their own.
        preview = PreviewPath(part_file, ++preview_number);
        ConvertImage(part_file, preview, true, width, height);
      } else if (StartsWithNoCase(type, "image/")) {
        preview = part_file;
      }
      if (!preview.empty() && platform::StatPath(preview).exists) {
        m.preview_html =
            layout.web_view ? "<img src=\"" + PartUrl(layout, args.store_id, LastSegment(preview)) +
                                  "\" alt=\"Image\"/>\r\n<br/>\r\n"
                            : PreviewMarkup(m.url, args.store_id, preview);
      }
    } else if (StartsWithNoCase(type, "application/vnd.oma.drm.message")) {
      bool usable = false;
      m = DrmEntry(ctx, layout, part_folder, part_file, preview_number, &usable);
      if (!usable) continue;
      // Set after the call because the assignment from DrmEntry replaces the whole entry,
      // including flags set earlier.
      m.label_spaced = false;
      m.colon = layout.web_view;
    } else {
      m.url = PartUrl(layout, args.store_id, file_name);
      m.file = m.shown = file_name;
      m.label = LabelFor(type);
      m.label_spaced = true;
      m.colon = layout.web_view;
    }
    for (Page& p : pages) AddMedia(p, m);
  }

  // Finish and write each page whole; a page without template stays an empty file.
  platform::WholeFileOptions once;
  // Existing pages are not overwritten; a second run for the same store id ends in the failure
  // branch below.
  once.replace_existing = false;
  bool ok = true;
  for (Page& p : pages) {
    if (p.usable) p.out += p.tpl.tails;
    if (p.direct) p.out += "</p>\r\n</card>\r\n</wml>\r\n";
    const std::string path = layout.page_base + (p.wml ? result.extension : std::string(".HTM"));
    int error = 0;
    if (!platform::WriteWholeFile(path, p.usable || p.direct ? p.out : std::string(), once,
                                  &error)) {
      DebugLogF(kTag, "Unable to write %s: %s", path.c_str(), std::strerror(error));
      // The loop goes on after a failure, so the other page is still written; built is true only
      // when both were.
      ok = false;
    }
  }
  result.built = ok;
  return result;
}

void DeliverWebPages(DeliveryContext& ctx) {
  const WebPagesBuilt pages = BuildWebPages(ctx);
  // The pages have been written by now; with wap_url_only set no recipient is notified and no
  // record lines are added.
  if (ctx.wap_url_only) return;
  MmsDeliveryArgs& args = ctx.args;
  const uint16_t port = NotificationWebPort();
  for (size_t i = 0; i < args.recipients.size(); ++i) {
    // kinds is read with the index of recipients, so the two lists must stay parallel. Recipients
    // of other kinds are passed over.
    const RecipientKind kind = ctx.kinds[i];
    if (kind != RecipientKind::kWapPage && kind != RecipientKind::kSmsLink) continue;
    std::string recipient = RecipientOfEntry(args.recipients[i]).substr(0, 511);
    // Control characters are taken out because the recipient becomes a key in the record lines
    // below, where a line break would start a new entry. A recipient with nothing left is skipped.
    std::string clean;
    for (char c : recipient) {
      if (static_cast<unsigned char>(c) >= 0x20) clean.push_back(c);
    }
    recipient = clean;
    if (recipient.empty()) continue;
    if (kind == RecipientKind::kSmsLink) {
      SendSmsLink(ctx, i, recipient, pages.extension, pages.subject);
      continue;
    }
    PhoneNotification n;
    n.entry_index = i;
    n.recipient = recipient;
    // Two forms are kept: recipient, as it was given, for the records and the page link, and
    // phone, which NormalizePhoneNumber may change to suit the sender.
    n.phone = recipient;
    NormalizePhoneNumber(args.sender, n.phone);
    n.push_tid = NextPushTransactionId();
    ctx.records.pending += recipient + "=Pending\r\n";
    ctx.records.versions += recipient + "=1.0\r\n";
    std::string text = PushSenderText(args);
    if (!text.empty()) text += " - ";
    text += pages.subject;
    const std::string url =
        BuildPageUrl(ctx.notify_host, port, args.store_id, pages.extension, recipient);
    char tid[8];
    // Makes four hex digits, the id first: 10 gives "0A06". With the terminator that is five of
    // the eight bytes.
    std::snprintf(tid, sizeof tid, "%02X06", n.push_tid);
    n.push_hex = tid;
    // push_hex is built strictly in sequence: transaction id, push headers, then the service
    // indication as the body. ppg_content_type names that same body and has to change with it.
    AppendWapPushHeaders(n.push_hex, "AE");
    n.push_hex += BuildServiceIndicationHex(url, text);
    n.log_kind = "MMSIN";
    n.accounting_kind = args.email_origin ? "MMSEMail" : "MMSSend";
    n.mms_notification = false;
    n.ppg_content_type = "application/vnd.wap.sic";
    SendPhoneNotification(ctx, n);
  }
}
