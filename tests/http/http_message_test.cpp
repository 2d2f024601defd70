// The HTTP message reader and header routines: completeness and chunk framing as tables, each
// case whole and byte by byte; ProcessRead on real sockets with pipelining, late chunks, size
// limits and time-outs; the header getters, header line builders and the file sender.
#include "http/http_message.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/unique_fd.h"
#include "runtime/stop_flag.h"
#include "support/web_test_support.h"

namespace {

using web_testing::DebugHome;
using web_testing::FeedByteByByte;
using web_testing::ReadUntilClosed;
using web_testing::SocketPair;
using web_testing::WaitFor;
using web_testing::Waiting;
using web_testing::WriteAll;

// Completeness of a buffered message, checked on the whole input and on every prefix.
TEST(HttpMessageComplete, TableWholeAndEveryPrefix) {
  // In these rows expected is also the point where the answer changes: shorter prefixes must give
  // 0, longer ones the same length.
  struct Case {
    const char* name;
    std::string input;
    size_t expected;  // length of the first complete message
  };
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunked_header = "POST /p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunked = chunked_header + "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n\r\n";
  const Case cases[] = {
      {"plain GET", get, get.size()},
      {"two pipelined GETs", get + "GET /b HTTP/1.1\r\n\r\n", get.size()},
      {"LF-only lines", "GET / HTTP/1.0\nA: b\n\nrest", 21},
      {"Content-Length body", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloGET", 43},
      {"lower-case content-length", "POST / HTTP/1.1\r\ncontent-length: 12\r\n\r\nhello world!",
       51},
      {"X-Content-Length is another header", "POST / HTTP/1.1\r\nX-Content-Length: 12\r\n\r\nab",
       41},
      {"Content-Length 0", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 38},
      {"Content-Length in the body does not count",
       "POST / HTTP/1.1\r\nContent-Length: 20\r\n\r\nContent-Length: 99\r\n", 59},
      {"chunked with extension", chunked, chunked.size()},
      {"chunked then the next request", chunked + get, chunked.size()},
      {"chunked with a trailer line", chunked_header + "3\r\nabc\r\n0\r\nX-T: 1\r\n\r\n",
       chunked_header.size() + 21},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsHttpMessageComplete(c.input), c.expected);
    for (size_t n = 0; n < c.expected; ++n)
      ASSERT_EQ(IsHttpMessageComplete(std::string_view(c.input).substr(0, n)), 0u) << n;
    // A reader that appends byte by byte and lets the test resume where it stopped agrees.
    size_t resume = 0;
    // The same resume value goes through all the growing prefixes, so a position saved on an
    // incomplete prefix must still be right when more bytes are there. The loop runs past expected
    // to show that later bytes do not alter the result.
    for (size_t n = 0; n <= c.input.size(); ++n) {
      ASSERT_EQ(IsHttpMessageComplete(std::string_view(c.input).substr(0, n), &resume),
                n < c.expected ? 0u : c.expected)
          << n;
    }
  }
}

// Framing that cannot be parsed counts as complete, since more bytes would not repair it. Callers
// tell it from a proper end by the faulty flag.
TEST(HttpMessageComplete, FaultyChunkFramingEndsTheMessageAsRead) {
  DebugHome home;
  const std::string bad = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\ngarbage";
  EXPECT_EQ(IsHttpMessageComplete(bad), bad.size());
  // The log shows the offending bytes in hex: 67 61 72 are "gar", and g is not a hex digit.
  EXPECT_NE(home.Log().find("Invalid character in chunked length field:  67 61 72"),
            std::string::npos)
      << home.Log();
  // Data not followed by CR LF is faulty framing too.
  const std::string wrong = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n";
  bool faulty = false;
  // The size line says 2, so after "ab" a CR is due, but "c" stands there. The result is true even
  // so; it means that reading can stop, not that the framing is good.
  EXPECT_TRUE(HttpChunkComplete(wrong, &faulty));
  EXPECT_TRUE(faulty);
  EXPECT_NE(home.Log().find("Invalid length in chunked HTTP response"), std::string::npos);
  // A chunk whose data is in but whose CR LF is not stays incomplete.
  const std::string partial = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc";
  EXPECT_FALSE(HttpChunkComplete(partial, &faulty));
  // faulty was still true from the check above, so this also shows that the call clears it.
  EXPECT_FALSE(faulty);
  EXPECT_FALSE(HttpChunkComplete(partial + "\r", &faulty));
}

// HttpChunkStrip rewrites the text in place: size lines, chunk ends and the last chunk go, while
// the header stays as it was, including its Transfer-encoding line.
TEST(HttpMessageComplete, ChunkStripLeavesHeaderAndPlainBody) {
  std::string header = "HTTP/1.1 200 OK\r\nTransfer-encoding: Chunked\r\n\r\n";
  // Sizes are hexadecimal: A announces ten bytes, the blank and the nine digits after it.
  std::string text = header + "5\r\nhello\r\nA\r\n 012345678\r\n0\r\n\r\n";
  // Starts as true so that the check below fails if the call leaves the flag untouched.
  bool faulty = true;
  ASSERT_TRUE(HttpChunkStrip(text, &faulty));
  EXPECT_FALSE(faulty);
  EXPECT_EQ(text, header + "hello 012345678");
  // Incomplete input is left alone.
  std::string partial = header + "5\r\nhel";
  std::string copy = partial;
  EXPECT_FALSE(HttpChunkStrip(partial, &faulty));
  EXPECT_EQ(partial, copy);
}

// Sets two notions of the empty line side by side. FindHeaderEnd is strict and gives 0 when it
// finds none; BodyStartOf also takes blanks or a lone CR on that line, and gives the text length
// when there is none, 13 in the last row.
TEST(HttpHeaders, EndsAndBodyStart) {
  struct Case {
    std::string text;
    size_t header_end;
    size_t body_start;
  };
  const Case cases[] = {
      {"A\r\n\r\nbody", 5, 5},  {"A\n\nbody", 3, 3},
      {"A\r\n \r\nbody", 0, 6},  // blanks on the empty line only count for the body start
      {"A\n\rbody", 0, 3},       // LF and a lone CR
      {"no empty line", 0, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FindHeaderEnd(c.text), c.header_end);
    EXPECT_EQ(BodyStartOf(c.text), c.body_start);
    // FindBodyStart may change its argument, so it works on a copy. It must give the same position
    // as BodyStartOf, which is called on the const text.
    std::string copy = c.text;
    EXPECT_EQ(FindBodyStart(copy), c.body_start);
  }
  std::string lone = "A\n\rbody";
  FindBodyStart(lone);
  // The lone CR after the LF has become an LF. The length stays the same, so positions found
  // earlier remain valid.
  EXPECT_EQ(lone, "A\n\nbody");
}

TEST(HttpHeaders, Getters) {
  const std::string header =
      "GET / HTTP/1.1\r\nhost: example.org:8800 extra\r\nUser-Agent:   Nokia 6600 (x)\r\n"
      "X-Content-Length: 7\r\nContent-Type: text/plain\r\n\r\nContent-Length: 9\r\n";
  // The host value ends at the first blank, while the user agent below keeps its inner blanks and
  // loses the leading ones.
  EXPECT_EQ(GetHostHeader(header), "example.org:8800");
  EXPECT_EQ(GetUserAgent(header), "Nokia 6600 (x)");
  // Neither candidate counts: X-Content-Length is a different name, and the real Content-Length
  // line comes after the empty line, so it belongs to the body.
  EXPECT_EQ(GetContentLength(header), 0u);
  // The limit works like a buffer size with room for a terminator: 5 gives four characters of
  // "text/plain".
  EXPECT_EQ(GetHeaderValue(header, "content-type:", 5), "text");
  EXPECT_EQ(GetHeaderValue(header, "Missing:", 50), "");
  // A name must match from its start, so the tail of "Content-Length:" is no hit.
  EXPECT_EQ(FindHeaderName(header, "Length:"), std::string_view::npos);
  EXPECT_EQ(GetHttpStatusCode("  HTTP/1.1   404 Not Found\r\n"), 404);
  EXPECT_EQ(GetHttpStatusCode("http/1.0 200"), 200);
  EXPECT_EQ(GetHttpStatusCode("HTTP/1.1 OK"), 0);
  EXPECT_EQ(GetHttpStatusCode("ICY 200 OK"), 0);
  // The view ends after "HTTP/1.1 2", so the parser must stop there and give 2, although the
  // literal goes on in memory.
  EXPECT_EQ(GetHttpStatusCode(std::string_view("HTTP/1.1 200", 10)), 2);
}

// The scheme and the header name match in any case. The third row expects "u" and "p:q", so the
// first colon separates user and password and later ones belong to the password.
TEST(HttpHeaders, BasicAuthorization) {
  struct Case {
    std::string header;
    std::string user;
    std::string password;
  };
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n", "user", "pass"},
      {"GET / HTTP/1.1\r\nauthorization:  basic dXNlcg==\r\n\r\n", "user", ""},
      {"GET / HTTP/1.1\r\nAuthorization: Basic dTpwOnE=\r\n\r\n", "u", "p:q"},
      {"GET / HTTP/1.1\r\nAuthorization: Digest abc\r\n\r\n", "", ""},
      {"GET / HTTP/1.1\r\nX-Authorization: Basic dXNlcjpwYXNz\r\n\r\n", "", ""},
  };
  for (const Case& c : cases) {
    // Non-empty starting values show that both strings are cleared when there is no Basic header
    // to take them from.
    std::string user = "x", password = "y";
    GetBasicAuthorization(c.header, user, password);
    EXPECT_EQ(user, c.user) << c.header;
    EXPECT_EQ(password, c.password) << c.header;
  }
}

