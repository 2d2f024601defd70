// Interface names to INI section names and back.
#include "text/connection_names.h"

#include "text/text_compare.h"

namespace {
void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
}

}  // namespace

std::string EncodeConnectionName(std::string_view name) {
  std::string out;
  bool link = false;
  for (std::string_view prefix : {"SMPP - ", "HTTP - ", "UCP - ", "CIMD - ", "IPModem - "})
    link = link || StartsWithNoCase(name, prefix);
  if (!link) out = "Modem - ";
  out.append(name);
  // A section name may not hold square brackets.
  ReplaceAll(out, "[", "\\x5B");
  ReplaceAll(out, "]", "\\x5D");
  return out;
}

std::string DecodeConnectionName(std::string_view section) {
  std::string out(section);
  ReplaceAll(out, "\\x5B", "[");
  ReplaceAll(out, "\\x5D", "]");
  return out;
}
