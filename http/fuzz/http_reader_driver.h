// One input through every reader of outside HTTP bytes: the completeness test, the chunk
// unframer, the header getters, the parameter lookups, the multipart rewriter and ProcessRead on
// a socket pair. Shared by the libFuzzer target and the randomised test. Checks its own
// invariants with abort(), so a fuzzer or a test sees a broken one as a crash.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/http_message.h"
#include "http/request_parameters.h"

namespace http_fuzz {

// Inputs larger than this are cut, so one write fills the socket pair without blocking.
constexpr size_t kMaxInput = 65536;

inline void Check(bool condition) {
  if (!condition) std::abort();
}

inline void RunCodecs(std::string_view input) {
  size_t complete = IsHttpMessageComplete(input);
  Check(complete <= input.size());
  bool faulty = false;
  HttpChunkComplete(input, &faulty);
  std::string copy(input);
  size_t before = copy.size();
  HttpChunkStrip(copy, &faulty);
  Check(copy.size() <= before);
  std::string body_copy(input);
  Check(FindBodyStart(body_copy) <= input.size());
  Check(BodyStartOf(input) <= input.size());
  Check(FindHeaderEnd(input) <= input.size());
  GetContentLength(input);
  GetHttpStatusCode(input);
  GetUserAgent(input);
  GetHostHeader(input);
  std::string user, password, value;
  GetBasicAuthorization(input, user, password);
  GetHeaderValue(input, "Content-Type:", 100);
  RedactForLog(input);
  GetUrlParameter(input, "Phone", value, 200);
  Check(value.size() < 200);
  GetUrlParameterN(input, "Phone", 3, value, 200);
  GetFormParameter(input, "Text", value, 200);
  GetUrlParameterName(input, "SMPPOption_", 2, value, 200);
  std::string rewritten(input);
  {
    RequestUploads uploads;
    ParseMultipart(rewritten, uploads);
    // Whatever the client named its files, they stay inside the request's directory.
    if (!uploads.directory().empty()) {
      std::string path = uploads.PathOf(std::string(input.substr(0, 300)));
      Check(path.compare(0, uploads.directory().size(), uploads.directory()) == 0);
      Check(path.find('/', uploads.directory().size()) == std::string::npos);
    }
  }
  // A request that passes the NUL check gives no parameter value with a NUL in it.
  if (!ParametersHoldNul(rewritten, true)) {
    for (std::string_view name : {"Phone", "Text"}) {
      GetUrlParameter(rewritten, name, value, 200);
      Check(value.find('\0') == std::string::npos);
    }
  }
}

// ProcessRead over a socket pair holding the whole input, until it reports no more requests.
inline void RunProcessRead(std::string_view input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  int size = static_cast<int>(kMaxInput * 4);
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  size_t sent = 0;
  while (sent < input.size()) {
    ssize_t n =
        ::send(fds[1], input.data() + sent, input.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fds[1], SHUT_WR);
  std::string request, remainder;
  int count = 0;
  while (ProcessRead(fds[0], nullptr, request, remainder)) {
    Check(!request.empty());
    Check(++count <= static_cast<int>(input.size()));
    RequestUploads uploads;
    ParseMultipart(request, uploads);
  }
  Check(request.empty());
  ::close(fds[0]);
  ::close(fds[1]);
}

inline void RunOne(const uint8_t* data, size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  RunCodecs(input);
  RunProcessRead(input);
}

}  // namespace http_fuzz
