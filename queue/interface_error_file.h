// The error status file of an interface or link: its last connection error text, absent while
// the link is healthy. Read by the backup-route logic, the status pages and the control program.
#pragma once

#include <string>
#include <string_view>

// Private data directory + name (every ':', '/' and '\' made '-') + ".ERR".
std::string InterfaceErrorFilePath(std::string_view interface_name);

// A non-empty text replaces the file's contents with it (no line end); an empty text deletes the
// file. Failures are only logged. Any thread; blocks for the write.
void WriteErrorStatusFile(std::string_view interface_name, std::string_view text);

// The file's text, at most 250 bytes; empty when the file is missing or unreadable.
std::string ReadConnectionError(std::string_view interface_name);
// The error file of an outbound MMS route, which the relay writes: the file of the interface
// named "TOLVEXROUTE--" + route.
std::string RouteErrorFilePath(std::string_view route_name);
// The last error text of an outbound MMS route, empty when none.
std::string ReadRouteError(std::string_view route_name);