TEST(HttpHeaders, LineBuildersAndInjection) {
  std::string block = "Content-type: text/html";
  // The name is already in the block in another case, so nothing is added and the first value
  // stays.
  AddHeaderLine(block, "Content-Type: text/plain", 1000);
  EXPECT_EQ(block, "Content-type: text/html");
  AddHeaderLine(block, "Location: /x\r\nSet-Cookie: evil=1", 1000);
  // The CR LF inside the value is removed, so the rest stays part of the Location line and does
  // not become a header of its own. The CR LF that is left is the separator AddHeaderLine puts
  // before the new line.
  EXPECT_EQ(block, "Content-type: text/html\r\nLocation: /xSet-Cookie: evil=1");
  std::string ended = "A: 1\r\n";
  AppendHeaderLine(ended, "B: 2", 1000);
  // The block already ended with CR LF, so no second separator is added; two in a row would be the
  // empty line that ends the header.
  EXPECT_EQ(ended, "A: 1\r\nB: 2");
  std::string small;
  AppendHeaderLine(small, "Location: http://example.org/", 10);
  // A limit of 10 leaves nine characters, one less than the limit, as in GetHeaderValue.
  EXPECT_EQ(small, "Location:");
  // Besides CR and LF, the tab and the DEL character are dropped as well.
  EXPECT_EQ(SanitizeHeaderValue("a\r\nb\tc\x7F"), "abc");
}

