// Case-insensitive comparisons and file-name pieces shared by the routines of this folder.
#pragma once

#include <string>
#include <string_view>

#include "platform/file_io.h"
#include "text/text_compare.h"

namespace inbound_internal {

using ::EqualsNoCase;
using ::FindNoCasePlain;
using ::StartsWithNoCase;

// The name of a path's file without directory and without its last extension.
inline std::string FileStem(std::string_view path) {
  std::string name = platform::BaseNameOf(std::string(path));
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name;
}

}  // namespace inbound_internal
