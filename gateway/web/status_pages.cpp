// Status pages, the XML status document and the log-file pages of /ADMIN.
#include "gateway/web/status_pages.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "queue/interface_error_file.h"
#include "queue/interface_list.h"
#include "queue/outbound_queue_count.h"
#include "gateway/web/admin_dispatcher.h"
#include "gateway/web/mms_submission.h"
#include "gateway/web/web_request_internal.h"
#include "http/http_message.h"
#include "http/request_parameters.h"
#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "platform/file_lock.h"
#include "platform/shared_block.h"
#include "platform/unique_fd.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "queue/queue_directories.h"
#include "queue/stats_counters.h"
#include "runtime/debug_log.h"
#include "runtime/shared_blocks.h"
#include "runtime/vasp_directories.h"
#include "text/text_compare.h"
#include "text/text_search.h"

namespace {

constexpr char kTag[] = "ShowStatusPage";
constexpr std::string_view kStatusHeader =
    "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nExpires: Tue, 01 Jan 1980 12:00 GMT\r\n"
    "Cache-Control: max-age=0\r\nCache-Control: must-revalidate\r\n\r\n";
constexpr std::string_view kXmlHeader =
    "HTTP/1.0 200 OK\r\nContent-Type: application/xml\r\nExpires: Tue, 01 Jan 1980 12:00 GMT\r\n"
    "Cache-Control: max-age=0\r\nCache-Control: must-revalidate\r\n\r\n";
constexpr std::string_view kFileNotFound = "HTTP/1.0 404 File Not Found\r\n\r\n";
// Upper bound, in bytes, that Limited puts on a list or status text before it goes into a page
// token.
constexpr size_t kTokenValueLimit = 4096;
// Caps the number of different users on the status page. Once it is reached, new names are
// dropped, while further sessions of users already listed are still counted.
constexpr size_t kMaxSmppUsers = 10000;

constexpr const char* kRelayProgram = "Tolvex";

// Sends a complete reply and marks the request as answered whatever SendData returns, because part
// of the bytes may already be on the wire and a second reply would be mixed into the first.
void Send(WebRequest& r, std::string_view bytes) {
  SendData(r.sock, r.session, bytes);
  r.answered = true;
}

// A zero becomes an empty string, which leaves the cell of the HTML page blank. The XML document
// does not use this and prints 0.
std::string FigureText(uint32_t value) {
  return value == 0 ? std::string() : std::to_string(value);
}

std::string Limited(std::string text) {
  if (text.size() > kTokenValueLimit) text.resize(kTokenValueLimit);
  return text;
}

// Number of files matching pattern in dir (folders not counted).
uint32_t CountFiles(const std::string& dir, std::string_view pattern) {
  uint32_t n = 0;
  for (const platform::DirEntry& e : platform::ListDirectory(dir, pattern)) {
    if (!e.is_dir && e.name != ".") ++n;
  }
  return n;
}

// Reads the started flag from the gateway's shared block. A block that cannot be opened counts as
// "not listening", and then both status pages leave the session flag files alone.
bool IsSmppServerListening() {
  platform::SharedBlock block;
  if (!block.Open(platform::SharedBlockName(kGatewaySharedBlockName), kGatewaySharedBlockSize)) return false;
  return block.data()[kSharedSmppStarted] != 0;
}

struct SmppSession {
  std::string user;
  std::string type;
  std::string address;
};

// The SMPP server's flag files: every file is offered for deletion, so the ones left behind by
// ended sessions go; the ones a live session holds stay and are returned. *found: the number of
// flag files before the stale ones went.
std::vector<SmppSession> CollectSmppSessions(uint32_t* found) {
  const std::string dir = GetPrivateDataDirectory() + "SMPPData/ActiveUsers/";
  std::vector<SmppSession> live;
  uint32_t count = 0;
  // A file that can be deleted belonged to an ended session. Calling this function therefore
  // changes the directory, and a second call may report a smaller count than the first.
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*.FLG")) {
    if (e.is_dir || e.name == ".") continue;
    ++count;
    if (platform::TryDeleteIfUnused(dir + e.name)) continue;
    // The deletion can also fail because the file vanished after the directory was listed. Only a
    // file that still exists stands for a live session.
    if (!platform::StatPath(dir + e.name).exists) continue;
    // <address>-<port>-<type>-<user>.FLG; the user may itself hold "-".
    std::string_view stem(e.name);
    stem = stem.substr(0, stem.size() - 4);
    // Only the first three dashes separate fields. For "host-4021-X-my-shop.FLG" they are at 4, 9
    // and 11, which gives address "host", type "X" and user "my-shop".
    size_t a = stem.find('-');
    // The test for npos is carried from one search to the next because npos + 1 wraps to 0, and
    // the search would start again at the beginning of the name.
    size_t b = a == std::string_view::npos ? a : stem.find('-', a + 1);
    size_t c = b == std::string_view::npos ? b : stem.find('-', b + 1);
    // A name with fewer than three dashes is left out of the list but has already been counted, so
    // the count can exceed the number of sessions returned.
    if (c == std::string_view::npos) continue;
    live.push_back({std::string(stem.substr(c + 1)), std::string(stem.substr(b + 1, c - b - 1)),
                    std::string(stem.substr(0, a))});
  }
  if (found) *found = count;
  return live;
}

