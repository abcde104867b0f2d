#include "archive/ExtractContext.h"

#include <algorithm>

#include "archive/Crc32.h"
#include "archive/Explode.h"
#include "archive/Unreduce.h"
#include "archive/Unshrink.h"
#include "archive/ZipReader.h"
#include "fsutil/Percent.h"

namespace tessary {

TExtractContext::TExtractContext(TZipReader& reader)
    : reader_(reader), input_(kBlockSize + 1), output_(kBlockSize + 1) {}

void TExtractContext::ReadArchive(uint8_t* buffer, int32_t count) {
    int32_t got = std::max(reader_.FZipStream->Read(buffer, count), 0);
    while (got < count) {
        // The data goes on at the start of the next volume of a set.
        if (reader_.FNumDisks <= 1 || !reader_.OnGetNextDisk ||
            reader_.FCurrentDisk + 1 >= reader_.FNumDisks) {
            throw EFatalUnzipError("Premature end of file reached");
        }
        reader_.SwapDisk(reader_.FCurrentDisk + 2);
        got += std::max(reader_.FZipStream->Read(buffer + got, count - got), 0);
    }
}

void TExtractContext::BeginEntry(TStream& output, int64_t compressed) {
    out_ = &output;
    remaining_ = std::max<int64_t>(compressed, 0);
    limit_ = std::max<int64_t>(reader_.FCurrentHeader.UncompressedSize, 0);
    written_ = 0;
    aesEntry_ = false;
    reader_.CRCValue = 0xFFFFFFFFu;
}

void TExtractContext::CopyStored() {
    const bool decipher = reader_.FCurrentHeader.Encrypted() || aesEntry_;
    while (remaining_ > 0) {
        reader_.ProcessMessages();
        const auto n = static_cast<int32_t>(std::min<int64_t>(kBlockSize, remaining_));
        remaining_ -= n;
        ReadArchive(output_.data(), n);
        if (decipher) Decipher(output_.data(), n);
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
            return Unreduce(*this, *this, method - 1, limit_);
        case 6:
            return Explode(*this, *this, flags, limit_, compressed);
        default:
            return inflater_.Run(*this, *this);
    }
}

std::span<const uint8_t> TExtractContext::ReadChunk() {
    if (remaining_ <= 0) return {};
    reader_.ProcessMessages();
    const auto n = static_cast<int32_t>(std::min<int64_t>(kBlockSize, remaining_));
    remaining_ -= n;
    ReadArchive(input_.data(), n);
    if (reader_.FCurrentHeader.Encrypted() || aesEntry_) {
        if (reader_.OnDecrypt && !aesEntry_) {
            reader_.OnDecrypt(reader_, input_.data(), n, reader_.Password);
        } else {
            Decipher(input_.data(), n);
        }
    }
    return {input_.data(), static_cast<size_t>(n)};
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
    if (written_ + count > limit_) {
        throw EBiggerThanUncompressed("File is larger than uncompressed size!");
    }
    if (out_->Write(data, count) != count) throw ECantWriteUCF("Cant write uncompressed file");
    reader_.CRCValue = UpdateCRC32(reader_.CRCValue, data, static_cast<size_t>(count));
    written_ += count;
    if (reader_.OnFilePercentDone) {
        reader_.OnFilePercentDone(reader_, static_cast<int>(Percent64(limit_, written_)));
    }
    if (reader_.OnTotalPercentDone) {
        reader_.FBytesDone += count;
        reader_.OnTotalPercentDone(
            reader_, static_cast<int>(Percent64(reader_.FTotalBytes, reader_.FBytesDone)));
    }
}

}  // namespace tessary
