// Peers of the mail road tests: the aiosmtpd sink, the dnslib name server, dovecot's POP3
// server and dnsmasq, each a child process on loopback that announces its port.
#pragma once

#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "plugins/plugin_test_support.h"
#include "support/test_support.h"
#include "support/web_test_support.h"
#include "text/text_format.h"

namespace mail_testing {

// The bytes as upper-case hex digits, as queue files carry binary data.
inline std::string HexOf(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += Printf("%02X", c);
  return out;
}

inline std::string PeerScript(const std::string& name) {
  return std::string(MAIL_PEER_DIR) + "/" + name;
}

inline bool HavePython(const std::string& module) {
  return ::system(("/usr/bin/python3 -c 'import " + module + "' >/dev/null 2>&1").c_str()) == 0;
}

// A child that prints "READY <port>" once it listens.
class Peer {
 public:
  bool Start(const std::vector<std::string>& argv) {
    if (!child_.Start(argv, dir_ / "peer.log")) return false;
    bool ready = web_testing::WaitFor(
        [&] { return testing_support::ReadFile(dir_ / "peer.log").find("READY ") != std::string::npos; },
        std::chrono::seconds(20));
    if (!ready) return false;
    std::string log = testing_support::ReadFile(dir_ / "peer.log");
    port_ = static_cast<uint16_t>(std::stoi(log.substr(log.find("READY ") + 6)));
    return true;
  }
  void Stop() { child_.Stop(); }
  uint16_t port() const { return port_; }
  const testing_support::TempDir& dir() const { return dir_; }
  std::string Log() const { return testing_support::ReadFile(dir_ / "peer.log"); }

 private:
  testing_support::TempDir dir_;
  plugin_testing::ChildProgram child_;
  uint16_t port_ = 0;
};

struct SinkMessage {
  std::string mail_from;
  std::vector<std::string> rcpt;
  std::string data;
};

// The aiosmtpd sink: messages, RCPT attempts and AUTH attempts as it logged them.
class SmtpSink : public Peer {
 public:
  bool Start(const std::string& host = "127.0.0.1", uint16_t port = 0,
             const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/python3", PeerScript("smtp_sink.py"), host,
                                     std::to_string(port), dir() / "out"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Peer::Start(argv);
  }
  std::vector<SinkMessage> Messages() const {
    std::vector<SinkMessage> out;
    for (int n = 1;; ++n) {
      std::string base = dir() / ("out/msg-" + std::to_string(n));
      if (!testing_support::Exists(base + ".eml")) break;
      SinkMessage m;
      m.data = testing_support::ReadFile(base + ".eml");
      std::istringstream env(testing_support::ReadFile(base + ".env"));
      std::getline(env, m.mail_from);
      for (std::string line; std::getline(env, line);) m.rcpt.push_back(line);
      out.push_back(m);
    }
    return out;
  }
  std::string RcptLog() const { return testing_support::ReadFile(dir() / "out/rcpt.log"); }
  std::string AuthLog() const { return testing_support::ReadFile(dir() / "out/auth.log"); }
};

// A self-signed certificate and key for 127.0.0.1 made by openssl: dir/cert.pem, dir/key.pem.
inline bool MakeLoopbackCertificate(const std::string& dir) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                          "-addext subjectAltName=IP:127.0.0.1 -keyout " + dir + "/key.pem -out " +
                          dir + "/cert.pem >/dev/null 2>&1";
  return ::system(cmd.c_str()) == 0;
}

}  // namespace mail_testing
