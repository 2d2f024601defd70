// The built-in table of charset names and their code pages.
#include "smsc/encoder_seams.h"

#include "smsc/smsc_text_internal.h"

namespace {

// The names view string literals, so the table is built at compile time and owns nothing.
struct CharsetCodePage {
  std::string_view name;
  unsigned code_page;
};

// Several names may share a page, as "utf-8" and "utf8" do with 65001, so the table can't be read
// backwards for one name. No name occurs twice, so the order is free. A page of 0 must not be
// entered, as it would read as unknown.
constexpr CharsetCodePage kCharsets[] = {
    {"utf-8", 65001},       {"utf8", 65001},         {"us-ascii", 20127},
    {"ascii", 20127},       {"iso-8859-1", 28591},   {"latin1", 28591},
    {"iso-8859-2", 28592},  {"iso-8859-3", 28593},   {"iso-8859-4", 28594},
    {"iso-8859-5", 28595},  {"iso-8859-6", 28596},   {"iso-8859-7", 28597},
    {"iso-8859-8", 28598},  {"iso-8859-9", 28599},   {"iso-8859-13", 28603},
    {"iso-8859-15", 28605}, {"windows-1250", 1250},  {"windows-1251", 1251},
    {"windows-1252", 1252}, {"windows-1253", 1253},  {"windows-1254", 1254},
    {"windows-1255", 1255}, {"windows-1256", 1256},  {"windows-1257", 1257},
    {"windows-1258", 1258}, {"shift_jis", 932},      {"shift-jis", 932},
    {"euc-jp", 51932},      {"iso-2022-jp", 50220},  {"gb2312", 936},
    {"gbk", 936},           {"gb18030", 54936},      {"big5", 950},
    {"euc-kr", 51949},      {"ks_c_5601-1987", 949}, {"koi8-r", 20866},
    {"koi8-u", 21866},      {"utf-16", 1200},        {"utf-16le", 1200},
    {"utf-16be", 1201},     {"ucs-2", 1200},         {"utf-7", 65000},
    {"tis-620", 874},       {"windows-874", 874},    {"ibm437", 437},
};

}  // namespace

unsigned GetCodePageForCharset(std::string_view charset) {
  // Spaces and double quotes go from both ends in any mixture, so a quoted "UTF-8" with blanks
  // around it still gives 65001. Other characters, such as tabs or single quotes, stay and make
  // the name unknown.
  while (!charset.empty() && (charset.front() == ' ' || charset.front() == '"'))
    charset.remove_prefix(1);
  while (!charset.empty() && (charset.back() == ' ' || charset.back() == '"'))
    charset.remove_suffix(1);
  for (const CharsetCodePage& entry : kCharsets) {
    if (smsc_internal::EqualsNoCase(entry.name, charset)) return entry.code_page;
  }
  return 0;
}
