/*
 * Builds the authorization line for a route's POST and keeps the challenge that decides its form.
 * SaveDigestChallenge picks a peer's challenge apart with GetAuthParam and writes it to the
 * route's INI file; a later BuildHttpAuthHeader reads it back from there and answers it. Both hold
 * the same per-route lock across their file access, so a challenge cannot be swapped between
 * reading the count and writing it back. The hashing and formatting run on copies after the lock
 * is released.
 */
#include "relay/routes/http_auth.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quendal/ini_file.h"
#include "relay/routes/route_services.h"
#include "runtime/vasp_directories.h"
#include "text/digest_codec.h"
#include "text/text_compare.h"
#include "text/text_encodings.h"
#include "text/value_rules.h"

namespace routes {
namespace {

constexpr size_t kDigestValueSize = 250;  // 249 characters of each stored challenge value

// One per route: the nonce count is read, raised and written back under it. The count last
// handed out is kept too, so a failed write cannot make the next request repeat it.
struct RouteDigestLock {
  // Guards the route's INI file as well as the two members below.
  std::mutex mutex;
  // The nonce that last_nc belongs to; under another nonce the remembered count has no meaning and
  // is ignored.
  std::string nonce;
  unsigned long last_nc = 0;
};

// Entries are made on first use and are not erased, and each sits behind its own pointer, so the
// reference stays valid after table_mutex is released. That mutex covers the lookup only; slow
// file access on one route does not hold up the others.
RouteDigestLock& LockOfRoute(const std::string& route) {
  static std::mutex table_mutex;
  static std::map<std::string, std::unique_ptr<RouteDigestLock>, std::less<>> table;
  std::lock_guard<std::mutex> lock(table_mutex);
  auto& slot = table[route];
  if (!slot) slot = std::make_unique<RouteDigestLock>();
  return *slot;
}

// The route goes into the path as it stands, so callers check it with IsSingleFolderName first.
std::string DigestIniPath(const std::string& route) {
  return ::GetVaspConfigDirectory() + "VASPOUT/" + route + "/DIGEST.INI";
}

// The loop variable is unsigned so that bytes from 0x80 up do not turn negative and count as
// control characters. A tab is refused too.
bool HasControlChar(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// name="value" with the quoted-string escapes, so a quote in a value cannot end it early.
void AppendQuoted(std::string& line, std::string_view name, std::string_view value) {
  line.append(name).append("=\"");
  for (char c : value) {
    if (c == '"' || c == '\\') line.push_back('\\');
    line.push_back(c);
  }
  line.push_back('"');
}

// Call with the route's lock held. A file that was not there is no error and leaves no debug line.
void ForgetChallenge(const std::string& route, const std::string& path) {
  if (::unlink(path.c_str()) == 0)
    RouteDebug("SaveDigestChallenge", "Forgot the Digest challenge of " + route);
}

}  // namespace

std::string BuildHttpAuthHeader(const std::string& route, std::string_view user,
                                std::string_view password, std::string_view path) {
  std::string realm, nonce, qop, opaque;
  bool proxy = false;
  unsigned long nc = 0;
  // A route name that is no single folder name skips the file and ends in Basic.
  if (IsSingleFolderName(route)) {
    const std::string ini = DigestIniPath(route);
    RouteDigestLock& lock = LockOfRoute(route);
    std::lock_guard<std::mutex> hold(lock.mutex);
    if (::access(ini.c_str(), F_OK) == 0) {
      auto get = [&](std::string_view key) {
        return quendal::IniGetString(ini, "Digest", key, "", kDigestValueSize);
      };
      realm = get("realm");
      nonce = get("nonce");
      if (!realm.empty() && !nonce.empty()) {
        // A list such as "auth,auth-int" comes down to the one protection computed below; with no
        // match the response takes the older form without nc and cnonce.
        qop = FindNoCasePlain(get("qop"), "auth") != std::string_view::npos ? "auth" : "";
        opaque = get("opaque");
        proxy = IsYes(get("ProxyAuth"));
        nc = ParseLeadingNumber(get("nc"));
        // With 4 in the file but 6 last handed out for this nonce, an earlier write failed: the
        // count goes on from 6 and this request sends 7.
        if (lock.nonce == nonce && nc < lock.last_nc) nc = lock.last_nc;
        ++nc;
        // Remembered before the write, since the request goes out even when the write fails.
        lock.nonce = nonce;
        lock.last_nc = nc;
        if (!quendal::IniWriteString(ini, "Digest", "nc", std::to_string(nc)))
          RouteDebug("BuildHttpAuthHeader", "Cannot write the nonce count to " + ini);
      }
    }
  }

  if (realm.empty() || nonce.empty()) {
    std::string credentials(user);
    credentials.append(":").append(password);
    return "Authorization: Basic " + Base64Encode(credentials) + "\r\n";
  }

  // Made even when qop is empty and it stays unused, so a failed random source ends the call
  // either way.
  const std::string cnonce = MakeDigestCnonce();
  if (cnonce.empty()) return {};
  const std::string uri = "/" + std::string(path);
  const std::string ha1 =
      MD5HexDigest(std::string(user) + ":" + realm + ":" + std::string(password));
  // The method is hashed in, so the line fits a POST only, and uri must equal the target the
  // request really names.
  const std::string ha2 = MD5HexDigest("POST:" + uri);
  char nc_text[16];
  // The count must be exactly eight hex digits: 10 becomes 0000000a. The mask keeps that width
  // where unsigned long has 64 bits.
  std::snprintf(nc_text, sizeof nc_text, "%08lx", nc & 0xFFFFFFFFul);
  const std::string response =
      qop.empty()
          ? MD5HexDigest(ha1 + ":" + nonce + ":" + ha2)
          : MD5HexDigest(ha1 + ":" + nonce + ":" + nc_text + ":" + cnonce + ":" + qop + ":" + ha2);

  // qop and nc are tokens, never quoted (RFC 2617 grammar); strict servers refuse quotes.
  struct Field {
    // Views into the parameters and locals of this call, which outlive the list.
    std::string_view name;
    std::string_view value;
    bool quoted;
  };
  std::vector<Field> fields = {
      {"username", user, true}, {"realm", realm, true}, {"nonce", nonce, true}, {"uri", uri, true}};
  if (!qop.empty()) {
    fields.insert(fields.end(),
                  {{"qop", qop, false}, {"nc", nc_text, false}, {"cnonce", cnonce, true}});
  }
  fields.insert(fields.end(), {{"response", response, true}, {"opaque", opaque, true}});
  std::string line = proxy ? "Proxy-Authorization: Digest " : "Authorization: Digest ";
  for (const Field& f : fields) {
    if (&f != &fields.front()) line += ", ";
    if (f.quoted) {
      AppendQuoted(line, f.name, f.value);
    } else {
      line.append(f.name).append("=").append(f.value);
    }
  }
  line += "\r\n";
  RouteDebug("BuildHttpAuthHeader", "Digest authorization for " + route + ", nc " + nc_text);
  return line;
}

bool SaveDigestChallenge(const std::string& route, bool proxy, std::string_view challenge) {
  if (!IsSingleFolderName(route)) return false;
  const std::string ini = DigestIniPath(route);
  RouteDigestLock& lock = LockOfRoute(route);
  std::lock_guard<std::mutex> hold(lock.mutex);
  std::string realm, qop, nonce, opaque;
  GetAuthParam(challenge, "realm", realm, kDigestValueSize);
  GetAuthParam(challenge, "qop", qop, kDigestValueSize);
  GetAuthParam(challenge, "nonce", nonce, kDigestValueSize);
  GetAuthParam(challenge, "opaque", opaque, kDigestValueSize);
  // The values go back to the peer in a header line and into an INI line: a line break or
  // another control character in them is refused rather than sent.
  if (realm.empty() || nonce.empty() || HasControlChar(realm) || HasControlChar(nonce) ||
      HasControlChar(qop) || HasControlChar(opaque)) {
    // An empty challenge is a plain request to forget, so it is not logged as unusable.
    if (!challenge.empty())
      RouteDebug("SaveDigestChallenge", "Unusable Digest challenge from the peer of " + route);
    ForgetChallenge(route, ini);
    return false;
  }
  auto optional = [](const std::string& v) {
    return v.empty() ? std::nullopt : std::optional<std::string>(v);
  };
  // The nc entry carries no value, because the old nonce's count must not pass to the new one.
  const std::vector<std::pair<std::string, std::optional<std::string>>> keys = {
      {"realm", realm},
      {"nonce", nonce},
      {"qop", optional(qop)},
      {"opaque", optional(opaque)},
      {"nc", std::nullopt},
      {"ProxyAuth", proxy ? std::optional<std::string>("Yes") : std::nullopt}};
  if (!quendal::IniWriteStrings(ini, "Digest", keys)) {
    RouteDebug("SaveDigestChallenge", "Cannot write " + ini);
    // Whatever the failed write left is removed, so the next request does not read a mix of old
    // and new keys.
    ForgetChallenge(route, ini);
    return false;
  }
  lock.nonce = nonce;
  lock.last_nc = 0;
  RouteDebug("SaveDigestChallenge", "Stored the Digest challenge of " + route + " (realm " + realm +
                                        (proxy ? ", proxy)" : ")"));
  return true;
}

bool GetAuthParam(std::string_view text, std::string_view name, std::string& value, size_t size) {
  // An empty name would match everywhere without moving the search on, and the loop might not end.
  if (name.empty()) return false;
  size_t at = 0;
  while ((at = FindNoCasePlain(text, name, at)) != std::string_view::npos) {
    // Looking for nonce in cnonce="x", nonce="y" first hits position 1, after a "c", and is
    // refused; the hit at 12 follows a blank and counts.
    const bool boundary =
        at == 0 || static_cast<unsigned char>(text[at - 1]) <= 32 || text[at - 1] == ',';
    size_t p = at + name.size();
    if (!boundary) {
      at += 1;
      continue;
    }
    while (p < text.size() && text[p] == ' ') ++p;
    if (p >= text.size() || text[p] != '=') {
      // The name stood there without "=", so the search resumes after it.
      at = p;
      continue;
    }
    ++p;
    while (p < text.size() && text[p] == ' ') ++p;
    size_t begin = p, end = p;
    if (p < text.size() && (text[p] == '"' || text[p] == '\'')) {
      begin = p + 1;
      end = text.find(text[p], begin);
      // A quote that is never closed takes the rest of the text.
      if (end == std::string_view::npos) end = text.size();
    } else {
      while (end < text.size() && static_cast<unsigned char>(text[end]) > 32 && text[end] != ',')
        ++end;
    }
    // The test for 0 stops size - 1 from wrapping round to a huge limit.
    const size_t room = size == 0 ? 0 : size - 1;
    value.assign(text.substr(begin, std::min(end - begin, room)));
    return true;
  }
  return false;
}

std::string MakeDigestCnonce() {
  unsigned char bytes[17];
  // RAND_bytes reports success as 1 alone; its failures may be 0 or negative.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    RouteDebug("MakeDigestCnonce", "The random source failed");
    return {};
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    // High half first: 0x3F gives "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace routes
