// The MMS compiler: a text description of an MMS (header lines and part lines naming files of
// the description's folder) into a binary MMS PDU. Reads the web submission's description, the
// notification headers and the relay's parsed header file alike. No state; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace harbek {

// Compiles description (CR LF or LF lines) whose part files lie in folder. False with the
// reason when a line, value or part cannot be used; pdu is then empty. Reads the part files.
bool CompileMmsDescription(std::string_view description, const std::string& folder,
                           std::vector<uint8_t>& pdu, std::string& reason);

// The output name of a description file: its path with the extension ".MMS".
std::string OutputPathFor(const std::string& description_path);

// Reads the description file, compiles it and writes the PDU whole to OutputPathFor(path). On
// failure no output file is left and the reason is set. Blocks on file I/O.
bool CompileMmsFile(const std::string& description_path, std::string& reason);

}  // namespace harbek
