// Request parameters from the request line and form bodies, multipart uploads, and the token
// substitution that fills URL and page templates.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Value of parameter name (case-insensitive): the request line first (a match counts at its
// start or after "/", "\", "?" or "&"), then the body (at its start or after "?" or "&"). "%xx"
// and "+" decoded, trailing control bytes and blanks removed, at most size - 1 characters.
// True when present, even with an empty value.
bool GetUrlParameter(std::string_view request, std::string_view name, std::string& value,
                     size_t size);
// The request's parameters indexed once, for a handler that looks up many names: Get gives what
// GetUrlParameter gives on the request the table was made from, which must stay unchanged and
// alive while the table is used.
class UrlParameterTable {
 public:
  explicit UrlParameterTable(std::string_view request);
  bool Get(std::string_view name, std::string& value, size_t size) const;

 private:
  // A place a parameter name can start at, its name up to the first "=" and where its value
  // starts; request line places come first, each region in order, so the first hit is the
  // first match.
  struct Entry {
    std::string_view name;
    size_t value_pos;
    bool in_body;
  };
  std::string_view request_;
  std::string_view line_;
  std::string_view body_;
  std::vector<Entry> entries_;
  bool scan_ = false;  // too many places: every Get scans the request
};

// The n-th occurrence (0 and 1 mean the first), counted over the request line and then the
// body, where every occurrence counts.
bool GetUrlParameterN(std::string_view request, std::string_view name, int n, std::string& value,
                      size_t size);
// Name of the n-th parameter whose name starts with prefix (not decoded). True when not empty.
bool GetUrlParameterName(std::string_view request, std::string_view prefix, int n,
                         std::string& name, size_t size);
// Value from the body only (any match counts); true only when the value is not empty.
bool GetFormParameter(std::string_view request, std::string_view name, std::string& value,
                      size_t size);
bool GetFormParameterN(std::string_view request, std::string_view name, int n, std::string& value,
                       size_t size);

// True when a parameter of the request could hold a NUL, which the lookups above would cut or
// split at: a raw NUL or a "%00" in the request line, or in the body (a multipart body only once
// ParseMultipart rewrote it, multipart_rewritten; before that its file parts are data).
bool ParametersHoldNul(std::string_view request, bool multipart_rewritten = false);

// The decoding of parameter values: "%xx" to its byte (a "%" without two hex digits stays), "+"
// to a blank, trailing bytes of 0x20 or below removed.
std::string DecodeParameterValue(std::string_view raw);

// Files uploaded with one request. They live in a directory of their own under TEMP in the
// private data directory, made on the first upload and removed with everything in it when the
// object goes (at the end of the request), so concurrent requests never see each other's files.
// One thread.
class RequestUploads {
 public:
  RequestUploads() = default;
  RequestUploads(const RequestUploads&) = delete;
  RequestUploads& operator=(const RequestUploads&) = delete;
  ~RequestUploads();

  // Stores data under the reduced file name (SafeUploadFileName), replacing an earlier upload of
  // the same name. The path, or empty when it could not be written (with a debug line).
  std::string Save(std::string_view file_name, std::string_view data);
  // Where an upload of that (client or reduced) name is, whether or not it exists.
  std::string PathOf(std::string_view file_name) const;
  // The request's directory, empty before the first upload.
  const std::string& directory() const { return directory_; }

 private:
  bool MakeDirectory();
  std::string directory_;
};

// The client's file name reduced to its last component without path or control characters;
// "upload" when nothing usable is left.
std::string SafeUploadFileName(std::string_view client_name);

// Rewrites a multipart/form-data body in place as "name=value&" pairs (values with blank as "+",
// "+", "&" and "?" encoded; a file part gives its reduced file name and is stored in uploads).
// Anything else is left as it was. The rewritten request is logged without passwords.
void ParseMultipart(std::string& request, RequestUploads& uploads);

// Position of the first exact occurrence of pattern within the first length bytes, or npos.
size_t FindBytes(std::string_view buffer, std::string_view pattern, size_t length);
// The part of path after its last "\" or "/".
std::string ExtractFileName(std::string_view path);

// Every occurrence of token (case-insensitive; an "@@" token matches only where "@@" stands)
// replaced by value; the text is cut to size - 1 characters.
void ReplaceToken(std::string& text, std::string_view token, std::string_view value, size_t size);
// The same with the value percent-encoded for a URL.
void ReplaceTokenUrlEncoded(std::string& text, std::string_view token, std::string_view value,
                            size_t size);
// The same with the value HTML-escaped, and an optional width suffix after the token (":N" pads
// after, ":-N" pads in front, both cut the value to N characters).
void ReplaceTokenHtmlEscaped(std::string& text, std::string_view token, std::string_view value,
                             size_t size);
// HTML text of text: "&", "<", ">" and the double quote as character references, and the
// apostrophe as "&#39;" unless kept (or "&apos;", the XML name). ReplaceTokenHtmlEscaped keeps it.
enum class HtmlApostrophe { kKept, kEscaped, kNamed };
std::string HtmlEscape(std::string_view text, HtmlApostrophe apostrophe = HtmlApostrophe::kEscaped);
// The URL encoding ReplaceTokenUrlEncoded uses.
std::string UrlEncodeValue(std::string_view value);
