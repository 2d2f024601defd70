// Relay B for the two-relay route tests: the relay program on a data root and instance of its
// own, free ports, an SSL web port with the shared test certificate, and a VASP account made
// with the account tool as an operator makes one.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "route_tls_certificates.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace route_test {

class SecondRelay {
 public:
  // Starts relay B with account / password as an MM7 VASP; waits up to 30 s for its SSL port.
  ::testing::AssertionResult Start(const std::string& account, const std::string& password,
                                   const std::string& instance) {
    const std::string b = home_.dir();
    const std::string& certs = SharedTestCertificates();
    if (certs.empty()) return ::testing::AssertionFailure() << "openssl failed";
    std::filesystem::copy_file(certs + "key.pem", b + "SSL.KEY");
    std::filesystem::copy_file(certs + "cert.pem", b + "SSL.CRT");
    ssl_port_ = testing_support::FreePort();
    testing_support::WriteFile(
        home_ / "TOLVEX.INI", "[TOLVEX]\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
                                  "\r\nWebPortSSL=" + std::to_string(ssl_port_) +
                                  "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
                                  "\r\nHostName=relay-b.test\r\nDebug=Yes\r\n");
    testing_support::WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n");
    testing_support::WriteFile(home_ / "password.txt", password + "\n");
    platform::UniqueFd in(::open((home_ / "password.txt").c_str(), O_RDONLY));
    platform::SpawnOptions tool;
    tool.stdin_fd = in.get();
    tool.environment = {"ZORVAT_HOME=" + b};
    int code = -1;
    if (!platform::RunProcess({testing_support::ProgramDirectory() + "/Tolvacc", "add", account,
                               "password=-", "mm7=1"},
                              tool, 30000, &code) ||
        code != 0)
      return ::testing::AssertionFailure() << "Tolvacc failed: " << code;
    relay_ = std::make_unique<testing_support::ProgramRun>(
        "Tolvex", home_.path(), instance + "-" + std::to_string(::getpid()));
    if (!relay_->Start()) return ::testing::AssertionFailure() << "Tolvex did not start";
    if (!testing_support::WaitFor(
            [&] {
              return relay_->Stderr().find("Using SSL web port " + std::to_string(ssl_port_)) !=
                     std::string::npos;
            },
            std::chrono::seconds(30)))
      return ::testing::AssertionFailure() << relay_->Stderr();
    return ::testing::AssertionSuccess();
  }

  uint16_t ssl_port() const { return ssl_port_; }
  const testing_support::TempDir& home() const { return home_; }
  std::string Stderr() const { return relay_ ? relay_->Stderr() : std::string(); }
  // Messages B has stored (.MMS files below its store).
  size_t StoredMessages() const {
    size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(home_ / "TOLVEXDATA", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
      if (it->path().extension() == ".MMS") ++n;
    return n;
  }

 private:
  testing_support::TempDir home_;
  std::unique_ptr<testing_support::ProgramRun> relay_;
  uint16_t ssl_port_ = 0;
};

}  // namespace route_test
