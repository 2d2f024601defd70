// Socket readers: select with the idle timeout, FIONREAD, then exactly what is waiting.
#include "relay/mail/socket_readers.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "platform/clock.h"
#include "runtime/debug_log.h"
#include "runtime/plugin_binding.h"
#include "runtime/stop_flag.h"

namespace {

// Tested between reads, so a text can pass it by the size of one read: at most 65536 bytes more
// from a plain socket.
constexpr size_t kMaxReply = 1048576;
constexpr size_t kTerminatorWindow = 5 + 512;

// Everything but kData ends the caller's loop: kIdle is a timeout, kNoData a closed connection,
// kError a failure or the stop flag. Text received before it stays with the caller.
enum class Step { kData, kIdle, kNoData, kError };

// One read of decrypted bytes from a TLS session whose socket is readable.
Step ReadSession(void* session, std::string& text, uint64_t* last_data_ms, std::string_view tag,
                 const char* no_data_text, size_t* received) {
  char buffer[16384];
  // Without a bound sslRecv the -1 takes the same path as a failed read.
  int n = Fenlis().sslRecv ? Fenlis().sslRecv(session, buffer, sizeof buffer) : -1;
  if (n < 0) {
    DebugLog(tag, "SSL read failed");
    return Step::kError;
  }
  if (n == 0) {
    DebugLog(tag, no_data_text);
    return Step::kNoData;
  }
  for (int i = 0; i < n; ++i)
    if (buffer[i] == '\0') buffer[i] = ' ';
  text.append(buffer, static_cast<size_t>(n));
  *received += static_cast<size_t>(n);
  *last_data_ms = platform::SteadyMillis();
  return Step::kData;
}

// Waits for data and appends what is waiting (NUL bytes as blanks). keep: when false the data
// is read and counted in *received but not stored.
Step ReadSome(int sock, std::string& text, uint64_t* last_data_ms, int timeout_seconds,
              std::string_view tag, const char* no_data_text, size_t* received,
              void* session = nullptr) {
  // The time runs from *last_data_ms, which the caller keeps across calls, so a slow sender has
  // the full timeout again after each piece of data.
  const uint64_t limit = static_cast<uint64_t>(timeout_seconds) * 1000;
  for (;;) {
    uint64_t now = platform::SteadyMillis();
    // Tested before the subtraction below, so the wait handed to poll is positive. With a limit of
    // 30000 ms and the last data 12000 ms ago, poll gets 18000.
    if (now - *last_data_ms >= limit) return Step::kIdle;
    // A peer that stays silent must not hold up a stop.
    if (IsStopping()) {
      DebugLog(tag, "stopping: the wait for the peer ends");
      return Step::kError;
    }
    // The stop event wakes poll at once, and the next round's IsStopping test then ends the wait.
    pollfd p[2] = {{sock, POLLIN, 0}, {StopEvent().fd(), POLLIN, 0}};
    int wait = static_cast<int>(limit - (now - *last_data_ms));
    int r = ::poll(p, 2, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      DebugLogF(tag, "select failed, WSAGetLastError reports %lu", static_cast<unsigned long>(errno));
      return Step::kError;
    }
    if (r == 0) return Step::kIdle;
    if (p[0].revents == 0) continue;  // the stop event: the test above ends the wait
    if (session) return ReadSession(session, text, last_data_ms, tag, no_data_text, received);
    int waiting = 0;
    if (::ioctl(sock, FIONREAD, &waiting) != 0) {
      DebugLogF(tag, "ioctlsocket failed, WSAGetLastError reports %lu",
                static_cast<unsigned long>(errno));
      return Step::kError;
    }
    // A readable socket with nothing waiting is how the peer's close shows up.
    if (waiting <= 0) {
      DebugLog(tag, no_data_text);
      return Step::kNoData;
    }
    char buffer[65536];
    // What does not fit the buffer stays in the socket for the next call: of 100000 waiting bytes,
    // 65536 are read now and 34464 later.
    size_t want = std::min<size_t>(static_cast<size_t>(waiting), sizeof buffer);
    ssize_t n = ::recv(sock, buffer, want, 0);
    if (n < 0) {
      // Going round again repeats the idle and stop tests, so a stream of signals cannot stretch
      // the wait.
      if (errno == EINTR) continue;
      DebugLogF(tag, "recv failed, WSAGetLastError reports %lu", static_cast<unsigned long>(errno));
      return Step::kError;
    }
    if (n == 0) {
      DebugLog(tag, no_data_text);
      return Step::kNoData;
    }
    for (ssize_t i = 0; i < n; ++i)
      if (buffer[i] == '\0') buffer[i] = ' ';
    text.append(buffer, static_cast<size_t>(n));
    *received += static_cast<size_t>(n);
    *last_data_ms = platform::SteadyMillis();
    return Step::kData;
  }
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// The final line of an SMTP reply when it has arrived: nullptr while it is incomplete.
bool FinalSmtpLine(std::string_view text, std::string_view* final_line) {
  size_t pos = 0;
  while (pos < text.size()) {
    // CR LF is looked for first; a bare LF ends a line only when no CR LF follows anywhere in the
    // rest of the text.
    size_t crlf = text.find("\r\n", pos);
    size_t end;
    size_t next;
    if (crlf != std::string_view::npos) {
      end = crlf;
      next = crlf + 2;
    } else {
      size_t lf = text.find('\n', pos);
      if (lf == std::string_view::npos) return false;  // this line's end has not arrived
      end = lf;
      next = lf + 1;
    }
    std::string_view line = text.substr(pos, end - pos);
    // The blank in fourth place marks the last line: "250-SIZE" is passed over and "250 OK" ends
    // the reply. The length test comes first because the four indexes depend on it.
    if (line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) &&
        line[3] == ' ') {
      *final_line = line;
      return true;
    }
    pos = next;
  }
  return false;
}

}  // namespace

