// The control program's lists and Status page over a full queue: build/bin/control_lists_bench
// [files [refreshes]]. Writes the files into a throw-away folder, then prints the listing time,
// the time of each sort a column click runs and the process's peak resident memory; then the
// Status figures (control_lists_bench_status.cpp).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "control/model/message_lists.h"

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// VmHWM of /proc/self/status in kB.
long PeakKilobytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // The mark is the largest resident size the process has reached and never goes down, so
    // readings taken in turn can only stay equal or rise. atol skips the blanks after the colon
    // and stops at the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The list half.
int RunListsBench(size_t files) {
  // mkdtemp writes the chosen name over the X's, so this must be a writable array; it also names
  // the folder to remove at the end.
  char pattern[] = "/tmp/control-lists-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = std::string(pattern) + "/";
  const long before = PeakKilobytes();
  for (size_t i = 0; i < files; ++i) {
    // 7919 shares no factor with 100000, so the first 100,000 recipients all differ and come in
    // scattered order: file 1 gets 4477907919, file 13 gets 4477902947. Every third file also
    // carries an error section.
    const std::string text =
        "[SMS]\r\nPhoneNumber=4477" + std::to_string(900000 + (i * 7919) % 100000) +
        "\r\nData=Benchmark message\r\nSubmitUser=user" + std::to_string(i % 50) + "\r\n" +
        (i % 3 == 0 ? "[ErrorDetail]\r\nRetryCount=2\r\nLastErrorInfo=No answer\r\n" : "");
    const std::string path = dir + "ZV" + std::to_string(10000000 + i) + ".REQ";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::perror(path.c_str());
      return 1;
    }
    ::close(fd);
  }
  // Taken before any listing, so the rise from here to the last reading is what the lists added to
  // the peak.
  const long after_write = PeakKilobytes();

  control::MessageListTable table;
  auto start = std::chrono::steady_clock::now();
  control::ListOutboundQueue(dir, table);
  const double list_seconds = Since(start);
  std::printf("files %zu: listed %zu rows (total %zu) in %.3f s (%.1f us per file)\n", files,
              table.rows.size(), table.total, list_seconds, list_seconds * 1e6 / files);
  // The number picks the column and the sign the direction: +3 and -3 are both Recipient.
  const struct {
    int state;
    const char* what;
  } sorts[] = {{+4, "Submit Time up (opening)"},
               {+3, "Recipient up"},
               {-3, "Recipient down"},
               {+5, "Status up"},
               {+2, "Submit User up"}};
  // The sorts share one set of rows, so each starts from the order the one before left: Recipient
  // down is given rows already sorted upwards.
  for (const auto& s : sorts) {
    start = std::chrono::steady_clock::now();
    control::SortMessageRows(table.rows, s.state);
    std::printf("sort by %-26s %.3f s\n", s.what, Since(start));
  }
  // The dialog makes its own listing of the folder while table is still alive, so the final peak
  // covers both.
  control::MessageListDialog dialog(control::MessageListKind::kOutboundQueue, dir);
  start = std::chrono::steady_clock::now();
  dialog.Refresh({});
  std::printf("dialog refresh (list + sort + swap) %.3f s\n", Since(start));
  std::printf("peak resident memory: %ld kB before, %ld kB after writing, %ld kB after the lists\n",
              before, after_write, PeakKilobytes());
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return 0;
}

}  // namespace

// Defined in another source file, so it is declared outside the unnamed namespace to have external
// linkage.
int RunStatusBench(int files, int refreshes);

int main(int argc, char** argv) {
  const size_t files = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100000;
  const int refreshes = argc > 2 ? std::atoi(argv[2]) : 50;
  if (RunListsBench(files) != 0) return 1;
  return RunStatusBench(static_cast<int>(files), refreshes);
}
