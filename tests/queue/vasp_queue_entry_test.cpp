// Route queue entries: the pair writer, bucket directories, the .INI of a .MMS found without
// case, and the rules of a recipient line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "quendal/ini_access.h"
#include "quendal/ini_file.h"
#include "queue/queue_file.h"
#include "queue/vasp_queue_entry.h"
#include "support/test_support.h"

namespace {

using testing_support::ReadFile;
using testing_support::WriteFile;

class VaspQueueEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SMSIniSetFilename(home_ / "PARLEN.INI");
    TolvexIniSetFilename(home_ / "TOLVEX.INI");
    WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n");
    WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\n");
    quendal::IniFlushCache();
  }
  std::string QueueDir() const { return home_.dir() + "VASPQ/"; }
  testing_support::TempDir home_;
  testing_support::ScopedEnv env_{"ZORVAT_HOME", home_.path()};
};

TEST_F(VaspQueueEntryTest, PairWriterAndBuckets) {
  std::filesystem::create_directories(QueueDir());
  VaspQueueEntryNames names;
  ASSERT_TRUE(WriteVaspQueueEntry(
      QueueDir(), BuildVaspQueueIni("mid-1", "+1", {"+2/TYPE=VASP:routeA", "+3\r\nRecip9=x"}),
      "PDU", false, &names));
  EXPECT_EQ(names.ini_path.substr(0, names.ini_path.size() - 3),
            names.mms_path.substr(0, names.mms_path.size() - 3));
  EXPECT_EQ("PDU", ReadFile(names.mms_path));
  EXPECT_EQ(
      "[Routing]\r\nMessageID=mid-1\r\nSenderAddress=+1\r\n\r\n[Recipients]\r\n"
      "Recip1=+2/TYPE=VASP:routeA\r\nRecip2=+3Recip9=x\r\n\r\n",
      ReadFile(names.ini_path));
  ASSERT_TRUE(WriteVaspQueueEntry(QueueDir(), "[Routing]\r\n", "x", true, &names));
  EXPECT_EQ(".mms", names.mms_path.substr(names.mms_path.size() - 4));
  EXPECT_EQ(names.ini_path,
            FindVaspQueueIniPath(names.mms_path.substr(0, names.mms_path.size() - 4) + ".MMS"));
  // No hidden file left behind.
  for (const auto& e : std::filesystem::directory_iterator(QueueDir()))
    EXPECT_NE('.', e.path().filename().string()[0]) << e.path();

  WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nEnableBulkVASPQ=Yes\r\n");
  WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\nMaxQDirEntries=2\r\n");
  quendal::IniFlushCache();
  ResetVaspQueueBucketsForTests();
  std::vector<std::string> buckets;
  for (int i = 0; i < 5; ++i) buckets.push_back(AddBulkVaspQueueBucket().substr(QueueDir().size()));
  uint32_t t = static_cast<uint32_t>(std::stoul(buckets[0], nullptr, 16));
  auto hex = [](uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%08X/", v);
    return std::string(b);
  };
  EXPECT_EQ((std::vector<std::string>{hex(t), hex(t), hex(t + 1), hex(t + 1), hex(t + 2)}),
            buckets);
  ResetVaspQueueBucketsForTests();
}

TEST_F(VaspQueueEntryTest, RecipientLinesAndRouteLists) {
  VaspRecipientLine l = ParseVaspRecipientLine("+123/type=VASP:routeB:routeA");
  EXPECT_EQ("+123", l.address);
  EXPECT_TRUE(l.has_route_list);
  EXPECT_TRUE(RouteListNamesRoute(l.route_list, "routeA"));
  EXPECT_TRUE(RouteListNamesRoute(l.route_list, "ROUTEB"));
  EXPECT_FALSE(RouteListNamesRoute(l.route_list, "route"));
  EXPECT_FALSE(RouteListNamesRoute("abc2", "abc"));
  l = ParseVaspRecipientLine("+456/TYPE=PLMN");
  EXPECT_EQ("+456", l.address);
  EXPECT_FALSE(l.has_route_list);
}

}  // namespace
