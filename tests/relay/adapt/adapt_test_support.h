// What the adaptation and retrieval tests share: a program directory of links to the real
// converters and compiler of the build, images drawn with ImageMagick, and stored messages
// compiled by the MMS compiler from part files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_io.h"
#include "platform/process.h"
#include "support/test_support.h"
#include "tools/harbek/harbek_compiler.h"

namespace adapt_testing {

inline std::string BinDir() {
  return testing_support::TestBinDir() + "/";
}

// A program directory (ZORVAT_PROGRAM_DIR) holding the chosen tools as links.
class Programs {
 public:
  Programs() { std::filesystem::create_directories(dir() + "ImageBin"); }
  std::string dir() const { return root_.dir() + "prog/"; }
  void Link(const std::string& relative) {
    std::filesystem::create_directories(platform::DirectoryOf(dir() + relative));
    std::filesystem::create_symlink(std::filesystem::canonical(BinDir() + relative),
                                    dir() + relative);
  }
  void LinkAll() {
    for (const char* tool : {"ImageBin/identify", "ImageBin/convert", "AudioBin/sox",
                             "AudioBin/converter", "Harbek"}) {
      Link(tool);
    }
  }
  // A stand-in script at relative.
  void Script(const std::string& relative, const std::string& body) {
    std::filesystem::create_directories(platform::DirectoryOf(dir() + relative));
    testing_support::WriteFile(dir() + relative, "#!/bin/sh\n" + body);
    ::chmod((dir() + relative).c_str(), 0755);
  }

 private:
  testing_support::TempDir root_;
  testing_support::ScopedEnv env_{"ZORVAT_PROGRAM_DIR", root_.dir() + "prog/"};
};

// Runs the build's ImageMagick convert with args; true when it worked.
inline bool Draw(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {std::filesystem::canonical(BinDir() + "ImageBin/convert")};
  argv.insert(argv.end(), args.begin(), args.end());
  int rc = -1;
  return platform::RunProcess(argv, {}, 60000, &rc) && rc == 0;
}

// Width, height and format of the first frame as the build's identify reports them ("WxH
// FORMAT"), or with all_frames "WxH;" for every frame; empty when it fails.
inline std::string Identify(const std::string& path, bool all_frames = false) {
  testing_support::TempDir out;
  int fd = ::open((out.dir() + "o").c_str(), O_WRONLY | O_CREAT, 0600);
  platform::SpawnOptions options;
  options.stdout_fd = fd;
  int rc = -1;
  platform::RunProcess({std::filesystem::canonical(BinDir() + "ImageBin/identify"), "-format",
                        all_frames ? "%wx%h;" : "%wx%h %m", all_frames ? path : path + "[0]"},
                       options, 60000, &rc);
  ::close(fd);
  return testing_support::ReadFile(out.dir() + "o");
}

struct TestPart {
  std::string name;
  std::string type;  // empty: from the extension
  std::string data;
};

// A binary m-retrieve-conf of the parts, compiled by the MMS compiler; empty on failure.
inline std::string CompileMessage(const std::vector<TestPart>& parts) {
  testing_support::TempDir dir;
  std::string description =
      "X-Mms-Message-Type: m-retrieve-conf\r\nX-Mms-Transaction-ID: T1\r\n"
      "X-Mms-MMS-Version: 1.2\r\nFrom: +447700900009/TYPE=PLMN\r\nSubject: Test\r\n\r\n";
  for (const TestPart& p : parts) {
    testing_support::WriteFile(dir.dir() + p.name, p.data);
    description +=
        "X-ZorvatMMS-Content-Location: " + p.name + (p.type.empty() ? "" : ";" + p.type) + "\r\n";
  }
  std::vector<uint8_t> pdu;
  std::string reason;
  if (!harbek::CompileMmsDescription(description, dir.path(), pdu, reason)) return {};
  return std::string(pdu.begin(), pdu.end());
}

inline std::string Smil(const std::vector<std::string>& elements) {
  std::string text = "<smil><head><layout><root-layout/></layout></head><body>\n";
  for (const std::string& e : elements) text += "<par dur=\"5s\">" + e + "</par>\n";
  return text + "</body></smil>\n";
}

}  // namespace adapt_testing
