// What the interface threads need of the encoder side until it has its own folder: the code
// page of a charset name. The encoder subsystem replaces this file with its own.
#pragma once

#include <string_view>

// The Windows code page of a MIME charset name (compared without case), 0 when unknown. Pure;
// any thread.
unsigned GetCodePageForCharset(std::string_view charset);
