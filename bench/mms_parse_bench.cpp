// Binary MMS parsing into the parsed header file: a 300 KB m-retrieve-conf with 5 parts (a
// SMIL part pointing at four images), parsed again and again by the relay's writer into a
// scratch folder, with the parts synced to disk as in service and without. Prints messages/s,
// MB/s and CPU per message. build/bin/mms_parse_bench [messages [directory]]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mms/parsed_mms_file.h"

namespace {

using Bytes = std::vector<uint8_t>;

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
// Text values end with a zero byte, which is added here so that callers pass plain strings.
void AppendText(Bytes& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}
// Seven bits a byte, highest group first, with the top bit set on each byte but the last. 300
// splits into the groups 0x2C and 0x02 and comes out as 0x82 0x2C. The do-while gives 0 its one
// byte.
Bytes Uintvar(uint32_t value) {
  Bytes groups;
  do {
    groups.push_back(static_cast<uint8_t>(value & 0x7F));
    value >>= 7;
  } while (value);
  Bytes out;
  for (size_t i = groups.size(); i-- > 0;) out.push_back(static_cast<uint8_t>(groups[i] | (i ? 0x80 : 0)));
  return out;
}
// Both lengths come before the headers and the data, so a reader can find the next part without
// looking inside this one.
Bytes Part(const Bytes& headers, const Bytes& data) {
  Bytes out = Uintvar(static_cast<uint32_t>(headers.size()));
  Append(out, Uintvar(static_cast<uint32_t>(data.size())));
  Append(out, headers);
  Append(out, data);
  return out;
}

Bytes Message() {
  Bytes pdu = {0x8C, 0x84, 0x98};
  AppendText(pdu, "bench-1");
  Append(pdu, {0x8D, 0x92, 0x85, 0x04, 0x5F, 0x5E, 0x10, 0x00, 0x89, 0x0E, 0x80});
  AppendText(pdu, "+447700900001");
  pdu.push_back(0x97);
  AppendText(pdu, "+447700900002/TYPE=PLMN");
  pdu.push_back(0x96);
  AppendText(pdu, "Five parts");
  // Built apart because its length has to precede it. It comes to 24 bytes, which fits the single
  // length byte; WSP's short form ends at 30.
  Bytes type = {0xB3, 0x8A};
  AppendText(type, "<s>");
  type.push_back(0x89);
  AppendText(type, "application/smil");
  pdu.push_back(0x84);
  pdu.push_back(static_cast<uint8_t>(type.size()));
  Append(pdu, type);
  pdu.push_back(5);
  std::string smil = "<smil><body>";
  // Each cid:imgN refers to the part whose header below carries <imgN>.
  for (int i = 1; i <= 4; ++i) smil += "<par><img src=\"cid:img" + std::to_string(i) + "\"/></par>";
  smil += "</body></smil>";
  Bytes smil_headers;
  AppendText(smil_headers, "application/smil");
  Append(smil_headers, {0xC0, 0x22});
  AppendText(smil_headers, "<s>");
  smil_headers.push_back(0x8E);
  AppendText(smil_headers, "s.smil");
  Append(pdu, Part(smil_headers, Bytes(smil.begin(), smil.end())));
  // Shares what is left of 300 KB among four images, less 32 bytes each for lengths and headers.
  // Those take 13 bytes a part, so the message ends just under 307200 bytes.
  const size_t image_size = (300 * 1024 - pdu.size()) / 4 - 32;
  for (int i = 1; i <= 4; ++i) {
    Bytes headers = {0x9E, 0xC0};
    AppendText(headers, "<img" + std::to_string(i) + ">");
    Bytes data(image_size);
    // A xorshift generator, whose state must not be zero or it would stay zero. The fixed seeds
    // give the same message on each run and different bytes in each image.
    uint32_t x = 2463534242u + static_cast<uint32_t>(i);
    for (uint8_t& b : data) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    Append(pdu, Part(headers, data));
  }
  return pdu;
}

// User plus system time of the whole process, in seconds.
double Cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Needs at least one message, since the results are divided by the count.
void Run(const Bytes& pdu, int messages, const std::filesystem::path& dir, bool sync) {
  mms::MmsPartOptions options;
  options.sync = sync;
  const std::vector<std::string> recipients{"+447700900002/TYPE=PLMN"};
  const double cpu_start = Cpu();
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < messages; ++i) {
    // A name for each message, so that every parse creates new files instead of overwriting the
    // last ones.
    const std::string header = (dir / ("m" + std::to_string(i) + ".hdr")).string();
    if (!mms::ParseMMSMessageToFile(pdu.data(), pdu.size(), "vasp1", "+447700900001",
                                    &recipients, header, options)) {
      std::fprintf(stderr, "parse failed\n");
      std::exit(1);
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = Cpu() - cpu_start;
  std::printf("%-22s %6d messages  %8.1f messages/s  %7.1f MB/s  %7.3f ms CPU/message\n",
              sync ? "parts synced" : "parts not synced", messages, messages / seconds,
              messages * static_cast<double>(pdu.size()) / seconds / 1e6, cpu * 1000 / messages);
  // Emptied after the clocks are read, so the cleanup is not measured and the next run, which uses
  // the same names, starts from an empty folder.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? std::atoi(argv[1]) : 500;
  const char* tmp = getenv("TMPDIR");
  // The argument wins, then a TMPDIR that is not empty, then /tmp.
  std::string base = argc > 2 ? argv[2] : std::string(tmp && *tmp ? tmp : "/tmp");
  std::string tmpl = base + "/mms-parse-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;
  const Bytes pdu = Message();
  std::printf("MMS of %zu bytes, 5 parts, parsed into %s\n", pdu.size(), dir.c_str());
  // Prints a line as well, so "parts not synced" appears twice and the second is the one to read.
  // By default the three runs parse 50, 500 and 100 messages; max keeps small counts from rounding
  // to zero.
  Run(pdu, std::max(1, messages / 10), dir, false);  // warm-up
  Run(pdu, messages, dir, false);
  Run(pdu, std::max(1, messages / 5), dir, true);
  std::filesystem::remove_all(dir);
  return 0;
}
