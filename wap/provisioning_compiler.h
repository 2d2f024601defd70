// The OMA Client Provisioning compiler: wap-provisioningdoc documents to WBXML (public id 0x0B)
// in the tag and attribute code pages of the provisioning content format, with the values that
// occur more than once in the string table.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// WbxmlCompiler (wap/wbxml_compiler.h); the root is wap-provisioningdoc, else wap-provisioning
// (exact case). Reads UseOMAProvCont12, DisableOMACodePageSwitch and OTAUseWBXMLStringTable of
// [PARLEN] on every call.
uint32_t OTAOMACompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                       bool output_utf8, const char* base_url, int32_t* code_page);

// The tag token of an element (0: none) and, when page is given, its code page: characteristic
// and parm are the same in both pages, so they take current_page.
uint8_t GetProvisioningTagToken(std::string_view name, uint8_t current_page,
                                uint8_t* page = nullptr);
// True when name has no tag token and elements without one are written as LITERAL
// (OMAProvisioningContentDisableLiterals off).
bool IsProvisioningLiteralElement(std::string_view name);
