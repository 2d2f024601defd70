// The server certificate of libFenlis.so: its files in the data root, the check that key and
// certificate belong together, and generation of a new key, self-signed certificate and CSR.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <climits>
#include <cstring>

#include "platform/data_root.h"
#include "platform/file_io.h"
#include "plugins/fenlis/fenlis_api.h"
#include "plugins/fenlis/fenlis_internal.h"

namespace fenlis {
namespace {

// PEM files are small; anything larger is not ours.
constexpr size_t kPemLimit = 1 << 20;
// RSA modulus size in bits, passed to EVP_RSA_gen when sslGenerateCertificate makes a new key.
constexpr int kKeyBits = 2048;
// Counted from the moment of generation. notBefore is set 3600 seconds earlier, so a peer whose
// clock runs up to an hour slow still accepts a fresh certificate.
constexpr long kValidDays = 3650;
// Key and certificates are readable by the group of the three programs only.
constexpr mode_t kKeyFileMode = 0640;
constexpr mode_t kCertFileMode = 0640;

// These deleters let the early returns below release whatever was built up to that point.
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct NameFree {
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
};
struct ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct ExtFree {
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
// pop_free releases the elements together with the stack, so an extension that was pushed must not
// be freed by another owner as well.
struct ExtStackFree {
  void operator()(STACK_OF(X509_EXTENSION) * p) const {
    sk_X509_EXTENSION_pop_free(p, X509_EXTENSION_free);
  }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;
using ReqPtr = std::unique_ptr<X509_REQ, ReqFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;
using ExtStackPtr = std::unique_ptr<STACK_OF(X509_EXTENSION), ExtStackFree>;

// Never prompt on a terminal for a pass phrase: an encrypted key simply does not load.
int NoPassphrase(char*, int, int, void*) {
  return -1;
}

// Returns a memory BIO holding its own copy of the file, or null on failure. An empty file gives
// an empty BIO, from which the PEM readers then get no key and no certificate.
BioPtr ReadPemFile(const std::string& path) {
  std::string data;
  if (!platform::ReadWholeFile(path, data, kPemLimit)) return nullptr;
  // BIO_write takes an int length, so this check keeps the casts below from overflowing.
  if (data.size() > static_cast<size_t>(INT_MAX)) return nullptr;
  BIO* mem = BIO_new(BIO_s_mem());
  if (!mem) return nullptr;
  BioPtr bio(mem);
  if (BIO_write(mem, data.data(), static_cast<int>(data.size())) != static_cast<int>(data.size()))
    return nullptr;
  return bio;
}

// Requires a non-null reason and fills it on failure. A missing or unreadable file and a key that
// does not parse get different texts.
PkeyPtr LoadKey(std::string* reason) {
  BioPtr bio = ReadPemFile(KeyPath());
  if (!bio) {
    *reason = "no server key " + KeyPath();
    return nullptr;
  }
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  if (!key) *reason = "cannot read server key " + KeyPath() + ": " + TakeOpenSslErrors();
  return key;
}

// Every certificate of a PEM file, in file order.
std::vector<X509Ptr> LoadChain(const std::string& path) {
  std::vector<X509Ptr> chain;
  BioPtr bio = ReadPemFile(path);
  if (!bio) return chain;
  // A certificate that does not parse ends the loop just as the end of the file does; the ones
  // read before it are kept.
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr))
    chain.emplace_back(cert);
  ERR_clear_error();  // the end of the file reads as an error
  return chain;
}

// Asks whether the certificate could be its own issuer, going by names and key identifiers. The
// signature itself is not verified here.
bool IsSelfIssued(X509* cert) {
  return X509_check_issued(cert, cert) == X509_V_OK;
}

// Turns a null C string from the exported interface into an empty one, so that later code only has
// to test for empty.
std::string Text(const char* value) {
  return value ? std::string(value) : std::string();
}

// Adds one subject field; fields that are empty or that the certificate format refuses (a
// country name that is not two letters) are left out rather than failing the whole request.
void AddNameEntry(X509_NAME* name, const char* field, const std::string& value) {
  if (value.empty() || value.size() > INT_MAX) return;
  // Position -1 with set 0 appends the field as a name component of its own, so the order of the
  // calls is the order of the fields in the subject.
  if (!X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8,
                                  reinterpret_cast<const unsigned char*>(value.data()),
                                  static_cast<int>(value.size()), -1, 0)) {
    // A refused field would otherwise leave its error in the thread's queue, where a later
    // TakeOpenSslErrors would report it for an unrelated failure.
    ERR_clear_error();
  }
}

// The value uses the syntax of OpenSSL configuration files, for instance a leading "critical,"
// marks the extension critical. Null means that the value was refused or that memory ran out.
ExtPtr MakeExtension(X509V3_CTX* ctx, int nid, const std::string& value) {
  return ExtPtr(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value.c_str()));
}

std::string AltNameFor(const std::string& host) {
  return (IsIpAddress(host) ? "IP:" : "DNS:") + host;
}

