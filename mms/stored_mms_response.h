// Sending a stored MMS (an m-retrieve-conf of the message store) to a phone in the MMS version
// the phone speaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mms {

// Removes from the header fields at the start of chunk (up to Content-Type) every field an
// m-retrieve-conf may not carry or that is newer than version (0x90 1.0 .. 0x93 1.3; codes
// above 0xBF always go). Returns the bytes removed. Tests and the sender below.
size_t StripFieldsForVersion(std::vector<uint8_t>& chunk, uint8_t version);
// Sets the X-Mms-MMS-Version value (a short integer) before Content-Type to version. True
// when there was one to set.
bool SetMmsVersionField(std::vector<uint8_t>& chunk, uint8_t version);

// Sends response_header (ending with its Content-Length line and the empty line) and then the
// stored MMS open on fd, from its start, in 16384-byte chunks. With a version byte (0: sent
// unchanged) the first chunk's fields are fitted to that version; when that removed bytes and
// the header holds "Content-Length:", that line is rewritten with the new size. session is
// the TLS session or nullptr. True when everything was sent; false on the first failed send
// (the caller closes the connection). Blocks.
bool SendMMSFileSetVersion(int sock, void* session, int fd, std::string_view response_header,
                           uint8_t version);

}  // namespace mms
