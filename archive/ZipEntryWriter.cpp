// Writing one new entry: source, stored name, store or deflate, CRC, encryption and the local
// header fix-up, with the two routines through which every byte of entry data flows.

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <thread>

#include "archive/Crc32.h"
#include "archive/Deflate.h"
#include "archive/ZipExceptions.h"
#include "archive/ZipWriter.h"
#include "fsutil/FileUtil.h"
#include "fsutil/Percent.h"
#include "platform/DosTime.h"
#include "platform/FileAttributes.h"
#include "platform/FileFind.h"

namespace tessary {

namespace {

std::string NamePart(const std::string& path) {
    const size_t cut = path.find_last_of(PathDelim);
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// The folder part without its final separator; the root keeps its separator.
std::string FolderPart(const std::string& path) {
    const size_t cut = path.find_last_of(PathDelim);
    if (cut == std::string::npos) return "";
    if (cut == 0) return path.substr(0, 1);
    return path.substr(0, cut);
}

bool HasHighByte(const std::string& s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) > 127) return true;
    return false;
}

// The modification time for an extended timestamp block, which holds unsigned 32-bit seconds.
std::optional<TUtcTime> TimestampOf(const struct timespec& mtime) {
    if (mtime.tv_sec < 0 || mtime.tv_sec > 0xFFFFFFFFLL) return std::nullopt;
    return TUtcTime{static_cast<int64_t>(mtime.tv_sec), 0};
}

// The key length of an AES setting (of no use for the traditional cipher).
TAesStrength AesStrengthOf(TZipEncryption encryption) {
    switch (encryption) {
        case TZipEncryption::Aes128:
            return TAesStrength::Aes128;
        case TZipEncryption::Aes192:
            return TAesStrength::Aes192;
        case TZipEncryption::Aes256:
        case TZipEncryption::Traditional:
            break;
    }
    return TAesStrength::Aes256;
}

// Files under this size are written as AE-2, whose CRC field is 0: the CRC of a tiny file would
// tell what it holds.
constexpr int64_t kAe2Below = 20;

uint32_t NowAsDos() {
    const uint32_t now = TimeToDosDateTime(std::time(nullptr));
    return now != DosDateTimeInvalid ? now : 0x00210000u;  // 1 January 1980
}

}  // namespace

// Adapts the writer's two data routines to the compressor.
struct TZipWriter::TEntryIO : TDeflateIO {
    explicit TEntryIO(TZipWriter& w) : writer(w) {}
    int32_t ReadSourceBlock(uint8_t* buf, int32_t max) override {
        return writer.ReadSourceBlock(buf, max);
    }
    void WriteArchiveBlock(uint8_t* buf, int32_t count) override {
        writer.WriteArchiveBlock(buf, 1, count);
    }
    TZipWriter& writer;
};

std::string TZipWriter::MakeStoredDirectory(const std::string& path,
                                            const std::string& root) const {
    if (!storePaths_) return "";
    std::string d = FolderPart(path) + PathDelim;
    if (d.size() >= 2 && d[d.size() - 2] == PathDelim) d.pop_back();
    if (!root.empty() && relativePaths_ && d.compare(0, root.size(), root) == 0)
        d = d.size() == root.size() ? std::string() : d.substr(root.size());
    // There is no drive part on this system; only the leading separator goes.
    if (!storeVolumes_ && !d.empty() && d[0] == PathDelim) d.erase(0, 1);
    return d;
}

bool TZipWriter::OpenSource(const std::string& path) {
    for (;;) {
        try {
            FSourceStream = std::make_unique<TLFNFileStream>(
                path, fmOpenRead | fmShareDenyNone, false, FBufferSize, TFileStream::NoFollow);
            return true;
        } catch (const EStreamError&) {
            bool retry = false;
            if (OnSkippingFile)
                OnSkippingFile(*this, TSkipReason::srFileOpenError, path, -1, retry);
            if (!retry) return false;
        }
    }
}

