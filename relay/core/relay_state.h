// Process-wide relay state that main fills and the relay's parts read: the preferred senders of
// the outbound routes, the relay user count, and whether SSL and a server certificate are there.
#pragma once

#include <string>
#include <vector>

// "<sender address>,<route name>" of every outbound route whose VASP.INI names a preferred
// sender. Set by main before any thread starts (and cleared at shutdown); read without a lock.
void SetPreferredSenderTable(std::vector<std::string> entries);
const std::vector<std::string>& PreferredSenderTable();

// The relay user count, refreshed by main every minute (-1 when the store cannot be read).
void SetRelayUserCount(int count);
int GetRelayUserCount();

// The SSL plug-in is bound and started; the relay has a server certificate. Set by main before
// any thread starts.
void SetRelaySslState(bool ssl_available, bool server_certificate);
bool RelaySslAvailable();
bool RelayServerCertificate();
