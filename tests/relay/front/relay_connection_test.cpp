// The connection handler in-process over a socket pair: pipelined requests, the hooks of the
// front ends, the masked request dump, and a seeded fuzz of PDU bodies and header blocks.
#include "relay/front/relay_connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "http/http_message.h"
#include "relay/core/relay_settings.h"

namespace {

// Sends input, ends the sending side, and returns every byte the handler answered up to its
// close.
std::string Exchange(const std::string& input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return "socketpair failed";
  std::thread handler([fd = fds[1]] { ThreadProcessConnection(fd, nullptr); });
  std::thread writer([fd = fds[0], &input] {
    size_t sent = 0;
    while (sent < input.size()) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
  });
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fds[0], buffer, sizeof buffer, 0)) > 0) out.append(buffer, n);
  writer.join();
  handler.join();
  ::close(fds[0]);
  return out;
}

std::string Post(const std::string& path, const std::string& type, const std::string& body,
                 const std::string& version = "HTTP/1.1") {
  return "POST " + path + " " + version + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

const std::string kMms = "application/vnd.wap.mms-message";
const std::string kNotifyResp("\x8C\x83\x98t1\0\x8D\x90\x95\x81", 10);

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class RelayConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProcessReadIdleSecondsForTests(2);
    RelaySettingsRecord() = RelaySettings();
    SetRelayFrontHandlers({});
  }
  void TearDown() override {
    SetRelayFrontHandlers({});
    SetProcessReadIdleSecondsForTests(180);
  }
};

TEST_F(RelayConnection, PipelinedRequestsAndClose) {
  std::string two = Post("/", kMms, kNotifyResp) + Post("/", kMms, kNotifyResp);
  std::string out = Exchange(two);
  EXPECT_EQ(Count(out, "HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\n"), 2u) << out;

  // HTTP/1.0 and "Connection: close" end the connection after the first answer.
  out = Exchange(Post("/", kMms, kNotifyResp, "HTTP/1.0") + Post("/", kMms, kNotifyResp));
  EXPECT_EQ(Count(out, "200 OK"), 1u) << out;
  EXPECT_NE(out.find("HTTP/1.0 200 OK\r\nConnection: Close\r\n"), std::string::npos);
  std::string close_req = Post("/", kMms, kNotifyResp);
  close_req.insert(close_req.find("\r\n") + 2, "Connection: close\r\n");
  out = Exchange(close_req + Post("/", kMms, kNotifyResp));
  EXPECT_EQ(Count(out, "200 OK"), 1u) << out;

  // Keep-alive switched off by the setting.
  RelaySettingsRecord().enable_keep_alive = false;
  out = Exchange(two);
  EXPECT_EQ(Count(out, "200 OK"), 1u) << out;
}

TEST_F(RelayConnection, FrontEndHooksAndTheirKeepAlive) {
  std::vector<std::string> seen;
  RelayFrontHandlers h;
  auto answer = [&seen](const char* name) {
    return [&seen, name](RelayRequest& req) {
      seen.push_back(name);
      SendMm1Ok(req.sock, req.session, req.http11, req.keep_alive);
    };
  };
  h.admin = answer("admin");
  h.mm7 = answer("mm7");
  h.retrieval = answer("retrieval");
  h.send_req = answer("send");
  SetRelayFrontHandlers(h);
  std::string get_mm7 = "GET /mm7/x HTTP/1.1\r\n\r\n";
  std::string out = Exchange(get_mm7 + get_mm7 + "GET http://h/admin/p HTTP/1.1\r\n\r\n" +
                             "GET /ADMIN HTTP/1.1\r\n\r\n");
  // mm7 keeps the connection; the admin page closes it.
  EXPECT_EQ(seen, (std::vector<std::string>{"mm7", "mm7", "admin"}));
  seen.clear();
  Exchange(Post("/", kMms, std::string("\x8C\x80\x98z\0\x8D\x92", 7)) + "GET /MZ/abc HTTP/1.1\r\n\r\n");
  EXPECT_EQ(seen, (std::vector<std::string>{"send", "retrieval"}));
  seen.clear();
  // A POST of another type only reaches the pages of the second dispatch.
  out = Exchange(Post("/mm7", "text/xml", "<x/>") + Post("/other", "text/plain", "x"));
  EXPECT_EQ(seen, (std::vector<std::string>{"mm7"}));
  EXPECT_NE(out.find("HTTP/1.0 500 Internal Error"), std::string::npos);
}

TEST_F(RelayConnection, RequestDumpMasksCredentials) {
  struct Case {
    std::string request;
    std::string secret;
    std::string kept;
  };
  const Case cases[] = {
      {"POST /localSystem=Sec1ret HTTP/1.1\r\n\r\n", "Sec1ret", "/localSystem=*****"},
      {"POST /mm7/acct=Sec2ret/x HTTP/1.1\r\n\r\n", "Sec2ret", "/mm7/acct=*****/x"},
      {"GET /x HTTP/1.1\r\nAuthorization: Basic U2VjM3JldA==\r\n\r\n", "U2VjM3JldA", "GET /x"},
      {"GET /USER?user=bob&password=Sec4ret HTTP/1.1\r\n\r\n", "Sec4ret", "user=bob"},
      {Post("/USER", "application/x-www-form-urlencoded", "user=bob&password=Sec5ret"),
       "Sec5ret", "user=bob"},
  };
  for (const Case& c : cases) {
    std::string masked = MaskRequestForLog(c.request);
    EXPECT_EQ(masked.find(c.secret), std::string::npos) << masked;
    EXPECT_NE(masked.find(c.kept), std::string::npos) << masked;
  }
  std::string pdu = Post("/", kMms, kNotifyResp);
  EXPECT_EQ(MaskRequestForLog(pdu), pdu);
}

