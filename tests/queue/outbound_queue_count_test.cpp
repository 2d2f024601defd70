// The outbound queue count: every *.REQ of the folder and its direct subfolders, or with the
// gauge standing for all but the MMSQ__ folders.
#include "queue/outbound_queue_count.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "quendal/ini_access.h"
#include "queue/stats_counters.h"
#include "support/test_support.h"

namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(OutboundQueueCount, UncachedCountsFilesAndCachedTakesTheGaugeAndTheMmsqFolders) {
  TempDir home;
  ScopedEnv root("ZORVAT_HOME", home.path());
  WriteFile(home / "PARLEN.INI", "[PARLEN]\r\n");
  SMSIniSetFilename(home / "PARLEN.INI");
  SMSIniFlushCache();
  const std::string q = home / "Q/";
  for (const char* dir : {"MMSQ__one", "mmsq__two", "user/deeper", "x.REQ"})
    std::filesystem::create_directories(q + dir);
  for (const char* f : {"a.REQ", "b.req", "c.txt", "MMSQ__one/d.REQ", "mmsq__two/e.REQ",
                        "mmsq__two/f.REQ", "user/g.REQ", "user/deeper/h.REQ"})
    WriteFile(q + f, "x");
  EXPECT_EQ(CountOutboundQueue(false), 6u);  // one level deep; the folder x.REQ is no file
  EXPECT_EQ(CountOutboundQueue(true), 3u);   // no gauge file: 0
  std::filesystem::create_directories(home / "STATS");
  DailyCounterBuffer gauge{};
  SetDailyCounter(gauge, 0, 7);
  WriteFile(home / "STATS/SMSQSIZE.CTR", std::string(gauge.begin(), gauge.end()));
  EXPECT_EQ(CountOutboundQueue(true), 10u);
  EXPECT_EQ(CountOutboundQueue(false), 6u);
}

}  // namespace
