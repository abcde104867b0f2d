#pragma once

#include <string>
#include <string_view>

namespace tessary {

// Decodes a name in the DOS code page 437 into UTF-8; bytes below 128 pass unchanged.
std::string Cp437ToUtf8(std::string_view text);
// True when text holds a byte above 127.
bool HasHighBytes(std::string_view text);

}  // namespace tessary