// Covers credentials in the request line, in a header and in the body. The positive checks matter
// as much: a function that blanked the whole text would pass the first two.
TEST(HttpHeaders, RedactForLogHidesCredentials) {
  std::string text = RedactForLog(
      "GET /?User=bob&Password=secret1&Text=hi HTTP/1.1\r\nAuthorization: Basic "
      "Ym9iOnNlY3JldA==\r\n"
      "\r\nSMSPassword=secret2&OTA_PPP_AUTHSECRET=secret3&OTAOMA_PXAUTH-PW=secret4&x=1"
      "&AuthCode=secret5&MyAuthCodeX=y");
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  EXPECT_EQ(text.find("Ym9i"), std::string::npos) << text;
  EXPECT_NE(text.find("User=bob"), std::string::npos) << text;
  EXPECT_NE(text.find("&x=1"), std::string::npos) << text;
  // The name contains AuthCode but is a different parameter, so its value must stay readable.
  EXPECT_NE(text.find("MyAuthCodeX=y"), std::string::npos) << text;
}

// ProcessRead over a socket pair; the writer runs on its own thread.
class ProcessReadTest : public ::testing::Test {
 protected:
  // The settings and the idle limit outlive a test, so each one starts from the same values
  // whatever ran before.
  void SetUp() override {
    SetHttpSettingsForTests(HttpSettings{});
    SetProcessReadIdleSecondsForTests(180);
  }
  void TearDown() override {
    // A std::thread that is destroyed while still joinable ends the program, so a writer left
    // running is joined first.
    if (writer_.joinable()) writer_.join();
    SetHttpSettingsForTests(HttpSettings{});
    SetProcessReadIdleSecondsForTests(180);
    // A stop flag left set by one test would make ProcessRead give up in the tests after it.
    ResetStopFlagForTests();
  }
  // Reads requests until ProcessRead fails, after the input was written whole or byte by byte
  // and the writing side closed.
  std::vector<std::string> ReadAll(const std::string& input, bool byte_by_byte) {
    SocketPair pair;
    // The writer takes over the outer descriptor and closes it itself, so the pair must let go of
    // it or it would be closed twice. The inner one still belongs to the pair.
    int outer = pair.outer.release();
    int inner = pair.inner.get();
    // Captures by copy, so the thread has its own input string and descriptor numbers.
    writer_ = std::thread([=] {
      if (byte_by_byte) {
        FeedByteByByte(outer, inner, input);
      } else {
        WriteAll(outer, input);
      }
      ::shutdown(outer, SHUT_WR);
      // Only the sending side was shut down, which lets ProcessRead see the end of input. Answers
      // can still arrive, and they are drained here until the reader closes its end.
      ReadUntilClosed(outer, 5000);
      ::close(outer);
    });
    std::vector<std::string> requests;
    // The remainder must live across the calls: it holds bytes already taken from the socket that
    // belong to the next request.
    std::string request, remainder;
    while (ProcessRead(inner, nullptr, request, remainder)) requests.push_back(request);
    // Must come before the join, because the writer is reading until this end closes.
    pair.inner.reset();
    writer_.join();
    return requests;
  }
  std::thread writer_;
};

