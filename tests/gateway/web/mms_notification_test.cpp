// MMS notifications sent from the web interface through the real listener on 127.0.0.1: the
// m-notification-ind built without and with fetching the message, the push around it, the
// relay's push proxy queue entry and the answers to messages that are not usable.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gateway/common/wap_ppg_url.h"
#include "gateway/web/wap_push_delivery.h"
#include "gateway/web/web_server_test_support.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "support/gateway_process.h"

namespace {

using namespace web_server_testing;
namespace fs = std::filesystem;

std::string Line(const std::string& text, const std::string& key) {
  size_t at = text.find("\r\n" + key + "=");
  if (at == std::string::npos) return "<absent>";
  at += key.size() + 3;
  return text.substr(at, text.find("\r\n", at) - at);
}

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char b : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X", b);
    out += buf;
  }
  return out;
}

// A server handing out one MMS with the given content type and bytes.
web_testing::ScriptedHttpServer MmsServer(const std::string& type, const std::string& bytes) {
  return web_testing::ScriptedHttpServer([type, bytes](const std::string&, int) {
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                        "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n" + bytes;
    return web_testing::Reply{reply, true, false};
  });
}

class MmsNotification : public WebServerTest {
 protected:
  void SetUp() override {
    WebServerTest::SetUp();
    ResetWapPpgUrlForTests();
    // The MMS servers of these tests sit on loopback, which submitters may not name by default.
    Settings().allow_internal_fetch = "127.0.0.1";
  }
  void TearDown() override {
    ResetWapPpgUrlForTests();
    WebServerTest::TearDown();
  }
  std::vector<std::string> Submit(const std::string& query, int status, HttpReply* out = nullptr) {
    Client client(port_);
    HttpReply reply = client.Get("/?" + query, "", false);
    EXPECT_EQ(reply.status, status) << reply.body;
    if (out) *out = reply;
    std::vector<std::string> files;
    for (const std::string& name : FilesBelow(QueueDir(), ".req")) {
      files.push_back(ReadFile(QueueDir() + name));
      fs::remove(QueueDir() + name);
    }
    return files;
  }
};

TEST_F(MmsNotification, WithoutValidationTheConfiguredValuesAreAnnounced) {
  std::vector<std::string> files =
      Submit("PhoneNumber=4477&MMSURL=mms.example/m1&MMSURLValidate=No", 200);
  ASSERT_EQ(files.size(), 1u);
  const std::string data = Line(files[0], "Data");
  EXPECT_EQ(Line(files[0], "UDH"), "0605040B8423F0");
  EXPECT_EQ(Line(files[0], "dcs"), "F5");
  // Push with the content type as text (34 header bytes) and the MMS user agent.
  EXPECT_EQ(data.substr(2, 6), "0622" + Hex("a"));
  const std::string pdu = PushBodyHex(data);
  EXPECT_EQ(data.substr(data.size() - pdu.size() - 4, 4), "AF84");
  // Type, a generated transaction id, version 1.0, no subject, class, size, expiry, location.
  ASSERT_GE(pdu.size(), 24u);
  EXPECT_EQ(pdu.substr(0, 6), "8C8298");
  EXPECT_EQ(pdu.substr(22, 6), "008D90");
  EXPECT_EQ(pdu.substr(28), "96" + Hex("(no subject)") + "00" + "8A80" + "8E027530" +
                                "88058103093A80" + "83" + Hex("http://mms.example/m1") + "00");

  // Without the Nokia form the content type is its well-known code; a long sender takes the
  // long value-length form.
  Settings().nokia3510_compatible = false;
  const std::string from(40, 'f');
  files = Submit("PhoneNumber=4477&MMSURL=u&MMSURLValidate=No&MMSSUBJECT=Hi&MMSFROM=" + from, 200);
  ASSERT_EQ(files.size(), 1u);
  const std::string second = Line(files[0], "Data");
  EXPECT_EQ(second.substr(2, 10), "0603BEAF84");
  EXPECT_NE(second.find("891F2A80" + Hex(from) + "00" + "96" + Hex("Hi") + "00"), std::string::npos)
      << second;
}

