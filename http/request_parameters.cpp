// Request parameters, multipart uploads and template token substitution.
#include "http/request_parameters.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "http/http_message.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "runtime/debug_log.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/text_format.h"
#include "text/text_search.h"

namespace {

constexpr size_t kNone = std::string_view::npos;
// Names and prefixes are cut to this before a search, in UrlParameterTable::Get as in
// UrlParameter, so that both find the same value.
constexpr size_t kMaxName = 1023;
constexpr size_t kMaxPartValue = 199;
constexpr size_t kMaxUploadName = 200;
constexpr size_t kMaxTableEntries = 4096;

// Shared by all requests of the process; being atomic, it gives two threads different numbers and
// so different upload directories.
std::atomic<uint64_t> g_upload_counter{0};

// Start of the first case-insensitive match at or after from. An empty pattern matches nothing,
// which keeps callers from hitting at every position. The test adds to i instead of subtracting
// from text.size(), so a pattern longer than the text cannot wrap around.
size_t FindNoCaseAt(std::string_view text, std::string_view pattern, size_t from) {
  if (pattern.empty()) return kNone;
  for (size_t i = from; i + pattern.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < pattern.size() && CharToLower(text[i + k]) == CharToLower(pattern[k])) ++k;
    if (k == pattern.size()) return i;
  }
  return kNone;
}

bool IsOneOf(char c, std::string_view set) {
  return set.find(c) != std::string_view::npos;
}

// The request line (up to its first control byte) and the body (up to a NUL).
struct RequestRegions {
  std::string_view line;
  std::string_view body;
};

// Both regions are views into request, which must outlive them and stay unchanged. Without an
// empty line after the header BodyStartOf gives the full length, so the body is empty.
RequestRegions SplitRequest(std::string_view request) {
  size_t body_start = BodyStartOf(request);
  size_t line_end = 0;
  while (line_end < body_start && static_cast<unsigned char>(request[line_end]) >= 0x20) ++line_end;
  std::string_view body = request.substr(body_start);
  // With no NUL, find gives npos and substr keeps the whole body.
  body = body.substr(0, body.find('\0'));
  return {request.substr(0, line_end), body};
}

// Where the n-th value starts (just after "name=") and whether it lies in the body.
struct Match {
  size_t pos = kNone;
  bool in_body = false;
};

// Counts matches of pattern: in the line after one of line_seps, then in the body (after one of
// body_seps, or anywhere when body_anywhere). n of 0 or 1 is the first.
Match FindNth(const RequestRegions& r, std::string_view pattern, int n, bool search_line,
              bool body_anywhere) {
  int wanted = n < 1 ? 1 : n;
  // One count runs through line and body: with two matches in the line, n = 3 is the first match
  // in the body.
  int seen = 0;
  if (search_line) {
    for (size_t pos = 0; (pos = FindNoCaseAt(r.line, pattern, pos)) != kNone; ++pos) {
      // In "/p?uid=1&id=2" the pattern "id=" also hits inside "uid="; the "u" in front rules that
      // hit out, and the "&" admits the next.
      if (pos != 0 && !IsOneOf(r.line[pos - 1], "/\\?&")) continue;
      if (++seen == wanted) return {pos + pattern.size(), false};
    }
  }
  for (size_t pos = 0; (pos = FindNoCaseAt(r.body, pattern, pos)) != kNone; ++pos) {
    if (!body_anywhere && pos != 0 && !IsOneOf(r.body[pos - 1], "?&")) continue;
    if (++seen == wanted) return {pos + pattern.size(), true};
  }
  return {};
}

// size counts a terminator, as in a C buffer, so at most size - 1 characters stay. Cutting comes
// before trimming because the cut can expose a blank: "abc def" with size 5 becomes "abc " and
// then "abc".
std::string CutAndTrim(std::string value, size_t size) {
  if (size == 0) return {};
  if (value.size() > size - 1) value.resize(size - 1);
  TrimTrailingBlanks(value);
  return value;
}

// The end is looked for in the raw bytes and decoding follows, so an encoded separator stays part
// of the value: "a%26b&c=1" gives "a&b".
std::string ValueAt(std::string_view region, size_t pos, std::string_view ends, size_t size) {
  size_t end = pos;
  while (end < region.size() && !IsOneOf(region[end], ends)) ++end;
  return CutAndTrim(DecodeParameterValue(region.substr(pos, end - pos)), size);
}

