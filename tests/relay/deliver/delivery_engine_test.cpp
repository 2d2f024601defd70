// The delivery engine on a real data root: refusals, the stored m-retrieve-conf and its record,
// the phone notification on each transport, content locations and push segmentation.
#include "relay/deliver/delivery_engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/dir_walk.h"
#include "platform/file_io.h"
#include "quendal/ini_file.h"
#include "relay/core/delivery_jobs.h"
#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_settings.h"
#include "relay/deliver/phone_notification.h"
#include "relay/deliver/store_id.h"
#include "relay/deliver/stored_message_writer.h"
#include "runtime/data_directories.h"
#include "support/test_support.h"

namespace {

using relay_testing::RelayHome;
using testing_support::ReadFile;

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string Hex(std::string_view bytes) {
  static const char d[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// An m-send-req: type, transaction id, version, From insert-address, To, Subject, Content-Type
// and a short body.
std::string SendReq(uint8_t type = 0x80, const std::string& extra = "",
                    const std::string& subject = "Hello") {
  std::string pdu = {'\x8C', static_cast<char>(type)};
  pdu += std::string("\x98T1\0\x8D\x92\x89\x01\x81", 9);
  pdu += std::string("\x97+4477001/TYPE=PLMN\0", 20);
  pdu += "\x96" + subject + std::string(1, '\0');
  pdu += extra;
  pdu += std::string("\x84\xA3\x01\x00\x00", 5);  // multipart.mixed, no parts
  return pdu;
}

// Files of dir (any depth 1) whose name ends in ext.
std::vector<std::string> FilesIn(const std::string& dir, const std::string& ext) {
  std::vector<std::string> out;
  for (const platform::DirEntry& e : platform::ListDirectory(dir, "*" + ext)) {
    if (!e.is_dir) out.push_back(dir + e.name);
  }
  return out;
}

class DeliveryEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = 8123;
    Ini("");
  }
  void Ini(const std::string& lines) {
    home_.WriteTolvexIni("[TOLVEX]\r\nHostName=mms.test\r\nWebPort=" + std::to_string(port_) +
                         "\r\n" + lines);
  }
  MmsDeliveryArgs Args(std::vector<std::string> recipients, const std::string& pdu) {
    pdu_ = pdu;
    MmsDeliveryArgs a;
    a.recipients = std::move(recipients);
    a.sender = "+4477002";
    a.peer = "127.0.0.1";
    a.message_number = 0x1234;
    a.store_id = NewStoreId();
    a.message_id = a.store_id + "@mms.test";
    a.pdu = pdu_;
    return a;
  }
  std::string Data() const { return home_.dir() + "TOLVEXDATA/"; }
  std::string Queue() const { return home_.dir() + "Q/MMSQ__/"; }

  RelayHome home_;
  uint16_t port_ = 0;
  std::string pdu_;
};

TEST_F(DeliveryEngine, RefusalTable) {
  struct Case {
    uint8_t type;
    std::vector<std::string> recipients;
    std::string error;
  };
  const Case cases[] = {
      {0x83, {"TO: +4477001/TYPE=PLMN"}, ""},
      {0x80,
       {"TO: +4477001/TYPE=PLMN", "CC: +4477003/TYPE=DENY"},
       "Unsupported Recipient: CC: +4477003"},
      {0x80,
       {"TO: +44x/TYPE=ODD", "TO: +4477001/TYPE=PLMN", "BCC: bare"},
       "Invalid Recipient: BCC: bare"},
      {0x80, {"D-TO: +4477001/TYPE=PLMN", "D-CC: +4477003/TYPE=PLMN"}, ""},
  };
  for (const Case& c : cases) {
    MmsDeliveryArgs a = Args(c.recipients, SendReq(c.type));
    a.error_text = "stale";
    EXPECT_EQ(DeliverMMSMessage(a), 0) << c.error;
    EXPECT_EQ(a.error_text, c.error);
    EXPECT_FALSE(platform::StatPath(Data() + a.store_id + ".MMS").exists) << c.error;
  }
  EXPECT_TRUE(FilesIn(Queue(), ".req").empty());
  EXPECT_TRUE(Has(home_.Log(), "Invalid recips or no recips")) << home_.Log();
}

TEST_F(DeliveryEngine, PhoneRecipientIsStoredAndNotifiedBySms) {
  // The push with its content type as a number fits one SMS.
  Ini("Nokia3510Compatible=No\r\n");
  MmsDeliveryArgs a = Args({"TO: +4477001/TYPE=PLMN"}, SendReq());
  a.submitted_by = "";
  ASSERT_EQ(DeliverMMSMessage(a), 1) << home_.Log();

  const std::string mms = ReadFile(Data() + a.store_id + ".MMS");
  ASSERT_GE(mms.size(), 3u);
  EXPECT_EQ(mms.substr(0, 3), "\x8C\x84\x98");
  EXPECT_TRUE(Has(mms, std::string("\x98"
                                   "00001234\0\x8D\x90\x8B",
                                   13) +
                           a.store_id + "@mms.test"));
  EXPECT_TRUE(Has(mms, std::string("\x89\x14\x80+4477002/TYPE=PLMN\0", 22)));
  EXPECT_TRUE(Has(mms, std::string("\x97+4477001/TYPE=PLMN\0", 20)));
  EXPECT_TRUE(Has(mms, std::string("\x96Hello\0\x84\xA3\x01\x00\x00", 12)));

  const std::string ini = ReadFile(Data() + a.store_id + ".INI");
  EXPECT_TRUE(Has(ini, "[Message]\r\nSender=+4477002\r\nSubject=Hello\r\n")) << ini;
  EXPECT_TRUE(Has(ini, "OriginalMessageID=" + a.store_id + "@mms.test")) << ini;
  EXPECT_TRUE(Has(ini, "[Recipient Status]\r\n+4477001=Pending\r\n")) << ini;
  EXPECT_TRUE(Has(ini, "[Recipient MMS Version]\r\n+4477001=1.0\r\n")) << ini;
  EXPECT_TRUE(Has(ini, "[NotifyID]\r\n+4477001=")) << ini;
  EXPECT_TRUE(Has(ini, "[NotifyPDU]\r\n+4477001=")) << ini;
  // The record reads back through the INI layer.
  EXPECT_EQ(
      quendal::IniGetString(Data() + a.store_id + ".INI", "Recipient Status", "+4477001", "", 50),
      "Pending");

  const std::vector<std::string> reqs = FilesIn(Queue(), ".req");
  ASSERT_EQ(reqs.size(), 1u);
  const std::string req = ReadFile(reqs[0]);
  for (const char* line :
       {"[SMS]\r\n", "SubmitUser=localsystem-tolvex\r\n", "PhoneNumber=+4477001\r\n",
        "UDH=0605040B8423F0\r\n", "pid=00\r\n", "dcs=F5\r\n", "Binary=1\r\n"}) {
    EXPECT_TRUE(Has(req, line)) << line << req;
  }
  const std::string location = "http://mms.test:8123/" + a.store_id + ".MMS?id=%2b4477001";
  EXPECT_TRUE(Has(req, Hex("\x83" + location + std::string(1, '\0')))) << req;
  // The push: content type, application id, m-notification-ind 1.0.
  EXPECT_TRUE(Has(req, "0603BEAF848C82983030303031323334008D90")) << req;
}

// The phones are told only of a message whose record is durable: a record that cannot be
// written (a folder holds its name) leaves every transport without a file and the call failed.
TEST_F(DeliveryEngine, NoNotificationWithoutTheRecord) {
  const std::string transports[] = {"", "[WAPPPG]\r\nURL=http://127.0.0.1:9/ppg\r\n",
                                    "[IPNotify]\r\n+4477001=127.0.0.1\r\n"};
  for (const std::string& transport : transports) {
    Ini(transport);
    MmsDeliveryArgs a = Args({"TO: +4477001/TYPE=PLMN"}, SendReq());
    ASSERT_TRUE(platform::MakeDirectories(Data() + a.store_id + ".INI"));
    EXPECT_EQ(DeliverMMSMessage(a), 0) << transport;
    EXPECT_TRUE(Has(home_.Log(), "its phones are not notified")) << home_.Log();
  }
  EXPECT_TRUE(FilesIn(Queue(), ".req").empty());
  EXPECT_TRUE(FilesIn(home_.dir() + "OUTPPGQ/", ".req").empty());
  EXPECT_TRUE(FilesIn(home_.dir() + "IPNOTIFY/", ".ipn").empty());
}

TEST_F(DeliveryEngine, TransportTable) {
  // The push proxy gateway takes the push when a URL is set: no SMS.
  Ini("[WAPPPG]\r\nURL=http://127.0.0.1:9/ppg\r\n");
  MmsDeliveryArgs a = Args({"+4477001/TYPE=PLMN"}, SendReq());
  ASSERT_EQ(DeliverMMSMessage(a), 1);
  std::vector<std::string> ppg = FilesIn(home_.dir() + "OUTPPGQ/", ".req");
  ASSERT_EQ(ppg.size(), 1u);
  const std::string entry = ReadFile(ppg[0]);
  EXPECT_TRUE(Has(entry, "[WAPPUSH]\r\nPhoneNumber=+4477001\r\n")) << entry;
  EXPECT_TRUE(Has(entry, "ContentType=application/vnd.wap.mms-message\r\n"));
  EXPECT_TRUE(Has(entry, "XWapApplicationId=x-wap-application:mms.ua\r\n"));
  EXPECT_TRUE(Has(entry, "Data=8C82")) << entry;  // the push header left out
  EXPECT_TRUE(FilesIn(Queue(), ".req").empty());
  EXPECT_FALSE(Has(ReadFile(Data() + a.store_id + ".INI"), "[NotifyPDU]"));

  // A phone with an IP notification address.
  Ini("[IPNotify]\r\n+4477001=127.0.0.1\r\n");
  MmsDeliveryArgs b = Args({"+4477001/TYPE=PLMN"}, SendReq());
  ASSERT_EQ(DeliverMMSMessage(b), 1);
  std::vector<std::string> ipn = FilesIn(home_.dir() + "IPNOTIFY/", ".ipn");
  ASSERT_EQ(ipn.size(), 1u);
  const std::string note = ReadFile(ipn[0]);
  EXPECT_TRUE(Has(note, "[IPNotify]\r\nPhoneNumber=+4477001\r\nOriginalRecipient=+4477001\r\n"));
  EXPECT_TRUE(Has(note, "MessageID=" + b.store_id + "\r\n"));
  // The content type in text form (Nokia3510Compatible's default).
  EXPECT_TRUE(Has(note,
                  "0622"
                  "6170706C69636174696F6E2F766E642E7761702E6D6D732D6D65737361676500"
                  "AF848C8298"))
      << note;
  EXPECT_TRUE(FilesIn(Queue(), ".req").empty());
}

TEST(ContentLocation, Forms) {
  struct Case {
    uint16_t port;
    bool compact;
    std::string store;
    std::string url;
  };
  const Case cases[] = {
      {8080, false, "20240131/14/0A1B2C3D", "http://h:8080/20240131/14/0A1B2C3D.MMS?id=%2b4477001"},
      {80, false, "20240131/14/0A1B2C3D", "http://h/20240131/14/0A1B2C3D.MMS?id=%2b4477001"},
      {8080, true, "20240131/14/0A1B2C3D", "http://h:8080/181VE0A1B2C3D?I4477001"},
      {80, true, "20241209/03/FFFFFFFF", "http://h/18C93FFFFFFFF?I4477001"},
      // Not of the compact shape: the normal form.
      {80, true, "30240131/14/0A1B2C3D", "http://h/30240131/14/0A1B2C3D.MMS?id=%2b4477001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildContentLocation("h", c.port, c.store, "+4477001", c.compact), c.url);
  }
}

TEST_F(DeliveryEngine, LongPushIsSplitIntoTwoSegments) {
  MmsDeliveryArgs a = Args({"+4477001/TYPE=PLMN"}, SendReq());
  DeliveryContext ctx(a);
  PhoneNotification n;
  n.phone = "+4477001";
  n.recipient = "+4477001";
  n.push_hex = std::string(300, 'A');
  n.push_tid = 0x5C;
  n.log_kind = "MMSIN";
  n.accounting_kind = "MMSSend";
  SendPhoneNotification(ctx, n);
  std::vector<std::string> reqs = FilesIn(Queue(), ".req");
  ASSERT_EQ(reqs.size(), 2u);
  std::string all;
  for (const std::string& r : reqs) all += ReadFile(r);
  EXPECT_TRUE(Has(all, "Data=" + std::string(256, 'A') + "\r\n")) << all;
  EXPECT_TRUE(Has(all, "Data=" + std::string(44, 'A') + "\r\n")) << all;
  EXPECT_TRUE(Has(all, "UDH=0B05040B8423F000035C0201\r\n")) << all;
  EXPECT_TRUE(Has(all, "UDH=0B05040B8423F000035C0202\r\n")) << all;
  EXPECT_TRUE(Has(ctx.records.notify_ids, "+4477001=92\r\n"));

  // A segment name already taken is never replaced: the push takes a fresh reference.
  SendPhoneNotification(ctx, n);
  EXPECT_EQ(FilesIn(Queue(), ".req").size(), 4u);
}

// A push whose second segment cannot be created queues no segment at all; the phone stays
// pending with its push recorded, and the notification retry queues the whole set.
TEST_F(DeliveryEngine, PushMissingASegmentIsQueuedWholeByTheRetry) {
  home_.WriteParlenIni("[PARLEN]\r\nMaxSMSSegmentLengthBinary=60\r\n");
  Ini("Nokia3510Compatible=No\r\nNotifyRetryAttempts=1\r\nNotifyRetryDelay=1\r\n");
  // Segment 2 of every set the push may take is a name no file can be created at: a link loop.
  std::filesystem::create_directories(Queue());
  for (unsigned reference = 0; reference < 256; ++reference) {
    for (unsigned count = 2; count < 10; ++count) {
      char name[64];
      std::snprintf(name, sizeof name, "SAR-+4477001-%x-%u-2.req", reference, count);
      ASSERT_EQ(::symlink(name, (Queue() + name).c_str()), 0);
    }
  }
  MmsDeliveryArgs a = Args({"+4477001/TYPE=PLMN"}, SendReq());
  ASSERT_EQ(DeliverMMSMessage(a), 1) << home_.Log();
  for (const auto& e : std::filesystem::directory_iterator(Queue())) {
    if (e.is_symlink()) std::filesystem::remove(e.path());
  }
  EXPECT_TRUE(FilesIn(Queue(), ".req").empty());
  const std::string ini = ReadFile(Data() + a.store_id + ".INI");
  EXPECT_TRUE(Has(ini, "+4477001=Pending\r\n")) << ini;
  EXPECT_TRUE(Has(ini, "[NotifyPDU]\r\n+4477001=")) << ini;

  RetryMmsNotifications(time(nullptr) + 5 * 60);
  const std::vector<std::string> reqs = FilesIn(Queue(), ".req");
  ASSERT_GE(reqs.size(), 2u);
  std::string all;
  for (const std::string& r : reqs) all += ReadFile(r);
  for (size_t k = 1; k <= reqs.size(); ++k) {
    char tail[16];
    std::snprintf(tail, sizeof tail, "%02zX%02zX\r\n", reqs.size(), k);
    EXPECT_TRUE(Has(all, tail)) << tail << all;
  }
}

TEST_F(DeliveryEngine, GatewayUserPaysOneCreditPerSegment) {
  const std::string credit = GetUsersDirectory("gwuser") + "SMS.CTR";
  ASSERT_TRUE(platform::MakeDirectories(GetUsersDirectory("gwuser")));
  const std::string five("\x88\x13\0\0\0\0\0\0", 8);  // 5000 thousandths
  ASSERT_TRUE(platform::WriteWholeFile(credit, five));
  MmsDeliveryArgs a = Args({"+4477001/TYPE=PLMN"}, SendReq());
  a.sender = "SMS:gwuser";
  DeliveryContext ctx(a);
  PhoneNotification n;
  n.phone = "+4477001";
  n.recipient = "+4477001";
  n.push_hex = std::string(300, 'A');  // two segments
  n.push_tid = 0x5D;
  n.log_kind = "MMSIN";
  n.accounting_kind = "MMSSend";
  SendPhoneNotification(ctx, n);
  ASSERT_EQ(FilesIn(Queue(), ".req").size(), 2u);
  EXPECT_EQ(ReadFile(credit), std::string("\xB8\x0B\0\0\0\0\0\0", 8));  // 3000 left
}

TEST_F(DeliveryEngine, StoredHeadersFollowTheRecipientList) {
  // Same number in To and later Cc: one Cc; Bcc left out; a WAP page shown as a phone.
  MmsDeliveryArgs a = Args({"TO: +4477001/TYPE=PLMN", "BCC: +4477005/TYPE=PLMN",
                            "CC: +4477001/TYPE=PLMN", "TO: +4477009/TYPE=WAPP:t1"},
                           SendReq(0x80, std::string("\xB7"
                                                     "app\0",
                                                     5)));
  ASSERT_EQ(DeliverMMSMessage(a), 1);
  const std::string mms = ReadFile(Data() + a.store_id + ".MMS");
  EXPECT_FALSE(Has(mms, std::string("\x97+4477001/TYPE=PLMN\0", 20)));
  EXPECT_TRUE(Has(mms, std::string("\x82+4477001/TYPE=PLMN\0", 20)));
  EXPECT_FALSE(Has(mms, "+4477005"));
  EXPECT_TRUE(Has(mms, std::string("\x97+4477009/TYPE=PLMN\0", 20)));
  EXPECT_EQ(mms.substr(mms.find('\x8D'), 2), "\x8D\x93");  // an application id: 1.3
  const std::string ini = ReadFile(Data() + a.store_id + ".INI");
  EXPECT_TRUE(Has(ini, "RecipApplicID=app\r\n")) << ini;
  // A subject that tries to add a key stays one value.
  MmsDeliveryArgs b = Args({"TO: +4477001/TYPE=PLMN"}, SendReq(0x80, "", "Hi\r\nSender=x"));
  ASSERT_EQ(DeliverMMSMessage(b), 1);
  EXPECT_EQ(quendal::IniGetString(Data() + b.store_id + ".INI", "Message", "Sender", "", 50),
            "+4477002");
}

}  // namespace