TEST_F(ProcessReadTest, RequestsWholeAndByteByByte) {
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> expected;
  };
  const std::string get_a = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string get_b = "GET /b HTTP/1.1\r\n\r\n";
  const std::string chunk_header = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The expected strings show what ProcessRead hands over. A chunked body arrives without its
  // framing though the Transfer-Encoding line stays, blank lines between requests vanish, and
  // other headers keep their spelling. The equal-values row has the length 3 three times, once
  // alone and twice in a list, and counts as one length.
  const Case cases[] = {
      {"two pipelined GETs answered in order", get_a + "\r\n" + get_b, {get_a, get_b}},
      {"chunked POST unframed",
       chunk_header + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" + get_b,
       {chunk_header + "hello world", get_b}},
      {"X-Content-Length ignored",
       "POST /d HTTP/1.1\r\nX-Content-Length: 12\r\n\r\n" + get_b,
       {"POST /d HTTP/1.1\r\nX-Content-Length: 12\r\n\r\n", get_b}},
      {"content-length honoured in lower case",
       "POST /e HTTP/1.1\r\ncontent-length: 12\r\n\r\nhello world!" + get_b,
       {"POST /e HTTP/1.1\r\ncontent-length: 12\r\n\r\nhello world!", get_b}},
      {"equal Content-Length values pass",
       "POST /f HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3, 3\r\n\r\nabc" + get_b,
       {"POST /f HTTP/1.1\r\nContent-Length: 3\r\ncontent-length: 3, 3\r\n\r\nabc", get_b}},
      {"tab before the Content-Length value",
       "POST /g HTTP/1.1\r\nContent-Length:\t3\r\n\r\nabc" + get_b,
       {"POST /g HTTP/1.1\r\nContent-Length:\t3\r\n\r\nabc", get_b}},
      {"leading blank lines dropped", "\r\n\r\n" + get_a, {get_a}},
      {"incomplete last request dropped", get_a + "GET /partial HTTP/1.1\r\n", {get_a}},
  };
  for (const Case& c : cases) {
    // How the bytes are split between reads must not change the list of requests.
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byte_by_byte ? " (byte by byte)" : " (whole)"));
      EXPECT_EQ(ReadAll(c.input, byte_by_byte), c.expected);
    }
  }
}

TEST_F(ProcessReadTest, SecondPipelinedRequestComesFromTheRemainderWithoutARead) {
  DebugHome home;
  SocketPair pair;
  const std::string get_a = "GET /a HTTP/1.1\r\n\r\n";
  const std::string get_b = "GET /b HTTP/1.1\r\n\r\n";
  ASSERT_TRUE(WriteAll(pair.outer.get(), get_a + "\r\n" + get_b));
  std::string request, remainder;
  ASSERT_TRUE(ProcessRead(pair.inner.get(), nullptr, request, remainder));
  EXPECT_EQ(request, get_a);
  // The blank line is still there: it is dropped by the call that reads the next request, not by
  // the one that finished this one.
  EXPECT_EQ(remainder, "\r\n" + get_b);
  // The socket is empty and stays open: the second request can only come from the remainder.
  EXPECT_EQ(Waiting(pair.inner.get()), 0);
  // The writing side is still open, so a needless read here would block until the idle limit.
  ASSERT_TRUE(ProcessRead(pair.inner.get(), nullptr, request, remainder));
  EXPECT_EQ(request, get_b);
  EXPECT_TRUE(remainder.empty());
  EXPECT_NE(home.Log().find("bytes read from HTTP proxy socket pipeline"), std::string::npos);
}

