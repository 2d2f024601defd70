// The socket readers the relay's SMTP and POP3 code share: a whole SMTP reply, one POP3 line,
// and a POP3 multi-line answer up to its terminator. Each waits at most timeout seconds of
// idle time (counted from the last data) and hands back everything received, NUL bytes as
// blanks. Any thread; blocks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The text of an SMTP DATA or POP3 RETR: a "." that begins a line is doubled, so no line of it
// ends the transfer early.
std::string DotStuffed(std::string_view text);

// True when a complete reply arrived (its final line "ddd " ended) and that line begins with
// '2', '3' or '0'. Reads at most 1 MB.
bool WaitForResponseSMTP(int sock, std::string& text, int timeout_seconds);
// The same over the TLS session on sock (null: the plain socket).
bool WaitForResponseSMTP(int sock, void* session, std::string& text, int timeout_seconds);
// True when the text received holds a line end (CR LF or LF). Reads at most 1 MB.
bool WaitForResponsePOP3(int sock, std::string& text, int timeout_seconds);

// What the multi-line reader keeps: the first 10 MB and 16 KB; past that it reads on to the
// terminator but stores nothing more.
constexpr size_t kMultiLineKeepLimit = 10485760 + 16384;
// True when the terminator CRLF "." CRLF (or LF "." LF) arrived; text then ends before it
// and *length (when given) is its size. A first line beginning with '-' (a negative answer)
// ends the read at once with false. *overflow (when given) is set when data past the keep
// limit was dropped; the result is false then, though the read went on to the terminator.
bool WaitForResponseMultiLinePOP3(int sock, std::string& text, size_t* length,
                                  int timeout_seconds, bool* overflow = nullptr);

// How a command line read ended.
enum class LineRead { kLine, kTooLong, kEnd };

// The command lines of one server connection (SMTP, POP3), read from one buffer so that lines
// sent together are each handed out in turn, NUL bytes as blanks. Every wait also ends on the
// stop flag. One thread.
class CommandLineReader {
 public:
  CommandLineReader(int sock, size_t line_max) : sock_(sock), line_max_(line_max) {}
  // One line up to its LF, without CR LF. kTooLong: a line over line_max bytes, read to its
  // end and dropped whole. kEnd on timeout_ms of silence, a closed connection or the stop flag.
  LineRead ReadLine(std::string& line, int timeout_ms);
  // Waits up to timeout_ms for bytes and appends them to pending(); false on a silence, a
  // closed connection or the stop flag.
  bool Fill(int timeout_ms);
  // The bytes read but not yet handed out.
  std::string& pending() { return pending_; }

 private:
  int sock_;
  size_t line_max_;
  std::string pending_;
};
