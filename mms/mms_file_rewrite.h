// Rewriting of a binary MMS file before it goes to the relay, the MIME type of a content file
// by its extension, OMA DRM v1 packaging of a content file (.dm) and the UTF-8 byte-order mark
// skip. Files belong to the calling request; no shared state besides the /etc/mime.types cache.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mms {

// The relay's recipient text: address "/TYPE=" WAPP, SMSP or PLMN, and ":" template for push
// types when a template is given.
std::string RelayRecipientText(std::string_view address, bool wap_push, bool sms_push,
                               std::string_view template_name);

// Rewrites the MMS at path: the message type byte set to message_type, every To, Cc and Bcc
// replaced by one To per recipient (only when recipients is given), a Date inserted when there
// is none. The file is replaced whole (through the whole-file writer) and only when something
// changed; a file without a Content-Type field stays as it is. Blocks on file I/O.
void FixMMSHeader(const std::string& path, uint8_t message_type,
                  const std::vector<std::string>* recipients, bool wap_push, bool sms_push,
                  std::string_view template_name);

// The MIME type of a file by its extension: the built-in table, then [Extensions] of
// type_ini_path (TOLVEXTYPE.INI; empty: not read), then /etc/mime.types, else "application/"
// and the extension. Reads files; any thread.
std::string GetContentTypeForFile(std::string_view file_name, const std::string& type_ini_path);
// The same with TOLVEXTYPE.INI of the program directory.
std::string GetContentTypeForFile(std::string_view file_name);

struct DrmPackagingOptions {
  bool forward_lock = false;       // the caller packages for forward lock
  bool combined_delivery = false;  // include a rights object
  bool rights_as_xml = false;      // rights object as XML instead of WBXML
  bool play = false, display = false, execute = false, print = false;
  uint32_t count = 0;
  std::string start, end, interval;  // up to 49 characters each
};

// The OMA DRM rights object of combined delivery for the content named file_name with id.
std::string DrmRightsXml(std::string_view file_name, uint32_t id,
                         const DrmPackagingOptions& options);

// Packages the file at path as <path>.dm (forward lock, or combined delivery with a rights
// object): true when written. Text and SMIL files are not packaged (false, nothing written).
bool CreateDrmMessage(const std::string& path, const DrmPackagingOptions& options);

// Moves fd past a UTF-8 byte-order mark at its position, or leaves the position unchanged.
void SkipUtf8Bom(int fd);

}  // namespace mms