// Bodies of many reads each, plain and chunked, with a request behind them: every byte lands
// in its own request, none is lost or read twice between the reads.
TEST_F(ProcessReadTest, LongBodiesOverManyReadsKeepEveryByte) {
  std::string body;
  // Running numbers make almost every stretch of the body different, so a lost, repeated or
  // swapped block shows up in the comparison. A body of one repeated letter would hide a swap.
  for (size_t i = 0; body.size() < 300000; ++i) body += std::to_string(i) + ',';
  const std::string get_b = "GET /b HTTP/1.1\r\n\r\n";
  const std::string plain =
      "POST /p HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  const std::string chunked = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  char size_line[32];
  // The chunk size line is in hex. The loop stops at 300002 bytes, so the line is "493e2" and CR
  // LF.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", body.size());
  EXPECT_EQ(ReadAll(plain + body + get_b, false),
            (std::vector<std::string>{plain + body, get_b}));
  EXPECT_EQ(ReadAll(chunked + size_line + body + "\r\n0\r\n\r\n" + get_b, false),
            (std::vector<std::string>{chunked + body, get_b}));
}

TEST_F(ProcessReadTest, ChunkedPostStaysIncompleteUntilTheLastChunkArrives) {
  const std::string header = "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Each step ends where the request must still be incomplete.
  const std::vector<std::string> steps = {header + "5\r\nhello", "\r\n", "0\r\n", "\r\n"};
  SocketPair pair;
  std::atomic<bool> done{false};
  std::string request, remainder;
  bool ok = false;
  std::thread reader([&] {
    ok = ProcessRead(pair.inner.get(), nullptr, request, remainder);
    done = true;
  });
  for (size_t i = 0; i < steps.size(); ++i) {
    ASSERT_TRUE(WriteAll(pair.outer.get(), steps[i]));
    if (i + 1 < steps.size()) {
      // Waits until the reader has emptied the socket; otherwise done could be false merely
      // because the bytes had not been looked at.
      ASSERT_TRUE(WaitFor([&] { return Waiting(pair.inner.get()) == 0; }));
      EXPECT_FALSE(done) << "complete after step " << i;
    }
  }
  // ok and request are plain variables written by the reader thread, so they may be read only
  // after this join.
  reader.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(request, header + "hello");
}

