// Request parameters as tables, multipart uploads into per-request directories, and the three
// token substitutions.
#include "http/request_parameters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/web_test_support.h"

namespace {

using testing_support::Exists;
using testing_support::ReadFile;
using web_testing::DebugHome;

// Each row is a complete raw request, so the table fixes where a name may be found as well as how
// its value is decoded. The request line is searched before the body, which is why Phone=1 wins
// over a body holding Phone=2, and header lines are not searched at all: X-Phone=9 and a bare
// Phone=9 header both give no match.
TEST(GetUrlParameter, Table) {
  struct Case {
    const char* request;
    const char* name;
    // Kept apart from the value because an empty value has two meanings: "Text=&Phone=1" is found
    // with nothing in it, while a missing name is not found.
    bool found;
    const char* value;
  };
  // Names match without regard to case but must start right after a separator, so MyPhone does not
  // answer for Phone. An incomplete or non-hex escape stays as typed while decoding goes on behind
  // it: "%zz%41" becomes "%zzA". Trailing spaces are dropped even when they came from escapes, so
  // "a%20%20" becomes "a".
  const Case cases[] = {
      {"GET /?phone=123&Text=Hello+World%21 HTTP/1.1\r\n\r\n", "Phone", true, "123"},
      {"GET /?phone=123&Text=Hello+World%21 HTTP/1.1\r\n\r\n", "text", true, "Hello World!"},
      {"GET /?MyPhone=1&Phone=2 HTTP/1.1\r\n\r\n", "Phone", true, "2"},
      {"GET /?MyPhone=1 HTTP/1.1\r\n\r\n", "Phone", false, ""},
      {"GET /Phone=123/Text=hi HTTP/1.1\r\n\r\n", "Text", true, "hi"},
      {"GET /?Text=50% HTTP/1.1\r\n\r\n", "Text", true, "50%"},
      {"GET /?Text=%4 HTTP/1.1\r\n\r\n", "Text", true, "%4"},
      {"GET /?Text=% HTTP/1.1\r\n\r\n", "Text", true, "%"},
      {"GET /?Text=%zz%41 HTTP/1.1\r\n\r\n", "Text", true, "%zzA"},
      {"GET /?Text=&Phone=1 HTTP/1.1\r\n\r\n", "Text", true, ""},
      {"GET /?Text=a%20%20 HTTP/1.1\r\n\r\n", "Text", true, "a"},
      {"GET /?Phone=1 HTTP/1.1\r\n\r\nPhone=2", "Phone", true, "1"},
      {"POST / HTTP/1.1\r\n\r\nUser=a&Phone=2&x=1", "Phone", true, "2"},
      {"POST / HTTP/1.1\r\n\r\nMyPhone=2", "Phone", false, ""},
      {"POST / HTTP/1.1\r\n\r\nPhone=2 3&x", "Phone", true, "2 3"},
      {"POST / HTTP/1.1\r\nX-Phone=9\r\n\r\n", "Phone", false, ""},
      {"GET /?Text=x HTTP/1.1\r\nPhone=9\r\n\r\n", "Phone", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.request) + " / " + c.name);
    // The starting text proves that the output is written on every path: rows with no match expect
    // an empty string, not "unset".
    std::string value = "unset";
    EXPECT_EQ(GetUrlParameter(c.request, c.name, value, 100), c.found);
    EXPECT_EQ(value, c.value);
  }
  std::string value;
  // The size counts one place for a terminator, so a limit of 4 keeps three characters of
  // "abcdef".
  EXPECT_TRUE(GetUrlParameter("GET /?Text=abcdef HTTP/1.1\r\n\r\n", "Text", value, 4));
  EXPECT_EQ(value, "abc");
}

