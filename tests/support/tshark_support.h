// Debian's tshark as a reader of binary MMS: the PDU wrapped by text2pcap as an HTTP POST,
// tshark's verbose mmse text back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "support/test_support.h"

namespace testing_support {

inline bool HaveTshark() {
  return ::access("/usr/bin/tshark", X_OK) == 0 && ::access("/usr/bin/text2pcap", X_OK) == 0;
}

// What tshark shows of pdu (empty when a tool fails); work files go to dir.
inline std::string TsharkShowMms(const std::string& pdu, const std::string& dir) {
  const std::string http =
      "POST /mms HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
      "application/vnd.wap.mms-message\r\nContent-Length: " +
      std::to_string(pdu.size()) + "\r\n\r\n" + pdu;
  std::string dump;
  for (size_t i = 0; i < http.size(); i += 16) {
    char offset[24];
    std::snprintf(offset, sizeof offset, "%06zx", i);
    dump += offset;
    for (size_t j = i; j < std::min(http.size(), i + 16); ++j) {
      char byte[8];
      std::snprintf(byte, sizeof byte, " %02x", static_cast<uint8_t>(http[j]));
      dump += byte;
    }
    dump += "\n";
  }
  WriteFile(dir + "/dump.txt", dump);
  auto run = [](const std::vector<std::string>& argv, const std::string& output) {
    platform::UniqueFd out(::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    platform::SpawnOptions options;
    options.stdout_fd = out.get();
    int exit_code = -1;
    return platform::RunProcess(argv, options, 120000, &exit_code) && exit_code == 0;
  };
  if (!run({"text2pcap", "-q", "-T", "40000,80", dir + "/dump.txt", dir + "/mms.pcap"},
           dir + "/text2pcap.out"))
    return {};
  if (!run({"tshark", "-r", dir + "/mms.pcap", "-V", "-O", "mmse"}, dir + "/tshark.out")) return {};
  return ReadFile(dir + "/tshark.out");
}

}  // namespace testing_support
