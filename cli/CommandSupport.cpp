/*
 * Helpers shared by the commands: an error line on standard error, a parser for sizes such as 64m
 * or 2GB, and a path made absolute and lexically normal.
 */
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "cli/Commands.h"
#include "platform/Path.h"

namespace tessary::cli {

void Error(const std::string& text) {
    std::fprintf(stderr, "tessary: %s\n", text.c_str());
}

int64_t ParseSize(const std::string& text) {
    if (text.empty() || !std::isdigit(static_cast<unsigned char>(text[0]))) return -1;
    int64_t value = 0;
    size_t i = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        // Checked before multiplying, so value * 10 + 9 can never pass the int64_t maximum.
        if (value > (std::numeric_limits<int64_t>::max() - 9) / 10) return -1;
        value = value * 10 + (text[i] - '0');
    }
    int shift = 0;
    // One suffix letter, optionally followed by b: 4k and 4KB give 4096, while k, 4x or 4kbb give
    // -1.
    if (i < text.size()) {
        switch (std::tolower(static_cast<unsigned char>(text[i]))) {
            case 'k':
                shift = 10;
                break;
            case 'm':
                shift = 20;
                break;
            case 'g':
                shift = 30;
                break;
            default:
                return -1;
        }
        ++i;
        if (i < text.size() && std::tolower(static_cast<unsigned char>(text[i])) == 'b') ++i;
    }
    if (i != text.size()) return -1;
    // The shift must not overflow either: 9000000000g is refused.
    if (value > (std::numeric_limits<int64_t>::max() >> shift)) return -1;
    return value << shift;
}

std::string AbsolutePath(const std::string& path) {
    std::error_code ec;
    // When the current folder cannot be found the path is kept as given; a/./b/../c then becomes
    // a/c before trailing slashes go.
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    if (ec) p = path;
    return WithoutTrailingSlashes(p.lexically_normal().string());
}

}  // namespace tessary::cli
