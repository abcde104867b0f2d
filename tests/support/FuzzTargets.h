#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace tessary::test {

// Entry points that feed arbitrary bytes to the decoders and the archive reader. They are the
// bodies of the coverage-guided fuzzers (tests/fuzz) and of the test that replays their corpus
// in every build, so that an input once found to fail keeps being checked under the sanitizers.
// Each returns normally on any input; a fault shows as a crash or a sanitizer report.

// Raw deflate: the streaming decoder over chunks of varying size and the one-call decoder, which
// must agree on what they decode, and with zlib where it decodes the stream too.
void FuzzInflate(std::span<const uint8_t> data);

// The legacy decoders (implode, shrink, reduce 1-4): the first byte chooses the decoder (bits
// 0-2: implode, shrink, reduce 1-4) and the flags of implode (bits 4-5 as flag bits 1-2), the
// second the size it is told to produce; the rest is the compressed data.
void FuzzLegacy(std::span<const uint8_t> data);

// A whole archive: opened, listed and tested with every entry decoded (on one thread, then on
// two), with a password for encrypted entries. `folder` is where the archive file is written.
void FuzzArchive(std::span<const uint8_t> data, const std::string& folder);

// An update of an archive: a small file added to it. When the update fails (raises), the
// archive is byte for byte what it was. `folder` is where the archive and the new file are written.
void FuzzUpdate(std::span<const uint8_t> data, const std::string& folder);

}  // namespace tessary::test