// The markup with three ten-digit numbers and the line end takes 147 characters, so the 256-byte
// buffer is never cut. Check this again when an element is added. The flag drops the final line
// end for counters whose closing tag follows on the same line.
std::string XmlFigures(const CounterFigures& f, bool last_line_end) {
  char text[256];
  std::snprintf(text, sizeof text,
                "<MessagesToday>%u</MessagesToday>\r\n<MessagesLast7Days>%u</MessagesLast7Days>\r\n"
                "<MessagesLast30Days>%u</MessagesLast30Days>%s",
                f.today, f.seven_days, f.thirty_days, last_line_end ? "\r\n" : "");
  return text;
}

CounterFigures Added(CounterFigures a, const CounterFigures& b) {
  a.today += b.today;
  a.seven_days += b.seven_days;
  a.thirty_days += b.thirty_days;
  return a;
}

// The counters of the pages, in the order the XML document lists them.
struct CounterRow {
  // Null keeps the row out of the XML document, and the row then appears on the HTML page only.
  const char* xml_element;
  // Middle part of the template tokens: ShowStatusPage puts "@@" in front and "1@@", "7@@" or
  // "30@@" behind, so "SMSSENT" gives "@@SMSSENT7@@" for the seven-day figure.
  const char* token;
  // Name of the counter as ReadStatsCounter expects it, which makes it the first part of a file
  // name under STATS/.
  const char* name;
  const char* added;  // a second counter summed in, or null
};
// Both status pages walk this table, so a new row shows up in the XML at once, while the HTML page
// also needs the matching tokens in its template.
constexpr CounterRow kCounterRows[] = {
    {"SMSSubmitted", "SMSSUBMITTED", "SMSSUBMIT", nullptr},
    {"SMSSent", "SMSSENT", "SMSSENT", nullptr},
    {"SMSReceived", "SMSRECEIVED", "SMSRECEIVED", nullptr},
    {"SMSFailed", "SMSFAILED", "SMSFAILED", nullptr},
    {"SMSRetried", "SMSRETRIED", "SMSRETRY", nullptr},
    {"MMSProcessedUser", "MMSINUSER", "MMSIN-USER", nullptr},
    {"MMSProcessedVASP", "MMSINVASP", "MMSIN-VASP", "MMSIN-MODEM"},
    {"MMSSentTolvex", "MMSOUTTOLVEX", "MMSOUT-TOLVEX", nullptr},
    {"MMSSentVASP", "MMSOUTVASP", "MMSOUT-VASP", nullptr},
    {nullptr, "MMSOUTSMTP", "MMSOUT-SMTP", nullptr},
    {"MMSRetrieved", "MMSRETRIEVED", "MMSRETRIEVED", nullptr},
};

