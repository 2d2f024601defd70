// The small readers and codecs of MM7 requests: recipient lists, one-line replies and the two
// message-id codecs (the dash-x escape and the dotted file name). No state; any thread; every
// reader stays within the text it is given.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "relay/core/message_id_files.h"

// Most recipient entries one request may add.
constexpr size_t kMaxMm7Recipients = 1000000;

// Adds "TO: ", "CC: ", "BCC: ", "D-TO: " and "D-CC: " entries from Recipients/To, /Cc, /Bcc,
// or from Recipient elements when those gave none. "/TYPE=PLMN" is appended to an address
// holding neither "@" nor "/TYPE=". Display-only Bcc addresses are dropped. Never more than
// kMaxMm7Recipients entries in table.
void ParseMm7Recipients(std::string_view xml, std::vector<std::string>& table);
