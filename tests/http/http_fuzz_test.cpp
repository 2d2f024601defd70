// Thousands of random and mutated requests through every HTTP reader, so the sanitizers of the
// ordinary test run cover what the libFuzzer target explores at length.
#include <gtest/gtest.h>

#include <random>

#include "http/fuzz/http_reader_driver.h"
#include "http/http_message.h"
#include "support/web_test_support.h"

namespace {

// These are C strings, so a seed ends at its first NUL byte. The %00 sequences are three plain
// characters that become a NUL only when a reader decodes them.
const char* const kSeeds[] = {
    "GET /?Phone=123&Text=Hello+World%21 HTTP/1.1\r\nHost: x\r\n\r\n",
    "POST /send HTTP/1.1\r\nContent-Length: 13\r\n\r\nPhone=1&Text=",
    "POST /c HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=y\r\n "
    "world\r\n0\r\n\r\n",
    "GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\nAuthorization: Basic dXNlcjpwYXNz\r\n\r\n",
    "POST /u HTTP/1.1\r\nContent-Type: multipart/form-data; boundary=--XB\r\n\r\n"
    "--XB\r\nContent-Disposition: form-data; name=\"Text\"\r\n\r\nhi\r\n"
    "--XB\r\nContent-Disposition: form-data; name=\"F\"; filename=\"c:\\a\\b.gif\"\r\n\r\nGIF\r\n"
    "--XB--\r\n",
    "GET /?Phone=12%0034&Text=a%00 HTTP/1.1\r\n\r\n",
    "POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\ncontent-length: 5, 5\r\n\r\n"
    "hello",
};

const char* const kTokens[] = {"\r\n",
                               "\n",
                               "\r\n\r\n",
                               "Content-Length: ",
                               "Transfer-Encoding: chunked\r\n",
                               "0\r\n\r\n",
                               "FFFFFFFF\r\n",
                               "%",
                               "%4",
                               "&",
                               "?",
                               "=",
                               "boundary=",
                               "filename=\"",
                               "--XB",
                               "99999999999999999999",
                               "\x00",
                               "HTTP/1.1 100 ",
                               "Phone=",
                               "@@"};

// Applies one to six random edits, each working on the result of the one before. The engine gives
// the same numbers everywhere, but uniform_int_distribution may map them differently in another
// standard library.
std::string Mutate(std::string input, std::mt19937& rng) {
  std::uniform_int_distribution<int> op_dist(0, 5);
  int ops = 1 + static_cast<int>(rng() % 6);
  for (int k = 0; k < ops; ++k) {
    // pos may equal the size, so an insert can also append. The edits that need an existing byte
    // take pos modulo the size, which turns that end position into 0.
    size_t pos = input.empty() ? 0 : rng() % (input.size() + 1);
    switch (op_dist(rng)) {
      case 0:
        if (!input.empty()) input[pos % input.size()] = static_cast<char>(rng());
        break;
      case 1: {
        const char* token = kTokens[rng() % std::size(kTokens)];
        // strlen gives 0 for the "\x00" token, so the count is raised to 1 and a single NUL byte
        // goes in. Other tokens keep their own length.
        input.insert(pos, token, std::max<size_t>(strlen(token), token[0] ? 0 : 1));
        break;
      }
      case 2:
        if (!input.empty()) input.erase(pos % input.size(), rng() % 16);
        break;
      case 3:
        if (!input.empty()) {
          size_t from = rng() % input.size();
          // substr makes a copy first, so inserting a string into itself is well defined. Up to 63
          // bytes are repeated.
          input.insert(pos, input.substr(from, rng() % 64));
        }
        break;
      case 4:
        // Cuts the request at pos, possibly to nothing, which is why the other edits check for an
        // empty input.
        input.resize(pos);
        break;
      default:
        for (int i = 0, n = static_cast<int>(rng() % 8); i < n; ++i)
          input.insert(input.begin() + static_cast<long>(std::min(pos, input.size())),
                       static_cast<char>(rng()));
    }
  }
  return input;
}

TEST(HttpReaderFuzz, RandomAndMutatedRequests) {
  web_testing::TempDir home;
  web_testing::ScopedEnv env("ZORVAT_HOME", home.path());
  HttpSettings settings;
  settings.max_request_size = 8192;
  SetHttpSettingsForTests(settings);
  // A short idle limit keeps a truncated request from holding up its round.
  SetProcessReadIdleSecondsForTests(1);
  std::mt19937 rng(20261221);
  constexpr int kRounds = 10000;
  for (int round = 0; round < kRounds; ++round) {
    std::string input;
    if (round % 10 == 0) {
      input.resize(rng() % 512);
      for (char& c : input) c = static_cast<char>(rng());
    } else {
      input = kSeeds[rng() % std::size(kSeeds)];
      // Counting down to 0 inclusive gives one to three passes of Mutate, so at most 18 edits.
      for (int depth = static_cast<int>(rng() % 3); depth >= 0; --depth) input = Mutate(input, rng);
    }
    SCOPED_TRACE(round);
    http_fuzz::RunOne(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  // A request over the limit in the middle of a pipeline ends the connection there.
  std::string big = std::string(kSeeds[0]) + "POST / HTTP/1.1\r\nContent-Length: 100000\r\n\r\n";
  // The GET is complete, and the declared 100000 bytes of the POST exceed the limit of 8192.
  http_fuzz::RunOne(reinterpret_cast<const uint8_t*>(big.data()), big.size());
  SetHttpSettingsForTests(HttpSettings{});
  SetProcessReadIdleSecondsForTests(180);
}

}  // namespace
