#include "support/FuzzTargets.h"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "archive/Explode.h"
#include "archive/Inflate.h"
#include "archive/Unreduce.h"
#include "archive/Unshrink.h"
#include "archive/ZipReader.h"
#include "archive/ZipWriter.h"
#include "support/TestSupport.h"

namespace tessary::test {

namespace {

// Decoded output kept at most; a stream that decodes to more is cut off there (deflate and the
// legacy methods expand small inputs a thousandfold).
constexpr size_t kMostOutput = 4u << 20;

struct OutputFull : std::runtime_error {
    OutputFull() : std::runtime_error("fuzz output limit") {}
};

// Hands the input over in chunks whose sizes follow a fixed pattern, so that code words and
// block headers straddle chunk ends.
class TChunkedInput final : public TInflateInput {
  public:
    explicit TChunkedInput(std::span<const uint8_t> data) : data_(data) {}
    std::span<const uint8_t> ReadChunk() override {
        static constexpr size_t kSizes[] = {1, 7, 64, 3, 4096, 2, 31, 65536};
        const size_t n = std::min(kSizes[calls_++ % std::size(kSizes)], data_.size() - pos_);
        const std::span<const uint8_t> chunk = data_.subspan(pos_, n);
        pos_ += n;
        return chunk;
    }

  private:
    std::span<const uint8_t> data_;
    size_t pos_ = 0;
    size_t calls_ = 0;
};

class TKeepOutput final : public TInflateOutput {
  public:
    void Write(const uint8_t* data, size_t count) override {
        if (bytes.size() + count > kMostOutput) {
            overflowed = true;
            throw OutputFull();
        }
        bytes.insert(bytes.end(), data, data + count);
    }
    void Finish() override { finished = true; }

    std::vector<uint8_t> bytes;
    bool finished = false;
    bool overflowed = false;  // more than kMostOutput was decoded
};

// Output buffers of kMostOutput bytes, made once per thread (the fuzzers call the entry points
// thousands of times a second).
uint8_t* ScratchBuffer(int which) {
    thread_local std::unique_ptr<uint8_t[]> buffers[2];
    if (!buffers[which]) buffers[which].reset(new uint8_t[kMostOutput]);
    return buffers[which].get();
}

// zlib's raw inflate as the oracle: the decoded bytes, or nothing when zlib rejects the stream
// or it decodes to more than kMostOutput.
std::optional<std::span<const uint8_t>> PeerInflate(std::span<const uint8_t> data) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    uint8_t* const out = ScratchBuffer(1);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out;
    z.avail_out = static_cast<uInt>(kMostOutput);
    const int rc = inflate(&z, Z_FINISH);
    const size_t decoded = z.total_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return std::span<const uint8_t>(out, decoded);
}

}  // namespace

void FuzzInflate(std::span<const uint8_t> data) {
    TKeepOutput streamed;
    TChunkedInput input(data);
    TInflater inflater;
    int streamedResult = kInflateBadData;
    try {
        streamedResult = inflater.Run(input, streamed);
    } catch (const OutputFull&) {
    }
    // (Inside a block the decoder reports the sink's exception as damaged data.)
    const bool cutOff = streamed.overflowed;

    const std::span<uint8_t> whole(ScratchBuffer(0), kMostOutput);
    size_t written = 0;
    const int wholeResult = inflater.RunBuffer(data, whole, written);
    if (wholeResult == kInflateOutputFull || cutOff) return;

    // Both decoders read the same stream the same way.
    if ((wholeResult == kInflateOk) != (streamedResult == kInflateOk)) std::abort();
    if (wholeResult == kInflateOk) {
        if (!streamed.finished || written != streamed.bytes.size() ||
            !std::equal(streamed.bytes.begin(), streamed.bytes.end(), whole.begin()))
            std::abort();
        // What both accept, the peer decodes to the same bytes when it accepts it too.
        const auto peer = PeerInflate(data);
        if (peer &&
            !std::equal(peer->begin(), peer->end(), streamed.bytes.begin(), streamed.bytes.end()))
            std::abort();
    }
}

void FuzzLegacy(std::span<const uint8_t> data) {
    if (data.size() < 2) return;
    const uint8_t choice = data[0];
    const int64_t size = (static_cast<int64_t>(data[1]) + 1) * 509;
    TChunkedInput input(data.subspan(2));
    TKeepOutput output;
    try {
        switch ((choice & 7) % 6) {
            case 0:
                Explode(input, output, static_cast<uint16_t>((choice >> 3) & 0x06), size,
                        static_cast<int64_t>(data.size() - 2));
                break;
            case 1:
                Unshrink(input, output);
                break;
            default:
                Unreduce(input, output, (choice & 7) % 6 - 1, size);
                break;
        }
    } catch (const OutputFull&) {
    }
}

void FuzzArchive(std::span<const uint8_t> data, const std::string& folder) {
    const std::string path = folder + "/fuzz.zip";
    WriteFileBytes(path, {data.begin(), data.end()});
    for (const int threads : {1, 2}) {
        TZipReader reader;
        reader.DoProcessMessages = false;
        reader.IncompleteZipMode = izAssumeBad;
        reader.SetThreads(threads);
        reader.Password = "password";
        // A wrong password is not asked again.
        reader.OnBadPassword = [](TZipReader&, int, std::string& newPassword) {
            newPassword.clear();
        };
        try {
            reader.SetZipName(path);
            reader.ReadZip();
            for (int i = 0; i < reader.Count(); ++i) {
                (void)reader.Filename(i);
                (void)reader.FileDateTime(i);
                (void)reader.FileComment(i);
            }
            (void)reader.ZipComment();
            reader.DoAll = true;
            reader.FilesList().Add("*.*");
            reader.Test();
        } catch (const std::exception&) {
            // Refusing a damaged archive is an outcome like any other.
        }
    }
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

void FuzzUpdate(std::span<const uint8_t> data, const std::string& folder) {
    const std::string path = folder + "/update.zip";
    const std::string added = folder + "/added.txt";
    const std::vector<uint8_t> before(data.begin(), data.end());
    WriteFileBytes(path, before);
    WriteFileText(added, "a file added to the archive");
    std::filesystem::create_directories(folder + "/tmp");
    // Failing is raising: an update that adds nothing (the archive holds a newer entry of that
    // name, say) still writes the archive anew.
    bool failed = false;
    try {
        TZipWriter writer;
        writer.DoProcessMessages = false;
        writer.IncompleteZipMode = izAssumeBad;
        writer.SetThreads(2);
        writer.TempPath = folder + "/tmp";
        writer.SetZipName(path);
        writer.FilesList().Add(added);
        writer.Zip();
    } catch (const std::exception&) {
        failed = true;
    }
    if (failed && ReadFileBytes(path) != before) std::abort();
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

}  // namespace tessary::test
