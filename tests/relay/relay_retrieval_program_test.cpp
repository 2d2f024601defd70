// The relay program serving a phone's fetch of its stored message over its web port, with curl
// as the phone.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "platform/clock.h"
#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "support/gateway_process.h"
#include "support/test_support.h"

namespace {
using namespace testing_support;

// Lays out a data root holding one stored message and its record, starts the relay on it, fetches
// the message with curl and checks the answer, the record and the log. The files have to be in
// place before the fetch, and the id used for their path is the one in the URL.
TEST(RelayRetrievalProgram, PhoneFetchesItsMessageMarkedAndLogged) {
  TempDir home;
  const uint16_t web = FreePort();
  ASSERT_TRUE(platform::WriteWholeFile(home / "TOLVEX.INI",
                                       "[TOLVEX]\r\nWebPort=" + std::to_string(web) +
                                           "\r\nSMTPPort=" + std::to_string(FreePort()) +
                                           "\r\nPOP3Port=" + std::to_string(FreePort()) + "\r\n"));
  // An m-retrieve-conf of version 1.2 without parts, and its record asking for 1.0; stored this
  // hour, so the start-up purge of old messages leaves it.
  const platform::LocalTime now = platform::LocalTimeNow();
  char id[32];
  // On 5 March 2026 at 14 h this gives "20260305/14/0000001A", 20 characters, so it fits the
  // buffer with its terminator.
  std::snprintf(id, sizeof id, "%04d%02d%02d/%02d/0000001A", now.year, now.month, now.day,
                now.hour);
  const std::string store = home / ("TOLVEXDATA/" + std::string(id));
  std::filesystem::create_directories(platform::DirectoryOf(store));
  // The length is given because the bytes hold NULs, at which a plain literal would be cut off.
  WriteFile(store + ".MMS", std::string("\x8C\x84\x98T1\0\x8D\x92\x84\xA3\x00", 11));
  WriteFile(
      store + ".INI",
      "[Message]\r\nSender=+447700900009\r\nDeliveryNotification=No\r\n"
      "[Recipient Status]\r\n+4477001=Pending\r\n[Recipient MMS Version]\r\n+4477001=1.0\r\n");
  ProgramRun relay("Tolvex", home.path(), TestInstance("rr"));
  ASSERT_TRUE(relay.Start());
  ASSERT_TRUE(WaitFor(
      [&] {
        return relay.Stderr().find("Using web port " + std::to_string(web) + ".") !=
               std::string::npos;
      },
      std::chrono::seconds(20)))
      << relay.Stderr();
  const std::string body = home / "body";
  // The plus sign is sent as %2b, since a bare one in a query may be read as a space. The single
  // quotes keep the shell away from the question mark.
  const std::string cmd = "curl -s -o " + body +
                          " -w '%{http_code}' --max-time 20 "
                          "'http://127.0.0.1:" +
                          std::to_string(web) + "/" + id + ".MMS?id=%2b4477001' > " +
                          (home / "code");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(ReadFile(home / "code"), "200");
  // Equal to the stored bytes but for the version byte, 0x92 before and 0x90 now: the recipient's
  // record asks for 1.0.
  EXPECT_EQ(ReadFile(body), std::string("\x8C\x84\x98T1\0\x8D\x90\x84\xA3\x00", 11));
  // The record and the log follow the answer.
  EXPECT_TRUE(WaitFor(
      [&] { return ReadFile(store + ".INI").find("+4477001=Delivrd") != std::string::npos; }));
  // Reads the files again on each call, so it can be polled while the relay is still writing.
  auto log = [&] {
    std::string all;
    for (const auto& e : platform::ListDirectory(home.dir(), "TOLVEX-*.LOG")) {
      if (e.name != ".") all += ReadFile(home.dir() + e.name);
    }
    return all;
  };
  EXPECT_TRUE(WaitFor([&] { return log().find(",OK,") != std::string::npos; })) << log();
  EXPECT_NE(log().find(",MMSRETRIEVE,"), std::string::npos) << log();
  relay.Signal(SIGTERM);
  EXPECT_EQ(relay.Wait(10000), 0);
}

}  // namespace