bool TZipWriter::ZipOneFile(const std::string& line) {
    const bool folder = !line.empty() && line.back() == PathDelim;
    FFileBytesDone = 0;
    bytesRead_ = 0;
    wholeInMemory_ = false;
    aesEntry_ = false;
    TZipHeaderInfo& h = *FZipHeader;
    std::string path = line;
    int64_t size = 0;
    TFileIdentity sourceId;

    // Closes the source on every way out.
    struct TSourceGuard {
        std::unique_ptr<TLFNFileStream>& stream;
        ~TSourceGuard() { stream.reset(); }
    } guard{FSourceStream};
    // Deletes the spill file of multi-volume output on every way out.
    struct TSpillGuard {
        std::unique_ptr<TSpillFile>& spill;
        ~TSpillGuard() { spill.reset(); }
    } spillGuard{FSpillStream};

    if (folder) {
        const std::string dir = line.substr(0, line.size() - 1);
        TSearchRec rec;
        struct stat st {};
        if (::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            const uint32_t date = TimeToDosDateTime(st.st_mtim.tv_sec);
            h.LastModTimeDate = date != DosDateTimeInvalid ? date : 0x00210000u;
            h.ExternalAttributes = ExternalAttributesOf(st.st_mode, NamePart(dir));
            if (AddExtendedTimestamp) h.ModTimeUtc = TimestampOf(st.st_mtim);
            sourceId = TFileIdentity::Of(st);
        } else {
            h.LastModTimeDate = NowAsDos();
        }
        h.UncompressedSize = 0;
        h.CompressedSize = 0;
        h.CompressionMethod = 0;
        h.InternalAttributes = 0;
        h.CRC32 = 0;
    } else {
        // Only regular files are packed; a link is never followed.
        struct stat st {};
        if (::lstat(line.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
        if (!S_ISREG(st.st_mode)) {
            ReportRefused(line);  // became a link or special file since the expansion
            return false;
        }
        h.ExternalAttributes = ExternalAttributesOf(st.st_mode, NamePart(line));
        if (!OpenSource(line)) return false;
        struct stat opened {};
        if (::fstat(FSourceStream->FileHandle(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ReportRefused(line);
            return false;
        }
        sourceId = TFileIdentity::Of(opened);
        const uint32_t date = TimeToDosDateTime(opened.st_mtim.tv_sec);
        h.LastModTimeDate = date != DosDateTimeInvalid ? date : 0x00210000u;
        if (AddExtendedTimestamp) h.ModTimeUtc = TimestampOf(opened.st_mtim);
        size = static_cast<int64_t>(opened.st_size);
        h.UncompressedSize = size;
    }

    std::string root = RootDir();
    if (Store83Names) {
        path = ToShortPath(path);
        if (!root.empty()) root = ToShortPath(root);
    }
    if (OEMConvert) OemRecode(path);
    h.SetFileName(folder ? std::string() : NamePart(path));
    h.RelativeOffset = FOutStream->Position();
    h.DiskNumberStart = static_cast<uint32_t>(FCurrentDisk);
    if (!folder) h.InternalAttributes = 2;
    if (storePaths_) h.SetDirectory(MakeStoredDirectory(path, root));
    h.VersionMadeBy = static_cast<uint16_t>((HostUnix << 8) | 20);

    // A second entry of the same stored name is refused.
    const auto duplicate = [&] {
        if (!NameTaken(h)) return false;
        bool retry = false;
        if (OnSkippingFile) OnSkippingFile(*this, TSkipReason::srNoOverwrite, line, -1, retry);
        FTotalBytes -= MultiVolume() ? 2 * size : size;
        return true;
    };
    // A folder whose stored name comes out empty (no paths stored, or the root itself) would
    // give an entry without a name: there is nothing to write for it.
    if (folder && h.FullName().empty()) return false;
    if (duplicate()) return false;
    bool skip = false;
    if (OnStartZip) OnStartZip(*this, path, h, skip);
    if (skip) {
        FTotalBytes -= MultiVolume() ? 2 * size : size;
        return false;
    }
    // The handler may have renamed the entry.
    if (h.FullName().empty() || duplicate()) return false;
    if (HasHighByte(h.FullName()))
        h.Flags |= kFlagUtf8Name;
    else
        h.Flags &= static_cast<uint16_t>(~kFlagUtf8Name);
    // An AES entry carries the AES block in both headers; its method there is settled once the
    // data is written.
    const bool aes = !folder && !Password.empty() && encryption_ != TZipEncryption::Traditional;
    const TAesStrength strength = AesStrengthOf(encryption_);
    h.Aes.reset();
    if (aes) {
        TAesExtra block;
        block.Version = size < kAe2Below ? 2 : 1;
        block.Strength = static_cast<uint8_t>(strength);
        h.Aes = block;
        h.VersionNeeded = std::max(h.VersionNeeded, kAesVersionNeeded);
        h.VersionMadeBy = static_cast<uint16_t>((HostUnix << 8) | kAesVersionNeeded);
    }
    // Both headers carry the same extra field, when the writer makes one.
    h.ExtraFieldLength = static_cast<uint16_t>(NewEntryExtra(h).size());
    h.LocalExtraFieldLength = h.ExtraFieldLength;

    TZipEntryCheck check;
    check.Path = line;
    check.StoredName = h.FullName();
    check.Folder = folder;
    check.Source = sourceId;

    if (folder) {
        // A folder entry has no data and no encryption header.
        h.Flags &= static_cast<uint16_t>(~kFlagEncrypted);
        FitLocalHeader(h);
        WriteLocalHeader(h);
        check.HeaderOffset = h.RelativeOffset;
        check.DataOffset = h.RelativeOffset + h.LocalHeaderSize();
        check.StoredCRC = 0;
        check.Disk = h.DiskNumberStart;
        newChecks_.push_back(std::move(check));
        if (OnEndZip) OnEndZip(*this, path, 0, 0, 0);
        return true;
    }

    const bool encrypted = !Password.empty();
    const bool store = PackLevel == 0 || IsNoCompress(h.FileName());
    // The local header keeps its length when its sizes are filled in after the data, so an entry
    // that may not fit the 32-bit fields gets the Zip64 extra field now: the size is known
    // (fstat), and deflate never grows data by more than this bound.
    const int64_t overhead =
        aes ? static_cast<int64_t>(AesOverhead(strength)) : TZipCipher::kHeaderSize;
    const int64_t bound =
        size + (encrypted ? overhead : 0) + (store ? 0 : (size >> 12) + (size >> 14) + 64);
    if (bound >= kZip64Limit32) {
        // The Zip64 block comes before the blocks counted above.
        h.Zip64Local = true;
        h.LocalExtraFieldLength =
            static_cast<uint16_t>(h.LocalExtraFieldLength + kZip64LocalExtraSize);
        h.VersionNeeded = std::max(h.VersionNeeded, kZip64Version);
        h.VersionMadeBy =
            std::max(h.VersionMadeBy, static_cast<uint16_t>((HostUnix << 8) | kZip64Version));
    }
    uint32_t prepassCRC = 0;
    if (encrypted) {
        prepassCRC = PrecomputeCRC(line);
        h.CRC32 = prepassCRC;
    }
    if (MultiVolume()) {
        // The header is written once the data is known; the data waits in a spill file.
        FitLocalHeader(h);
        FSpillStream = std::make_unique<TSpillFile>(TempDirectory(), FBufferSize);
    } else {
        WriteLocalHeader(h);
    }
    storedCRC_ = 0xFFFFFFFFu;
    if (aes) {
        BeginAesEntry(strength);
    } else if (encrypted) {
        uint8_t header[TZipCipher::kHeaderSize];
        FCipher.MakeEncryptHeader(Password, prepassCRC, header);
        storedCRC_ = UpdateCRC32(storedCRC_, header, sizeof header);
        WriteOut(header, sizeof header);
    }

    CRCValue = 0xFFFFFFFFu;
    if (store) {
        StoreSource();
        h.CompressedSize = h.UncompressedSize;
        h.CompressionMethod = 0;
        h.InternalAttributes = 0;
    } else {
        h.CompressionMethod = 8;
        TEntryIO io(*this);
        h.CompressedSize = FDeflater->Deflate(io, h, PackLevel);
    }
    if (aes) FinishAesEntry();
    CRCValue = wholeInMemory_ ? prepassCRC : ~CRCValue;
    // The entry must describe the bytes that went into it.
    if (bytesRead_ != size || (encrypted && CRCValue != prepassCRC))
        throw ESourceChanged("The file changed while it was being zipped: " + line);

    // Fix-up: the final CRC and sizes go into the local header, which keeps its length.
    h.CRC32 = CRCValue;
    if (encrypted) {
        h.Flags |= kFlagEncrypted;
        h.CompressedSize += overhead;
    }
    if (aes) {
        // Method 99 outside, the method of the data in the AES block; AE-2 shows no CRC.
        h.Aes->Method = h.CompressionMethod;
        h.CompressionMethod = kMethodAesMarker;
        if (h.Aes->Version == 2) h.CRC32 = 0;
    }
    if (!h.Zip64Local && h.CompressedSize >= kZip64Limit32)
        throw EArchiveTooLarge("File too large for the archive: " + line);
    if (MultiVolume()) {
        FinishSpilledEntry(h);
    } else {
        RewriteLocalHeader(h);
    }
    FSourceStream.reset();
    wholeInMemory_ = false;

    if (ResetArchiveBitOnZip) FileResetArchiveAttr(path);

    check.HeaderOffset = h.RelativeOffset;
    check.DataOffset = h.RelativeOffset + h.LocalHeaderSize();
    check.StoredSize = h.CompressedSize;
    check.PrepassCRC = encrypted ? prepassCRC : CRCValue;
    check.ReadCRC = CRCValue;
    check.StoredCRC = ~storedCRC_;
    check.HadPrepass = encrypted;
    check.Disk = h.DiskNumberStart;
    newChecks_.push_back(std::move(check));

    if (OnEndZip)
        OnEndZip(*this, path, h.UncompressedSize, h.CompressedSize, FOutStream->Position());
    return true;
}

uint32_t TZipWriter::PrecomputeCRC(const std::string& path) {
    const int64_t size = FZipHeader->UncompressedSize;
    const auto changed = [&] {
        return ESourceChanged("The file changed while it was being zipped: " + path);
    };
    if (size <= kWholeReadLimit) {
        // A file of moderate size is read once: the CRC and the packing both use these bytes,
        // so the entry always matches what was read.
        if (whole_.size() < static_cast<size_t>(size) + 1) whole_.resize(size + 1);
        int64_t total = 0;
        for (;;) {
            const int32_t n =
                FSourceStream->Read(whole_.data() + total, static_cast<int32_t>(size + 1 - total));
            if (FSourceStream->File().LastError() != 0) throw EReadError("Read error on " + path);
            if (n <= 0) break;
            total += n;
            if (total > size) break;
        }
        if (total != size) throw changed();
        wholeInMemory_ = true;
        wholePos_ = 0;
        return ~UpdateCRC32(0xFFFFFFFFu, whole_.data(), static_cast<size_t>(size));
    }
    uint32_t crc = 0xFFFFFFFFu;
    int64_t total = 0;
    for (;;) {
        const int32_t n = FSourceStream->Read(ioBuffer_.get(), kBlockSize);
        if (FSourceStream->File().LastError() != 0) throw EReadError("Read error on " + path);
        if (n <= 0) break;
        crc = UpdateCRC32(crc, ioBuffer_.get(), static_cast<size_t>(n));
        total += n;
    }
    if (total != FSourceStream->Size() || total != size) throw changed();
    FSourceStream->Seek(0, TSeekOrigin::soBeginning);
    return ~crc;
}

void TZipWriter::StoreSource() {
    for (;;) {
        // A source already in memory is encrypted where it stands: nothing reads it again.
        uint8_t* block = ioBuffer_.get();
        const int32_t n =
            wholeInMemory_ ? TakeWholeBlock(block, kBlockSize) : ReadSourceBlock(block, kBlockSize);
        if (n == 0) break;
        WriteArchiveBlock(block, 1, n);
    }
}

int32_t TZipWriter::TakeWholeBlock(uint8_t*& block, int32_t size) {
    const int64_t left = int64_t{FZipHeader->UncompressedSize} - wholePos_;
    const auto n = static_cast<int32_t>(std::min<int64_t>(std::max(size, 0), left));
    if (n <= 0) return 0;
    block = whole_.data() + wholePos_;
    wholePos_ += n;
    return SourceBlockRead(block, n);
}

int32_t TZipWriter::ReadSourceBlock(uint8_t* buffer, int32_t size) {
    int32_t n = 0;
    if (wholeInMemory_) {
        const int64_t left = int64_t{FZipHeader->UncompressedSize} - wholePos_;
        n = static_cast<int32_t>(std::min<int64_t>(std::max(size, 0), left));
        if (n > 0) std::memcpy(buffer, whole_.data() + wholePos_, static_cast<size_t>(n));
        wholePos_ += n;
    } else {
        n = FSourceStream->Read(buffer, size);
        if (FSourceStream->File().LastError() != 0) throw EReadError("Read error");
    }
    if (n <= 0) return 0;
    return SourceBlockRead(buffer, n);
}

int32_t TZipWriter::SourceBlockRead(const uint8_t* buffer, int32_t n) {
    if (OnFilePercentDone) {
        FFileBytesDone += n;
        auto p = static_cast<int32_t>(Percent64(FZipHeader->UncompressedSize, FFileBytesDone));
        // In multi-volume output the second half comes from copying the spill file.
        if (MultiVolume()) p /= 2;
        OnFilePercentDone(*this, p);
    }
    if (OnTotalPercentDone) {
        FBytesDone += n;
        OnTotalPercentDone(*this, static_cast<int>(Percent64(FTotalBytes, FBytesDone)));
    }
    // A source held in memory was summed by the pre-pass, over these very bytes.
    if (!wholeInMemory_) CRCValue = UpdateCRC32(CRCValue, buffer, static_cast<size_t>(n));
    bytesRead_ += n;
    return n;
}

int32_t TZipWriter::WriteArchiveBlock(uint8_t* buffer, int32_t size, int32_t count) {
    const int32_t n = size * count;
    if (n <= 0) return 0;
    if (aesEntry_) {
        aesWriter_->Encrypt(buffer, static_cast<size_t>(n));
    } else if (!Password.empty()) {
        if (OnEncrypt)
            OnEncrypt(*this, buffer, n, Password);
        else
            FCipher.EncryptBuffer(buffer, static_cast<size_t>(n));
    }
    storedCRC_ = UpdateCRC32(storedCRC_, buffer, static_cast<size_t>(n));
    WriteOut(buffer, n);
    if (DoProcessMessages) ProcessMessages();
    return n;
}

void TZipWriter::BeginAesEntry(TAesStrength strength) {
    // The keys come from threads that derive them ahead, while entries are packed.
    if (!aesKeys_ || !aesKeys_->Serves(strength, Password)) {
        aesKeys_.reset();
        aesKeys_ = std::make_unique<TAesKeySupply>(
            strength, Password, std::max(std::thread::hardware_concurrency(), 1u));
    }
    const TAesKeySupply::TItem made = aesKeys_->Take();
    const TAesKeys& keys = made.Keys;
    uint8_t head[kAesMaxSaltSize + kAesVerifierSize];
    const size_t saltSize = AesSaltSize(strength);
    std::copy_n(made.Salt.begin(), saltSize, head);
    std::copy(keys.Verifier.begin(), keys.Verifier.end(), head + saltSize);
    const auto length = static_cast<int32_t>(saltSize + kAesVerifierSize);
    storedCRC_ = UpdateCRC32(storedCRC_, head, static_cast<size_t>(length));
    WriteOut(head, length);
    if (!aesWriter_) aesWriter_ = std::make_unique<TAesCipher>();
    aesWriter_->Start(keys);
    aesEntry_ = true;
}

void TZipWriter::FinishAesEntry() {
    aesEntry_ = false;
    const std::array<uint8_t, kAesAuthCodeSize> code = aesWriter_->AuthCode();
    storedCRC_ = UpdateCRC32(storedCRC_, code.data(), code.size());
    WriteOut(code.data(), static_cast<int32_t>(code.size()));
}

}  // namespace tessary
