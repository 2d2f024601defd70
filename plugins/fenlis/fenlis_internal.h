// Shared pieces of libFenlis.so: owning OpenSSL pointers, the certificate files and texts.
#pragma once

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace fenlis {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// The server's files in the data root: private key, self-signed certificate, sign request,
// and the certificate a certificate authority signed (installed by the operator).
std::string KeyPath();
std::string CertificatePath();
std::string SignRequestPath();
std::string SignedCertificatePath();

// A key and the certificate chain (leaf first) that belongs to it.
struct ServerCredentials {
  PkeyPtr key;
  std::vector<X509Ptr> chain;
  bool signed_by_authority = false;  // the chain came from SSL.CA
};

// Loads the key and the first of SSL.CA and SSL.CRT whose leaf matches it. False with the
// reason in *reason.
bool LoadServerCredentials(ServerCredentials& out, std::string* reason);

// Changes whenever one of the four files is written, replaced or removed.
std::string CredentialStamp();

// True when text is an IPv4 or IPv6 address rather than a host name.
bool IsIpAddress(const std::string& text);

// Copies value into a caller's buffer, cut to fit with its NUL.
void CopyText(char* text, size_t text_size, std::string_view value);

// The calling thread's OpenSSL error queue as one line (emptied); empty when none.
std::string TakeOpenSslErrors();

}  // namespace fenlis
