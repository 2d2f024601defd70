// A binary MMS that arrived as a mail attachment, made ready to deliver as it is: an
// m-retrieve-conf with a Date. The attachment is outside input: the walk checks every length
// and never reads past the data. No state; the inbound mail thread calls it.
#pragma once

#include <cstdint>
#include <string>

// Rewrites the header block of pdu in place: a message type other than m-retrieve-conf
// becomes one (debug "Changed MMS Message type to m-retrieve-conf"), and a message without a
// Date gets one with now (seconds since 1970; 0: none) just before its Content-Type (debug
// "Inserted Date header into MMS file"). A block that never reaches a Content-Type field is
// left as it is. True when pdu changed.
bool FixMmsAttachmentHeader(std::string& pdu, uint32_t now);

// The same on the file at path with the current time, written back whole only when it
// changed; a file that cannot be read is left alone. Blocks on file I/O.
void FixMMSHeader(const std::string& path);
