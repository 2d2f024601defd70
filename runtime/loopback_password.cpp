// The shared loopback secret of the internal account: generated once, never built in.
#include "runtime/loopback_password.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/file_io.h"
#include "quendal/directories.h"
#include "runtime/debug_log.h"

namespace {

// Reads the secret from its file and, when none is there, draws random bytes, writes them as
// hexadecimal text and reads the file back. The file, not the generated value, decides the result,
// so programs racing to create it end up with the same secret.
constexpr char kKeyFileName[] = "LOCALSYSTEM.KEY";
constexpr size_t kSecretBytes = 16;

std::string ReadSecret(const std::string& path) {
  std::string text;
  // Trailing blanks and line ends are cut, so a file of nothing else counts as no secret.
  if (!platform::ReadWholeFile(path, text, 256)) return {};
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
  return text;
}

}  // namespace

std::string GetLoopbackPassword() {
  const std::string path = GetPrivateDataDirectory() + kKeyFileName;
  std::string secret = ReadSecret(path);
  if (!secret.empty()) return secret;

  unsigned char bytes[kSecretBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      // A signal may interrupt the call before any byte arrives; bytes already gathered are kept.
      if (errno == EINTR) continue;
      DebugLogF("GetLoopbackPassword", "Error %d from getrandom: %s", errno, strerror(errno));
      return {};
    }
    got += static_cast<size_t>(n);
  }
  std::string made;
  for (unsigned char b : bytes) {
    char hex[3];
    // Two digits per byte, zero-padded: 10 becomes "0A".
    std::snprintf(hex, sizeof hex, "%02X", b);
    made += hex;
  }
  platform::WholeFileOptions options;
  options.replace_existing = false;  // the other program may have made it meanwhile
  int error = 0;
  // EEXIST means another writer came first, and its secret is read below.
  if (!platform::WriteWholeFile(path, made, options, &error) && error != EEXIST) {
    DebugLogF("GetLoopbackPassword", "Error %d writing %s: %s", error, path.c_str(),
              strerror(error));
    return {};
  }
  return ReadSecret(path);
}
