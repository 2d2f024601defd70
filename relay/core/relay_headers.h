// Request-header helpers of the relay's web front ends, shared with the accounting callbacks
// and the route queue: header values by name, multi-valued headers, and the Host, profile and
// user-agent values phones send.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// Value of header name (":" appended when missing; at most 498 characters of name) where it
// stands at the start of the request or of a line of its header block, any case: blanks after
// the colon skipped, bytes of 0x20 and above, at most out_size - 1. An empty value goes on to
// the next occurrence. The length copied; out is empty when none was found. Any thread.
size_t GetHeaderFieldValue(std::string_view request, std::string_view name, std::string& out,
                           size_t out_size);

// Appends prefix + token for every value of every occurrence of name (given with its colon;
// found anywhere in the header block, any case): tokens end at ",", ";" or a blank, parameters
// after ";" are skipped, a folded line (starting with a blank or tab) continues the value.
// At most maximum entries in list in all (500 bytes a token). Any thread.
void ParseHeaderValueToArray(std::string_view request, std::string_view name,
                             std::string_view prefix, std::vector<std::string>& list,
                             size_t maximum);

// Value after the first "Host:" anywhere, any case: blanks skipped, up to a byte of 0x20 or
// below, at most 100 characters; empty when absent.
std::string GetHostHeader(std::string_view request);
// Value after the first "Profile:" (also the tail of "x-wap-profile:"), else "x-wap-profile:",
// anywhere, any case: up to a byte of 0x20 or below, at most 250 characters; a value opened by
// a double quote ends at the next one, quotes removed.
std::string GetProfileHeader(std::string_view request);
// Value after the first "User-Agent:" anywhere, any case: up to a control byte (blanks kept),
// at most 250 characters.
std::string GetUserAgentHeader(std::string_view request);

// True when text is not empty and every byte is a decimal digit.
bool IsAllDigits(std::string_view text);

}  // namespace relay
