// Finding the programs the services run, as the gateway and the control program both must:
// php-cgi for PHP pages, and a command's program file.
#pragma once

#include <string>

// True for an existing file, not a folder, that this process may execute.
bool IsExecutableFile(const std::string& path);
// Full path of php-cgi: in the PHPRC folder when that is set and a folder, else in the first
// PATH entry (split at ":", leading blanks skipped) holding an executable php-cgi. Empty when
// none is found. Any thread.
std::string FindPhpCgi();
// The file a command's program names: a name with "/" as it is, else the first executable of
// that name on PATH. Empty when it is not an executable file.
std::string FindProgramFile(const std::string& program);
