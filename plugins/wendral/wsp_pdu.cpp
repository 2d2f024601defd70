// WSP connection-mode PDUs and the WTP PDUs that carry them (bytes only, no sockets).
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "wendral_internal.h"

namespace wendral {

namespace {

// Turns headers, HTTP-style requests and session messages into WSP bytes, wraps those in WTP
// packets, and reads answers back into HTTP text. The encoders append to byte vectors; the
// decoders move a Reader forward, so each read starts where the last one ended. ParseHttpRequest
// feeds EncodeMethod, whose bytes go into WtpInvoke; on the way back DecodeWtp strips the
// transport header before DecodeConnectReply or DecodeReply gets the data. No state is kept
// between calls, so retries and the order of segments are the caller's work.
constexpr uint32_t kSduSize = 65000;

// Well-known header field names, indexed by their code (0x00-0x2E).
constexpr const char* kFieldNames[] = {"Accept",
                                       "Accept-Charset",
                                       "Accept-Encoding",
                                       "Accept-Language",
                                       "Accept-Ranges",
                                       "Age",
                                       "Allow",
                                       "Authorization",
                                       "Cache-Control",
                                       "Connection",
                                       "Content-Base",
                                       "Content-Encoding",
                                       "Content-Language",
                                       "Content-Length",
                                       "Content-Location",
                                       "Content-MD5",
                                       "Content-Range",
                                       "Content-Type",
                                       "Date",
                                       "Etag",
                                       "Expires",
                                       "From",
                                       "Host",
                                       "If-Modified-Since",
                                       "If-Match",
                                       "If-None-Match",
                                       "If-Range",
                                       "If-Unmodified-Since",
                                       "Location",
                                       "Last-Modified",
                                       "Max-Forwards",
                                       "Pragma",
                                       "Proxy-Authenticate",
                                       "Proxy-Authorization",
                                       "Public",
                                       "Range",
                                       "Referer",
                                       "Retry-After",
                                       "Server",
                                       "Transfer-Encoding",
                                       "Upgrade",
                                       "User-Agent",
                                       "Vary",
                                       "Via",
                                       "Warning",
                                       "WWW-Authenticate",
                                       "Content-Disposition"};

// Well-known content types by code; gaps are types no answer of ours carries.
struct ContentType {
  uint8_t code;
  const char* name;
};
constexpr ContentType kContentTypes[] = {
    {0x00, "*/*"},
    {0x01, "text/*"},
    {0x02, "text/html"},
    {0x03, "text/plain"},
    {0x08, "text/vnd.wap.wml"},
    {0x09, "text/vnd.wap.wmlscript"},
    {0x0C, "multipart/mixed"},
    {0x0D, "multipart/form-data"},
    {0x0F, "multipart/alternative"},
    {0x10, "application/*"},
    {0x12, "application/x-www-form-urlencoded"},
    {0x14, "application/vnd.wap.wmlc"},
    {0x15, "application/vnd.wap.wmlscriptc"},
    {0x1D, "image/gif"},
    {0x1E, "image/jpeg"},
    {0x1F, "image/tiff"},
    {0x20, "image/png"},
    {0x21, "image/vnd.wap.wbmp"},
    {0x23, "application/vnd.wap.multipart.mixed"},
    {0x27, "application/xml"},
    {0x28, "text/xml"},
    {0x29, "application/vnd.wap.wbxml"},
    {0x33, "application/vnd.wap.multipart.related"},
    {0x3E, "application/vnd.wap.mms-message"},
};

struct MethodCode {
  const char* name;
  uint8_t code;
  bool with_body;
};
constexpr MethodCode kMethods[] = {{"GET", 0x40, false},   {"OPTIONS", 0x41, false},
                                   {"HEAD", 0x42, false},  {"DELETE", 0x43, false},
                                   {"TRACE", 0x44, false}, {"POST", 0x60, true},
                                   {"PUT", 0x61, true}};

// Writes seven bits per byte, highest group first, with the top bit set on every byte but the
// last. Groups are collected from the low end and emptied in reverse: 300 gives 44 and 2 and goes
// out as 0x82 0x2C. The do loop makes 0 yield one byte.
void PutUintvar(Bytes& out, uint32_t value) {
  uint8_t groups[5];
  int n = 0;
  do {
    groups[n++] = value & 0x7F;
    value >>= 7;
  } while (value && n < 5);
  while (n-- > 0) out.push_back(static_cast<uint8_t>(groups[n] | (n ? 0x80 : 0)));
}

// A reader over one PDU; every read checks what remains.
struct Reader {
  const uint8_t* p;
  size_t left;
  bool ok = true;
  bool Byte(uint8_t* b) {
    if (!left) return ok = false;
    *b = *p++;
    --left;
    return true;
  }
  // Inverse of PutUintvar: each byte shifts seven bits in from the right, so 0x82 0x2C becomes 2 *
  // 128 + 44 = 300. Five bytes are enough for 32 bits; a fifth byte that still announces another
  // one fails, which bounds the loop on bad input.
  bool Uintvar(uint32_t* value) {
    *value = 0;
    for (int i = 0; i < 5; ++i) {
      uint8_t b;
      if (!Byte(&b)) return false;
      *value = (*value << 7) | (b & 0x7F);
      if (!(b & 0x80)) return true;
    }
    return ok = false;
  }
  bool Skip(size_t n) {
    if (n > left) return ok = false;
    p += n;
    left -= n;
    return true;
  }
  // A NUL-ended text (a leading quote byte 0x7F or '"' dropped).
  bool Text(std::string* text) {
    const void* end = std::memchr(p, 0, left);
    if (!end) return ok = false;
    const size_t n = static_cast<const uint8_t*>(end) - p;
    size_t from = (n && (p[0] == 0x7F || p[0] == '"')) ? 1 : 0;
    text->assign(reinterpret_cast<const char*>(p) + from, n - from);
    return Skip(n + 1);
  }
};

// Control bytes would let a header value start another header.
std::string Clean(std::string_view text) {
  std::string out;
  for (unsigned char c : text)
    if (c >= 0x20 && c != 0x7F) out += static_cast<char>(c);
  return out;
}

// Writes the form that Reader::Text reads. A first byte of 0x80 or more would look like a
// well-known code to the decoder, so 0x7F goes before it as a quote. An empty text becomes a lone
// NUL, which keeps names and values in step.
void PutText(Bytes& out, std::string_view text) {
  const std::string clean = Clean(text);
  if (!clean.empty() && static_cast<unsigned char>(clean[0]) >= 0x80) out.push_back(0x7F);
  out.insert(out.end(), clean.begin(), clean.end());
  out.push_back(0);
}

// Every header goes as an application header (token name, text value): a WSP decoder takes
// any header in that form, and no value needs a binary encoding of its own.
Bytes EncodeHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  Bytes out;
  for (const auto& [name, value] : headers) {
    const std::string token = Clean(name);
    // A name that starts at 0x80 or above would be taken for a field code, and an empty one would
    // put a lone NUL where a name belongs, so such a header is left out whole.
    if (token.empty() || static_cast<unsigned char>(token[0]) >= 0x80) continue;
    PutText(out, token);
    PutText(out, value);
  }
  return out;
}

const char* ContentTypeName(uint8_t code) {
  for (const ContentType& t : kContentTypes)
    if (t.code == code) return t.name;
  return "application/octet-stream";
}

// Compares the whole string without regard to case, so "text/html; charset=utf-8" finds no entry
// and EncodeMethod sends it as text. 0xFF can mean no match because the table's codes stay below
// 0x80.
uint8_t ContentTypeCode(const std::string& name) {
  for (const ContentType& t : kContentTypes)
    if (strcasecmp(t.name, name.c_str()) == 0) return t.code;
  return 0xFF;
}

// Content-type value: a well-known code, a text, or a general form whose media type is read.
bool ReadContentType(Reader& r, std::string* type) {
  uint8_t b;
  if (!r.left) return false;
  b = *r.p;
  if (b >= 0x80) {
    r.Byte(&b);
    *type = ContentTypeName(b & 0x7F);
    return true;
  }
  if (b >= 0x20) return r.Text(type);
  uint32_t length = b;
  r.Byte(&b);
  if (b == 31 && !r.Uintvar(&length)) return false;
  if (length > r.left) return false;
  Reader inner{r.p, length};
  // r passes the whole value here, parameters included, so the caller continues at the first
  // header. With 03 94 81 EA the length is 3, 0x94 names code 0x14, and the last two bytes are
  // passed over unread.
  r.Skip(length);
  if (!inner.left) return false;
  if (*inner.p >= 0x80) {
    inner.Byte(&b);
    *type = ContentTypeName(b & 0x7F);
    return true;
  }
  return inner.Text(type);
}

std::string ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Status";
  }
}

