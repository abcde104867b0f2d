#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "archive/AesCipher.h"
#include "archive/Inflate.h"

namespace tessary {

class TZipReader;
class TStream;

// The working state of one extraction: the block buffers, the entry's remaining compressed
// bytes, the byte count written and the output file. It reads an entry's data from the
// reader's archive stream (going on to the next volume of a set when one volume ends),
// deciphers it, and writes the decoded bytes with the size limit, the CRC and the progress
// events. The buffers are allocated once per UnZip call.
class TExtractContext final : public TInflateInput, public TInflateOutput {
  public:
    static constexpr int32_t kBlockSize = 32768;

    explicit TExtractContext(TZipReader& reader);

    // Reads exactly count bytes of the archive at its position; raises EFatalUnzipError
    // "Premature end of file reached" when the archive (and its last volume) ends first.
    void ReadArchive(uint8_t* buffer, int32_t count);

    // Prepares the decoding of the reader's current entry, whose data (after any encryption
    // header) is `compressed` bytes long and is written to `output`.
    void BeginEntry(TStream& output, int64_t compressed);
    // Copies a stored entry, deciphering it when it is encrypted.
    void CopyStored();
    // Decodes an entry compressed with method 1 to 6 or 8; returns the decoder's result
    // (kInflateOk ...).
    int DecodeEntry(uint16_t method, uint16_t flags, int64_t compressed);
    int64_t BytesWritten() const { return written_; }

    // AES entries (ExtractAes.cpp). After BeginEntry: the entry's data is deciphered with these
    // keys instead of the traditional cipher.
    void BeginAes(const TAesKeys& keys);
    // Counts the stored bytes the decoder did not take into the authentication code, reads the
    // code stored after the data and compares; true when it matches.
    bool FinishAes();

    // The decoder's input: the next block of the entry's deciphered compressed bytes.
    std::span<const uint8_t> ReadChunk() override;
    // The decoder's output.
    void Write(const uint8_t* data, size_t count) override;

  private:
    // Checks, writes, checksums and reports one block of at most kBlockSize decoded bytes.
    void Flush(const uint8_t* data, int32_t count);
    // Deciphers stored bytes of an encrypted entry: AES or the traditional cipher.
    void Decipher(uint8_t* data, int32_t count);

    TZipReader& reader_;
    std::vector<uint8_t> input_;
    std::vector<uint8_t> output_;
    TInflater inflater_;
    TStream* out_ = nullptr;
    int64_t remaining_ = 0;  // compressed bytes not yet read from the archive
    int64_t limit_ = 0;      // the entry's uncompressed size
    int64_t written_ = 0;
    std::unique_ptr<TAesCipher> aes_;  // made for the first AES entry
    bool aesEntry_ = false;            // the current entry is deciphered by aes_
};

}  // namespace tessary