CounterFigures RowFigures(const CounterRow& row) {
  CounterFigures f = ReadStatsCounter(row.name);
  if (row.added) f = Added(f, ReadStatsCounter(row.added));
  return f;
}

uint32_t RelayQueueSize() {
  // A configured directory wins over the default below the program data directory. The slash is
  // added afterwards because CountFiles needs the path to end in one.
  std::string dir = TolvexIniGetProfileString("TOLVEX", "VASPQDir", "", 500);
  if (dir.empty()) dir = GetProgramDataDirectory() + "VASPQ";
  if (dir.back() != '/') dir += '/';
  return CountFiles(dir, "*.MMS");
}

// "@@TOLVEXSTATUS@@": whether the relay is installed beside the gateway and runs, the ports it
// could not take, then the errors of its routes.
std::string RelayStatusText() {
  const std::string program = GetRealProgramDirectory() + kRelayProgram;
  if (!platform::StatPath(program).exists || ::access(program.c_str(), X_OK) != 0)
    return "ERROR:  Service is NOT Installed";
  if (!IsRelayServiceActive()) return "ERROR:  Service is NOT Active";
  platform::SharedBlock block;
  if (block.Open(platform::SharedBlockName(kRelaySharedBlockName), kRelaySharedBlockSize)) {
    if (block.data()[kRelayWebPortBusy]) return "ERROR:  HTTP Port already in use";
    if (block.data()[kRelaySmtpPortBusy]) return "ERROR:  SMTP Port already in use";
  }
  std::string errors;
  for (const std::string& route : ListVaspOutRoutes()) {
    std::string text = ReadRouteError(route);
    if (!text.empty()) errors += "Tolvex Route " + route + " : " + text + "\r\n";
  }
  return errors.empty() ? "OK" : errors;
}

// One <SMSCStatus> or <TolvexRouteStatus> block: name, state and the day figures.
std::string XmlStatusBlock(const char* element, const std::string& name, const std::string& error,
                           const CounterFigures& figures) {
  std::string out = std::string("<") + element + ">\r\n<Name>" + HtmlEscape(name) + "</Name>\r\n";
  // An empty error text is what marks the connection as working. StatusDetail is written only in
  // the error case, so a reader of the XML must treat it as optional.
  if (error.empty()) {
    out += "<Status>OK</Status>\r\n";
  } else {
    out += "<Status>ERROR</Status>\r\n<StatusDetail>" + HtmlEscape(error) + "</StatusDetail>\r\n";
  }
  out += XmlFigures(figures, true);
  out += std::string("</") + element + ">\r\n";
  return out;
}

// The log files the list shows, as directory and name, without repeats.
std::vector<std::pair<std::string, std::string>> ListLogFiles() {
  std::vector<std::pair<std::string, std::string>> files;
  auto add = [&](const std::string& dir, std::string_view pattern, std::string_view except) {
    for (const platform::DirEntry& e : platform::ListDirectory(dir, pattern)) {
      if (e.is_dir || e.name == "." || EqualsNoCase(e.name, except)) continue;
      // Names are compared without their directory because ShowLogFilesPage looks a file up by
      // name alone. When two directories hold the same name, the one added first is the one shown
      // and sent.
      bool seen = std::any_of(files.begin(), files.end(),
                              [&](const auto& f) { return EqualsNoCase(f.second, e.name); });
      if (!seen) files.emplace_back(dir, e.name);
    }
  };
  add(GetDebugLogDirectory(), "*DEBUG.LOG", "");
  // "SMS*.LOG" also matches the debug log, which the first call already looks for in its own
  // directory, so that name is excluded here. The relay's logs below are handled the same way.
  add(GetLogDirectory(), "SMS*.LOG", "SMSDEBUG.LOG");
  add(GetTolvexLogDirectory(), "TOLVEX*.LOG", "TOLVEXDEBUG.LOG");
  return files;
}

}  // namespace

