// An accounting server for the relay/core tests: python's http.server on 127.0.0.1 (port 0),
// which logs every request target with the client's port (one port per connection) and answers
// each with the text last given to Answer ("OK" before).
#pragma once

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/plugin_test_support.h"
#include "support/test_support.h"
#include "support/web_test_support.h"

namespace relay_testing {

// Records requests as pairs of client port and target, so a test can tell which of them shared a
// connection. Start launches the script and waits for its port file; the test then steers the
// replies through answer.txt and collects what arrived from requests.log. Requests empties the log
// as it reads, so each call covers one stage of a test.
struct Logged {
  std::string port;
  std::string target;
};

class AccountingServer {
 public:
  bool Start() {
    testing_support::WriteFile(site_ / "server.py", kServer);
    if (!python_.Start({"python3", site_ / "server.py", site_.path()}, site_ / "py.log"))
      return false;
    if (!web_testing::WaitFor([&] { return testing_support::Exists(site_ / "port"); },
                              std::chrono::seconds(20)))
      return false;
    base_ = "http://127.0.0.1:" + testing_support::ReadFile(site_ / "port") + "/acct";
    return true;
  }
  const std::string& base() const { return base_; }
  // The script reads this file for each request, so a new text applies from the next one on,
  // without a restart.
  void Answer(const std::string& text) { testing_support::WriteFile(site_ / "answer.txt", text); }
  // The requests since the last call.
  std::vector<Logged> Requests() {
    std::vector<Logged> out;
    std::istringstream in(testing_support::ReadFile(site_ / "requests.log"));
    Logged one;
    while (in >> one.port >> one.target) out.push_back(one);
    // The script opens the log for appending at each request and so creates it again. A request is
    // logged before it is answered, so call this once the answers are in.
    std::remove((site_ / "requests.log").c_str());
    return out;
  }

 private:
  // With HTTP/1.1 and a Content-Length the connection stays open, so two requests over one
  // connection carry the same port.
  static constexpr const char* kServer = R"(
import http.server, os, sys
d = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        with open(os.path.join(d, "requests.log"), "a") as f:
            f.write("%d %s\n" % (self.client_address[1], self.path))
        try:
            body = open(os.path.join(d, "answer.txt"), "rb").read()
        except OSError:
            body = b"OK"
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
with open(os.path.join(d, "port.tmp"), "w") as f:
    f.write(str(s.server_address[1]))
os.rename(os.path.join(d, "port.tmp"), os.path.join(d, "port"))
s.serve_forever()
)";
  testing_support::TempDir site_;
  plugin_testing::ChildProgram python_;
  std::string base_;
};

}  // namespace relay_testing
