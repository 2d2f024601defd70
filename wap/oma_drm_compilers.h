// The compilers of the OMA documents pushed or packaged by the gateway: DRM version 1 rights
// objects, DRM version 2 ROAP triggers and e-mail notifications.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// WbxmlCompiler (wap/wbxml_compiler.h) of each document, found by the root o-ex:rights,
// roap:roapTrigger or emn (exact case). Headers are fixed (WBXML 1.3, UTF-8 whatever
// output_utf8 says). A rights object's ds:KeyValue text is base64 written as opaque bytes.
uint32_t OMADRMCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                       bool output_utf8, const char* base_url, int32_t* code_page);
// A ROAP element written as an opening tag and its closing tag with nothing between is
// written as an empty element.
uint32_t OMAROAPCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                        bool output_utf8, const char* base_url, int32_t* code_page);
uint32_t OMAEMNCompile(std::string_view xml, std::vector<uint8_t>& out, bool input_utf8,
                       bool output_utf8, const char* base_url, int32_t* code_page);
