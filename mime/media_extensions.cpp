// File-name extensions of the content types an MMS usually carries.
#include "mime/media_extensions.h"

#include "text/text_compare.h"

namespace mime {

namespace {

struct TypeExtension {
  std::string_view type;
  std::string_view extension;
  bool fixed;  // a type-table setting cannot override it
};
// Each type stands once, so the order of the rows does not affect a look-up. The flag belongs to
// the row, not to the extension: image/jpeg is fixed while image/jpg, also .jpg, is not.
constexpr TypeExtension kExtensions[] = {
    {"image/jpeg", ".jpg", true},    {"image/jpg", ".jpg", false},
    {"image/gif", ".gif", true},     {"image/png", ".png", false},
    {"image/bmp", ".bmp", false},    {"image/vnd.wap.wbmp", ".wbmp", true},
    {"text/plain", ".txt", true},    {"application/smil", ".smil", true},
    {"text/x-vcard", ".vcf", false}, {"text/x-vcalendar", ".vcs", false},
    {"audio/amr", ".amr", false},    {"audio/midi", ".mid", false},
    {"audio/mid", ".mid", false},    {"audio/mpeg", ".mp3", false},
    {"audio/mp4", ".m4a", false},    {"audio/wav", ".wav", false},
    {"audio/x-wav", ".wav", false},  {"video/3gpp", ".3gp", false},
    {"video/mp4", ".mp4", false},    {"text/html", ".html", false},
};

// Compares the whole string, so parameters must be cut off first: "image/jpeg; name=x" finds
// nothing. The result points into the constant table and stays valid.
const TypeExtension* Find(std::string_view media_type) {
  for (const TypeExtension& entry : kExtensions) {
    if (EqualsNoCase(entry.type, media_type)) return &entry;
  }
  return nullptr;
}

}  // namespace

std::string_view MediaTypeExtension(std::string_view media_type) {
  const TypeExtension* entry = Find(media_type);
  return entry ? entry->extension : std::string_view();
}

std::string_view FixedMediaTypeExtension(std::string_view media_type) {
  const TypeExtension* entry = Find(media_type);
  // A known type that is not fixed looks the same as an unknown one: image/png gives empty here
  // but .png from MediaTypeExtension.
  return entry && entry->fixed ? entry->extension : std::string_view();
}

}  // namespace mime