TEST_F(MmsNotification, FetchedMessageHeadersAreCopied) {
  const std::string message = std::string(
                                  "\x8C\x84\x98"
                                  "ab\0\x8D\x92\x89\x03\x80x\0\x96Hi\0\x84\xA3",
                                  19) +
                              std::string(20, 'z');
  auto server = MmsServer("application/vnd.wap.mms-message", message);
  const std::string url = server.base() + "/m";
  std::vector<std::string> files = Submit("PhoneNumber=4477&MMSURL=" + url, 200);
  ASSERT_EQ(files.size(), 1u);
  const std::string pdu = PushBodyHex(Line(files[0], "Data"));
  EXPECT_EQ(pdu,
            "8C82"
            "9861620"
            "0"
            "8D92"
            "8903807800"
            "96486900"
            "8A80"
            "8E01" +
                Hex(std::string(1, static_cast<char>(message.size()))) + "88058103093A80" + "83" +
                Hex(url) + "00");
}

TEST_F(MmsNotification, UnusableMessagesAreRefused) {
  struct Case {
    std::string type;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"text/html", "x", "Invalid Content Type for MMS Message"},
      {"application/vnd.wap.mms-message", std::string("\x8C\x80\x8D\x90", 4),
       "MMS Message Type missing or invalid (should be m-retrieve-conf)"},
      {"application/vnd.wap.mms-message",
       std::string("\x8C\x84\x98"
                   "a",
                   4),
       "Error: MMS Version header missing or invalid"},
  };
  for (const Case& c : cases) {
    auto server = MmsServer(c.type, c.bytes);
    HttpReply reply;
    std::vector<std::string> files =
        Submit("PhoneNumber=4477&MMSURL=" + server.base() + "/m", 400, &reply);
    EXPECT_TRUE(files.empty());
    EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body;
  }
  // Nothing to fetch.
  HttpReply reply;
  Submit("PhoneNumber=4477&MMSURL=http://127.0.0.1:1/none", 400, &reply);
  EXPECT_NE(reply.body.find("Unable to fetch URL"), std::string::npos) << reply.body;
}

TEST_F(MmsNotification, TextHeadersGoThroughTheMmsCompiler) {
  // A stand-in compiler that hands back its input as the notification.
  const std::string compiler = Home() + "prog/HARBEK.EXE";
  WriteFile(compiler, "#!/bin/sh\ncp \"$1\" \"${1%.hdr}.MMS\"\n");
  fs::permissions(compiler, fs::perms::owner_all);
  std::vector<std::string> files = Submit(
      "PhoneNumber=4477&MMSURL=http://m/1&MMSURLValidate=No&"
      "MMSNotificationHeaders=Subject%3A%20Test",
      200);
  // Longer than one SMS: the segments in order make up the push.
  ASSERT_EQ(files.size(), 2u);
  std::string text;
  const std::string pdu = PushBodyHex(Line(files[0], "Data") + Line(files[1], "Data"));
  for (size_t i = 0; i + 1 < pdu.size(); i += 2) {
    text += static_cast<char>(std::stoi(pdu.substr(i, 2), nullptr, 16));
  }
  // The lines the request lacked are added; without "m-notification-ind" in the request the
  // class, size and expiry are not.
  const std::string head =
      "Subject: Test\r\nX-Mms-Message-Type: m-notification-ind\r\nX-Mms-Transaction-ID: ";
  const std::string tail =
      "\r\nX-Mms-MMS-Version: 1.0\r\nX-Mms-Content-Location: http://m/1\r\n\r\n";
  ASSERT_EQ(text.size(), head.size() + 8 + tail.size()) << text;
  EXPECT_EQ(text.substr(0, head.size()), head);
  EXPECT_EQ(text.substr(head.size() + 8), tail);
  // Nothing of the compiler's files is left behind.
  EXPECT_TRUE(FilesBelow(Home() + "TEMP/", "").empty());
}

