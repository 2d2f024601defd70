// Per-account outbound queue counts and the queue limit the submission paths test.
#pragma once

#include <string>

struct UserState;

// One counting pass: every account's queued "*.REQ" files in its queue subdirectories (route
// queues and "###" splits included), published to the accounts' states. Only while
// [PARLEN] UserOutboundQueueLimit is set; otherwise the counts become 0. Blocks for the walk.
void CountUserQueuedMessages();
// Body of the counting thread (start it framed as "ThreadProcessUserQLimits"): a pass every
// 30 s until the stop flag.
void ThreadProcessUserQLimits();

// True when the account already has more messages queued than its limit ([PARLEN]
// UserOutboundQueueLimit, replaced by the account's key in [UserOutboundQueueLimit] when that
// is set; 0 means no limit). *error then gets the refusal text. False without a state.
bool IsUserOutboundQueueFull(UserState* state, std::string* error);