// Each run of WSP codes maps to consecutive HTTP codes: 0x44 is 4 past 0x40, the start of the 400
// run, and gives 404. 0 means that no run holds the code, and DecodeReply then rejects the reply.
int HttpStatus(uint8_t code) {
  struct Range {
    uint8_t first, last;
    int http;
  };
  constexpr Range kRanges[] = {{0x10, 0x11, 100}, {0x20, 0x26, 200}, {0x30, 0x37, 300},
                               {0x40, 0x4F, 400}, {0x50, 0x51, 416}, {0x60, 0x65, 500}};
  for (const Range& r : kRanges)
    if (code >= r.first && code <= r.last) return r.http + (code - r.first);
  return 0;
}

bool IsDateField(const std::string& name) {
  for (const char* date : {"Date", "Expires", "Last-Modified", "If-Modified-Since",
                           "If-Unmodified-Since", "Retry-After"})
    if (name == date) return true;
  return false;
}

std::string HttpDate(uint32_t seconds) {
  const time_t t = seconds;
  tm utc{};
  gmtime_r(&t, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

// One header of a Reply as "Name: value", or empty for a value this decoder cannot show.
// Ends false at malformed bytes (or a code page shift, which no gateway of ours sends).
bool ReadHeader(Reader& r, std::string* line) {
  line->clear();
  // The caller must make sure that r is not empty, as DecodeReply does, since this looks at the
  // first byte with no check.
  uint8_t b = *r.p;
  std::string name, value;
  if (b >= 0x80) {
    r.Byte(&b);
    const uint8_t code = b & 0x7F;
    // An unknown code leaves name empty and reading goes on, because the value must still be
    // consumed to reach the next header; the test at the end then drops it.
    if (code < sizeof kFieldNames / sizeof kFieldNames[0]) name = kFieldNames[code];
  } else if (b >= 0x20 && b != 0x7F) {
    if (!r.Text(&name)) return false;
    if (!r.Text(&value)) return false;
    *line = name + ": " + value;
    return true;
  } else {
    return false;
  }
  if (!r.left) return false;
  b = *r.p;
  if (b >= 0x80) {
    r.Byte(&b);
    value = std::to_string(b & 0x7F);
  } else if (b >= 0x20) {
    if (!r.Text(&value)) return false;
  } else {
    uint32_t length = b;
    r.Byte(&b);
    if (b == 31 && !r.Uintvar(&length)) return false;
    if (length > r.left) return false;
    // A long integer (dates, lengths) is shown as its number, a date as an HTTP date; other
    // forms are skipped.
    if (b >= 1 && b <= 4 && length == b) {
      // The bytes come highest first, and four of them just fill n. 85 02 0E 10 is field 0x05,
      // length 2 and 0x0E * 256 + 0x10 = 3600, shown as "Age: 3600".
      uint32_t n = 0;
      for (uint32_t i = 0; i < length; ++i) n = (n << 8) | r.p[i];
      value = IsDateField(name) ? HttpDate(n) : std::to_string(n);
    }
    r.Skip(length);
  }
  // A Content-Length sent by its code is left out because DecodeReply writes one from the body it
  // really holds.
  if (!name.empty() && !value.empty() && strcasecmp(name.c_str(), "Content-Length") != 0)
    *line = name + ": " + value;
  return true;
}

}  // namespace

// Splits text at the first blank line and copies what follows to the body unchanged, zero bytes
// included. In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the URI has 6 - 3 - 1 = 2
// characters; with no second space it runs to the end of the line.
bool ParseHttpRequest(std::string_view text, HttpRequest* request) {
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return false;
  const std::string_view head = text.substr(0, end);
  request->body.assign(text.substr(end + 4));
  size_t line_end = head.find("\r\n");
  const std::string_view first = head.substr(0, line_end);
  const size_t sp1 = first.find(' ');
  if (sp1 == std::string_view::npos) return false;
  const size_t sp2 = first.find(' ', sp1 + 1);
  request->method.assign(first.substr(0, sp1));
  request->uri.assign(
      first.substr(sp1 + 1, sp2 == std::string_view::npos ? first.npos : sp2 - sp1 - 1));
  request->headers.clear();
  request->content_type.clear();
  // head stops short of its last CRLF, so the last header line is found with npos, handled, and
  // then ends the loop.
  while (line_end != std::string_view::npos) {
    const size_t from = line_end + 2;
    line_end = head.find("\r\n", from);
    const std::string_view line =
        head.substr(from, line_end == head.npos ? head.npos : line_end - from);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    // Content-Type is kept apart because EncodeMethod puts it ahead of the other headers in a PDU
    // with a body. Content-Length is dropped, since there the body runs to the end of the PDU.
    if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      request->content_type.assign(value);
    } else if (strcasecmp(name.c_str(), "Content-Length") != 0) {
      request->headers.emplace_back(std::move(name), std::string(value));
    }
  }
  return !request->method.empty() && !request->uri.empty();
}

