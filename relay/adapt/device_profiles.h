// Device profiles of phones: the local cache of fetched UAProf documents (UAPROF/UAPROF.INI),
// the operator's User-Agent map (UAPROF/UAMAP.INI), the reading rules for profile elements, the
// content types of Accept headers and the test whether a phone takes a type. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The most entries an accept list holds.
constexpr size_t kMaxAcceptEntries = 1000;

// The UAPROF folder under the program data directory, "/"-ended, created when missing.
std::string UaProfDirectory();

// The full path of the local copy of the profile at url, fetched and filed when not yet known;
// empty when none could be had. Only http(s) URLs to public hosts are fetched ([TOLVEX]
// UAProfAllowPrivateHosts lets loopback, link-local and private hosts through), at most 1 MB;
// a URL whose fetch failed is not tried again for 10 minutes. Blocks up to the fetch time-out.
std::string GetLocalUaProfFile(std::string_view url);
// Forgets the failed fetches (tests).
void ForgetFailedUaProfFetchesForTests();

// The full path of the [UAMap] profile whose key occurs in user_agent (any case), else of the
// first "*" key, when its file exists; empty otherwise.
std::string FindUaMapProfile(std::string_view user_agent);

// Every "=" as the four characters \x3D, and back.
std::string EscapeIniKey(std::string_view key);
std::string UnescapeIniKey(std::string_view key);

// Appends the content types of every Accept header of the request's header block (folded lines
// included, parameters dropped) while list holds fewer than maximum.
void ParseAcceptHeaderToArray(std::string_view request, std::vector<std::string>& list,
                              size_t maximum = kMaxAcceptEntries);

// True when list is empty, names type (any case), holds an entry beginning "*" or an entry
// "prefix*" that type begins with; text/plain is always taken.
bool IsContentTypeAccepted(std::string_view type, const std::vector<std::string>& list);

// True when text begins with "</" and name (compared over name's length, any case), or with
// "</", a prefix up to ":" and then name.
bool IsXmlClosingTag(std::string_view text, std::string_view name);

// Reading a profile text. The element is found as name + ">" (any case, first occurrence);
// its value begins after the blanks and control bytes that follow. npos when absent.
size_t FindProfileElement(std::string_view profile, std::string_view name);
// The decimal digits at the value's start; 0 when absent or without digits.
uint32_t GetProfileNumber(std::string_view profile, std::string_view name);
// Off when the value begins with "N" or "n"; when_absent when the element is missing.
bool GetProfileFlag(std::string_view profile, std::string_view name, bool when_absent);
// Appends the text runs of element's value, up to the closing tag of end_name, while list holds
// fewer than maximum; each new entry goes to the debug log under tag. False when the element
// is absent.
bool GetProfileList(std::string_view profile, std::string_view element, std::string_view end_name,
                    std::vector<std::string>& list, size_t maximum, std::string_view tag);
// Width and height from ScreenSize and MmsMaxImageResolution (the first of the two that gives
// both numbers, ScreenSize first unless ConvertScaleToScreen is off); both 0 when not found.
void GetUaProfScreenSize(std::string_view profile, uint32_t* width, uint32_t* height);