// The table made in one scan answers every name as a scan of the request does: first match,
// case, separators of the line and of the body, decoding, cuts, and names that are not plain.
TEST(UrlParameterTable, AnswersAsTheScanOfTheRequest) {
  const std::string long_name(1100, 'n');
  const std::string requests[] = {
      "GET /?phone=123&Text=Hello+World%21 HTTP/1.1\r\n\r\n",
      "GET /?Phone=1&PHONE=2&phone=3&Text=a&TEXT=b HTTP/1.1\r\n\r\nPhone=4&Text=c",
      "GET /?MyPhone=1&Phone=2&xText=9 HTTP/1.1\r\n\r\n",
      "GET /Phone=123/Text=hi\\Sender=me?UDH=01&&=eq&a=b=c HTTP/1.1\r\n\r\n",
      "GET /?Text=a/Phone=5&Text%3D=x&%50hone=6 HTTP/1.1\r\n\r\n",
      "GET /?Text=%zz%41+%2B%26&Phone=%2B44%20 HTTP/1.0\r\nPhone=9\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 40\r\n\r\nUser=a&Phone=2 3&x?Text=t/Sender=s&" +
          long_name + "=long",
      "POST /?Phone= HTTP/1.1\r\n\r\nPhone=2&phone=3&=empty&Text",
      "GET / HTTP/1.1\r\n\r\n",
      "",
      // More places than the table holds.
      "GET /?" + std::string(5000, '&') + "Phone=7&Text=t HTTP/1.1\r\n\r\nSender=s",
  };
  const std::string names[] = {
      "Phone",  "phone",   "PHONE",        "Text", "Sender",  "UDH",  "",
      "a",      "a=b",     "Text%3D",      "x",    "MyPhone", "User", "hone",
      "Phone=", long_name, long_name + "x"};
  for (const std::string& request : requests) {
    // One table serves every name and size below, so a lookup must leave it fit for the next one.
    UrlParameterTable table(request);
    for (const std::string& name : names) {
      // Sizes 0 and 1 leave no room for a character, 3 cuts most values short, and 100 holds the
      // short ones whole, so the table has to cut exactly where the scan cuts.
      for (size_t size : {size_t{0}, size_t{1}, size_t{3}, size_t{100}}) {
        SCOPED_TRACE(request + " / " + name.substr(0, 20) + " / " + std::to_string(size));
        // Both outputs start with the same text, so comparing them also shows a difference in
        // whether a failed lookup touches its output.
        std::string scanned = "unset";
        std::string kept = "unset";
        const bool scanned_found = GetUrlParameter(request, name, scanned, size);
        EXPECT_EQ(table.Get(name, kept, size), scanned_found);
        EXPECT_EQ(kept, scanned);
      }
    }
  }
}

TEST(GetUrlParameter, NthNamesAndForms) {
  const std::string request =
      "GET /?Phone=1&Phone=2&SMPPOption_A=x&SMPPOption_B=y HTTP/1.1\r\n\r\n"
      "xPhone=3&SMPPOption_C=z";
  std::string value;
  // Occurrences count from 1, and 0 also gives the first one.
  EXPECT_TRUE(GetUrlParameterN(request, "Phone", 0, value, 100));
  EXPECT_EQ(value, "1");
  EXPECT_TRUE(GetUrlParameterN(request, "Phone", 2, value, 100));
  EXPECT_EQ(value, "2");
  // The count goes on in the body, where any occurrence counts.
  EXPECT_TRUE(GetUrlParameterN(request, "Phone", 3, value, 100));
  EXPECT_EQ(value, "3");
  EXPECT_FALSE(GetUrlParameterN(request, "Phone", 4, value, 100));

  std::string name;
  // The second argument is a prefix, matched without regard to case. The result is the whole name
  // as the request spells it, and the count runs on from the request line into the body, where the
  // third match lies.
  EXPECT_TRUE(GetUrlParameterName(request, "SMPPOption_", 1, name, 100));
  EXPECT_EQ(name, "SMPPOption_A");
  EXPECT_TRUE(GetUrlParameterName(request, "smppoption_", 2, name, 100));
  EXPECT_EQ(name, "SMPPOption_B");
  EXPECT_TRUE(GetUrlParameterName(request, "SMPPOption_", 3, name, 100));
  EXPECT_EQ(name, "SMPPOption_C");
  EXPECT_FALSE(GetUrlParameterName(request, "SMPPOption_", 4, name, 100));

  const std::string form = "POST /?b=9 HTTP/1.1\r\nContent-Length: 9\r\n\r\na=1&b=2&c=";
  // Form lookups read only the body, so b=9 in the request line does not hide b=2. Unlike
  // GetUrlParameter, they report an empty value such as "c=" as not found.
  EXPECT_TRUE(GetFormParameter(form, "b", value, 100));
  EXPECT_EQ(value, "2");
  EXPECT_FALSE(GetFormParameter(form, "c", value, 100));
  EXPECT_TRUE(GetFormParameterN(form, "a", 1, value, 100));
  EXPECT_EQ(value, "1");
}