Bytes EncodeConnect(const std::vector<std::pair<std::string, std::string>>& headers) {
  const Bytes encoded = EncodeHeaders(headers);
  // Capabilities: answers and requests up to one datagram each way (a gateway assumes 1400
  // bytes without them and refuses a larger MMS).
  Bytes capabilities;
  // Each capability is its length, its id and a uintvar. 65000 encodes as 83 FB 68, so with the id
  // each is 4 bytes, and with both length bytes the block comes to 10.
  for (uint8_t id : {0x80, 0x81}) {  // Client-SDU-Size, Server-SDU-Size
    Bytes capability = {id};
    PutUintvar(capability, kSduSize);
    PutUintvar(capabilities, static_cast<uint32_t>(capability.size()));
    capabilities.insert(capabilities.end(), capability.begin(), capability.end());
  }
  Bytes pdu = {0x01, 0x10};  // Connect, WSP 1.0
  PutUintvar(pdu, static_cast<uint32_t>(capabilities.size()));
  PutUintvar(pdu, static_cast<uint32_t>(encoded.size()));
  pdu.insert(pdu.end(), capabilities.begin(), capabilities.end());
  pdu.insert(pdu.end(), encoded.begin(), encoded.end());
  return pdu;
}

bool EncodeMethod(const HttpRequest& request, Bytes* pdu) {
  const MethodCode* method = nullptr;
  for (const MethodCode& m : kMethods)
    if (strcasecmp(m.name, request.method.c_str()) == 0) method = &m;
  if (!method) return false;
  const Bytes headers = EncodeHeaders(request.headers);
  pdu->assign(1, method->code);
  PutUintvar(*pdu, static_cast<uint32_t>(request.uri.size()));
  if (!method->with_body) {
    pdu->insert(pdu->end(), request.uri.begin(), request.uri.end());
    pdu->insert(pdu->end(), headers.begin(), headers.end());
    return true;
  }
  Bytes type;
  const std::string name =
      request.content_type.empty() ? "application/octet-stream" : request.content_type;
  const uint8_t code = ContentTypeCode(name);
  if (code != 0xFF) {
    type.push_back(static_cast<uint8_t>(0x80 | code));
  } else {
    PutText(type, name);
  }
  // This length covers the content type and the headers together; a decoder finds the body by
  // adding it to the end of the URI, so leaving the type out would shift the body.
  PutUintvar(*pdu, static_cast<uint32_t>(type.size() + headers.size()));
  pdu->insert(pdu->end(), request.uri.begin(), request.uri.end());
  pdu->insert(pdu->end(), type.begin(), type.end());
  pdu->insert(pdu->end(), headers.begin(), headers.end());
  pdu->insert(pdu->end(), request.body.begin(), request.body.end());
  return true;
}

