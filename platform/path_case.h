// File names found without regard to letter case, as clients of the old file system expect:
// a phone asking for ".mms" gets the file stored as ".MMS".
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The existing path below root ("/"-ended) that relative names, each component matched exactly
// first and else without regard to ASCII case (the first match in directory order). Empty when
// a component is missing, empty, "." or "..", so the result never leaves root. Blocks on the
// directory reads; any thread.
std::string ResolvePathNoCase(const std::string& root, std::string_view relative);

}  // namespace platform
