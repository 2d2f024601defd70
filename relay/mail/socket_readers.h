// The socket readers the relay's SMTP and POP3 code share: a whole SMTP reply, one POP3 line,
// and a POP3 multi-line answer up to its terminator. Each waits at most timeout seconds of
// idle time (counted from the last data) and hands back everything received, NUL bytes as
// blanks. Any thread; blocks.
#pragma once

#include <cstddef>
#include <string>

// True when a complete reply arrived (its final line "ddd " ended) and that line begins with
// '2', '3' or '0'. Reads at most 1 MB.
bool WaitForResponseSMTP(int sock, std::string& text, int timeout_seconds);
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
