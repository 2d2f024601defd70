// Mail queue files: whole writes under unique or wanted names, the header-block reading rules
// and the transparency form.
#include "relay/core/mail_queue_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queue/queue_file.h"
#include "relay/core/relay_core_test_support.h"
#include "support/test_support.h"

namespace {

using testing_support::ReadFile;

// Checks that mail queue files are written whole under names that never displace an existing file,
// and that reading them back splits header from body, matches header names without case and
// doubles leading dots line by line.
TEST(MailQueueFiles, WrittenWholeAndNeverReplaced) {
  relay_testing::RelayHome home;
  const std::string out = MailQueueDirectory(MailQueue::kOut);
  EXPECT_EQ(out, home.dir() + "TOLVEXOUT/");
  std::string first, second, third;
  ASSERT_TRUE(WriteNamedMailQueueFile(out, "0000ABCD.RFC", "one", "test", &first));
  EXPECT_EQ(first, "0000ABCD.RFC");
  // The wanted name is taken, so the file gets another one, reported through the last argument.
  // Callers must use that name and not the one they asked for.
  ASSERT_TRUE(WriteNamedMailQueueFile(out, "0000ABCD.RFC", "two", "test", &second));
  EXPECT_NE(second, first);
  EXPECT_EQ(ReadFile(out + first), "one");
  EXPECT_EQ(ReadFile(out + second), "two");
  ASSERT_TRUE(WriteMailQueueFile(MailQueueDirectory(MailQueue::kIn), "three", "test", &third));
  // Eight characters and the suffix.
  EXPECT_EQ(third.size(), 12u);
  EXPECT_EQ(third.substr(8), ".RFC");
}

TEST(MailQueueFiles, TheHeaderBlockEndsAtTheFirstBlankLine) {
  // A lone CR ends the Subject line, and the line of spaces after it counts as blank.
  const std::string mail = "X-TOLVEX-RCPT-TO: a\r\nTo: b\nSubject: c\r   \r\nbody\r\n";
  EXPECT_EQ(MailHeaderLines(mail),
            (std::vector<std::string>{"X-TOLVEX-RCPT-TO: a", "To: b", "Subject: c"}));
  EXPECT_EQ(mail.substr(MailBodyOffset(mail)), "body\r\n");
  EXPECT_EQ(MailBodyOffset("To: x\r\n"), 7u);  // no blank line: all header
  // Long lines come in pieces; only the first carries the name.
  std::vector<std::string> long_lines = MailHeaderLines("Subject: " + std::string(2000, 'x'));
  // The line has 2009 characters, so 1023 go into the first piece and the other 986 into the
  // second.
  ASSERT_EQ(long_lines.size(), 2u);
  EXPECT_EQ(long_lines[0].size(), 1023u);
}

TEST(MailQueueFiles, NamesWithoutCase) {
  std::string value;
  EXPECT_TRUE(MailHeaderIs("x-tolvexsmtp-rcpt-to:   a@b", "X-TOLVEXSMTP-RCPT-TO:", &value));
  EXPECT_EQ(value, "a@b");
  // The colon is part of the name.
  EXPECT_FALSE(MailHeaderIs("To a@b", "To:"));
  EXPECT_TRUE(IsRelayEnvelopeLine("x-TolVex-Anything: 1"));
  EXPECT_FALSE(IsRelayEnvelopeLine("X-Mms-Message-Type: m-send-req"));
}

TEST(MailQueueFiles, DotStuffing) {
  // A line starts after CRLF, a lone LF or a lone CR. A dot elsewhere, as in "b.", stays single.
  EXPECT_EQ(DotStuffLines(".a\r\nb.\r\n.\r\n..c\n.d\r.e"), "..a\r\nb.\r\n..\r\n...c\n..d\r..e");
}

}  // namespace
