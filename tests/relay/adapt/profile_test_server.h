// A profile server for the adaptation and retrieval tests: python's http.server on 127.0.0.1
// (port 0) serving the files of its folder by the target's last segment ("index" for none; 404 for
// others) and logging every request target.
#pragma once

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/plugin_test_support.h"
#include "support/test_support.h"
#include "support/web_test_support.h"

namespace adapt_testing {

// Lets tests see over real HTTP which profile URLs are fetched and how often. Start has to come
// first: it writes the script, makes the folder for the files, launches python and builds base()
// from the port the script reports. After that the test and the server talk through the shared
// folder alone, with Serve adding files and Requests reading the log. UaProf builds profile texts
// to serve or to parse directly.
class ProfileServer {
 public:
  bool Start() {
    testing_support::WriteFile(site_ / "server.py", kServer);
    std::filesystem::create_directories(site_ / "files");
    if (!python_.Start({"python3", site_ / "server.py", site_.path()}, site_ / "py.log"))
      return false;
    // The script names the port file just before it starts to serve, so its presence means that
    // the socket is bound and the number complete.
    if (!web_testing::WaitFor([&] { return testing_support::Exists(site_ / "port"); },
                              std::chrono::seconds(20)))
      return false;
    base_ = "http://127.0.0.1:" + testing_support::ReadFile(site_ / "port") + "/";
    return true;
  }
  // The URL base, "/"-ended.
  const std::string& base() const { return base_; }
  void Serve(const std::string& name, const std::string& body) {
    // The script opens the file anew for each request, so a file added or changed while the server
    // runs counts from the next request on.
    testing_support::WriteFile(site_.dir() + "files/" + name, body);
  }
  // Every request target so far.
  std::vector<std::string> Requests() const {
    // The log is read whole and not cleared, so counts grow over a test.
    std::vector<std::string> out;
    std::istringstream in(testing_support::ReadFile(site_ / "requests.log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }

 private:
  // The target is logged before the answer goes out, so a client that has its answer will find its
  // request in the log. Content-Length is needed because HTTP/1.1 keeps the connection open. The
  // port is written under a temporary name and renamed, so a half-written number is not seen.
  static constexpr const char* kServer = R"(
import http.server, os, sys, urllib.parse
d = sys.argv[1]
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        with open(os.path.join(d, "requests.log"), "a") as f:
            f.write(self.path + "\n")
        name = os.path.basename(urllib.parse.urlparse(self.path).path) or "index"
        try:
            body = open(os.path.join(d, "files", name), "rb").read()
            self.send_response(200)
        except OSError:
            body = b"missing"
            self.send_response(404)
        self.send_header("Content-Type", "text/xml")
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
  // Members are destroyed in reverse order, so the child program goes before the folder it works
  // in.
  testing_support::TempDir site_;
  plugin_testing::ChildProgram python_;
  std::string base_;
};

// A UAProf document with the given screen, accept list and optional extra elements.
inline std::string UaProf(const std::string& screen, const std::vector<std::string>& accept,
                          const std::string& extra = "") {
  // The extra elements come before the accept list, and an empty list still yields the element
  // with an empty bag.
  std::string text =
      "<?xml version=\"1.0\"?>\n<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\""
      " xmlns:prf=\"http://www.wapforum.org/profiles/UAPROF/ccppschema-20010430#\">\n"
      "<rdf:Description rdf:ID=\"Profile\">\n"
      "  <prf:ScreenSize>" +
      screen + "</prf:ScreenSize>\n" + extra + "  <prf:MmsCcppAccept>\n    <rdf:Bag>\n";
  for (const std::string& a : accept) text += "      <rdf:li>" + a + "</rdf:li>\n";
  text += "    </rdf:Bag>\n  </prf:MmsCcppAccept>\n</rdf:Description>\n</rdf:RDF>\n";
  return text;
}

}  // namespace adapt_testing