// How a lookup searches: the request line or not, any body match or only after a separator,
// and which bytes end a value found in the body.
struct Lookup {
  bool search_line;
  bool body_anywhere;
  std::string_view body_ends;
};
// In the body, the two URL lookups let a raw blank stand inside a value, while the form lookup
// ends there. With body_anywhere set, "id=" in the body also counts where it is the tail of
// "uid=".
constexpr Lookup kUrlLookup{true, false, "&?"};
constexpr Lookup kUrlLookupN{true, true, "&?"};
constexpr Lookup kFormLookup{false, true, "&? "};

// Common path of the single lookups: split, find the n-th "name=", decode. value is cleared first,
// so it is empty after a failure. "name=" with nothing behind it counts as found and returns true
// with an empty value.
bool UrlParameter(std::string_view request, std::string_view name, int n, std::string& value,
                  size_t size, const Lookup& how) {
  value.clear();
  std::string pattern(name.substr(0, kMaxName));
  pattern += '=';
  RequestRegions r = SplitRequest(request);
  Match m = FindNth(r, pattern, n, how.search_line, how.body_anywhere);
  if (m.pos == kNone) return false;
  if (m.in_body) {
    value = ValueAt(r.body, m.pos, how.body_ends, size);
  } else {
    // A blank ends a value in the request line, since the HTTP version follows the target there.
    value = ValueAt(r.line, m.pos, "&? ", size);
  }
  return true;
}

// Value of a part header attribute (name=, filename=): opening quote skipped, up to a quote or a
// control byte, at most 199 characters.
std::string AttributeValue(std::string_view text, size_t pos) {
  if (pos < text.size() && text[pos] == '"') ++pos;
  size_t end = pos;
  while (end < text.size() && text[end] != '"' && static_cast<unsigned char>(text[end]) >= 0x20 &&
         end - pos < kMaxPartValue) {
    ++end;
  }
  return std::string(text.substr(pos, end - pos));
}

// "name=" as an attribute of its own, not the tail of "filename=".
size_t FindNameAttribute(std::string_view headers) {
  for (size_t pos = 0; (pos = FindNoCaseAt(headers, "name=", pos)) != kNone; ++pos) {
    // In "filename=" the hit is preceded by "e", a letter, and is passed over. The 5 is the length
    // of "name=".
    if (pos == 0 || !isalnum(static_cast<unsigned char>(headers[pos - 1]))) return pos + 5;
  }
  return kNone;
}

// Encodes a part's data so that the form lookup and DecodeParameterValue give it back: a raw "&",
// "?" or blank would end the value, and a raw "+" would decode to a blank. Trailing blanks and
// control bytes are dropped. "a+b & c" becomes "a%2Bb+%26+c".
void AppendFormValue(std::string& out, std::string_view data) {
  size_t end = data.size();
  while (end > 0 && static_cast<unsigned char>(data[end - 1]) <= 0x20) --end;
  for (char c : data.substr(0, end)) {
    switch (c) {
      case ' ':
        out += '+';
        break;
      case '+':
        out += "%2B";
        break;
      case '&':
        out += "%26";
        break;
      case '?':
        out += "%3F";
        break;
      default:
        out += c;
    }
  }
}

// The value cut to width characters, HTML-escaped, and padded with blanks to width (0: no width).
std::string HtmlEscapeToWidth(std::string_view value, size_t width, bool pad_front) {
  // The width applies to the value before escaping, so an entity counts as the one character it
  // shows. "a<b" with width 5 has count 3 and padding 2, giving "a&lt;b" and two blanks.
  const size_t count = width > 0 ? std::min(width, value.size()) : value.size();
  const size_t padding = width > count ? width - count : 0;
  std::string out(pad_front ? padding : 0, ' ');
  // The template rule escapes four characters; the apostrophe stays as it is.
  out += HtmlEscape(value.substr(0, count), HtmlApostrophe::kKept);
  if (!pad_front) out.append(padding, ' ');
  return out;
}

}  // namespace

// Works in one pass from text to out, so the "&" of an inserted entity is not escaped again.
std::string HtmlEscape(std::string_view text, HtmlApostrophe apostrophe) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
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
        if (apostrophe == HtmlApostrophe::kEscaped)
          out += "&#39;";
        else if (apostrophe == HtmlApostrophe::kNamed)
          out += "&apos;";
        else
          out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Decodes once: "%2541" gives "%41" and is not decoded further. Trimming follows decoding, so a