Bytes EncodeDisconnect(uint32_t server_session) {
  Bytes pdu = {0x05};
  PutUintvar(pdu, server_session);
  return pdu;
}

std::optional<uint32_t> DecodeConnectReply(const Bytes& pdu) {
  Reader r{pdu.data(), pdu.size()};
  uint8_t type;
  uint32_t session;
  if (!r.Byte(&type) || type != 0x02 || !r.Uintvar(&session)) return std::nullopt;
  return session;
}

std::optional<std::string> DecodeReply(const Bytes& pdu) {
  Reader r{pdu.data(), pdu.size()};
  uint8_t type, status;
  uint32_t headers_length;
  if (!r.Byte(&type) || type != 0x04 || !r.Byte(&status) || !r.Uintvar(&headers_length) ||
      headers_length > r.left)
    return std::nullopt;
  const int http = HttpStatus(status);
  if (!http) return std::nullopt;
  // h is confined to the header block, so a bad header cannot read into the body, while r moves on
  // to the body. In 04 20 01 83 68 69, status 0x20 is 200, h holds 0x83 (text/plain) and r is left
  // with the two bytes of "hi".
  Reader h{r.p, headers_length};
  r.Skip(headers_length);
  std::string content_type;
  std::string text = "HTTP/1.1 " + std::to_string(http) + " " + ReasonPhrase(http) + "\r\n";
  if (headers_length && ReadContentType(h, &content_type) && !content_type.empty())
    text += "Content-Type: " + content_type + "\r\n";
  std::string line;
  while (h.left && ReadHeader(h, &line))
    if (!line.empty()) text += Clean(line) + "\r\n";
  text += "Content-Length: " + std::to_string(r.left) + "\r\n\r\n";
  text.append(reinterpret_cast<const char*>(r.p), r.left);
  return text;
}

