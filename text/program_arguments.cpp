/*
 * Splits a command in one pass over its characters, tracking the open quote and whether an
 * argument has begun.
 */
#include "text/program_arguments.h"

std::vector<std::string> SplitProgramArguments(std::string_view command) {
  std::vector<std::string> args;
  std::string current;
  bool in_argument = false;
  char quote = 0;
  for (char c : command) {
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else {
        current += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      // Set by the quote itself, so that "" yields an empty argument.
      in_argument = true;
    } else if (c == ' ' || c == '\t') {
      if (in_argument) args.push_back(std::move(current));
      current.clear();
      in_argument = false;
    } else {
      current += c;
      in_argument = true;
    }
  }
  // An unclosed quote runs to the end.
  if (in_argument) args.push_back(std::move(current));
  return args;
}
