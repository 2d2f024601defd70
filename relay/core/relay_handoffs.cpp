// Cached relay names, mail domains, page translations, text SMS through the gateway and short
// link codes.
#include "relay/core/relay_handoffs.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http/http_client.h"
#include "http/request_parameters.h"
#include "platform/file_io.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "relay/core/address_match.h"
#include "relay/core/index_file.h"
#include "relay/core/relay_http.h"
#include "runtime/data_directories.h"
#include "runtime/debug_log.h"
#include "runtime/loopback_password.h"
#include "runtime/plugin_binding.h"
#include "text/value_rules.h"
#include "text/text_encodings.h"

namespace {

// Exactly 64 characters, so the low six bits of a random byte pick each one with equal chance.
// Another length would need another way of choosing in MakeShortUrlCode.
constexpr char kShortCodeAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-.";
constexpr int kShortCodeLength = 8;
constexpr int kShortCodeAttempts = 5;
constexpr int kSendTextSeconds = 120;

class CachedValue;
// Must stay above the CachedValue globals: globals of one source file are built in the order they
// are defined, and each constructor locks this mutex and adds itself to the list.
std::mutex g_cached_values_lock;
std::vector<CachedValue*> g_cached_values;

// One [TOLVEX] value kept once it is not empty.
class CachedValue {
 public:
  CachedValue(const char* key, size_t width) : key_(key), width_(width) {
    std::lock_guard<std::mutex> lock(g_cached_values_lock);
    g_cached_values.push_back(this);
  }
  void Forget() {
    std::lock_guard<std::mutex> lock(lock_);
    value_.clear();
  }
  // The kept value, empty while none is.
  std::string Kept() {
    std::lock_guard<std::mutex> lock(lock_);
    return value_;
  }
  // The lock is not held while the INI file is read, so two threads may both read it; the first
  // non-empty value stored wins and both return that one. An empty result is not kept, but a
  // non-empty default is, just like a configured value.
  std::string Get(std::string_view def = "") {
    {
      std::lock_guard<std::mutex> lock(lock_);
      if (!value_.empty()) return value_;
    }
    // The size passed is one above the character limit, to leave room for a terminator.
    std::string value = TolvexIniGetProfileString("TOLVEX", key_, def, width_ + 1);
    std::lock_guard<std::mutex> lock(lock_);
    if (value_.empty()) value_ = value;
    return value_;
  }