// Bit 0 of the first byte marks a retransmission. For tid 0x1234 in class 2 the header is 0E 12 34
// 12, and 0F 12 34 12 when sent again. The tid keeps to 15 bits because the top one tells the
// direction.
Bytes WtpInvoke(uint16_t tid, int transaction_class, bool retransmission, const Bytes& wsp) {
  // Invoke, whole message in one packet (GTR and TTR set); user acknowledgement for class 2.
  Bytes pdu = {static_cast<uint8_t>(0x0E | (retransmission ? 1 : 0)),
               static_cast<uint8_t>((tid >> 8) & 0x7F), static_cast<uint8_t>(tid & 0xFF),
               static_cast<uint8_t>((transaction_class == 2 ? 0x10 : 0) | (transaction_class & 3))};
  pdu.insert(pdu.end(), wsp.begin(), wsp.end());
  return pdu;
}

Bytes WtpAck(uint16_t tid, int psn) {
  // With a psn the top bit is added to the Ack type to announce an item after the header, so psn 3
  // gives 98, the two tid bytes, then 19 03.
  Bytes pdu = {static_cast<uint8_t>(0x18 | (psn >= 0 ? 0x80 : 0)),
               static_cast<uint8_t>((tid >> 8) & 0x7F), static_cast<uint8_t>(tid & 0xFF)};
  if (psn >= 0) {
    pdu.push_back(0x19);  // packet sequence number TPI, one byte
    pdu.push_back(static_cast<uint8_t>(psn));
  }
  return pdu;
}

WtpPdu DecodeWtp(const uint8_t* data, size_t size) {
  WtpPdu pdu;
  if (size < 3) return pdu;
  const uint8_t first = data[0];
  pdu.tid = static_cast<uint16_t>(((data[1] & 0x7F) << 8) | data[2]);
  size_t header = 3;
  switch ((first >> 3) & 0x0F) {
    case 2:
      pdu.type = WtpPdu::kResult;
      break;
    case 3:
      pdu.type = WtpPdu::kAck;
      break;
    case 4:
      pdu.type = WtpPdu::kAbort;
      break;
    case 6:
      if (size < 4) return pdu;
      pdu.type = WtpPdu::kSegmentedResult;
      pdu.psn = data[3];
      header = 4;
      break;
    default:
      return pdu;
  }
  pdu.group_end = first & 0x04;
  pdu.last = first & 0x02;
  // Transport information items follow while the continue bit is set.
  bool more = first & 0x80;
  // Each item is stepped over by its size. Bit 2 chooses the long form with a length byte of its
  // own; otherwise the low two bits are the length, so 0x19 takes 1 + 1 bytes.
  while (more && header < size) {
    const uint8_t tpi = data[header];
    more = tpi & 0x80;
    size_t length = tpi & 0x03;
    size_t item = 1;
    if (tpi & 0x04) {
      if (header + 1 >= size) return WtpPdu();
      length = data[header + 1];
      item = 2;
    }
    header += item + length;
  }
  // An item may claim more bytes than the packet has, and the range copied below would then run
  // backwards. header equal to size is fine and gives empty data.
  if (header > size) return WtpPdu();
  if (pdu.type == WtpPdu::kResult || pdu.type == WtpPdu::kSegmentedResult)
    pdu.data.assign(data + header, data + size);
  return pdu;
}

}  // namespace wendral
