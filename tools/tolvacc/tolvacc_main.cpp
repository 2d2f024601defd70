// Tolvacc: the relay's VASP accounts in the account store.
//   Tolvacc add NAME [field=value ...]   adds the account, or changes the named fields of it
//   Tolvacc show NAME                    prints its fields (never the password)
//   Tolvacc list                         prints the account names, one a line
//   Tolvacc delete NAME
// Fields: password=- (one line read from standard input, so no password sits in a command
// line), mm7=0|1, smtp=0|1, mm1=0|1, daily=N, monthly=N, force-sender=0|1, sender=TEXT,
// addresses=LIST. The data root is $ZORVAT_HOME as for every program.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "runtime/vasp_accounts.h"

namespace {

constexpr size_t kRecordSize = 512;
constexpr size_t kName = 0, kNameWidth = 51;
constexpr size_t kPassword = 51, kPasswordWidth = 51;
constexpr size_t kMm7 = 203, kSmtp = 204, kMm1 = 205;
constexpr size_t kDaily = 207, kMonthly = 211;
constexpr size_t kForceSender = 215;
constexpr size_t kSender = 216, kSenderWidth = 51;
constexpr size_t kAddresses = 267, kAddressesWidth = 245;

using Record = unsigned char[kRecordSize];

std::string Text(const Record& r, size_t offset, size_t width) {
  return std::string(reinterpret_cast<const char*>(r + offset),
                     strnlen(reinterpret_cast<const char*>(r + offset), width));
}

bool SetText(Record& r, size_t offset, size_t width, const std::string& value) {
  if (value.size() >= width) return false;  // a writer never cuts a value silently here
  std::memset(r + offset, 0, width);
  std::memcpy(r + offset, value.data(), value.size());
  return true;
}

int32_t Int(const Record& r, size_t offset) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | r[offset + i];
  return static_cast<int32_t>(v);
}

void SetInt(Record& r, size_t offset, int32_t value) {
  auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) r[offset + i] = static_cast<unsigned char>(v >> (8 * i));
}

bool ParseInt(const std::string& text, int32_t* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (*end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

bool ApplyField(Record& r, const std::string& field) {
  size_t eq = field.find('=');
  if (eq == std::string::npos) return false;
  const std::string key = field.substr(0, eq);
  const std::string value = field.substr(eq + 1);
  int32_t n = 0;
  if (key == "password") {
    if (value != "-") return false;
    std::string line;
    if (!std::getline(std::cin, line) && !std::cin.eof()) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    bool ok = SetText(r, kPassword, kPasswordWidth, line);
    std::fill(line.begin(), line.end(), '\0');
    return ok;
  }
  if (key == "mm7" || key == "smtp" || key == "mm1" || key == "force-sender") {
    if (value != "0" && value != "1") return false;
    size_t at = key == "mm7" ? kMm7 : key == "smtp" ? kSmtp : key == "mm1" ? kMm1 : kForceSender;
    r[at] = value == "1";
    return true;
  }
  if (key == "daily" || key == "monthly") {
    if (!ParseInt(value, &n)) return false;
    SetInt(r, key == "daily" ? kDaily : kMonthly, n);
    return true;
  }
  if (key == "sender") return SetText(r, kSender, kSenderWidth, value);
  if (key == "addresses") return SetText(r, kAddresses, kAddressesWidth, value);
  return false;
}

void Show(const Record& r) {
  std::printf("name=%s\n", Text(r, kName, kNameWidth).c_str());
  std::printf("password=%s\n", r[kPassword] ? "(set)" : "");
  std::printf("mm7=%d\nsmtp=%d\nmm1=%d\n", r[kMm7] != 0, r[kSmtp] != 0, r[kMm1] != 0);
  std::printf("daily=%d\nmonthly=%d\n", Int(r, kDaily), Int(r, kMonthly));
  std::printf("force-sender=%d\n", r[kForceSender] != 0);
  std::printf("sender=%s\n", Text(r, kSender, kSenderWidth).c_str());
  std::printf("addresses=%s\n", Text(r, kAddresses, kAddressesWidth).c_str());
}

int Usage() {
  std::fprintf(stderr,
               "usage: Tolvacc add NAME [field=value ...] | show NAME | list | delete NAME\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  if (command == "list" && argc == 2) {
    Record r;
    for (unsigned i = 0; GetVaspAccountByIndex(i, r); ++i) {
      std::printf("%s\n", Text(r, kName, kNameWidth).c_str());
    }
    return 0;
  }
  if (argc < 3) return Usage();
  const std::string name = argv[2];
  Record r = {};
  if (command == "show" && argc == 3) {
    if (!FindVaspAccount(name, r)) {
      std::fprintf(stderr, "Tolvacc: no VASP account %s\n", name.c_str());
      return 1;
    }
    Show(r);
    return 0;
  }
  if (command == "delete" && argc == 3) {
    if (!DeleteVaspAccount(name)) {
      std::fprintf(stderr, "Tolvacc: no VASP account %s\n", name.c_str());
      return 1;
    }
    return 0;
  }
  if (command != "add") return Usage();
  // A change starts from the stored record, so unnamed fields (and the hashed password) stay.
  if (!FindVaspAccount(name, r)) std::memset(r, 0, sizeof r);
  if (!SetText(r, kName, kNameWidth, name) || name.empty()) {
    std::fprintf(stderr, "Tolvacc: bad account name\n");
    return 2;
  }
  for (int i = 3; i < argc; ++i) {
    if (!ApplyField(r, argv[i])) {
      std::fprintf(stderr, "Tolvacc: bad field %s\n", argv[i]);
      return 2;
    }
  }
  if (!WriteVaspAccount(r)) {
    std::fprintf(stderr, "Tolvacc: the account store cannot be written\n");
    return 1;
  }
  return 0;
}