 private:
  // Only the pointer is kept, so the key must live as long as the object; the globals below pass
  // string literals.
  const char* key_;
  size_t width_;
  std::mutex lock_;
  std::string value_;
};

CachedValue g_system_title("SystemTitle", 50);
CachedValue g_cancel_redirect("CancelRedirectURL", 150);
CachedValue g_domain_name("DomainName", 150);
CachedValue g_host_name("HostName", 150);
CachedValue g_smtp_host_name("SMTPHostName", 150);
// Reads the same key as g_host_name but needs its own slot: GetSmtpHostName's default "unknown" is
// kept once used, and in a shared slot GetHostName would then return it instead of the machine's
// name.
CachedValue g_smtp_fallback_host("HostName", 150);
CachedValue g_wap_gateway("WendralGatewayIP", 150);
CachedValue g_test_mms_url("TestMMSURL", 150);

std::string MachineHostName() {
  char name[256] = "";
  // The buffer starts zeroed and its last byte is withheld from the call, so a name cut to fit
  // still ends in a zero.
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
}

std::mutex g_translation_lock;
// The transparent comparison lets Translate look up a string_view without building a string first.
std::map<std::string, std::string, std::less<>> g_translations;

// The size counts only for the call that reads the word. Later calls for the same English text get
// the kept word, whatever size they pass.
std::string Translate(std::string_view english, size_t size) {
  {
    std::lock_guard<std::mutex> lock(g_translation_lock);
    auto it = g_translations.find(english);
    if (it != g_translations.end()) return it->second;
  }
  std::string value = TolvexIniGetProfileString("TranslateText", english, english, size + 1);
  std::lock_guard<std::mutex> lock(g_translation_lock);
  // If another thread stored the word in the meantime, emplace leaves that entry in place and this
  // call returns it, so callers agree on one translation.
  return g_translations.emplace(std::string(english), value).first->second;
}

// Loops because getrandom may return fewer bytes than asked or be interrupted by a signal. On
// false, errno still holds the cause, which MakeShortUrlCode logs.
bool RandomBytes(unsigned char* bytes, size_t count) {
  size_t got = 0;
  while (got < count) {
    ssize_t n = getrandom(bytes + got, count - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Takes the list lock first and each value's own lock inside it. Get and Kept never take the list
// lock, so the order cannot be reversed into a deadlock.
void ForgetKeptRelaySettings() {
  std::lock_guard<std::mutex> lock(g_cached_values_lock);
  for (CachedValue* v : g_cached_values) v->Forget();
  std::lock_guard<std::mutex> words(g_translation_lock);
  g_translations.clear();
}

std::string GetSystemTitle() {
  return g_system_title.Get();
}
std::string GetCancelRedirectURL() {
  return g_cancel_redirect.Get();
}
std::string GetDomainName() {
  return g_domain_name.Get();
}
std::string GetHostName() {
  // The machine is asked for its name only while no name is kept.
  std::string kept = g_host_name.Kept();
  return kept.empty() ? g_host_name.Get(MachineHostName()) : kept;
}
std::string GetSmtpHostName() {
  std::string name = g_smtp_host_name.Get();
  // An empty SMTPHostName is not kept, so one set later in the INI file takes over from the
  // fallback at the next call.
  return name.empty() ? g_smtp_fallback_host.Get("unknown") : name;
}
std::string GetWapGatewayIP() {
  return g_wap_gateway.Get();
}
std::string GetTestMMSURL() {
  return g_test_mms_url.Get();
}

std::string GetDomainForRecipient(std::string_view recipient,
                                  const std::vector<std::string>& mapping) {
  // The 150-character cut comes first, then the cut at "/": "+15550100/TYPE=PLMN" is matched as
  // "+15550100".
  std::string_view address = recipient.substr(0, 150);
  address = address.substr(0, address.find('/'));
  for (const std::string& entry : mapping) {
    size_t equals = entry.find('=');
    // An entry without "=" has no domain to give and is passed over.
    if (equals == std::string::npos) continue;
    // Entries are tried in list order, so a narrow pattern has to stand before a broad one that
    // also matches. The entry splits at its first "="; "pattern=" therefore returns an empty
    // domain and not the default.
    if (CheckPatternMatch(std::string_view(entry).substr(0, equals), address))
      return entry.substr(equals + 1);
  }
  return GetDomainName();
}

std::string TranslateTextMultimediaMessage(size_t size) {
  return Translate("Multimedia Message", size);
}
std::string TranslateTextSubject(size_t size) {
  return Translate("Subject", size);
}
std::string TranslateTextFrom(size_t size) {
  return Translate("From", size);
}
std::string TranslateTextDownloadImage(size_t size) {
  return Translate("Download image", size);
}
std::string TranslateTextDownloadAudio(size_t size) {
  return Translate("Download audio", size);
}
std::string TranslateTextDownloadVideo(size_t size) {
  return Translate("Download video", size);
}
std::string TranslateTextDownloadFile(size_t size) {
  return Translate("Download file", size);
}

void SendTextSMS(std::string_view sender, std::string_view phone, std::string_view text) {
  std::string port = SMSIniGetProfileString("PARLEN", "WebPort", "8800", 16);
  // Covers an empty port, "0" and text that does not start with a number, for all of which strtoul
  // gives 0.
  if (port.empty() || std::strtoul(port.c_str(), nullptr, 10) == 0) port = "8800";
  std::string host = SMSIniGetProfileString("PARLEN", "IPAddress", "", 1025);
  if (host.empty()) host = "127.0.0.1";
  std::string url = "http://localsystem:" + GetLoopbackPassword() + "@" + host + ":" + port +
                    "/?PhoneNumber=@@PhoneNumberURL@@&Text=@@SMSTextURL@@";
  // The parameter is left out entirely for an empty sender, so the gateway does not receive a
  // blank Sender value.
  if (!sender.empty()) url += "&Sender=@@Sender@@";
  constexpr size_t kUrlSize = 4096;
  ReplaceTokenUrlEncoded(url, "@@PhoneNumberURL@@", phone, kUrlSize);
  ReplaceTokenUrlEncoded(url, "@@SMSTextURL@@", text, kUrlSize);
  if (!sender.empty()) ReplaceTokenUrlEncoded(url, "@@Sender@@", sender, kUrlSize);
  HttpFetchResult result;
  // The log line is the only trace of a failure; the caller gets no result to act on.
  if (!RelayRetrieveURL(url, "", result, nullptr, kSendTextSeconds)) {
    DebugLog("SendTextSMS", "Internal Error - Unable to connect to SMS Gateway to send message");
  }
}

int MakeShortUrlCode(std::string_view target, std::string& code) {
  // Leaves before code is touched, unlike the failures further down, which clear it.
  if (!LoadSqlLibrary() || !Sarvoq().sqlShortURLAdd || !Sarvoq().sqlShortURLGet) return 0;
  const std::string stored_target(target);
  for (int attempt = 0; attempt < kShortCodeAttempts; ++attempt) {
    // Codes name message views: they come from the kernel's generator, never from the clock,
    // so nobody can work out the code of another recipient's view.
    unsigned char bytes[kShortCodeLength];
    // There is no weaker source to fall back on: without random bytes no code is made, and the
    // call ends with 0 and an empty code.
    if (!RandomBytes(bytes, sizeof bytes)) {
      DebugLogF("MakeShortUrlCode", "Error %d from getrandom: %s", errno, strerror(errno));
      break;
    }
    std::string made;
    for (unsigned char b : bytes) made += kShortCodeAlphabet[b & 63];
    char existing[1024] = "";
    // A non-zero look-up means the code is in use, which costs one of the five attempts.
    if (Sarvoq().sqlShortURLGet(made.c_str(), existing, sizeof existing)) continue;
    if (Sarvoq().sqlShortURLAdd(made.c_str(), stored_target.c_str())) {
      code = "/MZ/" + made;
      return 1;
    }
    // A code taken between the look-up and the insert counts as taken.
    if (Sarvoq().sqlShortURLGet(made.c_str(), existing, sizeof existing)) continue;
    // The insert failed although the code is still free, so the fault lies in the storing and
    // another code is not tried.
    break;
  }
  code.clear();
  return 0;
}

namespace {

// Record layout: address in bytes 0 to 254, name in bytes 256 to 510. Bytes 255 and 511 stay zero
// and end the two texts. FindEMailName reads by the same offsets, so they must change together,
// and existing index files hold this layout.
constexpr uint32_t kEMailRecordSize = 512;
constexpr uint32_t kEMailKeyLength = 255;

// A user name names one folder below the users folder: nothing that climbs out of it.
std::string EMailNameIndex(std::string_view user) { return GetUsersDirectory(user) + "EMNAME"; }

}  // namespace

int AddEMailName(std::string_view user, std::string_view address, std::string_view name) {
  if (!IsSingleFolderName(user)) return 0;
  const std::string base = EMailNameIndex(user);
  // Threads that meet at a book's creation would fail on each other's half-made files: one
  // writer of the process at a time.
  static std::mutex writers;
  std::lock_guard<std::mutex> held(writers);
  IndexFileHandle handle{};
  // Opening is tried first, so an existing book is never recreated; the user's folder and the
  // index are made only when the open fails.
  if (!IndexFileOpen(base.c_str(), &handle, INDEX_FILE_READ_WRITE)) {
    platform::MakeDirectories(GetUsersDirectory(user));
    if (!IndexFileCreate(base.c_str(), kEMailRecordSize, kEMailKeyLength, &handle)) {
      DebugLog("AddEMailName", "Cannot open or create " + base);
      return 0;
    }
  }
  // Zero filling ends both texts and gives the unused key bytes a fixed value, so equal addresses
  // give equal keys.
  char record[kEMailRecordSize] = {};
  memcpy(record, address.data(), std::min<size_t>(address.size(), kEMailKeyLength));
  memcpy(record + 256, name.data(), std::min<size_t>(name.size(), kEMailKeyLength));
  int result = IndexFileInsertRecord(&handle, record);
  IndexFileClose(&handle);
  return result;
}

int FindEMailName(std::string_view user, std::string_view address, std::string& name) {
  if (!IsSingleFolderName(user)) return 0;
  IndexFileHandle handle{};
  if (!IndexFileOpen(EMailNameIndex(user).c_str(), &handle, INDEX_FILE_READ)) return 0;
  // Cut and zero-padded exactly as AddEMailName does it, so an address longer than 255 bytes still
  // finds the record stored under its first 255.
  char key[kEMailKeyLength + 1] = {};
  memcpy(key, address.data(), std::min<size_t>(address.size(), kEMailKeyLength));
  char record[kEMailRecordSize] = {};
  bool found = IndexFileFindRecord(&handle, key, record) != 0;
  IndexFileClose(&handle);
  if (!found) return 0;
  // The length is bounded because a full 255-byte name fills its field; name is assigned only
  // here, after every failure has returned.
  name.assign(record + 256, strnlen(record + 256, kEMailKeyLength));
  return 1;
}
