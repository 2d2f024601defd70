// The WAP push content compilers: Service Indication (SI 1.0), Service Loading (SL 1.0) and
// Cache Operation (CO 1.0) documents to their WBXML forms, and the push settings of PARLEN.INI.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// [PARLEN] keys of the push encoders, read on every call (the INI layer caches the file).
struct WapPushSettings {
  std::string wbxml_version;  // WAPPushWBXMLVersion, "major.minor"
  bool use_utf8 = true;       // WAPPushUseUTF8, default Yes
  std::string initiator_uri;  // WAPPushInitiatorURI
  std::string push_flag;      // WAPPushFlag
  bool include_date = false;  // WAPPushIncludeDate
};
WapPushSettings ReadWapPushSettings();

// The WBXML version byte of a WAPPushWBXMLVersion value: (major - 1) * 16 + minor, 0x02 (1.2)
// when it is empty or its major number is 0.
uint8_t WapPushWbxmlVersionByte(std::string_view setting);

// WbxmlCompiler (wap/wbxml_compiler.h) of each document; the root (si, sl, co) is found by a
// case-sensitive search. With WAPPushUseUTF8 off the document is written in ISO-8859-1.
uint32_t PushSICompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                       bool output_utf8, const char* base_url, int32_t* code_page);
uint32_t PushSLCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                       bool output_utf8, const char* base_url, int32_t* code_page);
uint32_t PushCOCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                       bool output_utf8, const char* base_url, int32_t* code_page);
