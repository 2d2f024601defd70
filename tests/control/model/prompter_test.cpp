/*
 * Installs a scripted prompter for the whole program, checks that a question reaches it and that
 * its answer comes back, then restores the default one and checks that it answers kNo.
 */
#include "control/model/prompter.h"

#include <gtest/gtest.h>

namespace {

class ScriptedPrompter : public control::Prompter {
 public:
  control::PromptAnswer Ask(const std::string& text, control::PromptButtons,
                            control::PromptIcon) override {
    last = text;
    return control::PromptAnswer::kYes;
  }
  std::string last;
};

TEST(Prompter, InstalledPrompterAnswersAndNullRestoresTheDefault) {
  ScriptedPrompter scripted;
  control::SetProgramPrompter(&scripted);
  EXPECT_EQ(control::ProgramPrompter().Ask("Q?", control::PromptButtons::kYesNo,
                                           control::PromptIcon::kQuestion),
            control::PromptAnswer::kYes);
  EXPECT_EQ(scripted.last, "Q?");
  // The scripted prompter lives on this test's stack, so the program must stop using it before the
  // test returns.
  control::SetProgramPrompter(nullptr);
  // The default never says yes on its own.
  EXPECT_EQ(control::ProgramPrompter().Ask("Q?", control::PromptButtons::kYesNo,
                                           control::PromptIcon::kQuestion),
            control::PromptAnswer::kNo);
}

}  // namespace
