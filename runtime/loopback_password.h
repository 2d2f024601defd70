// The loopback password of the internal account "localsystem": a random secret both service
// programs read from one file in the private data directory.
#pragma once

#include <string>

// The secret (32 hexadecimal digits) from LOCALSYSTEM.KEY in the private data directory, made
// (mode 0660) on first use when missing. Empty when it can be neither read nor made; an empty
// secret must match nothing. Any thread; blocks on the file.
std::string GetLoopbackPassword();
