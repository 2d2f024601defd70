// Fixtures of the route queue tests: a data root in a temp dir with TOLVEX.INI and PARLEN.INI,
// a recording table of relay routines, an injected clock, and entries written as the relay does.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/file_io.h"
#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "quendal/sealed_secret.h"
#include "queue/queue_file.h"
#include "queue/vasp_queue_entry.h"
#include "relay/routes/route_services.h"
#include "relay/routes/route_thread.h"
#include "runtime/stop_flag.h"
#include "runtime/thread_registry.h"
#include "support/test_support.h"

namespace route_test {

// What the stand-ins recorded, under one lock.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> debug;
  std::vector<std::string> activity;  // fields joined with ","
  std::vector<std::string> reports;   // "recipient,status,text"
  std::vector<std::string> errors;    // route error file texts ("-" for a removal)
  std::vector<std::string> alerts;

  // Returns a copy, so a test can compare it while route threads go on appending.
  std::vector<std::string> Activity() {
    std::lock_guard lock(mutex);
    return activity;
  }
  bool HasDebug(const std::string& text) {
    std::lock_guard lock(mutex);
    for (const auto& d : debug)
      if (d.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts the lines that contain the text, not its occurrences. A test can thus pin down
  // neighbouring fields by including their commas.
  size_t CountActivity(const std::string& text) {
    std::lock_guard lock(mutex);
    size_t n = 0;
    for (const auto& a : activity)
      if (a.find(text) != std::string::npos) ++n;
    return n;
  }
};

class RouteFixture : public ::testing::Test {
 protected:
  // Leaves a test with empty settings, a clock it controls and recording routines in place of the
  // relay's. The routines capture this fixture, so they must not be called once it is gone;
  // TearDown sees to that.
  void SetUp() override {
    ResetStopFlagForTests();
    SMSIniSetFilename(home_ / "PARLEN.INI");
    TolvexIniSetFilename(home_ / "TOLVEX.INI");
    testing_support::WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n");
    testing_support::WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\n");
    quendal::IniFlushCache();
    SetQueueSyncMode(QueueSyncMode::kNone);
    // Resetting comes before the assignments below; the other way round it would throw the
    // recording routines away.
    routes::ResetRouteServices();
    auto& s = routes::Services();
    s.debug_log = [this](std::string_view tag, std::string_view text) {
      std::lock_guard lock(rec_.mutex);
      rec_.debug.push_back(std::string(tag) + ": " + std::string(text));
    };
    s.log_activity = [this](std::string_view kind, std::string_view origin, std::string_view sender,
                            std::string_view recipient, std::string_view status,
                            std::string_view file, uint64_t size) {
      std::string line = std::string(kind) + "," + std::string(origin) + "," + std::string(sender) +
                         "," + std::string(recipient) + "," + std::string(status) + "," +
                         std::string(file);
      // The size is added only when it is not 0, so a search text that ends in a comma after the
      // file name matches just the lines that carry one.
      if (size) line += "," + std::to_string(size);
      std::lock_guard lock(rec_.mutex);
      rec_.activity.push_back(line);
    };
    s.write_mm4_delivery_report = [this](auto, std::string_view recipient, auto, auto, auto, auto,
                                         std::string_view status, std::string_view text) {
      std::lock_guard lock(rec_.mutex);
      rec_.reports.push_back(std::string(recipient) + "," + std::string(status) + "," +
                             std::string(text));
    };
    s.write_route_error_file = [this](std::string_view, std::optional<std::string_view> text) {
      std::lock_guard lock(rec_.mutex);
      // A missing text and an empty one are both recorded as a removal.
      rec_.errors.push_back(text && !text->empty() ? std::string(*text) : "-");
    };
    s.report_route_error = [this](std::string_view route, std::string_view) {
      std::lock_guard lock(rec_.mutex);
      rec_.alerts.push_back("error " + std::string(route));
    };
    // The clocks are atomics because route threads read them while the test moves them.
    s.now = [this] { return now_.load(); };
    s.steady_ms = [this] { return steady_.load(); };
    s.bind_address = [] { return std::string("127.0.0.1"); };
    // Starts at the real time, since the ages of queue files are measured against their real write
    // times.
    now_ = time(nullptr);
    steady_ = 1000000;
  }

  // The order matters: the flag stops the route threads, the wait lets them finish, and only then
  // are the flag and the routines they use reset. The sync mode goes back to kJournal for tests
  // outside this fixture.
  void TearDown() override {
    SetStopFlag();
    testing_support::WaitFor([] { return GetRunningThreadCount() == 0; }, std::chrono::seconds(15));
    ResetStopFlagForTests();
    routes::ResetRouteServices();
    SetQueueSyncMode(QueueSyncMode::kJournal);
  }

  std::string Root() const { return home_.dir(); }
  std::string QueueDir() const { return home_.dir() + "VASPQ/"; }

  // Writes VASPOUT/<route>/VASP.INI (no file when text is null).
  void WriteRoute(const std::string& route, const char* text) {
    std::string dir = home_.dir() + "VASPOUT/" + route;
    std::filesystem::create_directories(dir);
    if (text) {
      testing_support::WriteFile(dir + "/VASP.INI", text);
      // A rewrite within the same clock tick must still be seen as a change.
      static int64_t bump = 0;
      // Each rewrite is dated one second further ahead than the one before, counted over the whole
      // process: the third write within a second gets the current time plus 3. The factor turns
      // seconds into nanoseconds.
      platform::SetWriteTime(dir + "/VASP.INI", (time(nullptr) + (++bump)) * 1000000000LL);
    }
    quendal::IniFlushCache();
  }

  // An m-send-req PDU with the given To addresses.
  static std::string SendReq(const std::vector<std::string>& to, uint8_t type = 0x80) {
    std::string pdu;
    pdu += static_cast<char>(0x8C);
    pdu += static_cast<char>(type);
    pdu +=
        "\x98"
        "T1";
    // The terminating zero is appended as a character, because appending a string literal stops at
    // its first zero and would add nothing.
    pdu += '\0';
    pdu += "\x8D\x90";
    // An empty list leaves the PDU without a To header.
    for (const auto& t : to) {
      pdu += static_cast<char>(0x97);
      pdu += t;
      pdu += '\0';
    }
    pdu += "\x84\x83";  // Content-Type text/plain
    pdu += "hello";
    return pdu;
  }

  // Writes an entry named <name>.MMS/.INI (or .mms/.ini) with the given .INI text.
  void WriteEntry(const std::string& name, const std::string& ini, const std::string& pdu = "",
                  bool lower = false) {
    std::filesystem::create_directories(QueueDir());
    // The .INI is written first, so threads already running never meet the .MMS without its
    // recipient lines.
    testing_support::WriteFile(QueueDir() + name + (lower ? ".ini" : ".INI"), ini);
    testing_support::WriteFile(QueueDir() + name + (lower ? ".mms" : ".MMS"),
                               pdu.empty() ? SendReq({"+123/TYPE=PLMN"}) : pdu);
  }

  // Reads the upper-case name only; tests of lower-case pairs have to read their file themselves.
  std::string IniOf(const std::string& name) {
    return testing_support::ReadFile(QueueDir() + name + ".INI");
  }

  testing_support::TempDir home_;
  // Declared after home_ because it needs the path, and members are built in order of declaration.
  // Destruction runs in reverse, so the variable is restored before the directory goes.
  testing_support::ScopedEnv env_{"ZORVAT_HOME", home_.path()};
  Recorder rec_;
  std::atomic<time_t> now_{0};
  std::atomic<uint64_t> steady_{0};
};

}  // namespace route_test
