/*
 * Applies the control program's small text rules on top of the shared case-blind comparison,
 * search and port parsing.
 */
#include "control/model/control_text.h"

#include "text/text_compare.h"
#include "text/value_rules.h"

namespace control {

// The first character is enough, so "10" and "yellow" are yes too.
bool IsYesValue(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == 'Y' || text.front() == 'y' || text.front() == '1') return true;
  return EqualsNoCase(text, "TRUE");
}

size_t FindSubstringNoCase(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return std::string_view::npos;
  return FindNoCasePlain(text, pattern);
}

// The caller sets port to its default beforehand, as text without a colon leaves it alone.
void SplitHostPort(std::string_view text, std::string* host, uint16_t* port) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    host->assign(text);
    return;
  }
  host->assign(text.substr(0, colon));
  *port = ParsePortNumber(text.substr(colon + 1));
}

}  // namespace control
