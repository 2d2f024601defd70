// INI section names of interfaces.
#pragma once

#include <string>
#include <string_view>

// The PARLEN.INI section of an interface: "Modem - " in front of names that are not SMPP, HTTP,
// UCP, CIMD or IP modem links, and "[" / "]" written as \x5B / \x5D.
std::string EncodeConnectionName(std::string_view name);
// Undoes the bracket escapes of a section name (the "Modem - " prefix stays).
std::string DecodeConnectionName(std::string_view section);
