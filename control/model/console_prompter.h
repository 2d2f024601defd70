// The prompter of switch mode and of a program without a display: it prints each text and
// answers a question from the terminal, or No when there is none.
#pragma once

#include <cstdio>

#include "control/model/prompter.h"

namespace control {

class ConsolePrompter : public Prompter {
 public:
  // Texts go to out (errors to err); answers come from in when interactive is set, which by
  // default means standard input is a terminal.
  ConsolePrompter();
  ConsolePrompter(std::FILE* in, std::FILE* out, std::FILE* err, bool interactive);
  PromptAnswer Ask(const std::string& text, PromptButtons buttons, PromptIcon icon) override;

 private:
  std::FILE* in_;
  std::FILE* out_;
  std::FILE* err_;
  bool interactive_;
};

}  // namespace control
