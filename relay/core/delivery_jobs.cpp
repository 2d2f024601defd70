#include "relay/core/delivery_jobs.h"

#include "relay/core/address_match.h"

int MatchPatternList(std::string_view text, std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view pattern = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!list.empty() && list.front() == ' ') list.remove_prefix(1);
    while (!pattern.empty() && (pattern.back() == ' ' || pattern.back() == '\t'))
      pattern.remove_suffix(1);
    if (!pattern.empty() && CheckPatternMatch(pattern, text)) return 1;
  }
  return 0;
}
