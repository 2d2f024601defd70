// The message boxes of the window: every Prompter question as a modal QMessageBox captioned
// with the program's title. A relaunch waits while one is open.
#pragma once

#include "control/model/prompter.h"

namespace control {

class QtPrompter : public Prompter {
 public:
  // Any thread (another thread waits while the window thread asks); owned by the active window
  // when there is one.
  PromptAnswer Ask(const std::string& text, PromptButtons buttons, PromptIcon icon) override;
};

}  // namespace control
