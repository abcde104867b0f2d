#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "archive/AesCipher.h"
#include "archive/Inflate.h"

namespace tessary {

class TStream;

// Where an entry's stored bytes come from, in order.
class TEntryRange {
  public:
    virtual ~TEntryRange() = default;
    // Reads exactly count bytes; raises EFatalUnzipError "Premature end of file reached" when
    // the archive ends first.
    virtual void Read(uint8_t* buffer, int32_t count) = 0;
};

// The working state of one entry's decoding at a time: the block buffers, the entry's
// remaining compressed bytes, the size limit and the running CRC-32. It takes the entry's data
// from a range, deciphers each block with the step it is given, decodes it and writes the
// result to the output, checking the size limit and reporting every block written. It knows
// nothing of the archive component, so that several can work at once, one per thread. The
// buffers are allocated once and serve many entries.
class TExtractContext final : public TInflateInput, public TInflateOutput {
  public:
    static constexpr int32_t kBlockSize = 32768;

    // Deciphers count bytes where they stand; empty when the entry is not encrypted.
    using TDecipher = std::function<void(uint8_t* buffer, int32_t count)>;
    // Told after each block written, with the entry's bytes written so far and the block's.
    using TBlockWritten = std::function<void(int64_t written, int32_t count)>;

    TExtractContext();

    // Prepares the decoding of one entry whose data (after any encryption header) is
    // `compressed` bytes of `range` and decodes to at most `limit` bytes written to `output`.
    void BeginEntry(TEntryRange& range, TStream& output, int64_t compressed, int64_t limit,
                    TDecipher decipher, TBlockWritten blockWritten);
    // Copies a stored entry. Raises EBiggerThanUncompressed past the limit and ECantWriteUCF
    // when the output refuses a write.
    void CopyStored();
    // Decodes an entry compressed with method 1 to 6 or 8; returns the decoder's result
    // (kInflateOk ...).
    int DecodeEntry(uint16_t method, uint16_t flags, int64_t compressed);
    int64_t BytesWritten() const { return written_; }
    // The CRC-32 of the bytes written so far.
    uint32_t Crc() const { return ~crc_; }
    // The AES cipher of this context, made at first use.
    TAesCipher& Aes();
    // For an AES entry: counts the stored bytes the decoder did not take into the
    // authentication code, reads the code stored after the data and compares; true when it
    // matches.
    bool FinishAes(TAesCipher& aes);

    // The decoder's input: the next block of the entry's deciphered compressed bytes.
    std::span<const uint8_t> ReadChunk() override;
    // The decoder's output.
    void Write(const uint8_t* data, size_t count) override;

  private:
    // Checks, writes, checksums and reports one block of at most kBlockSize decoded bytes.
    void Flush(const uint8_t* data, int32_t count);
    // Reads and deciphers the next block of at most kBlockSize stored bytes into buffer.
    int32_t ReadBlock(std::vector<uint8_t>& buffer);

    std::vector<uint8_t> input_;
    std::vector<uint8_t> output_;
    TInflater inflater_;
    TEntryRange* range_ = nullptr;
    TStream* out_ = nullptr;
    TDecipher decipher_;
    TBlockWritten blockWritten_;
    int64_t remaining_ = 0;  // compressed bytes not yet read from the archive
    int64_t limit_ = 0;      // the entry's uncompressed size
    int64_t written_ = 0;
    uint32_t crc_ = 0xFFFFFFFFu;
    std::unique_ptr<TAesCipher> aes_;
};

}  // namespace tessary
