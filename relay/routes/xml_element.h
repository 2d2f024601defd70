// Finding an element's content in a SOAP text without a full parser: namespace prefixes and
// attributes are ignored, the text is only read.
#pragma once

#include <cstddef>
#include <string_view>

// Finds the content of element wanted ("Name" or a path "Outer/Inner"; a component may carry a
// prefix, matched as written) in text[0, length). index counts the occurrences of the last
// component (within the first element of the path), from 0. 1 with *start pointing into text and
// *content_length its bytes (leading and trailing bytes of 32 or less left out; 0 for a
// self-closing element, *start then at its ">", or for an element whose end tag is missing);
// else 0 with *start null.
int FindXmlElement(std::string_view wanted, int index, const char* text, size_t length,
                   const char** start, size_t* content_length);
