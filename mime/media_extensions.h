// File-name extensions of the content types an MMS usually carries; one table for the MIME
// converters and the part writers. Any thread.
#pragma once

#include <string_view>

namespace mime {

// The extension with its dot of media_type (letter case ignored), or empty.
std::string_view MediaTypeExtension(std::string_view media_type);
// The same for the five types whose extension no setting overrides (JPEG, GIF, WBMP, plain
// text, SMIL); empty for every other type.
std::string_view FixedMediaTypeExtension(std::string_view media_type);

}  // namespace mime
