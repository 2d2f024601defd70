// Which received messages belong to a local user, and their delivery into that user's queue.
#pragma once

#include <string>
#include <string_view>

#include "queue/queue_file.h"

// The pseudo-user standing for the inbound queue SMS-IN ("~SMSIN::<ext>" names a file
// extension there).
inline constexpr std::string_view kSmsInPseudoUser = "~SMSIN";

// True when the message to recipient belongs to a local user, who is then in *user (else
// *user is empty): a candidate that is "~SMSIN" or an existing account with
// <UsersDir>/<candidate>/RECV.FLG, or the best entry of [Inbound SMS Routing] (re-read at most
// every 15 s). A candidate that is not a plain directory name is never confirmed. Any thread.
bool FindInboundSMSRoute(std::string_view recipient, std::string_view service_type,
                         std::string_view candidate, std::string* user);

// Writes the loaded message as an "[SMS]" file into the user's queue, or as an "[SMS-IN]" file
// into SMS-IN for "~SMSIN" (extension "in", or the one after "~SMSIN::"), and logs it. False
// when the file cannot be written (the caller keeps its queue file). Any thread; blocks.
bool DeliverToLocalUser(const SMSMessageRecord& record, std::string_view user,
                        std::string_view source_file_name);

// True when any comma-separated pattern of list (leading blanks of each skipped) matches text.
bool WildcardMatchList(std::string_view list, std::string_view text);

// Forgets the cached [Inbound SMS Routing] section. Tests only.
void ResetInboundRoutingCacheForTests();
