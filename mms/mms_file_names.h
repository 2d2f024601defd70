// File names of MMS parts: quote stripping, the name checks, the part-folder-safe form and the
// free-name search. Shared by the relay's and the gateway's writers; any thread.
#pragma once

#include <string>
#include <string_view>

namespace mms {

// Removes enclosing pairs, repeatedly: double quotes, single quotes, "<" and ">".
void StripQuotes(std::string& text);
// True when name holds none of "?", "*", ":", "/", "\" and "|".
bool IsValidFileName(std::string_view name);
// Each of those six characters replaced by "-", in place.
void SanitizeFileName(std::string& name);
// A name that stays inside the part folder: control characters (and DEL), "/", "\" and every
// ".." dropped, "." alone emptied, at most 200 bytes (the extension kept). May be empty.
std::string SafePartFileName(std::string_view name);
// path (a file that exists) becomes the first free name with 1, 2, ... inserted before its
// extension (the dot after the last "/"). False, path unchanged, when none of 100000 numbers
// is free; never yields a name that exists at the time of the call.
bool MakeUniqueFileName(std::string& path);

}  // namespace mms
