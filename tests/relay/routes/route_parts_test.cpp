// The small routines of the route queue: skip queue, send limit, retry schedules, comma lists,
// route settings, recipient lines and the embedded sender.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <thread>

#include "relay/routes/route_retry.h"
#include "relay/routes/route_settings.h"
#include "relay/routes/route_skip_queue.h"
#include "relay/routes/route_throttle.h"
#include "route_test_support.h"

namespace {

using route_test::RouteFixture;
using namespace routes;

class RoutePartsTest : public RouteFixture {};

TEST_F(RoutePartsTest, SkipQueueGrowsFindsAndForgetsAsEntriesLeave) {
  RouteSkipQueue q;
  // Names run from F1000.MMS to F1100.MMS. The 101st add finds 100 entries in place, and that is
  // when the growth to 200 is logged.
  for (int i = 0; i < 101; ++i) SkipQAdd(q, "F" + std::to_string(1000 + i) + ".MMS");
  EXPECT_TRUE(rec_.HasDebug("SkipQAdd: Debug:  SkipQSize = 200, SkipQCount = 100"));
  EXPECT_EQ(nullptr, SkipQFind(q, "F1000.MMS"));  // not searchable before the sort
  // Entries added since the last clean survive it, as the lookups after the sort show.
  SkipQClean(q);
  SkipQSort(q);
  // Pass 2: only two files are seen again; case makes a different name.
  SkipQUnmarkAll(q);
  // A successful find also marks the entry as seen again. These two lookups are therefore what
  // keeps F1000.MMS and F1100.MMS alive through the next clean, while the other 99 names go.
  EXPECT_NE(nullptr, SkipQFind(q, "F1000.MMS"));
  EXPECT_NE(nullptr, SkipQFind(q, "F1100.MMS"));
  EXPECT_EQ(nullptr, SkipQFind(q, "f1000.mms"));
  SkipQAdd(q, std::string(80, 'x'));  // too long: not added
  SkipQClean(q);
  SkipQSort(q);
  EXPECT_EQ(2u, q.count);
  EXPECT_EQ(200u, q.capacity());  // not more than 200 spare: kept
  EXPECT_EQ(nullptr, SkipQFind(q, "F1050.MMS"));

  RouteSkipQueue big;
  for (int i = 0; i < 1000; ++i) SkipQAdd(big, "N" + std::to_string(10000 + i));
  SkipQSort(big);
  SkipQUnmarkAll(big);
  // Marks N10000 to N10009, so 10 of the 1000 entries are left after the clean.
  for (int i = 0; i < 10; ++i) ASSERT_NE(nullptr, SkipQFind(big, "N" + std::to_string(10000 + i)));
  SkipQClean(big);
  // The clean trims a queue with more than 200 spare places to its count plus 200, here 10 + 200.
  // The queue above had 200 - 2 = 198 spare and was left alone.
  EXPECT_EQ(210u, big.capacity());
  SkipQFree(big);
  EXPECT_EQ(0u, big.capacity());
}

TEST_F(RoutePartsTest, SendLimitTable) {
  // The value is a count with an optional period in seconds, and the result is the period in
  // milliseconds divided by the count, rounded down: 10/60 gives 60000 / 10 = 6000 and 3/2 gives
  // 2000 / 3 = 666. A blank before the slash changes nothing, but one after it leaves the period
  // at one second, so 1000 / 3 = 333. Empty, zero and non-numeric values mean no delay.
  struct Case {
    const char* value;
    uint32_t delay;
  } cases[] = {{"", 0},         {"0", 0},     {"x5", 0},      {"5", 200},
               {"10/60", 6000}, {"3/2", 666}, {"3 / 2", 333}, {"3 /2", 666}};
  for (const Case& c : cases) EXPECT_EQ(c.delay, ParseSendLimit(c.value)) << c.value;
}

TEST_F(RoutePartsTest, ThrottleIsSharedPerRouteAndTwoThreadsKeepTheLimit) {
  steady_ = 0;
  ResetRouteServices();  // real clock: the wait is measured
  WriteRoute("routeT", "[VASP]\r\nSendLimit=1\r\n");
  RouteThrottle* a = OpenRouteThrottle("routeT");
  RouteThrottle* b = OpenRouteThrottle("ROUTET");
  // Route names are compared without regard to case, so both spellings share one throttle and
  // thereby one limit.
  ASSERT_EQ(a, b);
  LoadVASPOutTickDelay(a);
  EXPECT_EQ(1000u, a->send_delay.load());
  std::mutex m;
  std::vector<uint64_t> starts;
  auto worker = [&] {
    for (int i = 0; i < 2; ++i) {
      // The wait is done outside the lock, so both threads can be inside the throttle at the same
      // time; the mutex guards the vector alone.
      WaitRouteThrottle(a);
      std::lock_guard lock(m);
      starts.push_back(platform::SteadyMillis());
    }
  };
  std::thread t1(worker), t2(worker);
  t1.join();
  t2.join();
  ASSERT_EQ(4u, starts.size());
  std::sort(starts.begin(), starts.end());
  // Four starts from two threads give three gaps of about 1000 ms, whichever thread took which
  // slot. The 5 ms less allow for the start being read just after the wait returns.
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], 995u);
  // The stop flag ends a long wait at once.
  WriteRoute("routeT", "[VASP]\r\nSendLimit=1/3600\r\n");
  // One send per 3600 seconds makes the delay 3600000 ms, so without the stop flag the wait below
  // would hold the test for up to an hour.
  LoadVASPOutTickDelay(a);
  std::thread stopper([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SetStopFlag();
  });
  uint64_t t0 = platform::SteadyMillis();
  WaitRouteThrottle(a);
  EXPECT_LT(platform::SteadyMillis() - t0, 1000u);
  stopper.join();
  // The flag is global to the process; left set, it would end later waits at once.
  ResetStopFlagForTests();
  // Two opens are matched by the first two closes.
  CloseRouteThrottle("routeT");
  CloseRouteThrottle("routeT");
  CloseRouteThrottle("routeT");  // one close too many releases nothing else
  RouteThrottle* fresh = OpenRouteThrottle("routeT");
  // A delay of 3600000 here would mean that the old throttle had outlived its closes. A newly
  // opened one has no limit until LoadVASPOutTickDelay reads the settings.
  EXPECT_EQ(0u, fresh->send_delay.load());
  CloseRouteThrottle("routeT");
}