// Runs one PEM writer against a memory BIO and copies the result. The copy is needed because data
// points into the BIO, which is freed on return. Empty output counts as failure.
template <typename WriteFn>
bool PemText(WriteFn write, std::string* out) {
  BIO* mem = BIO_new(BIO_s_mem());
  if (!mem) return false;
  BioPtr bio(mem);
  if (!write(mem)) return false;
  char* data = nullptr;
  long size = BIO_get_mem_data(mem, &data);
  if (size <= 0 || !data) return false;
  out->assign(data, static_cast<size_t>(size));
  return true;
}

bool WriteFile(const std::string& path, const std::string& data, mode_t mode) {
  platform::WholeFileOptions options;
  options.mode = mode;
  return platform::WriteWholeFile(path, data, options);
}

}  // namespace

// The four file names are appended without a separator, so the data root has to end with its own.
std::string KeyPath() {
  return platform::DataRoot() + "SSL.KEY";
}
std::string CertificatePath() {
  return platform::DataRoot() + "SSL.CRT";
}
std::string SignRequestPath() {
  return platform::DataRoot() + "SSL.CSR";
}
std::string SignedCertificatePath() {
  return platform::DataRoot() + "SSL.CA";
}

bool LoadServerCredentials(ServerCredentials& out, std::string* reason) {
  // Cleared first, so a failed load leaves no key or chain of an earlier call in out.
  out = ServerCredentials{};
  PkeyPtr key = LoadKey(reason);
  if (!key) return false;
  // The authority's certificate wins once the operator has installed one for this key.
  for (bool signed_file : {true, false}) {
    std::vector<X509Ptr> chain =
        LoadChain(signed_file ? SignedCertificatePath() : CertificatePath());
    if (chain.empty()) continue;
    // Only the first certificate is compared with the key, so a file with a chain must start with
    // the leaf. A mismatch is not final: the loop goes on to the next file.
    if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
      ERR_clear_error();
      continue;
    }
    // Moving the key out inside the loop is fine only because the function returns straight after
    // it.
    out.key = std::move(key);
    out.chain = std::move(chain);
    out.signed_by_authority = signed_file;
    return true;
  }
  *reason = "no server certificate matching " + KeyPath() + " (" + CertificatePath() + ")";
  return false;
}

// One line per file: a present file with inode 12, size 1704 and write time 5 adds its path and
// ":12:1704:5", an absent one its path and ":-". The text is therefore never empty, which
// AcquireContext relies on.
std::string CredentialStamp() {
  std::string stamp;
  for (const std::string& path :
       {KeyPath(), CertificatePath(), SignRequestPath(), SignedCertificatePath()}) {
    platform::FileInfo info = platform::StatPath(path);
    stamp += path;
    stamp += info.exists ? ":" + std::to_string(info.ino) + ":" + std::to_string(info.size) + ":" +
                               std::to_string(info.write_time_ns)
                         : ":-";
    stamp += '\n';
  }
  return stamp;
}

bool IsIpAddress(const std::string& text) {
  ASN1_OCTET_STRING* ip = a2i_IPADDRESS(text.c_str());
  if (!ip) {
    ERR_clear_error();
    return false;
  }
  ASN1_OCTET_STRING_free(ip);
  return true;
}

// With text_size 4 the value "abcdef" is stored as "abc" and a NUL. A null or zero-sized buffer is
// left alone, so callers may pass no buffer at all. The cut counts bytes, not characters.
void CopyText(char* text, size_t text_size, std::string_view value) {
  if (!text || text_size == 0) return;
  size_t n = value.size() < text_size - 1 ? value.size() : text_size - 1;
  if (n > 0) std::memcpy(text, value.data(), n);
  text[n] = '\0';
}

// ERR_get_error removes the oldest entry on each call, so the text lists errors in the order they
// occurred, joined by "; ".
std::string TakeOpenSslErrors() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char line[256];
    ERR_error_string_n(code, line, sizeof line);
    if (!text.empty()) text += "; ";
    text += line;
  }
  return text;
}

}  // namespace fenlis

using namespace fenlis;

// Does a full load instead of looking for files: 1 means the key parses and a certificate matches
// it.
extern "C" int sslServerCertExists(void) {
  ServerCredentials credentials;
  std::string reason;
  return LoadServerCredentials(credentials, &reason) ? 1 : 0;
}

// Being loaded from SSL.CA is not enough: a self-issued certificate placed there still gives 0.
extern "C" int sslSignedCertExists(void) {
  ServerCredentials credentials;
  std::string reason;
  if (!LoadServerCredentials(credentials, &reason)) return 0;
  return credentials.signed_by_authority && !IsSelfIssued(credentials.chain.front().get()) ? 1 : 0;
}