void ShowStatusPage(WebRequest& r) {
  PageFill fill;
  std::string errors;
  for (const ListedInterface& i : EnumerateInterfaces(InterfaceScan::kGapsUpTo201)) {
    std::string text = ReadConnectionError(i.name);
    if (!text.empty()) errors += i.name + " : " + text + "\r\n";
  }
  if (errors.empty()) errors = "All Connections OK";
  fill.values.emplace_back("@@SMSCSTATUS@@", Limited(errors));
  fill.values.emplace_back("@@TOLVEXSTATUS@@", Limited(RelayStatusText()));
  uint32_t queued = CountOutboundQueue(true);
  fill.values.emplace_back("@@SMSQCOUNT@@", queued ? std::to_string(queued) : "Empty");
  for (const CounterRow& row : kCounterRows) {
    CounterFigures f = RowFigures(row);
    std::string token = std::string("@@") + row.token;
    fill.values.emplace_back(token + "1@@", FigureText(f.today));
    fill.values.emplace_back(token + "7@@", FigureText(f.seven_days));
    fill.values.emplace_back(token + "30@@", FigureText(f.thirty_days));
  }
  PageList clients{"@@SMPPCLIENTLIST@@", {}};
  std::string client_count;
  if (IsSmppServerListening()) {
    uint32_t found = 0;
    std::vector<SmppSession> live = CollectSmppSessions(&found);
    client_count = std::to_string(found);
    std::vector<std::pair<std::string, uint32_t>> users;
    for (const SmppSession& s : live) {
      auto it = std::find_if(users.begin(), users.end(),
                             [&](const auto& u) { return EqualsNoCase(u.first, s.user); });
      if (it != users.end()) {
        ++it->second;
      } else if (users.size() < kMaxSmppUsers) {
        users.emplace_back(s.user, 1);
      }
    }
    for (const auto& [user, n] : users) {
      char count[48];
      std::snprintf(count, sizeof count, n == 1 ? "1 connection" : "%u connections", n);
      clients.items.push_back({{{"@@SMPPCLIENTLIST@@", Limited(user + " - " + count)}}, false});
    }
  }
  fill.values.emplace_back("@@SMPPCLIENTCOUNT@@", client_count);
  fill.values.emplace_back("@@PostURL@@", "/ADMIN");
  fill.values.emplace_back("@@QuitURL@@", "/ADMIN");
  fill.lists.push_back(std::move(clients));

  std::string body;
  if (!FillPageTemplate(GetAdminTemplateDirectory() + "STATUS.HTM", fill, body)) {
    DebugLogF(kTag, "Not found:  %sSTATUS.HTM", GetAdminTemplateDirectory().c_str());
    Send(r, kFileNotFound);
    return;
  }
  Send(r, std::string(kStatusHeader) + body);
}

void ShowXmlStatus(WebRequest& r) {
  std::string out(kXmlHeader);
  out += "<DaviziVOVStatus>\r\n";
  for (const ListedInterface& i : EnumerateInterfaces(InterfaceScan::kGapsUpTo201)) {
    out += XmlStatusBlock("SMSCStatus", i.name, ReadConnectionError(i.name),
                          ReadConnectionCounter(i.name));
  }
  for (const std::string& route : ListVaspOutRoutes()) {
    out += XmlStatusBlock("TolvexRouteStatus", route, ReadRouteError(route),
                          ReadRouteCounter(route));
  }
  char queues[256];
  std::snprintf(queues, sizeof queues,
                "<SMSOUTQ>%u</SMSOUTQ>\r\n<SMSINQ>%u</SMSINQ>\r\n<SMSRCPTQ>%u</SMSRCPTQ>\r\n"
                "<MMSOUTQ>%u</MMSOUTQ>\r\n",
                CountOutboundQueue(true), ReadStatsCounter("SMSINQSIZE").today,
                ReadStatsCounter("SMSRCPTQSIZE").today, RelayQueueSize());
  out += queues;
  for (const CounterRow& row : kCounterRows) {
    if (!row.xml_element) continue;
    out += std::string("<") + row.xml_element + ">" + XmlFigures(RowFigures(row), false) + "</" +
           row.xml_element + ">\r\n";
  }
  if (IsSmppServerListening()) {
    uint32_t found = 0;
    std::vector<SmppSession> live = CollectSmppSessions(&found);
    out += "<SMPPClientList>\r\n<ActiveConnectionCount>" + std::to_string(found) +
           "</ActiveConnectionCount>\r\n";
    for (const SmppSession& s : live) {
      out += "<ActiveConnection><Name>" + HtmlEscape(s.user) + "</Name><ConnectionType>" +
             HtmlEscape(s.type) + "</ConnectionType><IPAddress>" + HtmlEscape(s.address) +
             "</IPAddress></ActiveConnection>\r\n";
    }
    out += "</SMPPClientList>\r\n";
  }
  out += "</DaviziVOVStatus>\r\n";
  Send(r, out);
}