// trailing "+" or "%20" is dropped as well.
std::string DecodeParameterValue(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  auto hex = [](char c) { return isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    // A "%" without two hex digits behind it stays as it is, so "100%" and "%4" pass unchanged.
    if (c == '%' && i + 2 < raw.size() && hex(raw[i + 1]) && hex(raw[i + 2])) {
      out += static_cast<char>(HexDigitValue(raw[i + 1]) * 16 + HexDigitValue(raw[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  TrimTrailingBlanks(out);
  return out;
}

// Finds a NUL both raw and as "%00", the form DecodeParameterValue would turn into one.
bool ParametersHoldNul(std::string_view request, bool multipart_rewritten) {
  auto holds_nul = [](std::string_view text) {
    return text.find('\0') != kNone || text.find("%00") != kNone;
  };
  // The whole request line: a raw NUL would end it for the lookups.
  if (holds_nul(request.substr(0, request.find_first_of("\r\n")))) return true;
  // An upload body still in its multipart form may hold NULs as file data, so it is not searched.
  // ParseMultipart leaves the multipart type in the header, so the header cannot tell whether the
  // body was rewritten; the flag does.
  if (!multipart_rewritten) {
    size_t header_end = FindHeaderEnd(request);
    std::string_view header = request.substr(0, header_end);
    if (header_end && (FindNoCaseAt(header, "multipart/form-data", 0) != kNone ||
                       FindNoCaseAt(header, "multipart\\form-data", 0) != kNone)) {
      return false;
    }
  }
  return holds_nul(request.substr(BodyStartOf(request)));
}

bool GetUrlParameter(std::string_view request, std::string_view name, std::string& value,
                     size_t size) {
  return UrlParameter(request, name, 0, value, size, kUrlLookup);
}

// Indexes the places where GetUrlParameter would accept a name, so that many lookups need one walk
// over the request. For "GET /p?a=1&b=2" the entries are "GET /p?a", "p?a", "a" and "b"; the
// longer ones are kept because a scan for those names would match too.
UrlParameterTable::UrlParameterTable(std::string_view request) : request_(request) {
  RequestRegions r = SplitRequest(request);
  line_ = r.line;
  body_ = r.body;
  auto index = [this](std::string_view region, std::string_view separators, bool in_body) {
    size_t eq = region.find('=');
    for (size_t start = 0; start < region.size() && !scan_; ++start) {
      if (start != 0 && !IsOneOf(region[start - 1], separators)) continue;
      // The position of the next "=" is kept until start has passed it, so neighbouring starts
      // share one search and the walk stays linear.
      if (eq < start) eq = region.find('=', start);
      if (eq == kNone) break;  // no later place has a "=" either
      entries_.push_back({region.substr(start, eq - start), eq + 1, in_body});
      // A request of little but separators is scanned per name, as before, not held as a table
      // many times its size.
      if (entries_.size() > kMaxTableEntries) scan_ = true;
    }
  };
  // The line goes in before the body, with the separators FindNth uses, so the first entry that
  // fits is the match a scan finds first. Change both places together.
  index(line_, "/\\?&", false);
  index(body_, "?&", true);
  // A table that stopped part way would miss later names, so Get must not use it.
  if (scan_) entries_.clear();
}

bool UrlParameterTable::Get(std::string_view name, std::string& value, size_t size) const {
  name = name.substr(0, kMaxName);
  // A "=" in the name would make the match run past an entry's name.
  if (scan_ || name.find('=') != kNone) return GetUrlParameter(request_, name, value, size);
  value.clear();
  // Names are compared whole, so sizes must agree first. The end bytes below must stay the same as
  // in UrlParameter, or the table and the scan would return different values.
  for (const Entry& e : entries_) {
    if (e.name.size() != name.size()) continue;
    size_t k = 0;
    while (k < name.size() && CharToLower(e.name[k]) == CharToLower(name[k])) ++k;
    if (k != name.size()) continue;
    value = e.in_body ? ValueAt(body_, e.value_pos, kUrlLookup.body_ends, size)
                      : ValueAt(line_, e.value_pos, "&? ", size);
    return true;
  }
  return false;
}

// n counts through the request line and on into the body; 0 and 1 both mean the first match.
bool GetUrlParameterN(std::string_view request, std::string_view name, int n, std::string& value,
                      size_t size) {
  return UrlParameter(request, name, n, value, size, kUrlLookupN);
}

// Looks in the body alone, and an empty value counts as absent here, unlike in GetUrlParameter.
bool GetFormParameter(std::string_view request, std::string_view name, std::string& value,
                      size_t size) {
  return UrlParameter(request, name, 0, value, size, kFormLookup) && !value.empty();
}

bool GetFormParameterN(std::string_view request, std::string_view name, int n, std::string& value,
                       size_t size) {
  return UrlParameter(request, name, n, value, size, kFormLookup) && !value.empty();
}

// Finds names by their beginning: prefix "item" with n = 2 in "/x?item1=a&item2=b" gives "item2".
// The pattern carries no "=", and an empty prefix finds nothing.
bool GetUrlParameterName(std::string_view request, std::string_view prefix, int n,
                         std::string& name, size_t size) {
  name.clear();
  RequestRegions r = SplitRequest(request);
  std::string pattern(prefix.substr(0, kMaxName));
  Match m = FindNth(r, pattern, n, true, true);
  if (m.pos == kNone || size == 0) return false;
  std::string_view region = m.in_body ? r.body : r.line;
  // FindNth returns the place after the pattern; stepping back over it makes the result include
  // the prefix as the request spells it. The size of 0 refused above keeps size - 1 from wrapping
  // around.
  size_t start = m.pos - pattern.size();
  size_t end = start;
  while (end < region.size() && end - start < size - 1 && !IsOneOf(region[end], "=?& ") &&
         static_cast<unsigned char>(region[end]) >= 0x20) {
    ++end;
  }
  name = std::string(region.substr(start, end - start));
  return !name.empty();
}

// length is capped at the buffer's size. The buffer may hold NULs, since the search goes by
// length.
size_t FindBytes(std::string_view buffer, std::string_view pattern, size_t length) {
  if (pattern.empty()) return kNone;
  std::string_view area = buffer.substr(0, std::min(length, buffer.size()));
  return area.find(pattern);
}

// Takes both separators, whatever system the client runs on: "C:\dir\a.txt" gives "a.txt". A path
// that ends in a separator gives an empty name.
std::string ExtractFileName(std::string_view path) {
  size_t cut = path.find_last_of("\\/");
  return std::string(cut == kNone ? path : path.substr(cut + 1));
}

// Turns a name chosen by the client into one plain, non-empty file name. Applying it to its own
// result changes nothing; ParseMultipart and PathOf both apply it and rely on that to arrive at
// the same name.
std::string SafeUploadFileName(std::string_view client_name) {
  std::string name;
  for (char c : ExtractFileName(client_name)) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == ':' || c == '/' || c == '\\') continue;
    name += c;
  }
  if (name.size() > kMaxUploadName) name.resize(kMaxUploadName);
  // These names would mean no file or a directory. The test must come before name[0] is read,
  // which needs a non-empty name.
  if (name.empty() || name == "." || name == "..") name = "upload";
  // A leading dot would hide the file from the directory walks.
  if (name[0] == '.') name[0] = '_';
  return name;
}

// The saved files live as long as this object, so it must outlast the handling of the request. The
// error_code form of remove_all reports a failure without throwing out of the destructor.
RequestUploads::~RequestUploads() {
  if (directory_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(directory_, ec);
  if (ec)
    DebugLogF("RequestUploads", "Unable to remove %s: %s", directory_.c_str(),
              ec.message().c_str());
}

// Runs at the first saved file; later calls return at once, so one request's uploads share a
// directory. directory_ is set only after the directory was made, so the destructor does not
// remove one that belongs to another request.
bool RequestUploads::MakeDirectory() {
  if (!directory_.empty()) return true;
  std::string temp = GetPrivateDataDirectory() + "TEMP/";
  if (!platform::MakeDirectories(temp)) {
    DebugLogF("ParseMultipart", "Unable to create %s", temp.c_str());
    return false;
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    // Each attempt draws a new number, so a name already taken is not tried again. The closing "/"
    // lets PathOf append the file name directly.
    std::string dir =
        temp + "REQ-" + std::to_string(::getpid()) + "-" + std::to_string(++g_upload_counter) + "/";
    if (platform::StatPath(dir).exists) continue;  // left by an earlier process of this pid
    if (platform::MakeDirectory(dir)) {
      directory_ = dir;
      return true;
    }
  }
  DebugLogF("ParseMultipart", "Unable to create an upload directory in %s", temp.c_str());
  return false;
}

// Empty until a file was to be saved and the directory could be made.
std::string RequestUploads::PathOf(std::string_view file_name) const {
  if (directory_.empty()) return {};
  return directory_ + SafeUploadFileName(file_name);
}

std::string RequestUploads::Save(std::string_view file_name, std::string_view data) {
  // Must come before PathOf, which has no path to give without a directory.
  if (!MakeDirectory()) return {};
  std::string path = PathOf(file_name);
  platform::WholeFileOptions options;
  options.sync = false;  // lives only for this request
  int error = 0;
  if (!platform::WriteWholeFile(path, data, options, &error)) {
    DebugLogF("ParseMultipart", "Unable to write %s: %s", path.c_str(), std::strerror(error));
    return {};
  }
  return path;
}

// Saves the file parts through uploads and replaces the body by "name=value&" pairs that the form
// and URL lookups can read. A field a holding "1 2" and a file x.txt in field f become
// "a=1+2&f=x.txt&". A request that is not multipart, has no usable boundary or shows it fewer than
// twice is left unchanged.
void ParseMultipart(std::string& request, RequestUploads& uploads) {
  size_t header_end = FindHeaderEnd(request);
  if (header_end == 0) return;
  std::string_view header = std::string_view(request).substr(0, header_end);
  if (FindNoCaseAt(header, "multipart/form-data", 0) == kNone &&
      FindNoCaseAt(header, "multipart\\form-data", 0) == kNone) {
    return;
  }
  size_t b = FindNoCaseAt(header, "boundary=", 0);
  if (b == kNone) return;
  std::string boundary = AttributeValue(header, b + 9);
  // Delimiter lines put more dashes in front of the boundary, so its own leading dashes are
  // dropped and the search goes by the rest. For "----X7" the marks point at "X7", and the dashes
  // before it are stepped over when the data's end is found. A boundary of dashes alone leaves
  // nothing to search for.
  size_t dashes = boundary.find_first_not_of('-');
  boundary.erase(0, dashes == std::string::npos ? boundary.size() : dashes);
  if (boundary.empty()) return;

  size_t body_start = header_end;
  while (body_start < request.size() && static_cast<unsigned char>(request[body_start]) <= 0x20)
    ++body_start;
  std::string_view body = std::string_view(request).substr(body_start);

  std::vector<size_t> marks;
  for (size_t pos = 0; (pos = body.find(boundary, pos)) != kNone; pos += boundary.size())
    marks.push_back(pos);
  // A part lies between two neighbouring marks, so a single mark encloses none.
  if (marks.size() < 2) return;

  struct Part {
    std::string name;
    std::string file_name;  // reduced; empty for a plain field
    std::string_view data;
  };
  std::vector<Part> parts;
  for (size_t i = 0; i + 1 < marks.size(); ++i) {
    size_t after = marks[i] + boundary.size();
    if (body.substr(after, 2) == "--") break;  // closing delimiter
    size_t lf = body.find('\n', after);
    // Without a line feed before the next mark there is no delimiter line to step over, and no
    // part begins here.
    if (lf == kNone || lf >= marks[i + 1]) continue;
    size_t part_start = lf + 1;
    // The data ends before the line break in front of the next delimiter line.
    size_t data_end = marks[i + 1];
    while (data_end > part_start && body[data_end - 1] == '-') --data_end;
    // One line break belongs to the delimiter, so just one is taken off: a file that ends in its
    // own line feed keeps it. Dashes at the end of the data are kept too, since that line break
    // stops the walk back. The part_start bound covers an empty part.
    if (data_end > part_start && body[data_end - 1] == '\n') --data_end;
    if (data_end > part_start && body[data_end - 1] == '\r') --data_end;
    std::string_view part = body.substr(part_start, data_end - part_start);
    size_t data_start;
    // A part that opens with an empty line has no headers. Its data begins right there, and an
    // empty line further on belongs to the data.
    if (part.substr(0, 2) == "\r\n") {
      data_start = 2;
    } else if (part.substr(0, 1) == "\n") {
      data_start = 1;
    } else {
      size_t end = FindHeaderEnd(part);
      // With no empty line the whole part is taken as headers and its data is empty.
      data_start = end ? end : part.size();
    }
    std::string_view headers = part.substr(0, data_start);
    Part p;
    p.data = part.substr(data_start);
    size_t fn = FindNoCaseAt(headers, "filename=", 0);
    if (fn != kNone) {
      std::string client_name = AttributeValue(headers, fn + 9);
      // Browsers send an empty filename for a file field left blank; such a part is handled as a
      // plain field.
      if (!client_name.empty()) {
        p.file_name = SafeUploadFileName(client_name);
        uploads.Save(p.file_name, p.data);
      }
    }
    size_t nm = FindNameAttribute(headers);
    if (nm != kNone) p.name = AttributeValue(headers, nm);
    parts.push_back(std::move(p));
  }

  // The pairs are built in a string of their own because the parts' data are views into request.
  // Shortening or refilling request before this loop is done would change the bytes they point to.
  std::string pairs;
  for (const Part& p : parts) {
    // A part without a name could not be looked up, so it gets no pair; a file it carried has been
    // saved all the same.
    if (p.name.empty()) continue;
    pairs += p.name;
    pairs += '=';
    if (!p.file_name.empty()) {
      pairs += p.file_name;
    } else {
      AppendFormValue(pairs, p.data);
    }
    pairs += '&';
  }
  request.resize(header_end);
  request += pairs;
  // The rewritten body can hold passwords in plain form, so the message is redacted before it is
  // logged.
  DebugLog("ParseMultipart", RedactForLog(request));
}

// Replaces the token in any mix of case. size counts a terminator, as in CutAndTrim, and 0 leaves
// the value uncut. Neither token nor value may point into text, which changes at each replacement.
void ReplaceToken(std::string& text, std::string_view token, std::string_view value, size_t size) {
  if (token.empty()) return;
  std::string_view v = value.substr(0, size > 0 ? size - 1 : value.size());
  size_t from = 0;
  while ((from < text.size()) && (from = FindNoCase(text, token, from)) != kNotFound) {
    text.replace(from, token.size(), v);
    // Going on behind the inserted value keeps a value that contains the token from being replaced
    // again without end.
    from += v.size();
    // What follows lies beyond the limit and is cut off below, so further replacements would be
    // wasted.
    if (size > 0 && from >= size - 1) break;
  }
  text = CutToWidth(text, size);
}

// Works byte by byte, so a UTF-8 letter of two bytes becomes two escapes: C3 A9 gives "%C3%A9".
// Blank, "%", "&", "+" and "?" are among the bytes encoded, as they would otherwise end or alter
// the value when it is read back.
std::string UrlEncodeValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kKept = "$'()-./:=@[]^_`{}|~";
  std::string out;
  for (char c : value) {
    unsigned char b = static_cast<unsigned char>(c);
    // The test for b < 0x80 keeps bytes of multi-byte characters out of isalnum, whose answer for
    // them depends on the locale.
    if ((b < 0x80 && isalnum(b)) || b == 0x7F || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0x0F];
    }
  }
  return out;
}

// The value is cut to size - 1 before encoding, and ReplaceToken applies the same limit to the
// encoded form.
void ReplaceTokenUrlEncoded(std::string& text, std::string_view token, std::string_view value,
                            size_t size) {
  ReplaceToken(text, token, UrlEncodeValue(value.substr(0, size > 0 ? size - 1 : value.size())),
               size);
}

// Unlike ReplaceToken, this knows three spellings of the token: as given, all lower case and all
// upper case. A width may follow the token: with the value "abc", ":5" gives "abc" and two blanks,
// ":-5" puts the blanks in front, and ":2" gives "ab".
void ReplaceTokenHtmlEscaped(std::string& text, std::string_view token, std::string_view value,
                             size_t size) {
  if (token.empty()) return;
  std::string lower(token);
  std::string upper(token);
  for (char& c : lower) c = CharToLower(c);
  for (char& c : upper) c = CharToUpper(c);
  std::string_view v = value.substr(0, size > 0 ? size - 1 : value.size());
  size_t from = 0;
  while (from < text.size()) {
    size_t pos = text.find(token, from);
    if (pos == std::string::npos) pos = text.find(lower, from);
    if (pos == std::string::npos) pos = text.find(upper, from);
    if (pos == std::string::npos) break;
    size_t end = pos + token.size();
    size_t width = 0;
    bool pad_front = false;
    if (end < text.size() && text[end] == ':') {
      ++end;
      if (end < text.size() && text[end] == '-') {
        pad_front = true;
        ++end;
      }
      // The bound is tested before a digit is added, so width can reach 999999 at most and cannot
      // overflow. Digits after that stay in the text.
      while (end < text.size() && text[end] >= '0' && text[end] <= '9' && width < 100000) {
        width = width * 10 + static_cast<size_t>(text[end] - '0');
        ++end;
      }
    }
    std::string inserted = HtmlEscapeToWidth(v, width, pad_front);
    // The replaced stretch runs to end, so the width goes out of the text along with the token.
    text.replace(pos, end - pos, inserted);
    // The search resumes behind the inserted text, so a token inside the value is left as it is.
    from = pos + inserted.size();
    if (size > 0 && from >= size - 1) break;
  }
  text = CutToWidth(text, size);
}