// The limit applies to what is declared as well as to what has arrived. With 4096 allowed, a
// Content-Length of 4097 is refused with no body sent, and a chunk size of FFFFFFFF with two bytes
// behind it.
TEST_F(ProcessReadTest, OversizedRequestsGet413) {
  HttpSettings settings;
  settings.max_request_size = 4096;
  SetHttpSettingsForTests(settings);
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"declared body too large", "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\nabc"},
      {"header without end", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a')},
      {"chunked body too large", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                     std::string("FFFFF\r\n") + std::string(8000, 'b')},
      // Sizes past the limit with only a few bytes behind them: refused before any more come.
      {"chunk size past the limit",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\nFFFFFFFF\r\nab"},
      {"declared body too large, nothing sent", "POST / HTTP/1.1\r\nContent-Length: 4097\r\n\r\n"},
      {"no 100 Continue past the limit",
       "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5000\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    // Runs on its own thread because ProcessRead stops early, and a long input could then block
    // the write with nobody reading.
    std::thread writer([&] { WriteAll(pair.outer.get(), c.input); });
    std::string request, remainder;
    // Starts as kComplete so that the check below proves the call has set it.
    HttpReadOutcome outcome = HttpReadOutcome::kComplete;
    EXPECT_FALSE(ProcessRead(pair.inner.get(), nullptr, request, remainder, &outcome));
    EXPECT_EQ(outcome, HttpReadOutcome::kTooLarge);
    EXPECT_TRUE(request.empty());
    pair.inner.reset();  // the caller closes; the writer then stops
    writer.join();
    std::string answer = ReadUntilClosed(pair.outer.get(), 5000);
    // rfind with position 0 tests for a prefix. The answer must begin with 413, so a 100 Continue
    // sent ahead of it would fail the last row.
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
  }
}

// Framing that a peer in front of this server could read otherwise is refused with 400 and the
// connection ends, whatever bytes follow.
TEST_F(ProcessReadTest, AmbiguousHeadersGet400) {
  DebugHome home;
  struct Case {
    const char* name;
    std::string input;
    const char* reason;
  };
  using namespace std::string_literals;
  // The rows with a NUL use the s suffix, which keeps the full length of the literal; a conversion
  // from a plain C string would stop at the NUL. No octal digit may follow \0 directly, or it
  // would become part of the escape.
  const Case cases[] = {
      {"two Content-Length values that differ",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 40\r\n\r\nhello", "Conflicting"},
      {"a list of values that differ", "POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\nhello",
       "Conflicting"},
      {"a value with other text", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", "Invalid"},
      {"an empty value", "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n", "Invalid"},
      {"a Content-Length inside another line",
       "POST / HTTP/1.1\r\nX-Note: a\tContent-Length: 5\r\n\r\nhello", "outside a header line"},
      {"a Content-Length beside a chunked body",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       "chunked Transfer-Encoding"},
      {"a Transfer-Encoding inside another line",
       "POST / HTTP/1.1\r\nX-Note: a\tTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "outside a header line"},
      {"a NUL in the request line", "GET /?PhoneNumber=4477\0 5000&Text=hi HTTP/1.1\r\n\r\n"s,
       "NUL"},
      {"a NUL in a header value", "GET / HTTP/1.1\r\nX-Note: a\0b\r\n\r\n"s, "NUL"},
  };
  for (const Case& c : cases) {
    for (bool byte_by_byte : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (byte_by_byte ? " (byte by byte)" : " (whole)"));
      SocketPair pair;
      // The header byte by byte (the refusal comes when it is whole), the body after it.
      const size_t header = FindHeaderEnd(c.input);
      std::thread writer([&] {
        if (byte_by_byte) {
          FeedByteByByte(pair.outer.get(), pair.inner.get(), c.input.substr(0, header));
        } else {
          WriteAll(pair.outer.get(), c.input.substr(0, header));
        }
        WriteAll(pair.outer.get(), c.input.substr(header));
      });
      std::string request, remainder;
      HttpReadOutcome outcome = HttpReadOutcome::kComplete;
      EXPECT_FALSE(ProcessRead(pair.inner.get(), nullptr, request, remainder, &outcome));
      EXPECT_EQ(outcome, HttpReadOutcome::kBadRequest);
      // Bytes behind a refused header must not be kept, or they could be taken for the start of
      // another request.
      EXPECT_TRUE(remainder.empty());
      // Joined before the inner end is reset, because the writer thread reads pair.inner when it
      // feeds byte by byte.
      writer.join();
      pair.inner.reset();
      std::string answer = ReadUntilClosed(pair.outer.get(), 5000);
      EXPECT_EQ(answer.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << answer;
      EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
      EXPECT_NE(answer.find(c.reason), std::string::npos) << answer;
    }
  }
  EXPECT_NE(home.Log().find("Request refused: Conflicting Content-Length headers"),
            std::string::npos);
}

// "100 Continue" goes out once the header of an HTTP/1.1 request that asks for it is in, before
// any of the body; never to an HTTP/1.0 client, and never when the whole request is already in.
TEST_F(ProcessReadTest, ExpectContinueIsAnsweredBeforeTheBody) {
  struct Case {
    const char* name;
    std::string header;
    bool continued;
  };
  const Case cases[] = {
      {"HTTP/1.1", "POST /a HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n", true},
      {"HTTP/1.1 chunked",
       "POST /a HTTP/1.1\r\nExpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"HTTP/1.0", "POST /a HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n", false},
      {"no Expect", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool chunked = c.header.find("chunked") != std::string::npos;
    // Both forms carry the same five bytes, so one expected request, the header plus "hello",
    // serves for all rows.
    const std::string body = chunked ? "5\r\nhello\r\n0\r\n\r\n" : "hello";
    SocketPair pair;
    std::string request, remainder;
    bool ok = false;
    std::thread reader([&] { ok = ProcessRead(pair.inner.get(), nullptr, request, remainder); });
    ASSERT_TRUE(WriteAll(pair.outer.get(), c.header));
    const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (c.continued) {
      // The body has not been sent yet, so an answer seen here must have been triggered by the
      // header alone.
      ASSERT_TRUE(WaitFor([&] { return Waiting(pair.outer.get()) >= int(kContinue.size()); }));
      char buf[64] = {};
      // The buffer is larger than the 25 bytes expected, so surplus output would make the count
      // differ. Its zero fill also ends the string built from it.
      ASSERT_EQ(::recv(pair.outer.get(), buf, sizeof buf, 0), ssize_t(kContinue.size()));
      EXPECT_EQ(std::string(buf), kContinue);
    } else {
      // The reader has taken the header and waits for the body.
      ASSERT_TRUE(WaitFor([&] { return Waiting(pair.inner.get()) == 0; }));
    }
    ASSERT_TRUE(WriteAll(pair.outer.get(), body));
    reader.join();
    ASSERT_TRUE(ok);
    EXPECT_EQ(request, c.header + "hello");
    EXPECT_EQ(Waiting(pair.outer.get()), 0);  // nothing else was sent
  }
  // Header and body in one write: nothing is waited for, so no interim answer.
  SocketPair pair;
  const std::string whole = std::string(cases[0].header) + "hello";
  // Everything is in the socket before ProcessRead starts, so the reader never has to wait for a
  // body.
  ASSERT_TRUE(WriteAll(pair.outer.get(), whole));
  std::string request, remainder;
  ASSERT_TRUE(ProcessRead(pair.inner.get(), nullptr, request, remainder));
  EXPECT_EQ(request, whole);
  EXPECT_EQ(Waiting(pair.outer.get()), 0);
}

// A quiet connection is given up after the idle limit without an answer. Once a request's first
// byte is in, the idle limit runs from its last progress: bytes that trickle slower than the
// minimum rate do not restart it, and the partial request then gets 408; an upload still moving
// outlasts the limit.
TEST_F(ProcessReadTest, IdleLimitForQuietConnectionsAndForEachRequestFromItsLastProgress) {
  DebugHome home;
  // One second keeps the test short; the times below are chosen around it.
  SetProcessReadIdleSecondsForTests(1);
  std::string request, remainder;
  HttpReadOutcome outcome = HttpReadOutcome::kComplete;
  {
    SocketPair quiet;
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ProcessRead(quiet.inner.get(), nullptr, request, remainder, &outcome));
    // With no byte of a request received, the outcome is kIncomplete rather than kTimedOut, and
    // nothing is sent to the peer.
    EXPECT_EQ(outcome, HttpReadOutcome::kIncomplete);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(Waiting(quiet.outer.get()), 0);
  }
  {
    SocketPair partial;
    ASSERT_TRUE(WriteAll(partial.outer.get(), "GET / HTTP/1.1\r\n"));
    EXPECT_FALSE(ProcessRead(partial.inner.get(), nullptr, request, remainder, &outcome));
    EXPECT_EQ(outcome, HttpReadOutcome::kTimedOut);
    partial.inner.reset();
    EXPECT_EQ(ReadUntilClosed(partial.outer.get(), 5000).rfind("HTTP/1.1 408 ", 0), 0u);
    // The 16 bytes are the request line with its CR LF.
    EXPECT_NE(home.Log().find("Received 16 bytes - incomplete HTTP request"), std::string::npos);
  }
  {
    // One byte every 200 ms: each read used to restart the clock, so this never ended.
    SocketPair trickle;
    // Lets the writer stop as soon as the reader has given up. Sending all 125 characters at 200
    // ms apiece would take about 25 seconds.
    std::atomic<bool> done{false};
    std::thread writer([&] {
      for (char c : std::string("GET /t HTTP/1.1\r\nX-Slow: ") + std::string(100, 'z')) {
        if (done || !WriteAll(trickle.outer.get(), std::string(1, c))) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ProcessRead(trickle.inner.get(), nullptr, request, remainder, &outcome));
    auto took = std::chrono::steady_clock::now() - start;
    done = true;
    writer.join();
    EXPECT_EQ(outcome, HttpReadOutcome::kTimedOut);
    // The lower bound is a little under the limit of one second to allow for timer rounding; the
    // upper one shows that the trickle did not extend the wait.
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::seconds(3));
    trickle.inner.reset();
    EXPECT_EQ(ReadUntilClosed(trickle.outer.get(), 5000).rfind("HTTP/1.1 408 ", 0), 0u);
  }
  {
    // 16 KB every 100 ms for about 3 s, three times the idle limit.
    SocketPair upload;
    // Thirty pieces of 16384 bytes make 491520 in all, spread over 30 pauses of 100 ms.
    const std::string piece(16384, 'u');
    constexpr int kPieces = 30;
    const std::string head =
        "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(piece.size() * kPieces) +
        "\r\n\r\n";
    std::thread writer([&] {
      WriteAll(upload.outer.get(), head);
      for (int i = 0; i < kPieces; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!WriteAll(upload.outer.get(), piece)) break;
      }
    });
    auto start = std::chrono::steady_clock::now();
    bool ok = ProcessRead(upload.inner.get(), nullptr, request, remainder, &outcome);
    auto took = std::chrono::steady_clock::now() - start;
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(outcome, HttpReadOutcome::kComplete);
    EXPECT_EQ(request.size(), head.size() + piece.size() * kPieces);
    // Without this check a fast transfer would pass without ever outlasting the idle limit.
    EXPECT_GE(took, std::chrono::milliseconds(2000));
  }
  {
    // The clock starts at the first byte: a quiet start does not count against the request.
    SocketPair late;
    // The request ends about 1200 ms after the call, past the limit, but 500 ms after its first
    // byte. It passes because the 700 ms of silence are not charged to it.
    std::thread writer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      WriteAll(late.outer.get(), "GET /late HTTP/1.1\r\n");
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      WriteAll(late.outer.get(), "\r\n");
    });
    bool ok = ProcessRead(late.inner.get(), nullptr, request, remainder, &outcome);
    writer.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(request, "GET /late HTTP/1.1\r\n\r\n");
  }
}

// Nothing is sent and the idle limit is back at 180 seconds, so within five seconds the stop flag
// alone can end the call. It may be set before or after ProcessRead starts waiting; both must give
// kStopped.
TEST_F(ProcessReadTest, StopFlagEndsTheWait) {
  SocketPair pair;
  std::atomic<bool> done{false};
  HttpReadOutcome outcome = HttpReadOutcome::kComplete;
  std::thread reader([&] {
    std::string request, remainder;
    ProcessRead(pair.inner.get(), nullptr, request, remainder, &outcome);
    done = true;
  });
  SetStopFlag();
  EXPECT_TRUE(WaitFor([&] { return done.load(); }, std::chrono::seconds(5)));
  reader.join();
  EXPECT_EQ(outcome, HttpReadOutcome::kStopped);
}

TEST(HttpSend, FileWithLeadingTextAndLines) {
  testing_support::TempDir dir;
  std::string content;
  // The period of 26 makes a wrong file offset visible in the comparison.
  for (int i = 0; i < 40000; ++i) content += static_cast<char>('a' + i % 26);
  testing_support::WriteFile(dir / "f.bin", content);
  for (bool with_retry : {false, true}) {
    SocketPair pair;
    std::string received;
    // Reads while the file is being sent, so a full socket buffer cannot block the sender for
    // good.
    std::thread reader([&] { received = ReadUntilClosed(pair.outer.get()); });
    platform::UniqueFd fd(::open((dir / "f.bin").c_str(), O_RDONLY | O_CLOEXEC));
    ::lseek(fd.get(), 123, SEEK_SET);  // the sender starts from the beginning regardless
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 40000\r\n\r\n";
    EXPECT_TRUE(with_retry ? SendAFileWithRetry(pair.inner.get(), nullptr, fd.get(), head)
                           : SendAFile(pair.inner.get(), nullptr, fd.get(), head));
    EXPECT_TRUE(SendLine(pair.inner.get(), nullptr, "tail"));
    // The reader collects until this end closes, so the reset has to come before the join, and
    // received is compared after that.
    pair.inner.reset();
    reader.join();
    EXPECT_EQ(received, head + content + "tail\r\n");
  }
  // A send to a closed peer fails.
  SocketPair closed;
  closed.outer.reset();
  // A write to a socket whose peer is gone raises SIGPIPE by default, which would end the test
  // program. Getting false back shows that the failure reaches the caller as a result instead.
  EXPECT_FALSE(SendData(closed.inner.get(), nullptr, std::string(100000, 'x')));
}

}  // namespace
