// Certificates the TLS route tests share. The SSL plug-in reads the trusted store once, when it
// starts, so every test of a process trusts the same file: made once, SSL_CERT_FILE set to it
// for the rest of the process.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "mm7_vasp_peer.h"
#include "support/test_support.h"

namespace route_test {

// The folder (with "/") of cert.pem and key.pem for 127.0.0.1, other/ (a certificate for
// 127.0.0.1 nobody trusts) and wrong/ (trusted, for the host vasp.example); empty when openssl
// failed. bundle.pem, the trusted store, holds cert.pem and wrong/cert.pem.
inline const std::string& SharedTestCertificates() {
  static testing_support::TempDir dir;
  static const std::string made = [] {
    const std::string d = dir.dir();
    std::filesystem::create_directories(d + "other");
    std::filesystem::create_directories(d + "wrong");
    if (!MakeTestCertificate(d) || !MakeTestCertificate(d + "other/") ||
        !MakeTestCertificate(d + "wrong/", "vasp.example"))
      return std::string();
    testing_support::WriteFile(d + "bundle.pem",
                               testing_support::ReadFile(d + "cert.pem") +
                                   testing_support::ReadFile(d + "wrong/cert.pem"));
    ::setenv("SSL_CERT_FILE", (d + "bundle.pem").c_str(), 1);
    return d;
  }();
  return made;
}

}  // namespace route_test