std::string DotStuffed(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  // The text's first character counts as a line start, so ".a\n.b" becomes "..a\n..b". After that
  // only an LF starts a line, which covers CR LF too.
  bool line_start = true;
  for (char c : text) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  return out;
}

bool WaitForResponseSMTP(int sock, std::string& text, int timeout_seconds) {
  return WaitForResponseSMTP(sock, nullptr, text, timeout_seconds);
}

bool WaitForResponseSMTP(int sock, void* session, std::string& text, int timeout_seconds) {
  constexpr std::string_view kTag = "WaitForResponseSMTP";
  text.clear();
  uint64_t last = platform::SteadyMillis();
  size_t received = 0;
  // A view into text, whose buffer may move when a read appends. It is therefore set again after
  // the loop before it is used.
  std::string_view final_line;
  for (;;) {
    if (FinalSmtpLine(text, &final_line)) break;
    // A reply that reaches the cap without a final line leaves here and fails in the test after
    // the loop.
    if (text.size() >= kMaxReply) break;
    // Bytes already decrypted wait inside the session, not on the socket.
    if (session && Fenlis().sslDataPending && Fenlis().sslDataPending(session) > 0) {
      if (ReadSession(session, text, &last, kTag, "breaking ... end of data reported on socket",
                      &received) != Step::kData)
        break;
      continue;
    }
    // Reached only when the session reports no buffered bytes. poll cannot see those and could
    // wait out the timeout while the end of the reply is already here.
    if (ReadSome(sock, text, &last, timeout_seconds, kTag,
                 "breaking ... end of data reported on socket", &received,
                 session) != Step::kData) {
      break;
    }
  }
  // All exits of the loop meet here, and only a complete final line counts. On false, text still
  // holds what did arrive.
  if (!FinalSmtpLine(text, &final_line)) {
    DebugLogF(kTag, "WSAGetLastError reports %lu -- received %lu bytes",
              static_cast<unsigned long>(errno), static_cast<unsigned long>(text.size()));
    if (!text.empty()) DebugLog(kTag, text);
    return false;
  }
  // Judged by the final line alone: "354 go" gives true, "550 no" false. FinalSmtpLine guarantees
  // at least four characters, so index 0 exists.
  return final_line[0] == '2' || final_line[0] == '3' || final_line[0] == '0';
}

bool WaitForResponsePOP3(int sock, std::string& text, int timeout_seconds) {
  constexpr std::string_view kTag = "WaitForResponsePOP3";
  text.clear();
  uint64_t last = platform::SteadyMillis();
  size_t received = 0;
  for (;;) {
    // Any finished line gives true, a negative answer as well; the caller has to look at the text.
    if (text.find('\n') != std::string::npos) return true;
    if (text.size() >= kMaxReply) return false;
    if (ReadSome(sock, text, &last, timeout_seconds, kTag, "ioctlsocket reports no more data",
                 &received) != Step::kData) {
      return text.find('\n') != std::string::npos;
    }
  }
}