// Returns 1 once key, certificate and request are all written, otherwise 0. Version numbers count
// from zero in the encoding, so 2 means an X.509 v3 certificate, which extensions need, and 0 a
// version 1 request. The password becomes the request's challenge password; it does not encrypt
// the key.
extern "C" int sslGenerateCertificate(const char* country, const char* state, const char* city,
                                      const char* company, const char* department, const char* host,
                                      const char* email, const char* password) {
  ERR_clear_error();
  std::string host_name = Text(host);
  // Keeps the common name and the alternative name from being empty.
  if (host_name.empty()) host_name = "localhost";

  PkeyPtr key(EVP_RSA_gen(kKeyBits));
  NamePtr name(X509_NAME_new());
  X509Ptr cert(X509_new());
  ReqPtr request(X509_REQ_new());
  BnPtr serial(BN_new());
  if (!key || !name || !cert || !request || !serial) return 0;

  AddNameEntry(name.get(), "C", Text(country));
  AddNameEntry(name.get(), "ST", Text(state));
  AddNameEntry(name.get(), "L", Text(city));
  AddNameEntry(name.get(), "O", Text(company));
  AddNameEntry(name.get(), "OU", Text(department));
  AddNameEntry(name.get(), "CN", host_name);
  AddNameEntry(name.get(), "emailAddress", Text(email));

  // Self-signed server certificate.
  if (!X509_set_version(cert.get(), 2) ||
      !BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) ||
      !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) ||
      !X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr) ||
      !X509_set_subject_name(cert.get(), name.get()) ||
      !X509_set_issuer_name(cert.get(), name.get()) || !X509_set_pubkey(cert.get(), key.get())) {
    return 0;
  }
  // Issuer and subject are the same certificate because it signs itself. The "hash" value below is
  // computed from the public key in this context, so the key must be set before the extensions are
  // made.
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, std::string> cert_extensions[] = {
      {NID_subject_alt_name, AltNameFor(host_name)},
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_subject_key_identifier, "hash"},
  };
  // X509_add_ext stores a copy, so ext can be freed at the end of each pass.
  for (const auto& [nid, value] : cert_extensions) {
    ExtPtr ext = MakeExtension(&ctx, nid, value);
    if (!ext || !X509_add_ext(cert.get(), ext.get(), -1)) return 0;
  }
  // The signature covers everything set above; a field changed after this line would make it
  // invalid.
  if (!X509_sign(cert.get(), key.get(), EVP_sha256())) return 0;

  // Sign request for a certificate authority, same subject and name.
  if (!X509_REQ_set_version(request.get(), 0) ||
      !X509_REQ_set_subject_name(request.get(), name.get()) ||
      !X509_REQ_set_pubkey(request.get(), key.get())) {
    return 0;
  }
  std::string challenge = Text(password);
  if (!challenge.empty() &&
      !X509_REQ_add1_attr_by_NID(request.get(), NID_pkcs9_challengePassword, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(challenge.data()),
                                 static_cast<int>(challenge.size()))) {
    return 0;
  }
  ExtStackPtr request_extensions(sk_X509_EXTENSION_new_null());
  // The context now points at the request, because the next extension is made for it and not for
  // the certificate.
  X509V3_set_ctx(&ctx, nullptr, nullptr, request.get(), nullptr, 0);
  ExtPtr alt_name = MakeExtension(&ctx, NID_subject_alt_name, AltNameFor(host_name));
  if (!request_extensions || !alt_name ||
      !sk_X509_EXTENSION_push(request_extensions.get(), alt_name.get())) {
    return 0;
  }
  alt_name.release();  // now owned by the stack
  // The extensions become an attribute of the request, so they have to be added before it is
  // signed.
  if (!X509_REQ_add_extensions(request.get(), request_extensions.get()) ||
      !X509_REQ_sign(request.get(), key.get(), EVP_sha256())) {
    return 0;
  }

  // All three texts are complete before the first file is written, so a failed encoding leaves the
  // files on disk as they were.
  std::string key_pem, cert_pem, request_pem;
  // No cipher is given, so the key is stored unencrypted. LoadKey depends on that, since
  // NoPassphrase supplies no pass phrase.
  if (!PemText(
          [&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr,
                                            nullptr) == 1;
          },
          &key_pem) ||
      !PemText([&](BIO* bio) { return PEM_write_bio_X509(bio, cert.get()) == 1; }, &cert_pem) ||
      !PemText([&](BIO* bio) { return PEM_write_bio_X509_REQ(bio, request.get()) == 1; },
               &request_pem)) {
    return 0;
  }
  OPENSSL_cleanse(challenge.data(), challenge.size());
  // SSL.CA is not touched. If it was issued for the previous key it no longer matches, and
  // LoadServerCredentials goes on to the new SSL.CRT.
  bool ok = WriteFile(KeyPath(), key_pem, kKeyFileMode) &&
            WriteFile(CertificatePath(), cert_pem, kCertFileMode) &&
            WriteFile(SignRequestPath(), request_pem, kCertFileMode);
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  ERR_clear_error();
  return ok ? 1 : 0;
}
