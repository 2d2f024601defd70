// A web page delivered for a WAP page recipient, fetched back through retrieval: the page fills
// in the recipient's id, and its part links carry it, so the access check admits them.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "relay/core/relay_core_test_support.h"
#include "relay/core/relay_logs.h"
#include "relay/deliver/delivery_engine.h"
#include "relay/deliver/store_id.h"
#include "relay/deliver/wap_pages.h"
#include "relay/mm1/retrieval.h"
#include "support/web_test_support.h"

namespace {

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Keeps its zero status when the reply is too short to hold a status line, so a dead connection
// fails the status checks instead of parsing garbage.
struct Answer {
  int status = 0;
  std::string body;
  std::string raw;
};

Answer Get(const std::string& target, const std::string& accept) {
  web_testing::SocketPair pair;
  RelayRequest req;
  req.sock = pair.inner.get();
  req.peer = "192.0.2.7";
  req.request = "GET " + target + " HTTP/1.1\r\nHost: relay\r\nAccept: " + accept + "\r\n\r\n";
  // A GET without a body is all header, so the header length is the whole request.
  req.header_length = req.request.size();
  req.http11 = true;
  // Serving runs on its own thread while this one drains the other end, since a large answer could
  // fill the socket buffer and block. The shutdown matters because pair stays open until Get
  // returns: without it recv would never see the end of the stream.
  std::thread server([&] {
    ServeStoredFile(req);
    ::shutdown(pair.inner.get(), SHUT_WR);
  });
  Answer a;
  char buffer[16384];
  ssize_t n;
  while ((n = ::recv(pair.outer.get(), buffer, sizeof buffer, 0)) > 0) {
    a.raw.append(buffer, static_cast<size_t>(n));
  }
  server.join();
  // In "HTTP/1.1 200 OK" the three status digits sit at offsets 9 to 11.
  if (a.raw.size() > 12) a.status = std::atoi(a.raw.substr(9, 3).c_str());
  const size_t end = a.raw.find("\r\n\r\n");
  if (end != std::string::npos) a.body = a.raw.substr(end + 4);
  return a;
}

// An m-send-req with one text part and one audio part.
std::string Pdu() {
  std::string p("\x8C\x80\x98T1\0\x8D\x92\x96Hi\0\x84\xA3\x02", 15);
  auto part = [&](const std::string& headers, const std::string& data) {
    // Each length is a single byte, so headers and data must both stay below 128 bytes.
    p.push_back(static_cast<char>(headers.size()));
    p.push_back(static_cast<char>(data.size()));
    p += headers + data;
  };
  part(std::string("\x03\x83\x81\xEA\x8Et.txt\0", 11), "hello");
  part(std::string("audio/amr\0\x8Es.amr\0", 17), "#!AMR\n");
  return p;
}

TEST(WebPageFetch, PageAndPartLinksCarryTheRecipient) {
  relay_testing::RelayHome home;
  home.WriteTolvexIni("[TOLVEX]\r\nHostName=mms.test\r\nWebPort=8123\r\n");
  ASSERT_TRUE(OpenActivityLog(false));
  SetRetrievalRefusalPauseForTests(1);
  DeliveryBranchHooks hooks;
  // Page writing is plugged into delivery through this hook, so it has to be set before
  // DeliverMMSMessage runs.
  hooks.web_pages = DeliverWebPages;
  SetDeliveryBranchHooks(hooks);

  const std::string pdu = Pdu();
  MmsDeliveryArgs a;
  a.recipients = {"TO: +4477001/TYPE=WAPP"};
  a.sender = "+4477002";
  a.peer = "127.0.0.1";
  a.store_id = NewStoreId();
  a.message_id = a.store_id + "@mms.test";
  a.pdu = pdu;
  ASSERT_EQ(DeliverMMSMessage(a), 1) << home.Log();

  for (const char* accept : {"text/vnd.wap.wml", "text/html"}) {
    const Answer page = Get("/" + a.store_id + ".WML?id=%2b4477001", accept);
    ASSERT_EQ(page.status, 200) << page.raw;
    EXPECT_FALSE(Has(page.body, "@@msisdn@@")) << page.body;
    // The page is asked for with %2b but its link carries a bare plus. The link is then fetched
    // exactly as printed, so that plus must not be read as a space.
    const std::string link = "/" + a.store_id + "/s.amr?id=+4477001";
    ASSERT_TRUE(Has(page.body, "href=\"" + link + "\"")) << page.body;
    const Answer part = Get(link, "*/*");
    EXPECT_EQ(part.status, 200) << part.raw;
    EXPECT_EQ(part.body, "#!AMR\n");
  }
  // A missing id and the id of a number that got no message are refused alike.
  EXPECT_EQ(Get("/" + a.store_id + "/s.amr", "*/*").status, 404);
  EXPECT_EQ(Get("/" + a.store_id + ".WML?id=%2b4477999", "*/*").status, 404);

  SetDeliveryBranchHooks({});
  SetRetrievalRefusalPauseForTests(0);
  CloseActivityLog();
}

}  // namespace
