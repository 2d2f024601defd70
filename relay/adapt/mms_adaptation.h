// Adapted copies of a stored MMS for the phone that fetches it: the message is split into its
// parts, images resized or converted, audio and calendar parts relabelled or converted, parts
// the phone cannot take dropped, long part names shortened, an oversized message replaced by a
// notice, the SMIL mended, and the message rebuilt by the Harbek compiler. The stored message is
// never changed. Caller's thread; blocks on the converters and the compiler.
#pragma once

#include <string>
#include <string_view>

#include "platform/unique_fd.h"

// Adapts the message open as message (read whole from its start; rewound) to the profile open
// as profile_fd (read from its position to its end; -1 for none). When the message changed and
// the compiler built a new one, message is replaced by a handle on it (deleted on close);
// otherwise message is left as it was.
void ConvertMMSFileForUAProf(platform::UniqueFd& message, int profile_fd);

// The same for the stored message at message_path and the device profile file at profile_path,
// keeping a rebuilt message beside it (<message without extension>-<class>.ADP), so the next
// phone of that device class gets it without the converters. A copy older than the message or
// the profile is made again.
void AdaptStoredMessageForProfile(const std::string& message_path, const std::string& profile_path,
                                  platform::UniqueFd& message, int profile_fd);

// For tests: the compiler program (empty: Harbek beside the programs, else on PATH).
void SetMmsCompilerForTests(std::string_view path);
