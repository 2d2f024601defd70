// Reading one HTTP message from a connection (pipelining, chunked bodies, size limits), taking
// header blocks apart, and writing responses, lines and files back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Size limits of every HTTP reader, read once from [PARLEN] at start-up.
struct HttpSettings {
  // MaxHttpRequestSize: bytes one request (header and body) may take; more is refused with 413.
  size_t max_request_size = size_t{64} << 20;
  // MaxHttpResponseSize: bytes one response may take; more fails the fetch.
  size_t max_response_size = size_t{64} << 20;
  // PHPEnable: local PHP pages are served in-process by the HTTP client.
  bool php_enable = false;
};

// The settings in force (the defaults until ReadHttpSettings ran). Read without locks.
const HttpSettings& GetHttpSettings();
// Reads MaxHttpRequestSize, MaxHttpResponseSize (bytes; empty or 0 keeps the default, at least
// 1024) and PHPEnable. main, before the listeners start.
void ReadHttpSettings();
// The relay's form: the same two size keys from [TOLVEX] of TOLVEX.INI, no PHP pages. Relay
// main, before the listeners start.
void ReadRelayHttpSettings();
// Replaces the settings. Tests only.
void SetHttpSettingsForTests(const HttpSettings& settings);
// Seconds ProcessRead keeps a quiet connection, and gives a request after its last progress
// (180 by default). Tests only.
void SetProcessReadIdleSecondsForTests(int seconds);

// Why ProcessRead returned. Every refusal has been answered; the caller closes the connection.
enum class HttpReadOutcome {
  kComplete,    // one request in the buffer
  kIncomplete,  // quiet past the idle limit, peer closed or socket error before the request
  kTimedOut,    // the request was not whole within the idle limit of its first byte: 408 sent
  kTooLarge,    // over MaxHttpRequestSize, by its bytes or by a size it names: 413 sent
  kBadRequest,  // a NUL in the header, or a Content-Length peers could read otherwise: 400 sent
  kStopped,     // the process is stopping
};

// Reads one complete request (remainder first, then the socket, or the SSL session when given)
// into request; a chunked body is unframed. An HTTP/1.1 request that asks "Expect: 100-continue"
// is sent "100 Continue" once its header passed. Bytes past the request become the new
// remainder, which the caller hands back on the next call and drops with the connection. False
// with request empty when no complete request arrived. Blocks: up to the idle limit for the
// first byte, and from there up to the idle limit after the request last made progress (bytes
// at 1 KB/s or faster); a slower request gets 408.
bool ProcessRead(int sock, void* session, std::string& request, std::string& remainder,
                 HttpReadOutcome* outcome = nullptr);

// 0 while the buffered message is incomplete, else the length of the first complete message.
// A reader that only appends to buffer passes the same *resume (0 at first) on every call, so
// the chunks already seen whole are not walked again.
size_t IsHttpMessageComplete(std::string_view buffer, size_t* resume = nullptr);
// True when the chunked body after the header is complete or its framing is faulty
// (*framing_error set). resume as for IsHttpMessageComplete.
bool HttpChunkComplete(std::string_view buffer, bool* framing_error, size_t* resume = nullptr);
// Removes the chunk framing in place, leaving header and plain body. True when the last chunk
// was reached or the framing is faulty; the buffer is unchanged while the body is incomplete.
bool HttpChunkStrip(std::string& buffer, bool* framing_error);

// Offset just after the empty line that ends the header block; 0 when none yet.
size_t FindHeaderEnd(std::string_view text);
// Offset of the body: an empty line may hold blanks and CRs, and an LF followed by a lone CR
// ends the header (that CR becomes LF). The text's length when there is no empty line.
size_t FindBodyStart(std::string& text);
// The same offset without rewriting the lone CR.
size_t BodyStartOf(std::string_view text);

// Position just after name (case-insensitive) where it stands at the start of text or right
// after a control character; std::string_view::npos otherwise.
size_t FindHeaderName(std::string_view text, std::string_view name);
// Value of the header line "name" (with its colon): blanks after the colon skipped, up to the
// first control character, at most size - 1 characters. Empty when absent. Only the header
// block is searched.
std::string GetHeaderValue(std::string_view header, std::string_view name, size_t size);
// Decimal value of "Content-Length:" (blanks and tabs skipped), 0 when absent (saturates
// instead of overflowing).
uint64_t GetContentLength(std::string_view header);
// True when "Transfer-encoding:" names chunked.
bool IsChunkedMessage(std::string_view header);
// Status number of an "HTTP/" status line, 0 when there is none.
uint16_t GetHttpStatusCode(std::string_view buffer);
// User and password of "Authorization: Basic"; both empty otherwise. False when absent.
bool GetBasicAuthorization(std::string_view header, std::string& user, std::string& password);
// "User-agent:" value (at most 100 characters, blanks kept).
std::string GetUserAgent(std::string_view header);
// "Host:" value (at most 100 characters, up to the first blank).
std::string GetHostHeader(std::string_view header);

// Appends line (its CR and LF dropped, so a value from outside cannot add a header) after a CR
// LF when the block does not already end in one; the block is cut to block_size - 1.
void AppendHeaderLine(std::string& block, std::string_view line, size_t block_size);
// AppendHeaderLine unless a line of the block already starts with the line's name (up to and
// including its first colon, case-insensitive).
void AddHeaderLine(std::string& block, std::string_view line, size_t block_size);
// The text without CR, LF and other control bytes, safe inside one header line.
std::string SanitizeHeaderValue(std::string_view value);

// A message for the debug log: the values of "Authorization:" headers and of parameters whose
// name holds "password" or "passwd" or ends in "pin" or "key" replaced by "*****".
std::string RedactForLog(std::string_view message);

// Sends text and CR LF in one write. True when all went out. Blocks.
bool SendLine(int sock, void* session, std::string_view text);
// Writes until every byte went out; false (with a debug line) on a failed write. Blocks.
bool SendData(int sock, void* session, const void* data, size_t length);
inline bool SendData(int sock, void* session, std::string_view data) {
  return SendData(sock, session, data.data(), data.size());
}
// Sends the open file from its start in 16384-byte blocks, leading text in front; checks after
// each block that the client is still there. Blocks.
bool SendAFile(int sock, void* session, int fd, std::string_view leading_text = {});
// The same, reading through ReadFileWithRetry and without the connection check.
bool SendAFileWithRetry(int sock, void* session, int fd, std::string_view leading_text = {});