TEST_F(MmsNotification, PushProxyQueueEntryCarriesTheNotification) {
  SetTolvexIni("[TOLVEX]\r\n[WAPPPG]\r\nURL=http://127.0.0.1:1/ppg\r\n");
  SetIni("");
  ResetWapPpgUrlForTests();
  std::vector<std::string> files =
      Submit("PhoneNumber=4477&MMSURL=http://m/1&MMSURLValidate=No", 200);
  EXPECT_TRUE(files.empty());
  std::vector<std::string> entries = FilesBelow(Home() + "OUTPPGQ/", ".req");
  ASSERT_EQ(entries.size(), 1u);
  const std::string entry = ReadFile(Home() + "OUTPPGQ/" + entries[0]);
  const std::string head =
      "[WAPPUSH]\r\nPhoneNumber=4477\r\nContentType=application/vnd.wap.mms-message\r\n"
      "XWapApplicationId=x-wap-application:mms.ua\r\nData=8C8298";
  EXPECT_EQ(entry.substr(0, head.size()), head) << entry;
  EXPECT_NE(entry.find("83" + Hex("http://m/1") + "00\r\n"), std::string::npos) << entry;
}

TEST_F(MmsNotification, InternalMmsUrlIsRefusedWithoutAFetch) {
  auto server = MmsServer("application/vnd.wap.mms-message", "x");
  for (const char* allowed : {"", "10.0.0.0/8", "127.0.0.2"}) {
    Settings().allow_internal_fetch = allowed;
    HttpReply reply;
    EXPECT_TRUE(Submit("PhoneNumber=4477&MMSURL=" + server.base() + "/m", 400, &reply).empty());
    EXPECT_NE(reply.body.find("Unable to fetch URL"), std::string::npos) << reply.body;
  }
  EXPECT_EQ(server.connections(), 0);
}

// The gateway program answered by curl: a submitter's MMSURL on loopback is refused and never
// fetched, until [PARLEN] AllowInternalFetch lists the address.
TEST(MmsNotificationProgram, CurlSubmissionWithALoopbackMmsUrlIsRefusedUnlessAllowed) {
  testing_support::TempDir home;
  auto server = MmsServer("application/vnd.wap.mms-message", "x");
  struct Case {
    std::string keys;
    int fetches;
    std::string status;
  } cases[] = {
      {"", 0, "400"},
      {"AllowInternalFetch=127.0.0.1\r\n", 1, ""},
  };
  int expected = 0;
  for (const Case& c : cases) {
    const uint16_t port = testing_support::FreePort();
    ASSERT_TRUE(platform::WriteWholeFile(
        home / "PARLEN.INI",
        "[PARLEN]\r\nDebug=Yes\r\nWebPort=" + std::to_string(port) + "\r\n" + c.keys));
    testing_support::ProgramRun gateway("Parlens", home.path(),
                                        testing_support::TestInstance("mmsurl"));
    ASSERT_TRUE(gateway.Start());
    ASSERT_TRUE(WaitFor([&] { return testing_support::CanConnect(port); })) << gateway.Stderr();
    const std::string out = home / "curl.out";
    platform::UniqueFd out_fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0660));
    platform::SpawnOptions options;
    options.stdout_fd = out_fd.get();
    int code = -1;
    ASSERT_TRUE(platform::RunProcess({"curl", "-s", "-w", "\n%{http_code}",
                                      "http://127.0.0.1:" + std::to_string(port) +
                                          "/?PhoneNumber=4477&MMSURL=" + server.base() + "/m"},
                                     options, 30000, &code));
    const std::string page = ReadFile(out);
    expected += c.fetches;
    EXPECT_EQ(server.connections(), expected) << c.keys << page;
    if (!c.status.empty()) {
      EXPECT_EQ(page.substr(page.size() - 3), c.status) << page;
      EXPECT_NE(page.find("Unable to fetch URL"), std::string::npos) << page;
    }
    gateway.Signal(SIGTERM);
    EXPECT_EQ(gateway.Wait(), 0);
  }
}

}  // namespace
