// Relay B of the two-relay route tests: a second Tolvex started as a process on its own data
// root and instance, with free ports, an SSL web port whose certificate (for 127.0.0.1) the test
// process trusts, and the VASP account acme made by the account tool.
#pragma once

#include <fcntl.h>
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

// Files below dir whose name ends with suffix, any depth.
inline size_t CountFiles(const std::string& dir, const std::string& suffix) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().ends_with(suffix)) ++n;
  }
  return n;
}

// The password of relay B's account acme.
inline constexpr const char* kRelayBPassword = "Acme7Secret";

// Starts relay B on b_home (instance named after tag and this process); ssl_port receives its
// SSL web port. Waits up to 30 s for the port.
inline ::testing::AssertionResult StartRelayB(const testing_support::TempDir& b_home,
                                              const std::string& tag,
                                              std::unique_ptr<testing_support::ProgramRun>& relay,
                                              uint16_t& ssl_port) {
  const std::string b = b_home.dir();
  const std::string& certs = SharedTestCertificates();
  if (certs.empty()) return ::testing::AssertionFailure() << "openssl failed";
  std::filesystem::copy_file(certs + "key.pem", b + "SSL.KEY");
  std::filesystem::copy_file(certs + "cert.pem", b + "SSL.CRT");
  ssl_port = testing_support::FreePort();
  testing_support::WriteFile(b_home / "TOLVEX.INI",
                             "[TOLVEX]\r\nWebPort=" + std::to_string(testing_support::FreePort()) +
                                 "\r\nWebPortSSL=" + std::to_string(ssl_port) +
                                 "\r\nSMTPPort=" + std::to_string(testing_support::FreePort()) +
                                 "\r\nHostName=relay-b.test\r\nDebug=Yes\r\n");
  testing_support::WriteFile(b_home / "PARLEN.INI", "[PARLEN]\r\n");
  testing_support::WriteFile(b_home / "password.txt", std::string(kRelayBPassword) + "\n");
  platform::UniqueFd in(::open((b_home / "password.txt").c_str(), O_RDONLY));
  platform::SpawnOptions tool;
  tool.stdin_fd = in.get();
  tool.environment = {"ZORVAT_HOME=" + b};
  int code = -1;
  if (!platform::RunProcess(
          {testing_support::ProgramDirectory() + "/Tolvacc", "add", "acme", "password=-", "mm7=1"},
          tool, 30000, &code) ||
      code != 0)
    return ::testing::AssertionFailure() << "Tolvacc failed: " << code;
  relay = std::make_unique<testing_support::ProgramRun>("Tolvex", b_home.path(),
                                                        tag + "-b-" + std::to_string(::getpid()));
  if (!relay->Start()) return ::testing::AssertionFailure() << "Tolvex did not start";
  const std::string ready = "Using SSL web port " + std::to_string(ssl_port);
  if (!testing_support::WaitFor([&] { return relay->Stderr().find(ready) != std::string::npos; },
                                std::chrono::seconds(30)))
    return ::testing::AssertionFailure() << relay->Stderr();
  return ::testing::AssertionSuccess();
}

}  // namespace route_test
