// The route queue entry of the MMS relay: a .MMS and .INI pair in the route queue directory,
// written by the relay's delivery engine and the gateway's inbound side alike, read by the
// relay's route threads.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/vasp_directories.h"

// The directory a new entry goes into: the queue directory and, when [TOLVEX] EnableBulkVASPQ
// is on, the current bucket ("%08X/"): the start time in seconds, one up after every
// MaxQDirEntries entries ([PARLEN], default 10000, 0 means 1000000, read once). Any thread.
std::string AddBulkVaspQueueBucket();
// Forgets the bucket counter and the MaxQDirEntries read. Tests only.
void ResetVaspQueueBucketsForTests();

// The .INI of an entry in the relay's form: [Routing] MessageID, SenderAddress (only when not
// empty), then [Recipients] Recip1.. with each value; every line is kept under 1024 bytes and
// control bytes are removed, so no value can add a line.
std::string BuildVaspQueueIni(std::string_view message_id, std::string_view sender,
                              const std::vector<std::string>& recipients);

struct VaspQueueEntryNames {
  std::string mms_path;
  std::string ini_path;
};

// Writes one entry into directory (ending in "/"): the .INI and the .MMS group-committed
// together with the other writers' files (one sync), the .INI placed whole before the .MMS
// appears, so a route thread never sees a .MMS without its complete .INI. lower_case
// writes .mms/.ini as the gateway does. Returns false with a debug line when either file could
// not be made durable; nothing is left under the .MMS name then. Blocks until durable.
bool WriteVaspQueueEntry(const std::string& directory, std::string_view ini_text,
                         std::string_view mms_bytes, bool lower_case,
                         VaspQueueEntryNames* names = nullptr);

// The .INI of the .MMS at mms_path: the name with the extension replaced by "INI", found
// without case (x.mms beside x.ini or x.INI); the upper-case spelling when none exists.
std::string FindVaspQueueIniPath(const std::string& mms_path);

// A [Recipients] value split at its first "/TYPE=" (without case): the address before it, and
// after "/TYPE=VASP:" the route list; has_route_list tells whether that suffix was there.
struct VaspRecipientLine {
  std::string address;
  std::string route_list;
  bool has_route_list = false;
};
VaspRecipientLine ParseVaspRecipientLine(std::string_view value);
// True when one ":"-separated item of route_list equals route without case.
bool RouteListNamesRoute(std::string_view route_list, std::string_view route);
