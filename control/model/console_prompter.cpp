// Message boxes as lines on the console, questions answered with y or n.
#include "control/model/console_prompter.h"

#include <strings.h>
#include <unistd.h>

#include <string>

namespace control {

namespace {

// The boxes' line breaks as the console's.
std::string ConsoleText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a '\r' only when a '\n' follows: "a\r\nb" becomes "a\nb", while a lone '\r' stays.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string Trimmed(const std::string& line) {
  const size_t first = line.find_first_not_of(" \t\r\n");
  // A blank line has to be caught here, since substr would throw when given npos as its start.
  if (first == std::string::npos) return {};
  return line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

ConsolePrompter::ConsolePrompter()
    : ConsolePrompter(stdin, stdout, stderr, ::isatty(STDIN_FILENO) == 1) {}

ConsolePrompter::ConsolePrompter(std::FILE* in, std::FILE* out, std::FILE* err, bool interactive)
    : in_(in), out_(out), err_(err), interactive_(interactive) {}

PromptAnswer ConsolePrompter::Ask(const std::string& text, PromptButtons buttons, PromptIcon icon) {
  std::FILE* to = icon == PromptIcon::kError ? err_ : out_;
  const std::string shown = ConsoleText(text);
  if (buttons == PromptButtons::kOk) {
    std::fprintf(to, "%s\n", shown.c_str());
    std::fflush(to);
    return PromptAnswer::kOk;
  }
  const bool cancel = buttons == PromptButtons::kYesNoCancel;
  std::fprintf(to, "%s %s ", shown.c_str(), cancel ? "[y/n/c]" : "[y/n]");
  // The question ends without a line break, so a buffered stream could hold it back while the
  // program waits for the answer.
  std::fflush(to);
  // Nothing is read from in_ here; the "n" is printed so that the output shows which answer was
  // taken.
  if (!interactive_) {
    std::fprintf(to, "n\n");
    std::fflush(to);
    return PromptAnswer::kNo;
  }
  std::string line;
  // Keeps at most 64 characters but reads to the end of the line, so the rest of a long answer is
  // not taken for the next one.
  for (int c = std::fgetc(in_); c != EOF && c != '\n'; c = std::fgetc(in_)) {
    if (line.size() < 64) line += static_cast<char>(c);
  }
  const std::string answer = Trimmed(line);
  if (strcasecmp(answer.c_str(), "y") == 0 || strcasecmp(answer.c_str(), "yes") == 0)
    return PromptAnswer::kYes;
  if (cancel && (strcasecmp(answer.c_str(), "c") == 0 || strcasecmp(answer.c_str(), "cancel") == 0))
    return PromptAnswer::kCancel;
  // An empty line, end of input and any other word count as No, as does "c" when Cancel was not
  // offered.
  return PromptAnswer::kNo;
}

}  // namespace control
