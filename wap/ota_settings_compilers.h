// The compilers of the older over-the-air settings documents sent by smart message: browser and
// connection settings (CHARACTERISTIC-LIST), data synchronisation settings (SyncSettings),
// Wireless Village settings (WVSettings) and push-to-talk settings (characteristic).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// WbxmlCompiler (wap/wbxml_compiler.h) of each document: version 0x01, public id 0x01 (none),
// UTF-8, an empty string table; elements without a token are left out, their text kept.
uint32_t OTACompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                    bool output_utf8, const char* base_url, int32_t* code_page);
uint32_t OTASyncMLCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                          bool output_utf8, const char* base_url, int32_t* code_page);
uint32_t OTAWVCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                      bool output_utf8, const char* base_url, int32_t* code_page);
// Ends only at an end tag that closes nothing open, since its root element nests in itself.
uint32_t NokiaPoCCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                         bool output_utf8, const char* base_url, int32_t* code_page);

// Tag token of an element name (without case), 0 for none.
uint8_t GetOtaSettingsTagToken(std::string_view name);
uint8_t GetSyncSettingsTagToken(std::string_view name);
uint8_t GetWvSettingsTagToken(std::string_view name);
uint8_t GetPocTagToken(std::string_view name);
