// Finding an element's content in a SOAP text without a full parser: namespace prefixes and
// attributes are ignored, the text is only read. Copies of element values and the line-break
// stripper of SOAP envelopes build on it. No state; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Finds the content of element wanted ("Name" or a path "Outer/Inner"; a component may carry a
// prefix, matched as written) in text[0, length). index counts the occurrences of the last
// component (within the first element of the path), from 0. 1 with *start pointing into text and
// *content_length its bytes (leading and trailing bytes of 32 or less left out; 0 for a
// self-closing element, *start then at its ">", or for an element whose end tag is missing);
// else 0 with *start null.
int FindXmlElement(std::string_view wanted, int index, const char* text, size_t length,
                   const char** start, size_t* content_length);

// The content of element path ("Name" or "Outer/Inner", names without case, with or without one
// namespace prefix) in xml, at most out_size - 1 characters into out. With strip_tags every
// tag of the copy goes, with the bytes at or below space after it. True when found (an empty
// element too); out is empty when not.
bool GetXmlElementValue(std::string_view path, bool strip_tags, std::string_view xml,
                        size_t out_size, std::string& out);

// The end of the tag whose "<" is at text[p]: the position of its ">" (quoted values skipped
// whole), or text.size() when the tag is not closed.
size_t XmlTagEnd(std::string_view text, size_t p);

// Removes every CR and LF with the bytes at or below space that follow it, in place.
std::string& StripCrLf(std::string& text);
