#include "archive/CompressionMethods.h"

#include <algorithm>
#include <array>
#include <utility>

namespace tessary {

namespace {

// The reserved numbers 11, 13, 15 and 17 have no name.
constexpr std::array<std::pair<uint16_t, std::string_view>, 24> kMethodNames = {{
    {kMethodStored, "store"},
    {kMethodShrunk, "shrink"},
    {2, "reduce, factor 1"},
    {3, "reduce, factor 2"},
    {4, "reduce, factor 3"},
    {kMethodReducedLast, "reduce, factor 4"},
    {kMethodImploded, "implode"},
    {kMethodTokenized, "tokenize"},
    {kMethodDeflated, "deflate"},
    {kMethodDeflate64, "deflate64"},
    {kMethodDclImploded, "DCL implode"},
    {kMethodBzip2, "bzip2"},
    {kMethodLzma, "LZMA"},
    {kMethodCmpsc, "IBM z/OS CMPSC"},
    {kMethodTerse, "IBM TERSE"},
    {kMethodLz77z, "IBM LZ77 z"},
    {kMethodZstdOld, "zstd, deprecated number"},
    {kMethodZstd, "zstd"},
    {kMethodMp3, "MP3"},
    {kMethodXz, "xz"},
    {kMethodJpeg, "JPEG"},
    {kMethodWavPack, "WavPack"},
    {kMethodPpmd, "PPMd"},
    {kMethodAesMarker, "AE-x encryption"},
}};

}  // namespace

std::string_view CompressionMethodName(uint16_t method) {
    const auto it = std::find_if(kMethodNames.begin(), kMethodNames.end(),
                                 [method](const auto& entry) { return entry.first == method; });
    return it == kMethodNames.end() ? std::string_view() : it->second;
}

bool IsSupportedMethod(uint16_t method) {
    return method <= kMethodImploded || method == kMethodDeflated;
}

std::string UnsupportedMethodText(uint16_t method) {
    const std::string_view name = CompressionMethodName(method);
    std::string text = "compression method " + std::to_string(method);
    if (!name.empty()) text += " (" + std::string(name) + ")";
    return text + " is not supported";
}

}  // namespace tessary