class MultipartTest : public ::testing::Test {
 protected:
  // Builds a form with three text fields and one file. The delimiter lines in the body carry two
  // more dashes than the boundary named in the header, as the multipart format demands, and
  // Content-Length is computed from the finished body, so the data may have any length.
  static std::string Request(const std::string& file_field_path, const std::string& data) {
    std::string body =
        "------WebKitFormBoundaryQ1\r\n"
        "Content-Disposition: form-data; name=\"Text\"\r\n\r\n"
        "Hello world & more?\r\n"
        "------WebKitFormBoundaryQ1\r\n"
        "Content-Disposition: form-data; name=\"Phone\"\r\n\r\n"
        "+4477 00\r\n"
        "------WebKitFormBoundaryQ1\r\n"
        "Content-Disposition: form-data; name=\"Password\"\r\n\r\n"
        "s3cret\r\n"
        "------WebKitFormBoundaryQ1\r\n"
        "Content-Disposition: form-data; name=\"File\"; filename=\"" +
        file_field_path +
        "\"\r\n"
        "Content-Type: image/gif\r\n\r\n" +
        data +
        "\r\n"
        "------WebKitFormBoundaryQ1--\r\n";
    return "POST /sendmms HTTP/1.1\r\nContent-Type: multipart/form-data; "
           "boundary=----WebKitFormBoundaryQ1\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  // GoogleTest makes a new fixture for each test, so every test starts with its own home
  // directory, with TEMP and the log below it.
  DebugHome home_;
};

TEST_F(MultipartTest, FieldsBecomePairsAndTheFileKeepsOnlyItsName) {
  // The explicit length of 14 keeps the bytes after the embedded zero; without it the string would
  // end after "GIF89a". The CRLF and two dashes inside the data look like the start of a
  // delimiter, so the parser must compare the whole boundary before it ends the file.
  const std::string gif("GIF89a\0\x01\r\n--x\xff", 14);
  std::string request = Request("c:\\pics\\a.gif", gif);
  std::string dir;
  {
    // The inner scope ends the life of the uploads object before the check that its directory is
    // gone.
    RequestUploads uploads;
    ParseMultipart(request, uploads);
    // The body is rewritten in place as URL-encoded pairs, each closed by an ampersand, so the
    // ordinary parameter lookups work on it afterwards. The file's bytes are replaced by its bare
    // name.
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4),
              "Text=Hello+world+%26+more%3F&Phone=%2B4477+00&Password=s3cret&File=a.gif&");
    std::string value;
    EXPECT_TRUE(GetUrlParameter(request, "Text", value, 100));
    EXPECT_EQ(value, "Hello world & more?");
    EXPECT_TRUE(GetUrlParameter(request, "Phone", value, 100));
    EXPECT_EQ(value, "+4477 00");
    dir = uploads.directory();
    // Stops the test here, since the path checks below mean nothing with an empty directory.
    ASSERT_FALSE(dir.empty());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(dir.rfind(home_.dir().dir() + "TEMP/", 0), 0u) << dir;
    EXPECT_EQ(uploads.PathOf("a.gif"), dir + "a.gif");
    EXPECT_EQ(ReadFile(dir + "a.gif"), gif);
  }
  EXPECT_FALSE(Exists(dir)) << "the request's upload directory outlived it";
  // The submitted password must not reach the log.
  std::string log = home_.Log();
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
}

TEST_F(MultipartTest, HostileFileNamesStayInsideTheRequestDirectory) {
  struct Case {
    const char* client_name;
    const char* stored;
  };
  // Everything up to the last slash or backslash is dropped, then the colon. A leading dot becomes
  // an underscore, and a name with nothing usable left, such as ".." or "dir/", becomes "upload".
  const Case cases[] = {
      {"../../etc/passwd", "passwd"}, {"..\\..\\PARLEN.INI", "PARLEN.INI"},
      {"C:evil.exe", "Cevil.exe"},    {"..", "upload"},
      {".hidden", "_hidden"},         {"dir/", "upload"},
  };
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, "\x01b"
  // would be the single character 0x1B.
  EXPECT_EQ(SafeUploadFileName("a\x01"
                               "b\x7F.txt"),
            "ab.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client_name);
    EXPECT_EQ(SafeUploadFileName(c.client_name), c.stored);
    std::string request = Request(c.client_name, "data");
    RequestUploads uploads;
    ParseMultipart(request, uploads);
    // The rewritten body must carry the stored name, not the client's, or later code would look
    // for a file that does not exist.
    EXPECT_NE(request.find(std::string("File=") + c.stored + "&"), std::string::npos) << request;
    EXPECT_EQ(ReadFile(uploads.directory() + c.stored), "data");
  }
}