TEST_F(RoutePartsTest, RetryDueAndInitRetryTables) {
  // The wait after which attempt n is due, searched to the second with the fixed clock.
  auto wait_for = [&](uint32_t n) {
    // The last attempt is put well in the past and the clock is then walked forward from it. Each
    // call leaves now_ changed, which does no harm to the next call because it measures from its
    // own start.
    time_t last = now_.load() - 100000;
    for (int w = 0; w < 4000; ++w) {
      now_ = last + w;
      if (IsRetryDue(n, SystemTimeFromUnix(last))) return w;
    }
    return -1;
  };
  time_t base = time(nullptr);
  now_ = base;
  // With the built-in settings attempt n waits (n - 1) x 30 seconds, so the first is due at once.
  EXPECT_EQ((std::vector<int>{wait_for(1), wait_for(2), wait_for(3), wait_for(4)}),
            (std::vector<int>{0, 30, 60, 90}));
  testing_support::WriteFile(home_ / "TOLVEX.INI",
                             "[TOLVEX]\r\nRetryDelayAfterAttempts=0\r\nRetryDelay=\r\n");
  testing_support::WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\nRetryDelay=50\r\n");
  // Settings are read through a cache, so each rewrite of an INI file is followed by a flush
  // before the next expectation.
  quendal::IniFlushCache();
  EXPECT_EQ(50, wait_for(1));  // empty in TOLVEX.INI falls back to PARLEN.INI
  testing_support::WriteFile(home_ / "TOLVEX.INI",
                             "[TOLVEX]\r\nRetryDelayMultiplier=0\r\nRetryDelayMax=120\r\n");
  quendal::IniFlushCache();
  EXPECT_EQ(50, wait_for(5));  // flat
  testing_support::WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nRetryDelayMax=120\r\n");
  quendal::IniFlushCache();
  EXPECT_EQ(120, wait_for(5));  // 4 x 50 capped
  // Attempt 0 is due even when the last attempt was this very second.
  EXPECT_TRUE(IsRetryDue(0, SystemTimeFromUnix(now_)));

  testing_support::WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\n");
  testing_support::WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\n");
  quendal::IniFlushCache();
  // wait_for has moved the clock, so it is set back before the differences to base are taken.
  now_ = base;
  std::vector<long> init;
  // By default each failure adds 20 seconds up to 300: 15 failures reach 300 exactly, and 16 would
  // give 320 but are capped.
  for (uint32_t f : {0u, 1u, 2u, 15u, 16u, 40u}) init.push_back(GetInitRetryTime(f) - base);
  EXPECT_EQ((std::vector<long>{0, 20, 40, 300, 300, 300}), init);
  testing_support::WriteFile(home_ / "TOLVEX.INI",
                             "[TOLVEX]\r\nInitRetryDelay=10\r\nInitRetryDelayMultiplier=2\r\n"
                             "InitRetryDelayAfterAttempts=2\r\nInitRetryDelayMax=0\r\n");
  quendal::IniFlushCache();
  init.clear();
  // The delay is now 10 x 2 = 20 seconds for each failure from the second on. 100 failures give 99
  // x 20 = 1980, which also shows that a maximum of 0 sets no cap on this result.
  for (uint32_t f : {1u, 2u, 3u, 100u}) init.push_back(GetInitRetryTime(f) - base);
  EXPECT_EQ((std::vector<long>{0, 20, 40, 1980}), init);
}

