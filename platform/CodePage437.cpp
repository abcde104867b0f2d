/*
 * Converts code page 437 text to UTF-8 one byte at a time. Bytes below 128 are copied as they are,
 * and each higher byte is replaced by its entry in a 128-entry table of UTF-8 strings.
 * HasHighBytes tells whether any byte above 127 is present at all.
 */
#include "platform/CodePage437.h"

#include <array>

namespace tessary {

namespace {

// Characters 128-255 of code page 437.
constexpr std::array<const char8_t*, 128> kUpperHalf = {
    u8"Ç", u8"ü", u8"é", u8"â", u8"ä", u8"à", u8"å", u8"ç", u8"ê", u8"ë", u8"è", u8"ï", u8"î",
    u8"ì", u8"Ä", u8"Å", u8"É", u8"æ", u8"Æ", u8"ô", u8"ö", u8"ò", u8"û", u8"ù", u8"ÿ", u8"Ö",
    u8"Ü", u8"¢", u8"£", u8"¥", u8"₧", u8"ƒ", u8"á", u8"í", u8"ó", u8"ú", u8"ñ", u8"Ñ", u8"ª",
    u8"º", u8"¿", u8"⌐", u8"¬", u8"½", u8"¼", u8"¡", u8"«", u8"»", u8"░", u8"▒", u8"▓", u8"│",
    u8"┤", u8"╡", u8"╢", u8"╖", u8"╕", u8"╣", u8"║", u8"╗", u8"╝", u8"╜", u8"╛", u8"┐", u8"└",
    u8"┴", u8"┬", u8"├", u8"─", u8"┼", u8"╞", u8"╟", u8"╚", u8"╔", u8"╩", u8"╦", u8"╠", u8"═",
    u8"╬", u8"╧", u8"╨", u8"╤", u8"╥", u8"╙", u8"╘", u8"╒", u8"╓", u8"╫", u8"╪", u8"┘", u8"┌",
    u8"█", u8"▄", u8"▌", u8"▐", u8"▀", u8"α", u8"ß", u8"Γ", u8"π", u8"Σ", u8"σ", u8"µ", u8"τ",
    u8"Φ", u8"Θ", u8"Ω", u8"δ", u8"∞", u8"φ", u8"ε", u8"∩", u8"≡", u8"±", u8"≥", u8"≤", u8"⌠",
    u8"⌡", u8"÷", u8"≈", u8"°", u8"∙", u8"·", u8"√", u8"ⁿ", u8"²", u8"■", u8" ",
};

}  // namespace

bool HasHighBytes(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) > 127) return true;
    return false;
}

std::string Cp437ToUtf8(std::string_view text) {
    std::string out;
    // The input size is only a lower bound: a high byte expands to more than one byte, so the
    // string may still grow.
    out.reserve(text.size());
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 128) {
            out += c;
        } else {
            // Subtracting 128 sends byte 128 to entry 0 and byte 255 to entry 127; the char8_t
            // string is reinterpreted as char so its bytes can be appended.
            out += reinterpret_cast<const char*>(kUpperHalf[b - 128]);
        }
    }
    return out;
}

}  // namespace tessary
