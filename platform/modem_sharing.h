// Sharing one physical modem between the gateway's modem thread and borrowers in any process
// (WAP dial-ups, MMS fetches, the control program's tests), through lock files in the data root.
#pragma once

#include <functional>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// Two files per modem in <data root>/MODEMSHARE/: whoever holds the exclusive flock of the
// grant file has the modem; whoever holds the exclusive flock of the request file is next.
// Locks end with their process, so a killed holder gives the modem back by itself.
struct ModemHold {
  std::string modem;  // the name as the caller gave it
  UniqueFd grant;     // held while the modem is ours
};

// Waits until the modem is ours: first its place as the one waiting (the request), then the
// grant, which its holder gives up at an idle moment once it sees the request. Polls every 50
// ms for up to wait_ms, ending early when stop (may be empty) returns true. False when the
// modem was not obtained (another waiter or holder kept it, or the files cannot be made).
// Blocks; any thread may call it.
bool AcquireModem(const std::string& modem, int wait_ms, const std::function<bool()>& stop,
                  ModemHold* hold);

// True when someone else waits for the modem the caller holds. Does not block.
bool ModemWanted(const ModemHold& hold);

// Gives the modem up (the next waiter gets it); hold becomes empty.
void ReleaseModem(ModemHold* hold);

// Path of the grant file of a modem (its lock says who holds the modem; for tests and logs).
std::string ModemGrantPath(const std::string& modem);

}  // namespace platform
