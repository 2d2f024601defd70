// The XML-to-WBXML walk. It is forgiving on purpose: documents come from web requests written
// by hand, so bad nesting is repaired and logged rather than refused.
#include "wap/wbxml_compiler.h"

#include <algorithm>
#include <optional>

#include "runtime/debug_log.h"
#include "text/charset.h"
#include "text/text_compare.h"
#include "text/text_search.h"
#include "wap/wbxml_text.h"
#include "wap/wsp_codec.h"

namespace {

// Compiles XML text to a WBXML document, taking tokens and header bytes from a dialect's tables.
// CompileWbxmlDocument reads the declaration, finds the root and lets DocumentWalk run from there;
// the walk collects the body and the string table apart, and the header is written last because it
// carries the table's length. Handlers take an offset into the text and return where reading goes
// on. The open-element stack decides which END bytes are written, while the walk state is shared
// with the dialect's hooks, which are asked before the table-driven steps.
constexpr size_t kTagNameLookupMax = 499;
constexpr size_t kEncodingValueMax = 99;

// The cast matters where char is signed: a byte from 0x80 up, such as part of a UTF-8 sequence,
// would be negative there and pass as a control character.
bool BelowSpace(char c) {
  return static_cast<unsigned char>(c) < 0x20;
}
bool AtOrBelowSpace(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// White space that starts with a control character (a line break) is layout; a blank may be
// part of the text.
size_t SkipLayout(std::string_view xml, size_t pos) {
  return pos < xml.size() && BelowSpace(xml[pos]) ? SkipWhitespace(xml, pos) : pos;
}

size_t SkipPastClose(std::string_view xml, size_t pos) {
  const size_t close = xml.find('>', pos);
  return close == std::string_view::npos ? xml.size() : close + 1;
}

const WbxmlTag* FindTag(const WbxmlDialect& dialect, std::string_view name) {
  for (const WbxmlTag& tag : dialect.tags) {
    if (EqualsNoCase(tag.name, name)) return &tag;
  }
  return nullptr;
}

// The code page named by encoding="..." of the declaration, and whether it says UTF-8.
void ReadDeclaration(std::string_view xml, unsigned& code_page, bool& input_utf8) {
  const size_t start = xml.find("<?xml");
  if (start == std::string_view::npos) return;
  const size_t close = xml.find('>', start);
  if (close == std::string_view::npos) return;
  const std::string_view declaration = xml.substr(start, close - start);
  if (size_t pos = FindNoCaseEnd(declaration, "encoding"); pos != kNotFound) {
    pos = SkipSpaces(declaration, pos);
    if (pos < declaration.size() && declaration[pos] == '=') ++pos;
    pos = SkipSpaces(declaration, pos);
    const bool quoted = pos < declaration.size() && declaration[pos] == '"';
    if (quoted) ++pos;
    std::string value;
    for (; pos < declaration.size() && value.size() < kEncodingValueMax; ++pos) {
      const char c = declaration[pos];
      if (BelowSpace(c) || c == '"' || (!quoted && c == ' ')) break;
      value.push_back(c);
    }
    if (!value.empty()) code_page = GetCodePageForCharset(value);
  }
  // This can only set the flag: a caller that already said UTF-8 is not overruled by a declaration
  // naming another encoding.
  if (FindNoCasePlain(declaration, "UTF-8") != std::string_view::npos) input_utf8 = true;
}

// One walk over one document. It keeps a reference to the dialect and views of the text, so both
// must outlive it, and it serves a single Run, since nothing resets the body or done_.
class DocumentWalk {
 public:
  DocumentWalk(const WbxmlDialect& dialect, std::string_view xml, std::string_view root_name,
               const WbxmlTextOptions& options)
      : dialect_(dialect), xml_(xml), root_name_(root_name) {
    state_.xml = xml;
    state_.options = options;
  }

  // The body from the root's '<' on; fills the string table and body_.
  void Run(size_t pos) {
    while (pos < xml_.size() && !done_) {
      pos = xml_[pos] == '<' ? Markup(pos + 1) : Text(pos);
    }
    while (!stack_.empty()) {
      DebugLogF(dialect_.log_tag, "Closing incomplete tag -- %s", stack_.back().c_str());
      stack_.pop_back();
      body_.push_back(kWbxmlEnd);
    }
  }

  std::string& table() { return state_.table; }
  WbxmlWalkState& state() { return state_; }
  const std::vector<uint8_t>& body() const { return body_; }

 private:
  // Character data up to the next '<'; each line break with the white space after it is one
  // blank.
  size_t Text(size_t pos) {
    std::string run;
    while (pos < xml_.size() && xml_[pos] != '<') {
      if (BelowSpace(xml_[pos])) {
        run.push_back(' ');
        pos = SkipWhitespace(xml_, pos);
      } else {
        run.push_back(xml_[pos++]);
      }
    }
    EncodeContent(run, false);
    // Cleared after the encoding, because a Text hook may look at the owner to decide how to write
    // this run.
    state_.text_owner.clear();
    return pos;
  }

  void EncodeContent(std::string_view run, bool cdata) {
    if (dialect_.hooks && dialect_.hooks->Text(state_, run, cdata, body_)) return;
    EncodeWbxmlContent(state_.table, run, body_, state_.options.code_page,
                       state_.options.input_utf8, state_.options.output_utf8);
  }

  // After a '<'.
  size_t Markup(size_t pos) {
    // Any markup ends the link between a start tag and the text right behind it; StartTag sets the
    // owner anew.
    state_.text_owner.clear();
    pos = SkipWhitespace(xml_, pos);
    const size_t name_start = pos;
    if (pos < xml_.size() && xml_[pos] == '!') {
      if (StartsWithNoCase(xml_.substr(pos), "![CDATA[")) return Cdata(pos + 8);
      return Declaration(pos + 1);
    }
    while (pos < xml_.size() && xml_[pos] != '/' && xml_[pos] != '>' && !AtOrBelowSpace(xml_[pos]))
      ++pos;
    if (pos == name_start && pos < xml_.size() && xml_[pos] == '/') return EndTag(pos + 1);
    return StartTag(xml_.substr(name_start, pos - name_start), pos);
  }

  size_t EndTag(size_t pos) {
    const size_t name_start = pos;
    while (pos < xml_.size() && xml_[pos] != '>' && !AtOrBelowSpace(xml_[pos])) ++pos;
    const std::string_view name = xml_.substr(name_start, pos - name_start);
    // The end tag of an unknown element is passed over because its start tag opened nothing;
    // CloseElement would take it for a stray one, close everything and end the document.
    if (FindTag(dialect_, name) || dialect_.literal_elements) CloseElement(name);
    pos = SkipPastClose(xml_, pos);
    if (pos < xml_.size() && BelowSpace(xml_[pos])) return SkipWhitespace(xml_, pos);
    // Blanks between this tag and another tag are dropped, but before text they are kept: "</b>
    // <i>" loses its blank, "</b> and" does not.
    if (const size_t next = SkipWhitespace(xml_, pos); next < xml_.size() && xml_[next] == '<')
      return next;
    return pos;
  }

  // Closes the open element named by an end tag, and every element opened inside it that was
  // left open. An end tag that closes nothing open closes everything and ends the document;
  // each element gets exactly one END, so the document stays balanced.
  void CloseElement(std::string_view name) {
    // With wml, card and p open, "</card>" logs and closes p, then closes card: two END bytes, and
    // wml stays open.
    const bool open = std::any_of(stack_.begin(), stack_.end(), [&](const std::string& entry) {
      return EqualsNoCase(entry, name);
    });
    const std::string expected(name);
    bool first = true;
    while (!stack_.empty()) {
      const bool match = EqualsNoCase(stack_.back(), name);
      if (!match) {
        DebugLogF(dialect_.log_tag, "Closing incomplete tag -- %s (did not expect %s)",
                  stack_.back().c_str(), expected.c_str());
      }
      stack_.pop_back();
      body_.push_back(kWbxmlEnd);
      if (first && dialect_.end_tag_returns_to_page_0 && state_.page == 1) {
        SwitchWbxmlCodePage(state_.page, body_, 0);
      }
      first = false;
      if (match) break;
    }
    if (!open) done_ = true;
    // The name test also catches a root nested in itself: the walk ends at the inner end tag, and
    // Run closes the outer element.
    if (dialect_.root_end_ends_walk && (EqualsNoCase(name, root_name_) || stack_.empty()))
      done_ = true;
  }

  // After "<![CDATA[": text up to the ']' that closes it, encoded as it stands.
  size_t Cdata(size_t pos) {
    std::string run;
    // Counts inner brackets, so that "a[1]b" is kept whole: its ']' takes the depth from 1 back to
    // 0, and the next ']' ends the run.
    int depth = 0;
    for (; pos < xml_.size(); ++pos) {
      const char c = xml_[pos];
      if (c == '[') {
        ++depth;
      } else if (c == ']') {
        if (depth == 0) break;
        --depth;
      }
      run.push_back(c);
    }
    EncodeContent(run, true);
    while (pos < xml_.size() && xml_[pos] == ']') ++pos;
    pos = SkipWhitespace(xml_, pos);
    if (pos < xml_.size() && xml_[pos] == '>') ++pos;
    return SkipLayout(xml_, pos);
  }

  // After "<!" of a comment or document type: skipped, nested <...> pairs included.
  size_t Declaration(size_t pos) {
    // In "<!DOCTYPE x [<!ENTITY a "b">]>" the inner pair raises the depth to 1 and back to 0, so
    // the last '>' is the one that ends it.
    int depth = 0;
    for (; pos < xml_.size(); ++pos) {
      if (xml_[pos] == '<') {
        ++depth;
      } else if (xml_[pos] == '>') {
        if (depth == 0) break;
        --depth;
      }
    }
    return SkipLayout(xml_, pos < xml_.size() ? pos + 1 : pos);
  }

  size_t StartTag(std::string_view name, size_t pos) {
    name = name.substr(0, kTagNameLookupMax);
    const WbxmlTag* tag = FindTag(dialect_, name);
    if (!tag && !dialect_.literal_elements) {
      // Left out with its attributes; its content still belongs to the enclosing element.
      return SkipLayout(xml_, SkipPastClose(xml_, pos));
    }
    stack_.emplace_back(name);
    // The switch has to reach body_ before the element's token, which a reader looks up in the
    // page then in force. Attributes share the page, so it is also settled before they are
    // encoded.
    if (tag && tag->page != kWbxmlCurrentPage) SwitchWbxmlCodePage(state_.page, body_, tag->page);
    // Collected apart because the token, written first, must already say whether any attribute
    // follows.
    std::vector<uint8_t> attributes;
    bool empty = false;
    pos = SkipWhitespace(xml_, pos);
    // A hook that declines must leave attributes and empty as they were: the table-driven reader
    // goes on with the same two.
    const size_t hooked = dialect_.hooks
                              ? dialect_.hooks->Attributes(state_, pos, attributes, empty)
                              : WbxmlCompilerHooks::kWbxmlUseTable;
    pos =
        hooked != WbxmlCompilerHooks::kWbxmlUseTable ? hooked : Attributes(pos, attributes, empty);
    if (!empty && dialect_.compact_empty_pairs) pos = CompactEmptyPair(name, pos, empty);
    if (empty) stack_.pop_back();
    uint8_t element = tag ? tag->token : uint8_t{kWbxmlLiteral};
    // Bit 0x80 announces attributes and bit 0x40 content: token 0x20 with both goes out as 0xE0.
    // The same bits turn LITERAL into its forms with attributes or content.
    if (!attributes.empty()) element |= 0x80;
    if (!empty) element |= 0x40;
    body_.push_back(element);
    if (!tag) EncodeUintvar(LiteralIndex(name), body_);
    if (!attributes.empty()) {
      body_.insert(body_.end(), attributes.begin(), attributes.end());
      // This END closes the attribute list; the element's own END is written when it is closed,
      // and only if bit 0x40 is set.
      body_.push_back(kWbxmlEnd);
    }
    if (pos < xml_.size() && xml_[pos] == '>') ++pos;
    if (!empty) state_.text_owner.assign(name);
    // White space right behind a start tag is dropped, even plain blanks, unlike behind an end
    // tag.
    return SkipWhitespace(xml_, pos);
  }

  uint32_t LiteralIndex(std::string_view name) { return state_.TableIndex(name); }

  // At the '>' of a start tag: when only white space and the element's own end tag follow,
  // the pair is one empty element; returns the position of the end tag's '>'.
  size_t CompactEmptyPair(std::string_view name, size_t pos, bool& empty) {
    if (pos >= xml_.size() || xml_[pos] != '>') return pos;
    size_t at = SkipWhitespace(xml_, pos + 1);
    if (xml_.substr(at, 2) != "</") return pos;
    at = SkipWhitespace(xml_, at + 2);
    // Comparing just the name's length lets "</ab>" pass for "a"; the test for '>' below then
    // refuses it. A refusal returns the old pos, so nothing is consumed.
    if (!EqualsNoCase(xml_.substr(at, name.size()), name)) return pos;
    at = SkipWhitespace(xml_, at + name.size());
    if (at >= xml_.size() || xml_[at] != '>') return pos;
    // The caller now pops the element and leaves out bit 0x40, so no END may follow; the end tag
    // is already consumed.
    empty = true;
    return at;
  }

  // The attributes of a start tag up to its '>' (where it returns); empty is set by a '/'.
  size_t Attributes(size_t pos, std::vector<uint8_t>& out, bool& empty) {
    while (true) {
      pos = SkipWhitespace(xml_, pos);
      if (pos >= xml_.size() || xml_[pos] == '>') return pos;
      if (xml_[pos] == '/') {
        empty = true;
        const size_t close = xml_.find('>', pos);
        return close == std::string_view::npos ? xml_.size() : close;
      }
      const size_t before = pos;
      std::string name;
      std::string value;
      pos = ScanXmlAttributeValue(xml_, pos, name);
      // White space around '=' is allowed: the name scan has passed what precedes it, the value
      // scan passes what follows. A bare name has an empty value.
      const bool has_value = pos < xml_.size() && xml_[pos] == '=';
      if (has_value) pos = ScanXmlQuotedValue(xml_, pos, value);
      if (!name.empty()) EncodeAttribute(name, value, out);
      if (pos == before) ++pos;  // a byte no rule takes
    }
  }

  void EncodeAttribute(std::string_view name, std::string_view value, std::vector<uint8_t>& out) {
    const WbxmlAttribute* rule = nullptr;
    // The first row whose name begins the attribute's name wins, so a longer name has to stand
    // before a shorter one that begins it.
    for (const WbxmlAttribute& attribute : dialect_.attributes) {
      if (attribute.exact_case ? name.starts_with(attribute.name)
                               : StartsWithNoCase(name, attribute.name)) {
        rule = &attribute;
        break;
      }
    }
    if (!rule || (rule->needs_value && value.empty())) return;
    uint8_t token = rule->token;
    switch (rule->kind) {
      case WbxmlAttributeKind::kChoice:
        for (const WbxmlValueToken& choice : rule->choices) {
          if (EqualsNoCase(value, choice.value)) token = choice.token;
        }
        out.push_back(token);
        return;
      case WbxmlAttributeKind::kDate: {
        // "2002-01-31T10:00:00Z" packs to 20 02 01 31 10, the zero minutes and seconds being
        // dropped, and goes out as token, OPAQUE, 5 and those bytes.
        const std::string bytes = PackDigitsAsBcd(value);
        if (bytes.empty()) return;
        out.push_back(token);
        out.push_back(kWbxmlOpaque);
        EncodeUintvar(static_cast<uint32_t>(bytes.size()), out);
        out.insert(out.end(), bytes.begin(), bytes.end());
        return;
      }
      case WbxmlAttributeKind::kText:
        out.push_back(token);
        EncodeWbxmlAttrValue(state_.table, value, out, state_.options);
        return;
      case WbxmlAttributeKind::kValueToken:
        out.push_back(token);
        for (const WbxmlValueToken& choice : rule->choices) {
          if (!value.empty() && EqualsNoCase(value, choice.value)) {
            out.push_back(choice.token);
            return;
          }
        }
        EncodeWbxmlAttrValue(state_.table, value, out, state_.options);
        return;
      case WbxmlAttributeKind::kUrl:
        for (const WbxmlValueToken& choice : rule->choices) {
          if (StartsWithNoCase(value, choice.value)) {
            token = choice.token;
            value.remove_prefix(choice.value.size());
            break;
          }
        }
        out.push_back(token);
        EncodeWbxmlAttrValue(state_.table, value, out, state_.options);
        return;
    }
  }

  const WbxmlDialect& dialect_;
  const std::string_view xml_;
  const std::string_view root_name_;
  WbxmlWalkState state_;
  std::vector<uint8_t> body_;
  std::vector<std::string> stack_;
  bool done_ = false;
};

}  // namespace

uint32_t CompileWbxmlDocument(const WbxmlDialect& dialect, std::string_view xml,
                              std::vector<uint8_t>& out, bool input_utf8, bool output_utf8,
                              int32_t* code_page) {
  out.clear();
  xml = xml.substr(0, xml.find('\0'));
  unsigned document_code_page = 0;
  ReadDeclaration(xml, document_code_page, input_utf8);
  // Set before the root is looked for, so the caller learns the code page even when the result is
  // 0.
  if (code_page) *code_page = input_utf8 ? -1 : static_cast<int32_t>(document_code_page);

  size_t root = std::string_view::npos;
  std::string_view root_name;
  // Each root name is tried over the whole text before the next, so the order of the list decides,
  // not the order in the document. Only the beginning of the element's name is compared.
  for (std::string_view name : dialect.roots) {
    for (size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
      if (xml.substr(at + 1, name.size()) == name) {
        root = at;
        break;
      }
    }
    if (root != std::string_view::npos) {
      root_name = name;
      break;
    }
  }
  if (root == std::string_view::npos) return 0;

  DocumentWalk walk(dialect, xml, root_name,
                    WbxmlTextOptions{document_code_page, input_utf8, output_utf8, false});
  // The identifier must be the first entry, since the header refers to it by offset 0; it
  // therefore goes in before the hooks and the walk can add theirs.
  if (dialect.public_id == 0) {
    walk.table().append(dialect.literal_public_id);
    walk.table().push_back('\0');
  }
  if (dialect.hooks) dialect.hooks->Prepare(walk.state());
  walk.Run(root);

  out.push_back(dialect.version);
  out.push_back(dialect.public_id);
  if (dialect.public_id == 0) out.push_back(0);  // the identifier is string-table entry 0
  out.push_back(dialect.charset);
  // The length counts the NULs too, and it is final only now: literal element names may have been
  // added during the walk.
  EncodeUintvar(static_cast<uint32_t>(walk.table().size()), out);
  out.insert(out.end(), walk.table().begin(), walk.table().end());
  out.insert(out.end(), walk.body().begin(), walk.body().end());
  return static_cast<uint32_t>(out.size());
}

// Entries are only appended here, so offsets already written to the body stay valid. With "ab" and
// its NUL in the table, a new "cd" gets offset 3; asking again returns 3.
uint32_t WbxmlWalkState::TableIndex(std::string_view entry) {
  const int64_t found = FindStringTableEntry(table, entry, /*no_case=*/false);
  if (found >= 0) return static_cast<uint32_t>(found);
  const auto index = static_cast<uint32_t>(table.size());
  table.append(entry);
  table.push_back('\0');
  return index;
}

void SwitchWbxmlCodePage(uint8_t& current, std::vector<uint8_t>& out, uint8_t wanted) {
  if (wanted == current) return;
  out.push_back(kWbxmlSwitchPage);
  out.push_back(wanted);
  current = wanted;
}

size_t ScanXmlQuotedValue(std::string_view xml, size_t pos, std::string& value) {
  value.clear();
  if (pos < xml.size() && xml[pos] == '=') ++pos;
  pos = SkipWhitespace(xml, pos);
  if (pos < xml.size() && (xml[pos] == '"' || xml[pos] == '\'')) {
    const char quote = xml[pos++];
    const size_t close = std::min(xml.find(quote, pos), xml.size());
    value.assign(xml.substr(pos, close - pos));
    return close < xml.size() ? close + 1 : close;
  }
  const size_t end = std::min(xml.find_first_of("\"'>/", pos), xml.size());
  value.assign(xml.substr(pos, end - pos));
  return end;
}

size_t ScanXmlAttributeValue(std::string_view xml, size_t pos, std::string& name) {
  name.clear();
  pos = SkipWhitespace(xml, pos);
  if (pos >= xml.size()) return pos;
  if (xml[pos] == '=') {
    std::string skipped;
    return ScanXmlQuotedValue(xml, pos, skipped);
  }
  if (xml[pos] == '"' || xml[pos] == '\'') {
    const char quote = xml[pos++];
    const size_t close = std::min(xml.find(quote, pos), xml.size());
    name.assign(xml.substr(pos, close - pos));
    pos = close < xml.size() ? close + 1 : close;
  } else {
    const size_t start = pos;
    while (pos < xml.size() && !AtOrBelowSpace(xml[pos]) && xml[pos] != '=' && xml[pos] != '>' &&
           xml[pos] != '/' && xml[pos] != '"' && xml[pos] != '\'')
      ++pos;
    name.assign(xml.substr(start, pos - start));
  }
  return SkipWhitespace(xml, pos);
}

size_t FindNextTypeNameValue(std::string_view text, size_t pos) {
  // npos is the largest size_t, so min gives the nearest hit, and npos when all three searches
  // fail.
  return std::min({text.find("type=", pos), text.find("name=", pos), text.find("value=", pos)});
}

std::string PackDigitsAsBcd(std::string_view text) {
  std::string bytes;
  bool high = true;
  for (char c : text) {
    if (c < '0' || c > '9') continue;
    const auto digit = static_cast<unsigned char>(c - '0');
    if (high) {
      bytes.push_back(static_cast<char>(digit << 4));
    } else {
      bytes.back() = static_cast<char>(static_cast<unsigned char>(bytes.back()) | digit);
    }
    high = !high;
  }
  while (bytes.size() > 1 && bytes.back() == '\0') bytes.pop_back();
  return bytes;
}
