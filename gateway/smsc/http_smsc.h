// The HTTP SMSC link (one GET per message built from the interface's URL templates) and the
// DUDOduv virtual SMSC link that sends the same requests to the address a client registered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/smsc/interface_thread.h"

// The HTTP link of an interface thread of kind kHttp or kDudoduv; its settings are loaded from
// the interface's section. Used on that thread only.
std::unique_ptr<InterfaceLink> MakeHttpSmscLink(InterfaceThreadState& state, LinkKind kind);

// Host and port an "HTTP - host[:port][#digits]" interface sends to; default_port when the name
// gives none.
void HttpSmscTargetOfName(std::string_view interface_name, uint16_t default_port, std::string& host,
                          uint16_t& port);

// One "@@Name@@" token of a URL template and its value; raw values are inserted as they are,
// others URL-encoded.
struct TemplateToken {
  std::string token;  // with its "@@"s
  std::string value;
  bool raw = false;
};
// The template with every token it holds replaced in one pass (without case), so a value can
// never bring in a token of its own; the result is cut to size - 1 characters.
std::string SubstituteTemplateTokens(std::string_view text,
                                     const std::vector<TemplateToken>& tokens, size_t size);
// True when the template holds the token (without case).
bool TemplateHasToken(std::string_view text, std::string_view token);
// Hexadecimal text with "%" before every pair of digits (an odd last digit padded with "0");
// anything that is no hex digit is dropped.
std::string PercentEncodeHexPairs(std::string_view hex);

// ParseFailure / ParseFailure1..199 of the interface: true when one is found in the answer's
// body. ParseSuccess...: true when none is configured or one is found.
bool MatchParseFailure(std::string_view interface_name, std::string_view answer);
bool MatchParseSuccess(std::string_view interface_name, std::string_view answer);
// The SMSC message id after prefix (without case) in the answer: blanks skipped, then
// characters from "!" up other than "<" and ">" (at most 149), trailing ".", "," and ";"
// removed. Empty when the prefix is empty or absent.
std::string ExtractSmscMessageId(std::string_view answer, std::string_view prefix);