bool WaitForResponseMultiLinePOP3(int sock, std::string& text, size_t* length,
                                  int timeout_seconds, bool* overflow) {
  constexpr std::string_view kTag = "WaitForResponseMultiLinePOP3";
  text.clear();
  if (overflow) *overflow = false;
  uint64_t last = platform::SteadyMillis();
  size_t received = 0;
  bool dropped = false;
  // Past the keep limit only the latest bytes are looked at for the terminator.
  std::string tail;
  // Each return goes through here, so *length and *overflow are set on every path. Dropped data
  // turns even a found terminator into false.
  auto finish = [&](bool ok) {
    if (length) *length = text.size();
    if (overflow) *overflow = dropped;
    return ok && !dropped;
  };
  auto find_terminator = [](std::string_view data, size_t from) -> size_t {
    // The position is that of the line end before the dot, so the cut takes that line end too:
    // "+OK\r\nab\r\n.\r\n" gives 7 and leaves "+OK\r\nab". npos is the largest size_t, so min
    // picks the earlier hit or the only one.
    size_t a = data.find("\r\n.\r\n", from);
    size_t b = data.find("\n.\n", from);
    return std::min(a, b);
  };
  for (;;) {
    if (!dropped) {
      // A negative answer has no terminator to wait for. The LF is awaited so that the caller gets
      // the whole line.
      if (!text.empty() && text[0] == '-' && text.find('\n') != std::string::npos) {
        return finish(false);
      }
      size_t from = text.size() > kTerminatorWindow ? text.size() - kTerminatorWindow : 0;
      size_t at = find_terminator(text, from);
      if (at != std::string::npos) {
        text.resize(at);
        return finish(true);
      }
      if (text.size() > kMultiLineKeepLimit) {
        DebugLogF(kTag, "answer longer than %lu bytes: the rest is read and dropped",
                  static_cast<unsigned long>(kMultiLineKeepLimit));
        dropped = true;
        // Taken before text is cut, since the bytes past the limit may hold the beginning of the
        // terminator.
        tail = text.substr(text.size() - kTerminatorWindow);
        text.resize(kMultiLineKeepLimit);
      }
    } else {
      if (find_terminator(tail, 0) != std::string::npos) return finish(true);
      // The tail has just been searched whole; its last 517 bytes stay so that a terminator split
      // between two reads is found in the next round.
      if (tail.size() > kTerminatorWindow) tail.erase(0, tail.size() - kTerminatorWindow);
    }
    std::string& into = dropped ? tail : text;
    Step step = ReadSome(sock, into, &last, timeout_seconds, kTag,
                         "ioctlsocket reports no more data", &received);
    if (step != Step::kData) {
      if (step == Step::kIdle) DebugLog(kTag, "WSAGetLastError reports timeout error");
      DebugLogF(kTag, "WSAGetLastError reports %lu", static_cast<unsigned long>(errno));
      return finish(false);
    }
  }
}

LineRead CommandLineReader::ReadLine(std::string& line, int timeout_ms) {
  // Lives across the reads of one line: once the buffer has been cleared, the remainder may look
  // short enough to pass as a command.
  bool too_long = false;
  for (;;) {
    const size_t lf = pending_.find('\n');
    if (lf != std::string::npos) {
      // The CR is cut only when it stands right before the LF, and lf > 0 guards an LF at the very
      // start. "QUIT\r\n" has its LF at 5 and gives length 4.
      const size_t length = lf > 0 && pending_[lf - 1] == '\r' ? lf - 1 : lf;
      too_long = too_long || length > line_max_;
      if (!too_long) line.assign(pending_, 0, length);
      // Only this line is removed; commands sent along with it stay for the next calls.
      pending_.erase(0, lf + 1);
      return too_long ? LineRead::kTooLong : LineRead::kLine;
    }
    // The rest of an over-long line is dropped as it comes.
    if (pending_.size() > line_max_ + 1) {
      // One byte over the maximum is still allowed without an LF, as it may be the CR. With a
      // maximum of 512, 513 bytes can still become a valid line and 514 cannot.
      too_long = true;
      pending_.clear();
    }
    // Each Fill starts its own timeout, so it limits the silence between pieces, not the time for
    // the whole line.
    if (!Fill(timeout_ms)) return LineRead::kEnd;
  }
}

bool CommandLineReader::Fill(int timeout_ms) {
  // Fixed once, so interrupted or empty polls do not extend the wait.
  const uint64_t deadline = platform::SteadyMillis() + static_cast<uint64_t>(timeout_ms);
  for (;;) {
    const uint64_t now = platform::SteadyMillis();
    if (now >= deadline || IsStopping()) return false;
    pollfd fds[2] = {{sock_, POLLIN, 0}, {StopEvent().fd(), POLLIN, 0}};
    // Waits in slices of at most a second, so the stop flag is tested again at least that often.
    int ready = ::poll(fds, 2, static_cast<int>(std::min<uint64_t>(deadline - now, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    if (ready == 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[16384];
    ssize_t n = ::recv(sock_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // A closed connection (0) and a failed read both end the wait; bytes already in pending_ stay
    // there.
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i) {
      if (buffer[i] == '\0') buffer[i] = ' ';
    }
    pending_.append(buffer, static_cast<size_t>(n));
    return true;
  }
}
