// The relay's push proxy gateway URL, read once per process.
#pragma once

#include <string>

// [WAPPPG] URL of TOLVEX.INI (up to 150 characters), read at the first call and kept.
const std::string& GetWapPpgUrl();
// Forgets the URL so that the next call reads it again. Tests only, with no request running.
void ResetWapPpgUrlForTests();
