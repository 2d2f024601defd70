// The GSM 03.38 default alphabet and its extension table (3GPP TS 23.038 6.2.1, 6.2.1.1) with
// their reverse lookups.
#include "quendal/gsm_national_internal.h"
#include "quendal/gsm_text.h"

namespace gsm {

// Rows of eight septets, the comment naming the first. 0x1B is the escape to the extension
// table, kept as its own value so that no character maps to it.
// clang-format off
constexpr char32_t kDefaultAlphabet[128] = {
    U'@', 0x00A3, U'$', 0x00A5, 0x00E8, 0x00E9, 0x00F9, 0x00EC,  // 0x00
    0x00F2, 0x00C7, 0x000A, 0x00D8, 0x00F8, 0x000D, 0x00C5, 0x00E5,  // 0x08
    0x0394, U'_', 0x03A6, 0x0393, 0x039B, 0x03A9, 0x03A0, 0x03A8,  // 0x10
    0x03A3, 0x0398, 0x039E, 0x001B, 0x00C6, 0x00E6, 0x00DF, 0x00C9,  // 0x18
    U' ', U'!', U'"', U'#', 0x00A4, U'%', U'&', U'\'',  // 0x20
    U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',  // 0x28
    U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7',  // 0x30
    U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',  // 0x38
    0x00A1, U'A', U'B', U'C', U'D', U'E', U'F', U'G',  // 0x40
    U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',  // 0x48
    U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W',  // 0x50
    U'X', U'Y', U'Z', 0x00C4, 0x00D6, 0x00D1, 0x00DC, 0x00A7,  // 0x58
    0x00BF, U'a', U'b', U'c', U'd', U'e', U'f', U'g',  // 0x60
    U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',  // 0x68
    U'p', U'q', U'r', U's', U't', U'u', U'v', U'w',  // 0x70
    U'x', U'y', U'z', 0x00E4, 0x00F6, 0x00F1, 0x00FC, 0x00E0,  // 0x78
};

// Septet after the escape. 0x0A is the page break (form feed); 0x1B is reserved for a further
// extension table and, like every empty entry, is 0.
constexpr char32_t kExtensionTable[128] = {
    0, 0, 0, 0, 0, 0, 0, 0,  // 0x00
    0, 0, 0x000C, 0, 0, 0, 0, 0,  // 0x08
    0, 0, 0, 0, U'^', 0, 0, 0,  // 0x10
    0, 0, 0, 0, 0, 0, 0, 0,  // 0x18
    0, 0, 0, 0, 0, 0, 0, 0,  // 0x20
    U'{', U'}', 0, 0, 0, 0, 0, U'\\',  // 0x28
    0, 0, 0, 0, 0, 0, 0, 0,  // 0x30
    0, 0, 0, 0, U'[', U'~', U']', 0,  // 0x38
    U'|', 0, 0, 0, 0, 0, 0, 0,  // 0x40
    0, 0, 0, 0, 0, 0, 0, 0,  // 0x48
    0, 0, 0, 0, 0, 0, 0, 0,  // 0x50
    0, 0, 0, 0, 0, 0, 0, 0,  // 0x58
    0, 0, 0, 0, 0, 0x20AC, 0, 0,  // 0x60
    0, 0, 0, 0, 0, 0, 0, 0,  // 0x68
    0, 0, 0, 0, 0, 0, 0, 0,  // 0x70
    0, 0, 0, 0, 0, 0, 0, 0,  // 0x78
};
// clang-format on

namespace {
constexpr SeptetIndex kDefaultIndex(kDefaultAlphabet);
constexpr SeptetIndex kExtensionIndex(kExtensionTable);
}  // namespace

int DefaultSeptetOf(char32_t cp) {
  return kDefaultIndex.Find(cp);
}

int ExtensionSeptetOf(char32_t cp) {
  return kExtensionIndex.Find(cp);
}

}  // namespace gsm
