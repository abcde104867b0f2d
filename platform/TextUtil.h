#pragma once

#include <string>
#include <string_view>

namespace tessary {

// ASCII-only case folding: bytes other than A-Z / a-z pass unchanged.
constexpr char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
constexpr char AsciiUpper(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
std::string LowerCase(std::string_view s);
std::string UpperCase(std::string_view s);
// Byte-wise comparison with ASCII letters folded to upper case; a prefix sorts first.
int CompareText(std::string_view a, std::string_view b);
inline bool SameText(std::string_view a, std::string_view b) {
    return CompareText(a, b) == 0;
}

}  // namespace tessary
