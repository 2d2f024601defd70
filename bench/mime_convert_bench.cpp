// A 1 MB MMS (a SMIL, a text and three JPEGs) converted to MIME and to form data: MB/s and CPU
// per message. Usage: mime_convert_bench [messages]. The converters' progress traces go to
// /dev/null while measuring.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "mime/mime_convert.h"
#include "wap/wsp_codec.h"

namespace {

// Adds user and system time of the whole process, with any threads it ran, so only the difference
// of two calls says what a stretch of work cost.
double CpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// WSP text ends at a zero byte, which std::string's own range leaves out, so it is added here.
void AppendText(std::vector<uint8_t>& out, const std::string& text) {
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
}

// Builds one WSP multipart entry: header length and data length first, both as uintvars, then the
// two blocks. OneMegabyteMms frames the whole message with it too, the content type taking the
// place of the headers.
std::vector<uint8_t> Entry(const std::vector<uint8_t>& headers, const std::string& data) {
  std::vector<uint8_t> entry;
  EncodeUintvar(static_cast<uint32_t>(headers.size()), entry);
  EncodeUintvar(static_cast<uint32_t>(data.size()), entry);
  entry.insert(entry.end(), headers.begin(), headers.end());
  entry.insert(entry.end(), data.begin(), data.end());
  return entry;
}

// The fixed seed gives the same bytes in every run, so figures of different runs compare. Three
// images of 349,000 bytes make 1,047,000; the SMIL, the text and the headers add little.
std::vector<uint8_t> OneMegabyteMms() {
  std::mt19937 random(7);
  std::vector<std::vector<uint8_t>> parts;
  std::string smil = "<smil><head><layout><root-layout/></layout></head><body>";
  for (int i = 0; i < 3; ++i)
    smil += "<par dur=\"5s\"><img src=\"cid:img" + std::to_string(i) + "\"/></par>";
  smil += "<par dur=\"5s\"><text src=\"cid:txt\"/></par></body></smil>";
  std::vector<uint8_t> smil_headers;
  AppendText(smil_headers, "application/smil");
  // 0xC0 is the Content-ID header. Its value is a WSP quoted string: an opening quote, no closing
  // one, then the zero byte.
  smil_headers.push_back(0xC0);
  AppendText(smil_headers, "\"<smil>");
  parts.push_back(Entry(smil_headers, smil));
  // Whole sentences of 41 bytes are added until 2,000 is reached, which gives 49 of them, 2,009
  // bytes.
  std::string text;
  while (text.size() < 2000) text += "Greetings from the bench, caf\xC3\xA9 au lait. ";
  parts.push_back(Entry({0x03, 0x83, 0x81, 0xEA, 0xC0, '"', '<', 't', 'x', 't', '>', 0}, text));
  for (int i = 0; i < 3; ++i) {
    std::string jpeg(349000, '\0');
    for (char& c : jpeg) c = static_cast<char>(random());
    std::vector<uint8_t> headers{0x9E, 0xC0};
    AppendText(headers, "\"<img" + std::to_string(i) + ">");
    parts.push_back(Entry(headers, jpeg));
  }
  std::vector<uint8_t> body;
  EncodeUintvar(static_cast<uint32_t>(parts.size()), body);
  for (const auto& part : parts) body.insert(body.end(), part.begin(), part.end());
  // 0x1F announces a length in uintvar form, so the value must be complete before its size (27
  // bytes here) can be written. The start parameter in it, <smil>, has to match the Content-ID of
  // the first part.
  std::vector<uint8_t> type{0x1F};
  std::vector<uint8_t> value{0xB3, 0x8A};
  AppendText(value, "<smil>");
  value.push_back(0x89);
  AppendText(value, "application/smil");
  EncodeUintvar(static_cast<uint32_t>(value.size()), type);
  type.insert(type.end(), value.begin(), value.end());
  return Entry(type, std::string(body.begin(), body.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int messages = argc > 1 ? atoi(argv[1]) : 50;
  char home[] = "/tmp/mime-bench-XXXXXX";
  if (!getenv("ZORVAT_HOME") && mkdtemp(home)) setenv("ZORVAT_HOME", home, 1);
  const std::vector<uint8_t> mms = OneMegabyteMms();
  const double megabytes = static_cast<double>(mms.size()) / 1e6;
  // Text still buffered must leave before descriptor 1 is redirected, or it would end in
  // /dev/null.
  fflush(stdout);
  const int saved_stdout = dup(1);
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, 1);
  struct Figure {
    const char* name;
    double seconds;
    double cpu;
    size_t output;
  };
  std::vector<Figure> figures;
  for (int kind = 0; kind < 2; ++kind) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = CpuSeconds();
    size_t output = 0;
    for (int i = 0; i < messages; ++i) {
      const mime::MimeConversion converted =
          kind == 0 ? mime::ConvertWspMultipartToMime(mms, {}, false, {})
                    : mime::ConvertWspMultipartToFormData(mms, {});
      output = converted.body.size();
    }
    // Flushed while descriptor 1 still points at /dev/null; otherwise buffered traces would come
    // out with the report after the dup2 below.
    fflush(stdout);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.push_back(
        {kind == 0 ? "MIME" : "form data", seconds, CpuSeconds() - cpu_start, output});
  }
  dup2(saved_stdout, 1);
  close(null_fd);
  close(saved_stdout);
  printf("input %.2f MB, %d messages each\n", megabytes, messages);
  for (const Figure& f : figures) {
    // The rate counts input bytes, not output: 1.05 MB times 50 messages in 0.5 s is 105 MB/s.
    printf("%-9s: %7.1f MB/s, %6.2f ms CPU per message, output %zu bytes\n", f.name,
           megabytes * messages / f.seconds, f.cpu * 1000 / messages, f.output);
  }
  return 0;
}
