// Dial-up entries: the dial program ([WENDRAL] DialProgram, default pppd) run as
// "<program> call <entry> nodetach" for a peer file of its peers directory, the access point's
// login handed over in a private options file; and the entry lists the control program shows.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/data_root.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "plugins/wendral/wendral_api.h"
#include "wendral_internal.h"

namespace {

using wendral::Debug;
using wendral::Setting;

// The dial-up entry or the dial program cannot be found (the number the callers know).
constexpr int kEntryNotFound = 623;
// The dial program's exit status n is reported as 600 + n (at most 799).
constexpr int kDialErrorBase = 600;
constexpr int kDialLimitMs = 90000;
constexpr int kHangUpLimitMs = 5000;

struct Dialled {
  pid_t pid = 0;
};
std::mutex g_mutex;
std::map<std::string, Dialled> g_dialled;  // by entry name, lower case

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string PeersDirectory() {
  std::string dir = Setting("PeersDirectory", "/etc/ppp/peers/");
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// An entry names a file of the peers directory and nothing else.
bool SafeEntryName(const std::string& entry) {
  if (entry.empty() || entry[0] == '.' || entry.size() > 99) return false;
  for (unsigned char c : entry)
    if (c < 0x20 || c == '/' || c == 0x7F) return false;
  return true;
}

std::string FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos)
    return ::access(program.c_str(), X_OK) == 0 ? program : std::string();
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  size_t from = 0;
  while (from <= dirs.size()) {
    size_t end = dirs.find(':', from);
    if (end == std::string::npos) end = dirs.size();
    const std::string candidate = dirs.substr(from, end - from) + "/" + program;
    if (end > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = end + 1;
  }
  return std::string();
}

// The plug-in's private folder in the data root (only this user may enter it).
std::string OwnDirectory() {
  const std::string dir = platform::DataRoot() + "WENDRAL/";
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

// A value inside double quotes as the dial program's option parser reads it; control bytes
// are dropped so a value can never start an option line of its own.
std::string Quoted(const char* value) {
  std::string out = "\"";
  for (const char* p = value; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) continue;
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
  }
  return out + "\"";
}

// The access point's login in a file only this user may read, so it never shows on a command
// line or in a process listing. Empty path when it cannot be written.
std::string WriteOptionsFile(const char* login, const char* password) {
  const std::string dir = OwnDirectory();
  char name[64];
  static unsigned counter = 0;
  std::snprintf(name, sizeof name, "dial-%d-%u.options", static_cast<int>(::getpid()), ++counter);
  const std::string path = dir + name;
  platform::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::string();
  ::fchmod(fd.get(), 0600);
  const std::string text =
      "user " + Quoted(login) + "\npassword " + Quoted(password ? password : "") + "\n";
  if (::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::unlink(path.c_str());
    return std::string();
  }
  return path;
}

bool Alive(pid_t pid) {
  int code = 0;
  return pid > 0 && platform::WaitForProcess(pid, 0, &code) == platform::WaitResult::kTimedOut;
}

// Watches the dial program's output file until it reports the link up, ends or the limit
// passes. kExited with its code, or kTimedOut (still running) with connected set when it is up.
platform::WaitResult WatchDial(pid_t pid, int output, bool* connected, int* code) {
  *connected = false;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDialLimitMs);
  std::string seen;
  char chunk[512];
  for (;;) {
    ssize_t n;
    while ((n = ::read(output, chunk, sizeof chunk)) > 0)
      seen.append(chunk, static_cast<size_t>(n));
    if (seen.find("local  IP address") != std::string::npos ||
        seen.find("local IP address") != std::string::npos) {
      *connected = true;
      return platform::WaitResult::kTimedOut;
    }
    if (seen.size() > 8192) seen.erase(0, seen.size() - 64);
    if (platform::WaitForProcess(pid, 0, code) == platform::WaitResult::kExited)
      return platform::WaitResult::kExited;
    if (std::chrono::steady_clock::now() >= limit) return platform::WaitResult::kTimedOut;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void EndDial(pid_t pid) {
  ::kill(-pid, SIGTERM);
  int code = 0;
  if (platform::WaitForProcess(pid, kHangUpLimitMs, &code) != platform::WaitResult::kExited)
    platform::KillProcessTree(pid);
  else
    ::kill(-pid, SIGKILL);  // whatever it started goes with it
}

bool PeerFileLines(const std::string& entry, std::vector<std::string>* lines) {
  if (!SafeEntryName(entry)) return false;
  std::ifstream in(PeersDirectory() + entry);
  if (!in) return false;
  for (std::string line; std::getline(in, line);) lines->push_back(line);
  return true;
}

// The first word after key on a line of the peer file, quotes removed.
std::string PeerOption(const std::vector<std::string>& lines, const char* key) {
  const size_t n = std::strlen(key);
  for (const std::string& line : lines) {
    size_t p = line.find_first_not_of(" \t");
    if (p == std::string::npos || line.compare(p, n, key) != 0) continue;
    p = line.find_first_not_of(" \t", p + n);
    if (p == std::string::npos || p == line.find_first_not_of(" \t") + n) continue;
    std::string value = line.substr(p);
    if (!value.empty() && value[0] == '"') value = value.substr(1, value.find('"', 1) - 1);
    return value.substr(0, value.find_first_of(" \t"));
  }
  return std::string();
}

void CopyOut(const std::string& text, char* out, size_t size) {
  if (!out || !size) return;
  std::snprintf(out, size, "%s", text.c_str());
}

}  // namespace

extern "C" {

int WSPRasDial(const char* profile, const char* apn, const char* apn_login,
               const char* apn_password, const char* wap_gateway) {
  const std::string entry = profile ? profile : "";
  std::lock_guard lock(g_mutex);
  auto known = g_dialled.find(Lower(entry));
  if (known != g_dialled.end()) {
    if (Alive(known->second.pid)) return 0;
    g_dialled.erase(known);
  }
  struct stat st {};
  if (!SafeEntryName(entry) || ::stat((PeersDirectory() + entry).c_str(), &st) != 0 ||
      !S_ISREG(st.st_mode)) {
    Debug("WSPRasDial: no dial-up entry \"%s\" in %s", entry.c_str(), PeersDirectory().c_str());
    return kEntryNotFound;
  }
  const std::string program = FindProgram(Setting("DialProgram", "pppd"));
  if (program.empty()) {
    Debug("WSPRasDial: dial program %s not found", Setting("DialProgram", "pppd").c_str());
    return kEntryNotFound;
  }
  std::vector<std::string> argv = {program, "call", entry, "nodetach"};
  std::string options;
  if (apn_login && *apn_login) {
    options = WriteOptionsFile(apn_login, apn_password);
    if (options.empty()) {
      Debug("WSPRasDial: cannot write the options file for %s", entry.c_str());
      return kDialErrorBase + 1;
    }
    argv.push_back("file");
    argv.push_back(options);
  }
  // Its output goes to a file of its own (no reader needed once it is up), kept for a look
  // after a failed dial.
  const std::string output_path = OwnDirectory() + "dial-" + Lower(entry) + ".log";
  platform::UniqueFd output(
      ::open(output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  platform::UniqueFd watch(::open(output_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!output || !watch) return kDialErrorBase + 1;
  platform::SpawnOptions spawn;
  spawn.stdout_fd = output.get();
  spawn.stderr_fd = output.get();
  spawn.new_process_group = true;
  std::string access_point = "WENDRAL_APN=";
  for (const char* p = apn ? apn : ""; *p; ++p)
    if (static_cast<unsigned char>(*p) >= 0x20) access_point += *p;
  spawn.environment = {access_point};
  Debug("WSPRasDial: %s", platform::ArgumentLine(argv).c_str());
  pid_t pid = 0;
  int error = 0;
  if (!platform::SpawnProcess(argv, spawn, &pid, &error)) {
    if (!options.empty()) ::unlink(options.c_str());
    Debug("WSPRasDial: cannot start %s: %s", program.c_str(), std::strerror(error));
    return kEntryNotFound;
  }
  output.reset();
  bool connected = false;
  int code = 0;
  const platform::WaitResult result = WatchDial(pid, watch.get(), &connected, &code);
  if (!options.empty()) ::unlink(options.c_str());  // read at its start
  if (result == platform::WaitResult::kExited) {
    Debug("WSPRasDial: %s ended with status %d", entry.c_str(), code);
    if (code != 0) return kDialErrorBase + std::min(code, 199);
    connected = true;  // it went to the background by itself
  } else if (!connected) {
    Debug("WSPRasDial: %s did not connect in time", entry.c_str());
    EndDial(pid);
    return kDialErrorBase + 5;  // as if ended by a signal
  } else {
    g_dialled[Lower(entry)].pid = pid;
  }
  Debug("WSPRasDial: %s connected", entry.c_str());
  // Over the HTTP form the gateway can be tried at once.
  if (wap_gateway && strncasecmp(wap_gateway, "http:", 5) == 0) {
    unsigned char session[WENDRAL_SESSION_SIZE] = {};
    platform::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!probe || !WSPConnect(probe.get(), wap_gateway, "", session, profile)) return 1;
  }
  return 0;
}

void WSPRasHangUp(const char* profile) {
  std::lock_guard lock(g_mutex);
  auto known = g_dialled.find(Lower(profile ? profile : ""));
  if (known == g_dialled.end()) return;
  Debug("WSPRasHangUp: %s", profile);
  EndDial(known->second.pid);
  g_dialled.erase(known);
}

void WSPRasGetErrorString(unsigned error, char* text, size_t room) {
  // The dial program's documented exit statuses (pppd's), as 600 + status.
  static const char* const kStatus[] = {
      "the link ended normally",
      "a fatal error occurred",
      "the options are in error",
      "the dial program lacks the rights it needs",
      "the kernel does not support PPP",
      "the dial program was ended by a signal or did not connect in time",
      "the serial port could not be locked",
      "the serial port could not be opened",
      "the connect script failed",
      "the pty command could not be run",
      "the PPP negotiation failed",
      "the peer failed to authenticate itself",
      "the link was idle too long",
      "the connect time limit was reached",
      "callback was negotiated",
      "the peer stopped answering echo requests",
      "the modem hung up",
      "a loopback of the serial line was detected",
      "the init script failed",
      "authentication to the peer failed"};
  std::string description;
  if (error == kEntryNotFound) {
    description = "the dial-up entry or the dial program was not found";
  } else if (error >= kDialErrorBase &&
             error - kDialErrorBase < sizeof kStatus / sizeof kStatus[0]) {
    description = kStatus[error - kDialErrorBase];
  } else if (error >= kDialErrorBase && error <= 799) {
    description = "the dial program ended with status " + std::to_string(error - kDialErrorBase);
  } else {
    description = "dial-up error " + std::to_string(error);
  }
  CopyOut(description, text, room);
}

int RasLoadListOrComboBox(void* control, const char* selected) {
  auto* list = static_cast<WendralEntryList*>(control);
  if (!list || !list->add_entry) return 0;
  std::vector<std::string> names;
  const std::string dir = PeersDirectory();
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      struct stat st {};
      if (SafeEntryName(name) && ::stat((dir + name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  });
  for (const std::string& name : names)
    list->add_entry(list->context, name.c_str(),
                    selected && strcasecmp(selected, name.c_str()) == 0 ? 1 : 0);
  return static_cast<int>(names.size());
}

int RasGetUserAndPassword(const char* profile, char* user, size_t user_size, char* password,
                          size_t password_size) {
  CopyOut("", user, user_size);
  CopyOut("", password, password_size);
  std::vector<std::string> lines;
  if (!PeerFileLines(profile ? profile : "", &lines)) return 0;
  // Secrets live in the dial program's secrets files; only the login name is shown.
  CopyOut(PeerOption(lines, "user"), user, user_size);
  return 1;
}

int RasGetModemName(const char* profile, char* modem, size_t modem_size) {
  CopyOut("", modem, modem_size);
  std::vector<std::string> lines;
  if (!PeerFileLines(profile ? profile : "", &lines)) return 0;
  for (const std::string& line : lines) {
    const size_t p = line.find_first_not_of(" \t");
    if (p != std::string::npos && line.compare(p, 5, "/dev/") == 0) {
      CopyOut(line.substr(p, line.find_first_of(" \t", p) - p), modem, modem_size);
      return 1;
    }
  }
  return 0;
}

}  // extern "C"
