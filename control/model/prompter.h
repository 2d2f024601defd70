// Message boxes of the control program. The model asks through a Prompter, so the Qt layer shows
// a QMessageBox, switch mode prints, and tests answer from a script.
#pragma once

#include <string>

namespace control {

enum class PromptButtons { kOk, kYesNo, kYesNoCancel, kOkCancel };
enum class PromptIcon { kNone, kInformation, kError, kQuestion, kWarning };
enum class PromptAnswer { kOk, kYes, kNo, kCancel };

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Shows text (caption: the program's title) and returns the button pressed.
  virtual PromptAnswer Ask(const std::string& text, PromptButtons buttons, PromptIcon icon) = 0;
};

// The prompter every model routine without an owner of its own uses; never null (a default one
// prints the text and answers No, or OK for a plain notice).
Prompter& ProgramPrompter();
// Installs prompter for the whole process (nullptr restores the default); not thread-safe
// against a concurrent Ask, so set it before any page runs.
void SetProgramPrompter(Prompter* prompter);

}  // namespace control
