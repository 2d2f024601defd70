/*
 * Collects the recipient addresses of an MM7 SOAP body as prefixed text entries.
 * ParseMm7Recipients makes a pass per element path, a pass takes the matching elements in turn
 * until the lookup fails, and the walk splits an element's content at its tags into address runs.
 * The caller's table is the one state they share: it is appended to, and entries it already holds
 * count towards the size limit.
 */
#include "relay/mm7/mm7_parsing.h"

#include <cctype>
#include <cstdio>

#include "mime/relay_charsets.h"
#include "relay/routes/xml_element.h"
#include "text/text_compare.h"

namespace {

bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= ' ';
}

// True when what follows "displayOnly" at p says True (blanks, an optional "=", blanks, then
// True bare or quoted).
bool SaysDisplayOnly(std::string_view tag, size_t p) {
  p += 11;
  while (p < tag.size() && tag[p] == ' ') ++p;
  if (p < tag.size() && tag[p] == '=') ++p;
  while (p < tag.size() && tag[p] == ' ') ++p;
  if (p < tag.size() && (tag[p] == '"' || tag[p] == '\'')) ++p;
  // Compares a prefix, so the closing quote is not looked for; the clamp keeps the position within
  // what substr accepts.
  return StartsWithNoCase(tag.substr(std::min(p, tag.size())), "true");
}

std::string WithPlmn(std::string address) {
  if (address.find('@') == std::string::npos &&
      FindNoCasePlain(address, "/TYPE=") == std::string::npos) {
    address += "/TYPE=PLMN";
  }
  return address;
}

// One element's content: each text run becomes an entry, the display-only mark of the tag
// before it choosing the display prefix.
void WalkRecipients(std::string_view content, bool look_for_display, const char* prefix,
                    const char* display_prefix, std::vector<std::string>& table) {
  size_t p = 0;
  while (p < content.size() && IsBlank(content[p])) ++p;
  bool display_only = false;
  while (p < content.size()) {
    if (content[p] == '<') {
      // A new tag, even a closing one, ends the mark of the tag before it: with number 1 marked
      // and number 2 not, To gives "D-TO: 1/TYPE=PLMN" and "TO: 2/TYPE=PLMN".
      display_only = false;
      size_t end = XmlTagEnd(content, p);
      if (look_for_display) {
        std::string_view tag = content.substr(p, end - p);
        for (size_t at = FindNoCasePlain(tag, "displayOnly"); at != std::string_view::npos;
             at = FindNoCasePlain(tag, "displayOnly", at + 1)) {
          if (SaysDisplayOnly(tag, at)) display_only = true;
        }
      }
      p = end < content.size() ? end + 1 : end;
      while (p < content.size() && IsBlank(content[p])) ++p;
      continue;
    }
    size_t lt = content.find('<', p);
    if (lt == std::string_view::npos) lt = content.size();
    // Cuts a run to 999 characters; p still moves to the next tag, so the excess is dropped
    // instead of becoming a second address.
    std::string_view run = content.substr(p, std::min<size_t>(lt - p, 999));
    while (!run.empty() && IsBlank(run.back())) run.remove_suffix(1);
    p = lt;
    if (run.empty()) continue;
    const char* chosen = display_only ? display_prefix : prefix;
    if (!chosen) continue;  // display-only Bcc: nobody sees it, nobody gets it
    if (table.size() >= kMaxMm7Recipients) return;
    std::string address(run);
    // Decoded after the split at tags, so an escaped less-than sign inside an address is not taken
    // for a tag.
    mime::DecodeHtmlEntities(address);
    if (address.empty()) continue;
    table.push_back(std::string(chosen) + WithPlmn(std::move(address)));
  }
}

void RecipientPass(std::string_view xml, std::string_view path, bool look_for_display,
                   const char* prefix, const char* display_prefix,
                   std::vector<std::string>& table) {
  for (int n = 0; table.size() < kMaxMm7Recipients; ++n) {
    const char* start = nullptr;
    size_t length = 0;
    if (!FindXmlElement(path, n, xml.data(), xml.size(), &start, &length)) return;
    WalkRecipients(std::string_view(start, length), look_for_display, prefix, display_prefix,
                   table);
  }
}

}  // namespace

void ParseMm7Recipients(std::string_view xml, std::vector<std::string>& table) {
  const size_t before = table.size();
  RecipientPass(xml, "Recipients/To", true, "TO: ", "D-TO: ", table);
  RecipientPass(xml, "Recipients/Cc", true, "CC: ", "D-CC: ", table);
  RecipientPass(xml, "Recipients/Bcc", true, "BCC: ", nullptr, table);
  // Compared with the size at entry, so entries the caller had already put in the table do not
  // suppress the fallback.
  if (table.size() == before) RecipientPass(xml, "Recipient", false, "TO: ", "TO: ", table);
}
