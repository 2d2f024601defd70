// 100 phones fetching one stored 5-picture MMS of about 300 KB at once through the relay's
// connection handler on 127.0.0.1, with a device profile that makes every picture be resized:
// p50/p99 latency with ConvertImages on and off. Runs the build's ImageMagick and MMS compiler
// from build/bin: build/bin/retrieval_bench [clients].
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/data_root.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "quendal/directories.h"
#include "quendal/ini_access.h"
#include "relay/core/relay_logs.h"
#include "relay/core/relay_settings.h"
#include "relay/front/relay_connection.h"
#include "relay/mm1/retrieval.h"
#include "runtime/data_directories.h"
#include "tools/harbek/harbek_compiler.h"

namespace {

constexpr char kStore[] = "20270101/00/0000BE7C";

// Takes the values by copy, so sorting leaves the caller's order alone. The index is p times the
// size, cut off at the last element: of 100 values, 0.50 picks index 50 and 0.99 index 99. No
// values give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// True when the program could be run and ended with 0. rc starts at -1 so that an exit code that
// was never filled in cannot pass for success.
bool Run(const std::vector<std::string>& argv) {
  int rc = -1;
  return platform::RunProcess(argv, {}, 120000, &rc) && rc == 0;
}

// One GET with its own connection; the milliseconds to the last byte, or -1 on failure.
double Fetch(uint16_t port, const std::string& recipient, size_t* bytes) {
  // The clock starts before the connection is made, so time spent waiting to be accepted is part
  // of the latency.
  const auto start = std::chrono::steady_clock::now();
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(s);
    return -1;
  }
  // The recipient goes into the URL as it stands, so the caller must have percent-encoded its plus
  // sign. With HTTP/1.0 and no keep-alive header, the end of the connection marks the end of the
  // answer.
  const std::string request = std::string("GET /") + kStore + ".MMS?id=" + recipient +
                              " HTTP/1.0\r\nUser-Agent: BenchPhone/1.0\r\n\r\n";
  if (::send(s, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    ::close(s);
    return -1;
  }
  std::string answer;
  char buffer[65536];
  ssize_t n;
  while ((n = ::recv(s, buffer, sizeof buffer, 0)) > 0)
    answer.append(buffer, static_cast<size_t>(n));
  ::close(s);
  // Compares just the first 12 characters, the version and the status code. bytes is set only
  // after this check, so a failed fetch leaves the caller's value as it was.
  if (answer.compare(0, 12, "HTTP/1.0 200") != 0) return -1;
  *bytes = answer.size();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::atoi(argv[1]) : 100;
  const std::string bin = platform::ExecutableDirectory();
  // The process id in the name keeps runs at the same time out of each other's directories.
  const std::string home =
      std::filesystem::temp_directory_path() / ("retrieval_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("ZORVAT_HOME", home.c_str(), 1);
  ::setenv("ZORVAT_PROGRAM_DIR", bin.c_str(), 1);
  // One thread per ImageMagick run: the machine is shared, and the requests are the parallelism.
  ::setenv("MAGICK_THREAD_LIMIT", "1", 1);
  // The paths are set and both files written before the settings are read, as ConvertImages=Yes
  // has to be in place by then.
  TolvexIniSetFilename(home + "/TOLVEX.INI");
  SMSIniSetFilename(home + "/PARLEN.INI");
  platform::WriteWholeFile(home + "/TOLVEX.INI", "[TOLVEX]\r\nConvertImages=Yes\r\n");
  platform::WriteWholeFile(home + "/PARLEN.INI", "[PARLEN]\r\n");
  ReadRelaySettings(RelaySettingsRecord(), ConvertersPresent());
  // ZORVAT_BENCH_DEBUG=1 shows every decision of the adaptation on stderr.
  if (const char* debug = std::getenv("ZORVAT_BENCH_DEBUG"); debug && *debug == '1') {
    // The flag is set before the log is configured, and after ReadRelaySettings has filled the
    // record.
    RelaySettingsRecord().debug = true;
    ConfigureRelayDebugLog();
  }
  // The INI asks for conversion, so a false value here is taken to mean that the converters were
  // not found. Stopping now avoids measuring two rounds without conversion.
  if (!RelaySettingsRecord().convert_images) {
    std::fprintf(stderr, "the converters are not beside %s\n", bin.c_str());
    return 1;
  }

  // The message: five 640x480 pictures and a presentation naming them.
  const std::string parts = home + "/parts/";
  std::filesystem::create_directories(parts);
  std::string description =
      "X-Mms-Message-Type: m-retrieve-conf\r\nX-Mms-Transaction-ID: B1\r\nX-Mms-MMS-Version: "
      "1.2\r\n"
      "From: +447700900009/TYPE=PLMN\r\nSubject: Bench\r\n\r\n";
  std::string smil = "<smil><body>";
  for (int i = 1; i <= 5; ++i) {
    const std::string name = "pic" + std::to_string(i) + ".jpg";
    // plasma: makes ImageMagick draw a random fractal picture, which gives a JPEG of realistic
    // size where a plain colour would shrink to almost nothing. The sizes therefore vary a little
    // between runs.
    if (!Run({bin + "ImageBin/convert", "-size", "640x480", "plasma:", "-quality", "86",
              parts + name})) {
      std::fprintf(stderr, "cannot draw %s\n", name.c_str());
      return 1;
    }
    // The same name is used for the file in parts, for this header and for the img element, so the
    // presentation refers to pictures that are in the message.
    description += "X-ZorvatMMS-Content-Location: " + name + ";image/jpeg\r\n";
    smil += "<par dur=\"5s\"><img src=\"" + name + "\"/></par>";
  }
  // Written after the loop, when the presentation has its five par elements, and before the
  // compiler is given the folder.
  platform::WriteWholeFile(parts + "pres.smil", smil + "</body></smil>");
  description += "X-ZorvatMMS-Content-Location: pres.smil;application/smil\r\n";
  std::vector<uint8_t> pdu;
  std::string reason;
  // Builds the binary message from the description and the files in parts; on failure reason holds
  // the text to print.
  if (!harbek::CompileMmsDescription(description, parts, pdu, reason)) {
    std::fprintf(stderr, "cannot compile: %s\n", reason.c_str());
    return 1;
  }
  const std::string data = GetTolvexDataDirectory();
  std::filesystem::create_directories(data + "20270101/00");
  platform::WriteWholeFile(data + kStore + ".MMS",
                           std::string_view(reinterpret_cast<const char*>(pdu.data()), pdu.size()));
  // Lists one pending recipient per client. Client 0 is +447700901000 here and fetches with
  // id=%2b447700901000, so the two places that build the number must be changed together.
  std::string record = "[Message]\r\nSender=+447700900009\r\n[Recipient Status]\r\n";
  for (int i = 0; i < clients; ++i)
    record += "+44770090" + std::to_string(1000 + i) + "=Pending\r\n";
  platform::WriteWholeFile(data + kStore + ".INI", record);
  // Every phone gets the operator's default profile: a 176x208 screen taking JPEG.
  const std::string uaprof = GetProgramDataDirectory() + "UAPROF/";
  std::filesystem::create_directories(uaprof);
  // The map has a single wildcard entry, so the BenchPhone user agent sent by Fetch needs no line
  // of its own.
  platform::WriteWholeFile(uaprof + "UAMAP.INI", "[UAMap]\r\n*=bench.xml\r\n");
  platform::WriteWholeFile(uaprof + "bench.xml",
                           "<prf:ScreenSize>176x208</prf:ScreenSize><prf:MmsCcppAccept><rdf:Bag>"
                           "<rdf:li>image/jpeg</rdf:li><rdf:li>application/smil</rdf:li>"
                           "</rdf:Bag></prf:MmsCcppAccept>");

  OpenActivityLog(false);  // the records go to the file only
  RelayFrontHandlers handlers;
  // The connections accepted below are served by the relay's own handler, with stored files coming
  // from ServeStoredFile.
  handlers.retrieval = ServeStoredFile;
  SetRelayFrontHandlers(handlers);
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel choose, and getsockname reports the choice. The backlog of
  // 256 leaves room for the default 100 clients to connect at the same moment.
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 256) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("listen");
    return 1;
  }
  const uint16_t port = ntohs(addr.sin_port);
  std::thread acceptor([listener] {
    // Loops until accept fails, since the number of connections depends on the argument and on two
    // rounds. The thread is detached and ends with the process.
    for (;;) {
      int s = ::accept(listener, nullptr, nullptr);
      if (s < 0) return;
      std::thread([s] { ThreadProcessConnection(s, nullptr); }).detach();
    }
  });
  acceptor.detach();

