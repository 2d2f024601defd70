// Small fixtures shared by the test programs: temporary directories, environment overrides,
// file helpers and waiting for a condition up to a limit.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testing_support {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it at destruction.
class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zorvat-test-XXXXXX";
    char* made = mkdtemp(tmpl.data());
    path_ = made ? made : "";
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  // Without trailing "/".
  const std::string& path() const { return path_; }
  // With trailing "/".
  std::string dir() const { return path_ + "/"; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets an environment variable for the scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_.c_str(), old_->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

inline bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// The folder of the running test program (build*/tests), without trailing "/".
inline std::string TestProgramFolder() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
}

// The built programs and plug-ins, without trailing "/": $ZORVAT_TEST_BIN_DIR (ctest and
// test.sh pass it), else the bin folder beside the tests, so a test program run by hand checks
// the same build instead of skipping.
inline std::string TestBinDir() {
  if (const char* dir = getenv("ZORVAT_TEST_BIN_DIR"); dir && *dir) return dir;
  return TestProgramFolder() + "/../bin";
}

// The helper programs built beside the tests, without trailing "/": $ZORVAT_TEST_HELPER when
// set, else the test program's own folder.
inline std::string TestHelperDir() {
  if (const char* dir = getenv("ZORVAT_TEST_HELPER"); dir && *dir) return dir;
  return TestProgramFolder();
}

// Polls cond every 5 ms until it holds or timeout passes; returns its last value.
inline bool WaitFor(const std::function<bool()>& cond,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// "8C 80 'T1' 00" -> the bytes: hex pairs, and text between single quotes as its characters.
inline std::vector<uint8_t> BytesFromSpec(std::string_view spec) {
  std::vector<uint8_t> out;
  int high = -1;
  for (size_t i = 0; i < spec.size(); ++i) {
    const char c = spec[i];
    if (c == '\'') {
      const size_t close = spec.find('\'', i + 1);
      for (size_t j = i + 1; j < close; ++j) out.push_back(static_cast<uint8_t>(spec[j]));
      i = close;
      continue;
    }
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    if (digit < 0) continue;
    if (high < 0) {
      high = digit;
    } else {
      out.push_back(static_cast<uint8_t>(high * 16 + digit));
      high = -1;
    }
  }
  return out;
}

}  // namespace testing_support