void ShowLogFilesPage(WebRequest& r) {
  std::vector<std::pair<std::string, std::string>> files = ListLogFiles();
  std::string wanted;
  GetUrlParameter(r.request, "LogFile", wanted, 261);
  if (!wanted.empty()) {
    // Only a log file of the list, by its plain name: anything naming a path is refused.
    bool plain =
        wanted.find("..") == std::string::npos && wanted.find_first_of("/\\:") == std::string::npos;
    for (char c : wanted) {
      // The cast keeps bytes from 0x80 up from turning negative where char is signed, so names
      // with UTF-8 letters are not taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) plain = false;
    }
    if (!plain) {
      DebugLogF("ShowLogFilesPage", "Refused log file name %s", wanted.c_str());
      Send(r, kFileNotFound);
      return;
    }
    // The request's text is only compared with the names found on disk. The path that gets opened
    // is built from the list entry, so nothing outside the list can be reached.
    for (const auto& [dir, name] : files) {
      if (!EqualsNoCase(name, wanted)) continue;
      platform::UniqueFd fd(::open((dir + name).c_str(), O_RDONLY | O_CLOEXEC));
      platform::FileInfo info;
      // The size is taken from the open descriptor and not from the path, so it belongs to the
      // file being read even if the log is renamed or replaced meanwhile.
      if (fd) info = platform::StatFd(fd.get());
      // A file that has gone or cannot be opened ends the search, and the request is answered with
      // the list page, as is a name that is not in the list.
      if (!fd || !info.exists || info.is_dir) break;
      char header[160];
      std::snprintf(header, sizeof header,
                    "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: %llu\r\n\r\n",
                    static_cast<unsigned long long>(info.size));
      // A log grows while it is sent (the debug log even by this request): exactly the
      // announced length goes out.
      SendData(r.sock, r.session, header);
      // Set as soon as the header is out, because from here on no error page can follow.
      r.answered = true;
      std::string block(65536, '\0');
      uint64_t left = info.size;
      while (left > 0) {
        // The read is limited to what is left of the announced length. With 70000 bytes the first
        // round asks for 65536 and the second, if that was filled, for 4464.
        ssize_t n = ::read(fd.get(), block.data(), std::min<uint64_t>(left, block.size()));
        if (n <= 0) break;  // the file was cut: the client sees a short body
        if (!SendData(r.sock, r.session, block.data(), static_cast<size_t>(n))) break;
        left -= static_cast<uint64_t>(n);
      }
      return;
    }
  }
  PageFill fill;
  fill.values = {{"@@PostURL@@", "/ADMIN/LOGFILES"}, {"@@QuitURL@@", "/ADMIN"}};
  PageList list{"@@LogFileList@@", {}};
  for (const auto& file : files) list.items.push_back({{{"@@LogFileList@@", file.second}}, false});
  fill.lists.push_back(std::move(list));
  std::string body;
  if (!FillPageTemplate(GetAdminTemplateDirectory() + "LOGFILES.HTM", fill, body)) {
    DebugLogF("ShowLogFilesPage", "Not found:  %sLOGFILES.HTM",
              GetAdminTemplateDirectory().c_str());
    Send(r, kFileNotFound);
    return;
  }
  Send(r, std::string(kStatusHeader) + body);
}
