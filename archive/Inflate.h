#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "archive/InflateTables.h"

namespace tessary {

// Where the decoder takes the compressed bytes of one entry from.
class TInflateInput {
  public:
    virtual ~TInflateInput() = default;
    // The next chunk of compressed bytes. The bytes stay valid until the next call or until
    // the decoder returns. An empty span means the entry's compressed data is used up; it is
    // not asked again, and the decoder reads any further bits as zeros and fails the entry as
    // soon as it has used one of them. May throw (see Inflate).
    virtual std::span<const uint8_t> ReadChunk() = 0;
};

// Where the decoded bytes of one entry go.
class TInflateOutput {
  public:
    virtual ~TInflateOutput() = default;
    // The next run of decoded bytes (count > 0), in order. Runs are up to a few hundred KiB
    // long; the bytes are only valid during the call. May throw (see Inflate).
    virtual void Write(const uint8_t* data, size_t count) = 0;
    // Called once after the last block, when every decoded byte has gone through Write.
    virtual void Finish() {}
};

// Decodes one raw deflate stream (RFC 1951) from `input` into `output`; reusable, so that its
// window and tables are allocated once for many entries.
//
// Returns after the last block, having written everything and called Finish (result
// kInflateOk), or at the first error, silently, with what was decoded up to the last full
// window run written and without Finish:
//   kInflateBadData     invalid data, an incomplete code set in a dynamic block, a distance
//                       before the start of the data, data that runs past the end of the
//                       input, or any exception from Write/ReadChunk inside a block other
//                       than EUserCanceled (size limit, write error, premature end of file)
//   kInflateBadBlock    block type 3 or an over-subscribed code set
//   kInflateOutOfMemory the window or a table could not be allocated; the caller shows
//                       "*** inflate out of memory ***" (caption "Error")
// Exceptions leave the decoder only as EUserCanceled (at any time), from ReadChunk while the
// three header bits of a block are read, and from the Write and Finish after the last block.
class TInflater {
  public:
    TInflater();
    ~TInflater();
    TInflater(const TInflater&) = delete;
    TInflater& operator=(const TInflater&) = delete;

    int Run(TInflateInput& input, TInflateOutput& output);

    // Decodes one raw deflate stream held whole in `input` straight into `output`, with no
    // window and no copy: for callers that have all the compressed bytes and know the size of
    // the result. Bytes after the end of the stream are ignored. Returns kInflateOk with
    // `written` bytes decoded, or, with `written` bytes of `output` used (their content not to
    // be relied on): kInflateOutputFull when the stream holds more than output.size() bytes;
    // kInflateBadData, kInflateBadBlock as Run does. Throws nothing.
    int RunBuffer(std::span<const uint8_t> input, std::span<uint8_t> output, size_t& written);

  private:
    class TImpl;
    std::unique_ptr<TImpl> impl_;
};

// One-off decoding with a temporary TInflater.
int Inflate(TInflateInput& input, TInflateOutput& output);

}  // namespace tessary
