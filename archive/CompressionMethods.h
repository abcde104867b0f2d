#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessary {

// The compression method numbers of the public ZIP method list.
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodShrunk = 1;
inline constexpr uint16_t kMethodReducedFirst = 2;
inline constexpr uint16_t kMethodReducedLast = 5;
inline constexpr uint16_t kMethodImploded = 6;
inline constexpr uint16_t kMethodTokenized = 7;
inline constexpr uint16_t kMethodDeflated = 8;
inline constexpr uint16_t kMethodDeflate64 = 9;
inline constexpr uint16_t kMethodDclImploded = 10;
inline constexpr uint16_t kMethodBzip2 = 12;
inline constexpr uint16_t kMethodLzma = 14;
inline constexpr uint16_t kMethodCmpsc = 16;
inline constexpr uint16_t kMethodTerse = 18;
inline constexpr uint16_t kMethodLz77z = 19;
inline constexpr uint16_t kMethodZstdOld = 20;
inline constexpr uint16_t kMethodZstd = 93;
inline constexpr uint16_t kMethodMp3 = 94;
inline constexpr uint16_t kMethodXz = 95;
inline constexpr uint16_t kMethodJpeg = 96;
inline constexpr uint16_t kMethodWavPack = 97;
inline constexpr uint16_t kMethodPpmd = 98;
inline constexpr uint16_t kMethodAesMarker = 99;

// The method's name ("deflate", "bzip2", "tokenize" ...); "" for a number the list does not
// name.
std::string_view CompressionMethodName(uint16_t method);
// True for the methods the reader decodes: stored, shrunk, reduced, imploded and deflated.
bool IsSupportedMethod(uint16_t method);
// "compression method 7 (tokenize) is not supported", for a method the reader can not decode.
std::string UnsupportedMethodText(uint16_t method);

}  // namespace tessary