TEST_F(MultipartTest, ConcurrentRequestsNeverShareAnUpload) {
  constexpr int kRequests = 8;
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < kRequests; ++i) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    threads.emplace_back([&, i] {
      std::string data = "content of request " + std::to_string(i);
      // All threads upload under the same file name with different contents, so a shared directory
      // could show up as foreign bytes.
      std::string request = Request("same.gif", data);
      RequestUploads uploads;
      ParseMultipart(request, uploads);
      // Every request still sees its own bytes after all have written theirs.
      if (ReadFile(uploads.PathOf("same.gif")) == data) ++good;
    });
  }
  // Joining first makes the count final and guarantees that each thread's uploads object has been
  // destroyed, which the check for an empty TEMP depends on.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good, kRequests);
  EXPECT_TRUE(std::filesystem::is_empty(home_.dir().dir() + "TEMP"));
}

TEST_F(MultipartTest, NonMultipartLeftAlone) {
  // The word "boundary=" stands in the body only, so the decision has to come from the content
  // type. The request stays byte for byte the same and no directory is made.
  const std::string original = "POST / HTTP/1.1\r\nContent-Type: text/plain\r\n\r\nboundary=x";
  std::string request = original;
  RequestUploads uploads;
  ParseMultipart(request, uploads);
  EXPECT_EQ(request, original);
  EXPECT_TRUE(uploads.directory().empty());
}

TEST(FileNames, ExtractAndFindBytes) {
  EXPECT_EQ(ExtractFileName("c:\\pics\\a.gif"), "a.gif");
  EXPECT_EQ(ExtractFileName("/tmp/x/b.png"), "b.png");
  EXPECT_EQ(ExtractFileName("plain"), "plain");
  const std::string buffer("ab\0cdcd", 7);
  // The last argument limits how many bytes are searched, and a zero byte does not end the search.
  // "cd" occupies offsets 3 and 4, so a limit of 4 cuts it in half and nothing is found.
  EXPECT_EQ(FindBytes(buffer, "cd", 7), 3u);
  EXPECT_EQ(FindBytes(buffer, "cd", 4), std::string_view::npos);
}

TEST(ReplaceTokens, Table) {
  struct Case {
    const char* kind;  // "plain", "url", "html"
    const char* text;
    const char* token;
    const char* value;
    const char* expected;
  };
  // A number after the token sets a field width: 5 pads "Al" on the right, -5 pads it on the left,
  // and a longer value is cut to 5. A colon without a number is still consumed. Inserted text is
  // not searched again, so a value containing its own token cannot loop. URL encoding writes a
  // space as %20 and leaves - . / : = alone.
  const Case cases[] = {
      {"html", "@@Name@@:5|", "@@Name@@", "Al", "Al   |"},
      {"html", "@@Name@@:-5|", "@@Name@@", "Al", "   Al|"},
      {"html", "@@Name@@:5|", "@@Name@@", "Alexander", "Alexa|"},
      {"html", "@@Name@@:x", "@@Name@@", "Al", "Alx"},
      {"html", "<b>@@name@@</b>", "@@Name@@", "<i>&\"", "<b>&lt;i&gt;&amp;&quot;</b>"},
      {"html", "@@Name@@ @@NAME@@", "@@Name@@", "x", "x x"},
      {"plain", "a@@T@@b@@t@@c", "@@T@@", "[@@T@@]", "a[@@T@@]b[@@T@@]c"},
      {"plain", "@@@T@@", "@@T@@", "v", "@v"},
      {"url", "u?x=@@V@@", "@@V@@", "a b&c", "u?x=a%20b%26c"},
      {"url", "@@V@@", "@@V@@", "a-b.c/d:e=f", "a-b.c/d:e=f"},
      {"url", "@@V@@", "@@V@@", "\r\n+!\xC3\xA9", "%0D%0A%2B%21%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + ": " + c.text);
    std::string text = c.text;
    std::string kind = c.kind;
    if (kind == "html")
      ReplaceTokenHtmlEscaped(text, c.token, c.value, 1000);
    else if (kind == "url")
      ReplaceTokenUrlEncoded(text, c.token, c.value, 1000);
    else
      ReplaceToken(text, c.token, c.value, 1000);
    EXPECT_EQ(text, c.expected);
  }
  std::string cut = "x=@@V@@";
  // The limit covers the whole result and one place for a terminator: of 8, "x=" takes two, which
  // leaves five digits.
  ReplaceToken(cut, "@@V@@", "0123456789", 8);
  EXPECT_EQ(cut, "x=01234");
}

}  // namespace