// Mutated PDUs and header blocks: cut headers, 0x1F lengths, huge Content-Lengths, random
// bytes. Nothing may crash or hang; the sanitizers watch the rest.
TEST_F(RelayConnection, SeededFuzzOfPdusAndHeaders) {
  SetProcessReadIdleSecondsForTests(1);
  std::mt19937 rng(20261227);
  const std::string bodies[] = {
      kNotifyResp,
      std::string("\x8C\x8D\x98", 3),                     // cut Transaction-ID
      std::string("\x8C\x8B\x98\x1F\xFF\xFF\xFF\x7F", 8),  // 0x1F length far past the end
      std::string("\x8D\x1F\x05\x8C\x84", 5),
      std::string("\x8C\x86\x8D", 3),
      std::string("\x8C"),
  };
  for (int round = 0; round < 1000; ++round) {
    std::string body = bodies[rng() % std::size(bodies)];
    for (int m = rng() % 4; m > 0 && !body.empty(); --m) {
      body[rng() % body.size()] = static_cast<char>(rng() % 256);
    }
    if (rng() % 3 == 0) body += std::string(rng() % 40, static_cast<char>(rng() % 256));
    std::string request = Post(rng() % 2 ? "/" : "/eaif/x", kMms, body);
    switch (rng() % 5) {
      case 0:
        request.resize(rng() % request.size());  // cut anywhere
        break;
      case 1:
        request.replace(request.find("Content-Length: ") + 16, 1, "99999999999999999999");
        break;
      case 2:
        request.insert(request.find("\r\n") + 2, "Connection:\r\nContent-Type:\r\n");
        break;
      default:
        break;
    }
    RelaySettingsRecord().route_eaif_delivery_report = rng() % 2;
    Exchange(request + request);
  }
}

// PDUs whose header blocks carry 0x1F value lengths (From, Content-Type, a report's date), with
// the uintvar after them and the bytes around it mutated; and the GET path with random paths,
// queries, ranges and profile headers. Nothing may crash or hang.
TEST_F(RelayConnection, SeededFuzzOfValueLengthsAndTheGetPath) {
  SetProcessReadIdleSecondsForTests(1);
  std::mt19937 rng(8201);
  const std::string blocks[] = {
      std::string("\x8C\x80\x98t1\0\x8D\x92\x89\x1F\x0A\x80+4477001\0", 20),  // From
      std::string("\x8C\x84\x98t2\0\x8D\x92\x84\x1F\x10\xB3\x89", 12),       // Content-Type
      std::string("\x8C\x86\x8D\x92\x8B" "id\0\x85\x1F\x04\x02\x12\x34", 13),
      std::string("\x8C\x87\x8D\x92\x1F\x81\x80\x80\x80\x00", 10),  // a 5-octet uintvar
  };
  for (int round = 0; round < 600; ++round) {
    std::string body = blocks[rng() % std::size(blocks)];
    size_t at = body.find('\x1F');
    if (at != std::string::npos && at + 1 < body.size() && rng() % 2) {
      body[at + 1] = static_cast<char>(rng() % 2 ? 0xFF : rng() % 256);  // length past the end
    }
    for (int m = rng() % 3; m > 0; --m) body[rng() % body.size()] = static_cast<char>(rng() % 256);
    if (rng() % 3 == 0) body.resize(rng() % body.size());
    Exchange(Post(rng() % 2 ? "/" : "/eaif/x", kMms, body));
  }
  const std::string paths[] = {"/",          "/MZ/",        "/MZ/abcdefgh", "/x.mms",
                               "/20261227/05/ABCDEF01.mms", "/../../etc/passwd",
                               "/%00%ff%",   "/a?b=c&d",    std::string(5000, 'p'), "//"};
  const std::string headers[] = {"Range: bytes=0-5\r\n",     "Range: bytes=-\r\n",
                                 "x-wap-profile: \"http://p\r\n", "Connection: keep-alive\r\n",
                                 "Host:\r\n",                "Content-Length: -1\r\n",
                                 "Cookie: " + std::string(3000, 'c') + "\r\n", "\x01\x02\r\n"};
  for (int round = 0; round < 400; ++round) {
    std::string request = std::string(rng() % 5 == 0 ? "HEAD " : "GET ") +
                          paths[rng() % std::size(paths)] +
                          (rng() % 2 ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n");
    for (int h = rng() % 4; h > 0; --h) request += headers[rng() % std::size(headers)];
    request += "\r\n";
    if (rng() % 4 == 0) request.resize(rng() % request.size());
    std::string answer = Exchange(request + (rng() % 2 ? request : ""));
    if (request.find("\r\n\r\n") != std::string::npos && request.size() < 4096) {
      EXPECT_EQ(answer.rfind("HTTP/1.", 0), 0u) << request.substr(0, 200);
    }
  }
}

}  // namespace
