// The parsed header file of a binary MMS: header lines plus a folder holding each body part as
// a plain file. One parser core serves the relay's writer (ParseMMSMessageToFile) and the
// gateway's (ParseInboundMMS in gateway/inbound), which differ only in MmsWriter. Runs on the
// caller's thread; the only shared state is the extension cache.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mms/mms_headers.h"

namespace mms {

struct MmsPartOptions {
  MmsWriter writer = MmsWriter::kRelay;
  std::string type_ini_path;  // TOLVEXTYPE.INI for extensions (relay); empty: not read
  bool sync = true;           // part files and the folder reach the disk before the caller's
                              // header file appears
};

// One stored part as its index lines name it.
struct MmsStoredPart {
  std::string file_name;  // inside the part folder
  std::string content_type;
  std::string charset;     // empty when none was named
  std::string content_id;  // quotes and angle brackets removed
};

// Walks the WSP multipart body [body, end) (its part-count byte first) and stores every part
// as a file of folder (which must exist), never outside it and never over an existing file.
// Appends the index lines of each stored part to lines (folder_name + "\" + file name). A part
// whose lengths run past end ends the walk; the parts before it stay. The relay's writer also
// rewrites "cid:" references of SMIL parts to the part file names. Blocks on file I/O.
std::vector<MmsStoredPart> WriteMmsParts(const uint8_t* body, const uint8_t* end,
                                         const std::string& folder, std::string_view folder_name,
                                         const MmsPartOptions& options, std::string& lines);

// The relay's writer: the envelope lines (each only when given: the VASP account, the sender,
// the recipient entries), the PDU's header lines and the parts in the folder named like
// header_path without its extension (created only when the PDU has a body). The header file
// is written whole and moved into place last, so a reader never sees half a message; false
// (with a debug line) when it could not be written.
bool ParseMMSMessageToFile(const uint8_t* pdu, size_t length, const char* vasp_account,
                           const char* sender, const std::vector<std::string>* recipients,
                           const std::string& header_path, const MmsPartOptions& options = {});

// The part folder of a header file path: the path without its extension.
std::string PartFolderOf(const std::string& header_path);
// The full path of a part whose "X-ZorvatMMS-Content-Location:" value is location: the form
// "<folder>\<file>" inside mms_in_dir (which ends in "/"); empty for any other form, so a
// header file cannot point outside its message's folder.
std::string MmsPartPath(std::string_view location, const std::string& mms_in_dir);

}  // namespace mms
