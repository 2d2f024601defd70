// Case-insensitive comparisons and file-name pieces shared by the routing and queue routines of
// this folder.
#pragma once

#include <string>
#include <string_view>

#include "text/text_compare.h"

namespace smsc_internal {

using ::EqualsNoCase;
using ::FindNoCasePlain;
using ::StartsWithNoCase;

// The file name up to its last ".", the whole name when it has none.
inline std::string Stem(std::string_view file_name) {
  return std::string(file_name.substr(0, file_name.rfind('.')));
}

}  // namespace smsc_internal
