// The relay's own WSP lookups: well-known content types with its ranges (names to 0x4B, codes
// to 0x46) and the file extension of a content type. No state beyond a cache of
// /etc/mime.types; any thread may call them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mms {

// The MIME type of a well-known code (its 0x80 bit ignored): names up to 0x4B, then
// "application/unknown".
std::string GetWspContentTypeName(uint8_t code);
// The code 0x00..0x46 of a MIME type (letter case ignored), 255 for every other name (the
// download descriptor and DRM types included, so they always go out as text).
uint8_t GetWspContentTypeCode(std::string_view mime_type);

// The file extension with its dot for a content type, or empty: the five built-in types, then
// [MMS Content Types] of type_ini_path (TOLVEXTYPE.INI; empty path: not read), then the first
// extension /etc/mime.types lists for the type. At most 49 characters. Reads files; any thread.
std::string GetExtensionForContentType(std::string_view content_type,
                                       const std::string& type_ini_path = {});

}  // namespace mms
