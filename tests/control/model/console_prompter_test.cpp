// The console prompter of switch mode: texts printed, questions answered from a terminal only.
#include "control/model/console_prompter.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

using control::PromptAnswer;
using control::PromptButtons;
using control::PromptIcon;

// Three temporary files take the place of the console's streams. They are closed with the object
// and vanish then, so a prompter using them must not outlive it.
class Streams {
 public:
  explicit Streams(const std::string& input) {
    in = std::tmpfile();
    out = std::tmpfile();
    err = std::tmpfile();
    std::fputs(input.c_str(), in);
    // Back to the start, so the prompter reads the text just written; C also requires a reposition
    // between writing and reading one stream.
    std::rewind(in);
  }
  ~Streams() {
    std::fclose(in);
    std::fclose(out);
    std::fclose(err);
  }
  static std::string Read(std::FILE* f) {
    std::rewind(f);
    std::string text;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) text += static_cast<char>(c);
    return text;
  }
  std::FILE* in;
  std::FILE* out;
  std::FILE* err;
};

TEST(ConsolePrompter, AnswersComeFromTheTerminalLineByLine) {
  struct Case {
    std::string input;
    PromptButtons buttons;
    PromptAnswer answer;
  };
  // Case and blanks around the answer don't matter, but the word must be whole: "yess" counts as
  // No. "c" cancels only where a Cancel button is offered, and the end of input means No even
  // there.
  const Case cases[] = {
      {"y\n", PromptButtons::kYesNo, PromptAnswer::kYes},
      {"  YES \n", PromptButtons::kYesNo, PromptAnswer::kYes},
      {"n\n", PromptButtons::kYesNo, PromptAnswer::kNo},
      {"yess\n", PromptButtons::kYesNo, PromptAnswer::kNo},
      {"c\n", PromptButtons::kYesNo, PromptAnswer::kNo},
      {"c\n", PromptButtons::kYesNoCancel, PromptAnswer::kCancel},
      {"", PromptButtons::kYesNoCancel, PromptAnswer::kNo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Streams s(c.input);
    control::ConsolePrompter prompter(s.in, s.out, s.err, true);
    EXPECT_EQ(prompter.Ask("Go on?", c.buttons, PromptIcon::kQuestion), c.answer);
    // "Go on? " is 7 characters; what follows the question is left out of this comparison.
    EXPECT_EQ(Streams::Read(s.out).substr(0, 7), "Go on? ");
  }
  // Two questions read two lines.
  Streams s("y\nn\n");
  // One prompter serves both questions, so the first must consume just its own line and leave "n"
  // for the second.
  control::ConsolePrompter prompter(s.in, s.out, s.err, true);
  EXPECT_EQ(prompter.Ask("A?", PromptButtons::kYesNo, PromptIcon::kQuestion), PromptAnswer::kYes);
  EXPECT_EQ(prompter.Ask("B?", PromptButtons::kYesNo, PromptIcon::kQuestion), PromptAnswer::kNo);
}

TEST(ConsolePrompter, WithoutATerminalItPrintsAndAnswersNo) {
  // A "y" is waiting in the input, so the No below shows that it is not taken as an answer without
  // a terminal.
  Streams s("y\n");
  control::ConsolePrompter prompter(s.in, s.out, s.err, false);
  EXPECT_EQ(prompter.Ask("Delete?", PromptButtons::kYesNo, PromptIcon::kQuestion),
            PromptAnswer::kNo);
  EXPECT_EQ(prompter.Ask("Done!", PromptButtons::kOk, PromptIcon::kInformation), PromptAnswer::kOk);
  // Errors on the error stream, the boxes' line breaks as the console's.
  EXPECT_EQ(prompter.Ask("Failed, 5\r\nNo rights.", PromptButtons::kOk, PromptIcon::kError),
            PromptAnswer::kOk);
  // The question is printed with the answer it was given, the plain message with neither choices
  // nor answer.
  EXPECT_EQ(Streams::Read(s.out), "Delete? [y/n] n\nDone!\n");
  EXPECT_EQ(Streams::Read(s.err), "Failed, 5\nNo rights.\n");
}

}  // namespace
