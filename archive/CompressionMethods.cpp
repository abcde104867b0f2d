/*
 * Names the public ZIP method numbers from a fixed table and tells which of them the reader
 * decodes. The text for an unsupported method is built from its number and, when the table has
 * one, its name.
 */
#include "archive/CompressionMethods.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tessary {

namespace {

// The reserved numbers 11, 13, 15 and 17 have no name.
constexpr std::array<std::pair<TZipMethod, std::string_view>, 24> kMethodNames = {{
    {TZipMethod::Stored, "store"},
    {TZipMethod::Shrunk, "shrink"},
    {TZipMethod::ReducedFactor1, "reduce, factor 1"},
    {TZipMethod::ReducedFactor2, "reduce, factor 2"},
    {TZipMethod::ReducedFactor3, "reduce, factor 3"},
    {TZipMethod::ReducedFactor4, "reduce, factor 4"},
    {TZipMethod::Imploded, "implode"},
    {TZipMethod::Tokenized, "tokenize"},
    {TZipMethod::Deflated, "deflate"},
    {TZipMethod::Deflate64, "deflate64"},
    {TZipMethod::DclImploded, "DCL implode"},
    {TZipMethod::Bzip2, "bzip2"},
    {TZipMethod::Lzma, "LZMA"},
    {TZipMethod::Cmpsc, "IBM z/OS CMPSC"},
    {TZipMethod::Terse, "IBM TERSE"},
    {TZipMethod::Lz77z, "IBM LZ77 z"},
    {TZipMethod::ZstdOld, "zstd, deprecated number"},
    {TZipMethod::Zstd, "zstd"},
    {TZipMethod::Mp3, "MP3"},
    {TZipMethod::Xz, "xz"},
    {TZipMethod::Jpeg, "JPEG"},
    {TZipMethod::WavPack, "WavPack"},
    {TZipMethod::Ppmd, "PPMd"},
    {TZipMethod::AesMarker, "AE-x encryption"},
}};

}  // namespace

std::string_view CompressionMethodName(TZipMethod method) {
    // A linear search over the 24 names; a number missing from the table, such as 11 or 300, gives
    // an empty view.
    const auto it = std::find_if(kMethodNames.begin(), kMethodNames.end(),
                                 [method](const auto& entry) { return entry.first == method; });
    return it == kMethodNames.end() ? std::string_view() : it->second;
}

bool IsSupportedMethod(TZipMethod method) {
    // Accepts numbers 0 to 6 (stored, shrunk, the four reduce factors and implode) and 8; number
    // 7, tokenize, falls between them and is excluded.
    return method <= TZipMethod::Imploded || method == TZipMethod::Deflated;
}

std::string UnsupportedMethodText(TZipMethod method) {
    const std::string_view name = CompressionMethodName(method);
    std::string text = "compression method " + std::to_string(MethodNumber(method));
    // An unnamed number gets no parentheses: 11 yields "compression method 11 is not supported".
    if (!name.empty()) text += " (" + std::string(name) + ")";
    return text + " is not supported";
}

}  // namespace tessary