TEST_F(RoutePartsTest, RetryMaxAgeUsesTheFileTime) {
  std::string path = home_ / "x.MMS";
  testing_support::WriteFile(path, "x");
  platform::UniqueFd fd(::open(path.c_str(), O_RDONLY));
  // The age is counted from the file's own time, so the clock is set relative to the real time at
  // which the file was just written.
  now_ = time(nullptr) + 5;
  EXPECT_FALSE(IsRetryMaxAgeExceeded(fd.get()));  // 1440 minutes by default
  // With a limit of 0 the 5 seconds of age are already too many.
  testing_support::WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nRetryMaxAge=0\r\n");
  quendal::IniFlushCache();
  EXPECT_TRUE(IsRetryMaxAgeExceeded(fd.get()));
  // The file is now dated about 5 seconds ahead of the clock. Such a negative age does not count
  // as exceeded, even with the limit at 0.
  now_ = time(nullptr) - 5;
  EXPECT_FALSE(IsRetryMaxAgeExceeded(fd.get()));
}

TEST_F(RoutePartsTest, CommaListTable) {
  // Items are compared whole and without regard to case. Blanks after a comma are skipped, but a
  // blank before a comma or at the start of the list belongs to its item, so "2001 " matches only
  // with its blank. An empty value matches an empty item between two commas, while an empty list
  // has no items.
  struct Case {
    const char* list;
    const char* value;
    bool found;
  } cases[] = {{"2001,4000, 4006,4007", "4006", true},
               {"2001 ,4000", "2001", false},
               {"2001 ,4000", "2001 ", true},
               {"abc,DEF", "def", true},
               {"", "", false},
               {"1000", "100", false},
               {" 1000", "1000", false},
               {"1,,2", "", true}};
  for (const Case& c : cases)
    EXPECT_EQ(c.found, IsInCommaList(c.list, c.value)) << c.list << " / " << c.value;
}

