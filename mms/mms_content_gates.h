// The relay's content-type gates: the operator's block list MMSBLOCK.TXT (cached process-wide,
// looked at no more often than every 15 seconds), the blocked-part check of a PDU and the
// admission of a part type to mail. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mms {

// True when content_type (letter case ignored) is one of the entries of the block file at
// block_file_path (entries separated by any bytes below "!"). A missing file blocks nothing
// until it exists; its later removal keeps the last list loaded.
bool IsBlockedContentType(std::string_view content_type, const std::string& block_file_path);
// True when the content type of some body part of the PDU is blocked.
bool CheckMMSBlockedContent(const uint8_t* pdu, size_t length, const std::string& block_file_path);
// True when a part of this type may go out by mail: not blocked, and one of the five built-in
// types, or listed with an extension in [MMS Content Types] of type_ini_path, or
// allow_all_types ([TOLVEX] SMTPAllowAllContentTypes) is on.
bool IsContentTypeAllowedForSmtp(std::string_view content_type, const std::string& block_file_path,
                                 const std::string& type_ini_path, bool allow_all_types);

// Forgets the loaded list and its look time, as at process start. Tests only.
void ResetBlockListForTests();

}  // namespace mms
