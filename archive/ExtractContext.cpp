/*
 * Decodes one ZIP entry at a time into an output stream. BeginEntry binds the source range,
 * output, decipher step and block report, and resets the counters, so it must come before any
 * other call for that entry. CopyStored, or the decoders picked by DecodeEntry, pull deciphered
 * blocks through ReadChunk and push decoded bytes through Write. Every written block passes
 * through Flush, which enforces the size limit, updates the CRC and reports. For AES entries,
 * FinishAes then takes in any stored bytes not yet read and checks the stored code.
 */
#include "archive/ExtractContext.h"

#include <algorithm>
#include <array>

#include "archive/Crc32.h"
#include "archive/Explode.h"
#include "archive/Unreduce.h"
#include "archive/Unshrink.h"
#include "archive/ZipExceptions.h"
#include "platform/Stream.h"

namespace tessary {

TExtractContext::TExtractContext() : input_(kBlockSize + 1), output_(kBlockSize + 1) {}

void TExtractContext::BeginEntry(TEntryRange& range, TStream& output, int64_t compressed,
                                 int64_t limit, TDecipher decipher, TBlockWritten blockWritten) {
    range_ = &range;
    out_ = &output;
    decipher_ = std::move(decipher);
    blockWritten_ = std::move(blockWritten);
    // Negative sizes are clamped to zero: a negative compressed size reads nothing, and a negative
    // limit makes any non-empty output throw in Flush.
    remaining_ = std::max<int64_t>(compressed, 0);
    limit_ = std::max<int64_t>(limit, 0);
    written_ = 0;
    crc_ = 0xFFFFFFFFu;
}

int32_t TExtractContext::ReadBlock(std::vector<uint8_t>& buffer) {
    // With 40000 bytes remaining, this yields 32768, then 7232, then 0.
    const auto n = static_cast<int32_t>(std::min<int64_t>(kBlockSize, remaining_));
    remaining_ -= n;
    range_->Read(buffer.data(), n);
    if (decipher_) decipher_(buffer.data(), n);
    return n;
}

void TExtractContext::CopyStored() {
    while (remaining_ > 0) {
        const int32_t n = ReadBlock(output_);
        Flush(output_.data(), n);
    }
}

int TExtractContext::DecodeEntry(uint16_t method, uint16_t flags, int64_t compressed) {
    switch (method) {
        case 1:
            return Unshrink(*this, *this);
        case 2:
        case 3:
        case 4:
        case 5:
            // Methods 2 to 5 pass 1 to 4 as the decoder's factor.
            return Unreduce(*this, *this, method - 1, limit_);
        case 6:
            return Explode(*this, *this, flags, limit_, compressed);
        default:
            // Every other method number goes to the inflater.
            return inflater_.Run(*this, *this);
    }
}

std::span<const uint8_t> TExtractContext::ReadChunk() {
    // An empty span tells the decoder there is no more input.
    if (remaining_ <= 0) return {};
    const int32_t n = ReadBlock(input_);
    return {input_.data(), static_cast<size_t>(n)};
}

TAesCipher& TExtractContext::Aes() {
    if (!aes_) aes_ = std::make_unique<TAesCipher>();
    return *aes_;
}

bool TExtractContext::FinishAes(TAesCipher& aes) {
    // The code covers every stored byte, also those after the end of a compressed stream.
    while (remaining_ > 0) {
        // These bytes bypass the decipher step and go only to the authentication code.
        const auto n = static_cast<int32_t>(std::min<int64_t>(kBlockSize, remaining_));
        remaining_ -= n;
        range_->Read(input_.data(), n);
        aes.Authenticate(input_.data(), static_cast<size_t>(n));
    }
    std::array<uint8_t, kAesAuthCodeSize> stored{};
    range_->Read(stored.data(), static_cast<int32_t>(stored.size()));
    return aes.CheckAuthCode(stored.data());
}

void TExtractContext::Write(const uint8_t* data, size_t count) {
    while (count > 0) {
        const auto n = static_cast<int32_t>(std::min<size_t>(count, kBlockSize));
        Flush(data, n);
        data += n;
        count -= static_cast<size_t>(n);
    }
}

void TExtractContext::Flush(const uint8_t* data, int32_t count) {
    if (count <= 0) return;
    // Checked before writing: with limit 100, written 90 and count 20, it throws and nothing is
    // written.
    if (written_ + count > limit_) {
        throw EBiggerThanUncompressed("File is larger than uncompressed size!");
    }
    if (out_->Write(data, count) != count) throw ECantWriteUCF("Cant write uncompressed file");
    crc_ = UpdateCRC32(crc_, data, static_cast<size_t>(count));
    written_ += count;
    if (blockWritten_) blockWritten_(written_, count);
}

}  // namespace tessary
