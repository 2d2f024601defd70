// Where the system keeps its data and where its programs are installed.
#pragma once

#include <string>

namespace platform {

// The data root: $ZORVAT_HOME, else /var/lib/zorvat/. Absolute, always ends in "/".
// Read on every call so tests can move it; does not create the directory.
std::string DataRoot();

// The installation directory: $ZORVAT_PROGRAM_DIR when set, else the directory of the running
// executable (from /proc/self/exe); ends in "/".
std::string ExecutableDirectory();

// Suffix that lets several gateways run side by side ($ZORVAT_INSTANCE, usually empty).
std::string InstanceName();

// Makes a relative path absolute against the current directory; "" stays "".
std::string MakeAbsolute(const std::string& path);

}  // namespace platform
