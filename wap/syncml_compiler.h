// The SyncML 1.1 compiler: SyncML messages to WBXML with the SyncML and MetInf tag code pages
// and every element text as opaque data.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// WbxmlCompiler (wap/wbxml_compiler.h); version 0x02, the public identifier as string-table
// entry 0, UTF-8. Text goes out exactly as written: no references decoded, no conversion.
uint32_t SyncMLCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                       bool output_utf8, const char* base_url, int32_t* code_page);

// Tag token of an element name (without case), 0 for none; page is 1 for MetInf names.
uint8_t GetSyncMLTagToken(std::string_view name, uint8_t& page);
