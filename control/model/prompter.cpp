/*
 * Prints prompts to standard output and answers them itself unless another prompter is installed.
 */
#include "control/model/prompter.h"

#include <cstdio>

namespace control {

namespace {

class PrintingPrompter : public Prompter {
 public:
  PromptAnswer Ask(const std::string& text, PromptButtons buttons, PromptIcon) override {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    // kYesNoCancel gets No as well, not Cancel, so a caller that treats No as going on proceeds
    // unattended.
    return buttons == PromptButtons::kOk ? PromptAnswer::kOk : PromptAnswer::kNo;
  }
};

PrintingPrompter g_default_prompter;
Prompter* g_prompter = &g_default_prompter;

}  // namespace

Prompter& ProgramPrompter() { return *g_prompter; }

void SetProgramPrompter(Prompter* prompter) {
  g_prompter = prompter ? prompter : &g_default_prompter;
}

}  // namespace control