  std::printf("message %zu bytes, %d concurrent fetches\n", pdu.size(), clients);
  // Conversion is switched directly in the settings record, without rereading the INI. This
  // happens between rounds, when the previous round's clients have all been joined.
  for (bool convert : {true, false}) {
    RelaySettingsRecord().convert_images = convert;
    // Both vectors get their full size before a thread starts: each thread writes its own slot
    // without a lock, and the pointers into sizes stay valid. The preset -1 is also what Fetch
    // returns on failure.
    std::vector<double> ms(static_cast<size_t>(clients), -1);
    std::vector<size_t> sizes(static_cast<size_t>(clients), 0);
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        ms[static_cast<size_t>(i)] =
            Fetch(port, "%2b44770090" + std::to_string(1000 + i), &sizes[static_cast<size_t>(i)]);
      });
    }
    for (std::thread& t : threads) t.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Failed fetches are left out, so they do not pull the percentiles down; the served count in
    // the report shows how many there were.
    std::vector<double> ok;
    for (double m : ms) {
      if (m >= 0) ok.push_back(m);
    }
    // The answer size is that of the first phone, 0 if its fetch failed. Comparing it between the
    // two rounds shows what the conversion saved.
    std::printf(
        "ConvertImages=%s: %zu/%d served, answer %zu bytes, p50 %.0f ms, p99 %.0f ms, "
        "all in %.1f s\n",
        convert ? "Yes" : "No", ok.size(), clients, sizes.empty() ? 0 : sizes[0],
        Percentile(ok, 0.50), Percentile(ok, 0.99), wall);
  }
  std::filesystem::remove_all(home);
  return 0;
}
