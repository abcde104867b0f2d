#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tessary {

// The compression method numbers of the public ZIP method list. A record's method field may
// hold any 16-bit number: a value outside this list is still a TZipMethod (it has no name and
// is not supported).
enum class TZipMethod : uint16_t {
    Stored = 0,
    Shrunk = 1,
    ReducedFactor1 = 2,
    ReducedFactor2 = 3,
    ReducedFactor3 = 4,
    ReducedFactor4 = 5,
    Imploded = 6,
    Tokenized = 7,
    Deflated = 8,
    Deflate64 = 9,
    DclImploded = 10,
    Bzip2 = 12,
    Lzma = 14,
    Cmpsc = 16,
    Terse = 18,
    Lz77z = 19,
    ZstdOld = 20,
    Zstd = 93,
    Mp3 = 94,
    Xz = 95,
    Jpeg = 96,
    WavPack = 97,
    Ppmd = 98,
    // Marks an AES entry: its real method is in the AES extra block.
    AesMarker = 99,
};

// The number stored in a record's method field.
constexpr uint16_t MethodNumber(TZipMethod method) {
    return static_cast<uint16_t>(method);
}

// The method's name ("deflate", "bzip2", "tokenize" ...); "" for a number the list does not
// name.
std::string_view CompressionMethodName(TZipMethod method);
// True for the methods the reader decodes: stored, shrunk, reduced, imploded and deflated.
bool IsSupportedMethod(TZipMethod method);
// "compression method 7 (tokenize) is not supported", for a method the reader can not decode.
std::string UnsupportedMethodText(TZipMethod method);

// The same for a raw method field as records and headers hold it.
inline std::string_view CompressionMethodName(uint16_t method) {
    return CompressionMethodName(TZipMethod{method});
}
inline bool IsSupportedMethod(uint16_t method) {
    return IsSupportedMethod(TZipMethod{method});
}
inline std::string UnsupportedMethodText(uint16_t method) {
    return UnsupportedMethodText(TZipMethod{method});
}

// The numbers as plain constants, for code that still compares the raw 16-bit field; new code
// uses TZipMethod.
inline constexpr uint16_t kMethodStored = MethodNumber(TZipMethod::Stored);
inline constexpr uint16_t kMethodShrunk = MethodNumber(TZipMethod::Shrunk);
inline constexpr uint16_t kMethodReducedFirst = MethodNumber(TZipMethod::ReducedFactor1);
inline constexpr uint16_t kMethodReducedLast = MethodNumber(TZipMethod::ReducedFactor4);
inline constexpr uint16_t kMethodImploded = MethodNumber(TZipMethod::Imploded);
inline constexpr uint16_t kMethodTokenized = MethodNumber(TZipMethod::Tokenized);
inline constexpr uint16_t kMethodDeflated = MethodNumber(TZipMethod::Deflated);
inline constexpr uint16_t kMethodDeflate64 = MethodNumber(TZipMethod::Deflate64);
inline constexpr uint16_t kMethodDclImploded = MethodNumber(TZipMethod::DclImploded);
inline constexpr uint16_t kMethodBzip2 = MethodNumber(TZipMethod::Bzip2);
inline constexpr uint16_t kMethodLzma = MethodNumber(TZipMethod::Lzma);
inline constexpr uint16_t kMethodCmpsc = MethodNumber(TZipMethod::Cmpsc);
inline constexpr uint16_t kMethodTerse = MethodNumber(TZipMethod::Terse);
inline constexpr uint16_t kMethodLz77z = MethodNumber(TZipMethod::Lz77z);
inline constexpr uint16_t kMethodZstdOld = MethodNumber(TZipMethod::ZstdOld);
inline constexpr uint16_t kMethodZstd = MethodNumber(TZipMethod::Zstd);
inline constexpr uint16_t kMethodMp3 = MethodNumber(TZipMethod::Mp3);
inline constexpr uint16_t kMethodXz = MethodNumber(TZipMethod::Xz);
inline constexpr uint16_t kMethodJpeg = MethodNumber(TZipMethod::Jpeg);
inline constexpr uint16_t kMethodWavPack = MethodNumber(TZipMethod::WavPack);
inline constexpr uint16_t kMethodPpmd = MethodNumber(TZipMethod::Ppmd);
inline constexpr uint16_t kMethodAesMarker = MethodNumber(TZipMethod::AesMarker);

}  // namespace tessary
