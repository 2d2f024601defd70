// The gateway's writer of the relay's VASP queue entries: a message file <base>.mms and its
// routing file <base>.ini under one unique base name.
#pragma once

#include <string>
#include <string_view>

// Writes one entry in directory: the .mms name is reserved first (its bytes go to a hidden
// file), the .ini is written whole and made durable, then the .mms is made durable and renamed
// into place last, so a reader that finds the .mms always finds its complete .ini. The base
// name (eight upper-case hex digits of a unique id) goes to *base when given. False with a
// debug line when either file could not be written; nothing of the entry is left visible then.
// Blocks; any thread.
bool WriteVaspQueueEntry(const std::string& directory, std::string_view mms, std::string_view ini,
                         std::string* base = nullptr);