TEST_F(RoutePartsTest, RetryLimitFallsThroughThreeKeys) {
  EXPECT_EQ(20u, ReadRouteRetryLimit());
  testing_support::WriteFile(home_ / "PARLEN.INI", "[PARLEN]\r\nRetryMaxAttempts=7\r\n");
  quendal::IniFlushCache();
  EXPECT_EQ(7u, ReadRouteRetryLimit());
  testing_support::WriteFile(home_ / "TOLVEX.INI",
                             "[TOLVEX]\r\nRetryMaxAttempts=0\r\nVASPQRetryMaxAttempts=5\r\n");
  quendal::IniFlushCache();
  // PARLEN.INI still says 7, so VASPQRetryMaxAttempts is taken ahead of it when RetryMaxAttempts
  // is 0.
  EXPECT_EQ(5u, ReadRouteRetryLimit());
}

TEST_F(RoutePartsTest, RouteSettingsSnapshot) {
  // A route without a directory is no error: it reads as the defaults, with no protocol.
  RouteSettings none = ReadRouteSettings("missing");
  EXPECT_EQ(RouteProtocol::kNone, none.protocol);
  EXPECT_EQ(100u, none.max_recips);
  EXPECT_EQ(1u, ReadRouteThreadCount("missing"));
  // The Yes flags refine MM7 into a variant, and AnnyWay wins when LogicaCMG is set as well. The
  // default for MaxRecips depends on the resulting protocol; 0 counts as not set, so EAIF gets its
  // 10, while a given 7 is kept. An unknown protocol name ends as kNone.
  struct Case {
    const char* ini;
    RouteProtocol protocol;
    uint32_t max_recips;
  } cases[] = {
      {"Protocol=mm7\r\n", RouteProtocol::kMM7, 100},
      {"Protocol=MM7\r\nAnnyWay=Yes\r\nLogicaCMG=Yes\r\n", RouteProtocol::kMM7AnnyWay, 100},
      {"Protocol=MM7\r\nLogicaCMG=Yes\r\n", RouteProtocol::kMM7LogicaCMG, 1},
      {"Protocol=MM7\r\nFirstHop=Yes\r\nPHPMultipartPost=Yes\r\n", RouteProtocol::kMM7PHPMultipart,
       100},
      {"Protocol=MM4\r\n", RouteProtocol::kMM4, 1},
      {"Protocol=EAIF\r\nMaxRecips=0\r\n", RouteProtocol::kEAIF, 10},
      {"Protocol=MM1\r\n", RouteProtocol::kMM1, 5},
      {"Protocol=EricssonMM7\r\nMaxRecips=7\r\n", RouteProtocol::kEricssonMM7, 7},
      {"Protocol=Telepathy\r\n", RouteProtocol::kNone, 100},
  };
  for (const Case& c : cases) {
    WriteRoute("r", (std::string("[VASP]\r\n") + c.ini).c_str());
    RouteSettings s = ReadRouteSettings("r");
    EXPECT_EQ(c.protocol, s.protocol) << c.ini;
    EXPECT_EQ(c.max_recips, s.max_recips) << c.ini;
  }
  WriteRoute("r",
             "[VASP]\r\nProtocol=MM7\r\nServer=https://host:8443/mm7\r\nKeepAliveTimeout=0\r\n"
             "ThreadCount=0\r\nUseKeepAlive=No\r\nPassword=plain\r\n[DomainMapping]\r\na=b\r\n");
  RouteSettings s = ReadRouteSettings("r");
  // The scheme is taken off the server text and survives only in the ssl flag; port and path stay.
  EXPECT_EQ("host:8443/mm7", s.server);
  EXPECT_TRUE(s.ssl);
  // Zero is not taken literally for the timeout or for the thread count below; they become 90 and
  // 1.
  EXPECT_EQ(90u, s.keep_alive_timeout);
  EXPECT_EQ(1u, s.thread_count);
  EXPECT_FALSE(s.use_keep_alive);
  EXPECT_TRUE(s.support_cc);
  EXPECT_EQ("plain", s.password);
  // The whole section is handed over as text, with a newline after each entry.
  EXPECT_EQ("a=b\n", s.domain_mapping);
  EXPECT_EQ("2001,4000,4006,4007", s.retry_status_codes);
  // A sealed password opens with this installation's key; the INI never holds it in clear.
  std::optional<std::string> sealed = quendal::SealSecret("s3cret");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(std::string::npos, sealed->find("s3cret"));
  WriteRoute("r", ("[VASP]\r\nServer=host/mm7\r\nPassword=" + *sealed + "\r\n").c_str());
  s = ReadRouteSettings("r");
  EXPECT_EQ("s3cret", s.password);
  EXPECT_EQ("host/mm7", s.server);
  EXPECT_FALSE(s.ssl);
  std::string tampered = *sealed;
  // The replacement always differs from the character it replaces, so the text is changed whatever
  // was sealed. Opening it then yields no value rather than a wrong password.
  tampered[20] = tampered[20] == 'A' ? 'B' : 'A';  // a byte of the nonce
  EXPECT_FALSE(quendal::UnsealSecret(tampered));
  // VASPConfigDir gets its slash.
  testing_support::WriteFile(home_ / "TOLVEX.INI",
                             "[TOLVEX]\r\nVASPConfigDir=" + home_.path() + "/cfg\r\n");
  quendal::IniFlushCache();
  EXPECT_EQ(home_.path() + "/cfg/", ::GetVaspConfigDirectory());
}

