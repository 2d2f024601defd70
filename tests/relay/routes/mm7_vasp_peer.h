// The VASP fixture of peers/mm7_vasp.py run as a child process: start it on a kernel-chosen
// port, read what it recorded per request, make a test certificate for its TLS mode.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace route_test {

// One request as the fixture recorded it: the head as received, the body, the meta fields.
struct VaspRequest {
  std::string head;
  std::string body;
  std::map<std::string, std::string> meta;
  std::string Meta(const std::string& key) const {
    auto it = meta.find(key);
    return it == meta.end() ? std::string() : it->second;
  }
};

class VaspPeer {
 public:
  VaspPeer() = default;
  VaspPeer(const VaspPeer&) = delete;
  VaspPeer& operator=(const VaspPeer&) = delete;
  ~VaspPeer() { Stop(); }

  // Starts the fixture with its options (see the top of mm7_vasp.py; --port 0 and --out are
  // added) recording into out_dir, and waits up to 20 s for its port. False when it did not
  // come up; Output() then says why.
  bool Start(const std::string& out_dir, const std::vector<std::string>& options) {
    out_ = out_dir;
    if (out_.empty() || out_.back() != '/') out_ += "/";
    log_ = out_ + "fixture.txt";
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        std::string(ZORVAT_SOURCE_DIR) + "/tests/relay/routes/peers/mm7_vasp.py",
        "--port",
        "0",
        "--out",
        out_};
    argv.insert(argv.end(), options.begin(), options.end());
    ::mkdir(out_.c_str(), 0770);
    platform::UniqueFd fd(::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    platform::SpawnOptions spawn;
    spawn.stdout_fd = fd.get();
    if (!platform::SpawnProcess(argv, spawn, &pid_)) return false;
    return testing_support::WaitFor(
        [&] {
          const std::string text = testing_support::ReadFile(log_);
          const size_t eol = text.find('\n');
          if (eol == std::string::npos) return false;
          port_ = static_cast<uint16_t>(std::atoi(text.c_str()));
          return port_ != 0;
        },
        std::chrono::seconds(20));
  }

  void Stop() {
    if (pid_ > 0) platform::KillProcessTree(pid_);
    pid_ = 0;
  }

  uint16_t port() const { return port_; }
  const std::string& out() const { return out_; }
  std::string Output() const { return testing_support::ReadFile(log_); }
  std::string Connections() const { return testing_support::ReadFile(out_ + "connections.log"); }

  // How many requests are recorded (their meta file written).
  size_t Count() const {
    size_t n = 0;
    while (testing_support::Exists(Name(n + 1) + ".meta")) ++n;
    return n;
  }
  // Waits up to timeout for at least n recorded requests.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    return testing_support::WaitFor([&] { return Count() >= n; }, timeout);
  }
  // Request n, counted from 1 in arrival order.
  VaspRequest Request(size_t n) const {
    VaspRequest r;
    const std::string base = Name(n);
    r.head = testing_support::ReadFile(base + ".head");
    r.body = testing_support::ReadFile(base + ".body");
    const std::string meta = testing_support::ReadFile(base + ".meta");
    for (size_t at = 0; at < meta.size();) {
      size_t eol = meta.find('\n', at);
      if (eol == std::string::npos) eol = meta.size();
      const std::string line = meta.substr(at, eol - at);
      const size_t eq = line.find('=');
      if (eq != std::string::npos) r.meta[line.substr(0, eq)] = line.substr(eq + 1);
      at = eol + 1;
    }
    return r;
  }

 private:
  std::string Name(size_t n) const {
    char name[16];
    std::snprintf(name, sizeof name, "%04zu", n);
    return out_ + name;
  }

  std::string out_;
  std::string log_;
  pid_t pid_ = 0;
  uint16_t port_ = 0;
};

// Runs curl -s --max-time 20 with args, its standard output into out; curl's exit code (-1 when
// it did not run).
inline int Curl(std::vector<std::string> args, const std::string& out) {
  args.insert(args.begin(), {"curl", "-s", "--max-time", "20"});
  platform::UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
  platform::SpawnOptions spawn;
  spawn.stdout_fd = fd.get();
  int code = -1;
  if (!platform::RunProcess(args, spawn, 30000, &code)) return -1;
  return code;
}

// Writes key.pem and cert.pem into dir (with "/") for subject name 127.0.0.1, or another name
// for the wrong-host case. False when openssl failed.
inline bool MakeTestCertificate(const std::string& dir, const std::string& name = "127.0.0.1") {
  const std::string alt = name.find_first_not_of("0123456789.") == std::string::npos
                              ? "subjectAltName=IP:" + name
                              : "subjectAltName=DNS:" + name;
  platform::SpawnOptions quiet;
  int code = -1;
  return platform::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                               "-keyout", dir + "key.pem", "-out", dir + "cert.pem", "-days", "2",
                               "-subj", "/CN=" + name, "-addext", alt},
                              quiet, 60000, &code) &&
         code == 0;
}

}  // namespace route_test