TEST_F(RoutePartsTest, EmbeddedSenderMarker) {
  testing_support::WriteFile(home_ / "TOLVEX.INI", "[TOLVEX]\r\nDomainName=example.com\r\n");
  quendal::IniFlushCache();
  struct Case {
    const char* sender;
    const char* subject;
    const char* result;
  } cases[] = {
      {"alice@example.com", "Hello", "(FM:alice) Hello"},
      {"alice@example.com", "Re: (FM:bob) Re: Hi", "(FM:alice) Re: Hi"},
      {"+1555/TYPE=PLMN", "", "(FM:+1555/TYPE=PLMN) "},
      {"carol@other.org", "A very long subject line that goes on and on",
       "(FM:carol@other.org) A very long subject"},
  };
  for (const Case& c : cases) {
    std::string subject = c.subject;
    ApplyEmbeddedSender(c.sender, subject);
    EXPECT_EQ(c.result, subject);
    EXPECT_LE(subject.size(), 40u);
  }
  // The INI written above does not name this key, yet reading it after the calls gives Yes.
  EXPECT_EQ("Yes", TolvexIniGetProfileString("TOLVEX", "EmbedSenderAddressEnabled"));
}

TEST_F(RoutePartsTest, RolesAndMessageTypeFromThePdu) {
  std::string pdu = SendReq({"+1/TYPE=PLMN"});
  // The last 7 bytes are the two-byte Content-Type and "hello", so the new header lands among the
  // headers. The literal is split after \xEA because the b that follows is a hex digit and would
  // be read as part of the escape.
  pdu.insert(pdu.size() - 7, std::string("\x82\x0A\xEA"
                                         "b@x.org",
                                         10) +
                                 std::string(1, '\0'));
  const auto* p = reinterpret_cast<const uint8_t*>(pdu.data());
  std::vector<std::string> roles;
  GetMmsRecipientRoles(p, p + pdu.size(), roles);
  EXPECT_EQ((std::vector<std::string>{"TO:+1", "CC:b@x.org"}), roles);
  EXPECT_EQ(0x80, GetMmsMessageType(pdu));
  EXPECT_EQ(0x86, GetMmsMessageType(SendReq({}, 0x86)));
  // Text that does not start like a PDU is reported as 0x80, the same value as a send request.
  EXPECT_EQ(0x80, GetMmsMessageType("junk"));
  // Cut PDUs never read past their end.
  for (size_t n = 0; n < pdu.size(); ++n) {
    std::vector<std::string> r;
    // The buffer stays the same and only the end pointer moves, from an empty PDU to one byte
    // short of the whole. No result is compared; the calls just have to return.
    GetMmsRecipientRoles(p, p + n, r);
    GetMmsMessageType(std::string_view(pdu).substr(0, n));
  }
}

}  // namespace
