// Writing one new entry: source, stored name, store or deflate, CRC, encryption and the local
// header fix-up, with the two routines through which every byte of entry data flows.

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <span>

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

// Writes a caller-packed entry's stored bytes straight into the archive (or the volume's spill
// file), giving the event loop its turn.
class TZipWriter::TDirectSink final : public TPackSink {
  public:
    explicit TDirectSink(TZipWriter& w) : writer_(w) {}
    void Write(const uint8_t* data, int32_t count) override {
        writer_.WriteOut(data, count);
        if (writer_.DoProcessMessages) writer_.ProcessMessages();
    }

  private:
    TZipWriter& writer_;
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

std::unique_ptr<TLFNFileStream> TZipWriter::OpenSource(const std::string& path) {
    for (;;) {
        try {
            return std::make_unique<TLFNFileStream>(path, fmOpenRead | fmShareDenyNone, false,
                                                    FBufferSize, TFileStream::NoFollow);
        } catch (const EStreamError&) {
            bool retry = false;
            if (OnSkippingFile)
                OnSkippingFile(*this, TSkipReason::srFileOpenError, path, -1, retry);
            if (!retry) return nullptr;
        }
    }
}

bool TZipWriter::ZipOneFile(const std::string& line) {
    TEntryPlan plan;
    std::unique_ptr<TPackJob> job = PrepareEntry(line, plan);
    if (!job) return false;
    ConcludeEntry(plan, *job, true);
    return true;
}

void TZipWriter::DrawRandom(uint8_t* out, size_t count) {
    TRandomSource& source = randomSource_ != nullptr ? *randomSource_ : SystemRandom();
    source.Fill(std::span<uint8_t>(out, count));
}

std::unique_ptr<TPackJob> TZipWriter::PrepareEntry(const std::string& line, TEntryPlan& plan) {
    const bool folder = !line.empty() && line.back() == PathDelim;
    TZipHeaderInfo& h = *FZipHeader;
    std::string path = line;
    int64_t size = 0;
    TFileIdentity sourceId;
    auto job = std::make_unique<TPackJob>();
    job->Path = line;
    job->Folder = folder;

    if (folder) {
        const std::string dir = line.substr(0, line.size() - 1);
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
        if (::lstat(line.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return nullptr;
        if (!S_ISREG(st.st_mode)) {
            ReportRefused(line);  // became a link or special file since the expansion
            return nullptr;
        }
        h.ExternalAttributes = ExternalAttributesOf(st.st_mode, NamePart(line));
        job->Source = OpenSource(line);
        if (!job->Source) return nullptr;
        struct stat opened {};
        if (::fstat(job->Source->FileHandle(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ReportRefused(line);
            return nullptr;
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
    const auto duplicate = [&](const TZipHeaderInfo& header) {
        if (!NameTaken(header)) return false;
        bool retry = false;
        if (OnSkippingFile) OnSkippingFile(*this, TSkipReason::srNoOverwrite, line, -1, retry);
        FTotalBytes -= MultiVolume() ? 2 * size : size;
        return true;
    };
    // A folder whose stored name comes out empty (no paths stored, or the root itself) would
    // give an entry without a name: there is nothing to write for it.
    if (folder && h.FullName().empty()) return nullptr;
    if (duplicate(h)) return nullptr;
    bool skip = false;
    if (OnStartZip) OnStartZip(*this, path, FZipHeader, skip);
    // The handler may have given another header object; none at all leaves the file out.
    if (!FZipHeader) skip = true;
    if (skip) {
        FTotalBytes -= MultiVolume() ? 2 * size : size;
        return nullptr;
    }
    // The handler may have renamed the entry.
    TZipHeaderInfo& e = *FZipHeader;
    e.UncompressedSize = size;  // the size is the source's, whatever object describes it
    if (e.FullName().empty() || duplicate(e)) return nullptr;
    if (HasHighByte(e.FullName()))
        e.Flags |= kFlagUtf8Name;
    else
        e.Flags &= static_cast<uint16_t>(~kFlagUtf8Name);
    // An AES entry carries the AES block in both headers; its method there is settled once the
    // data is written.
    const bool aes = !folder && !Password.empty() && encryption_ != TZipEncryption::Traditional;
    const TAesStrength strength = AesStrengthOf(encryption_);
    e.Aes.reset();
    if (aes) {
        TAesExtra block;
        block.Version = size < kAe2Below ? 2 : 1;
        block.Strength = static_cast<uint8_t>(strength);
        e.Aes = block;
        e.VersionNeeded = std::max(e.VersionNeeded, kAesVersionNeeded);
        e.VersionMadeBy = static_cast<uint16_t>((HostUnix << 8) | kAesVersionNeeded);
    }
    // Both headers carry the same extra field, when the writer makes one.
    e.ExtraFieldLength = static_cast<uint16_t>(NewEntryExtra(e).size());
    e.LocalExtraFieldLength = e.ExtraFieldLength;

    plan.Header = &e;
    plan.EventPath = path;
    plan.Check.Path = line;
    plan.Check.StoredName = e.FullName();
    plan.Check.Folder = folder;
    plan.Check.Source = sourceId;
    if (folder) {
        // A folder entry has no data and no encryption header.
        e.Flags &= static_cast<uint16_t>(~kFlagEncrypted);
        return job;
    }

    const bool encrypted = !Password.empty();
    const bool store = PackLevel == 0 || IsNoCompress(e.FileName());
    // The local header keeps its length when its sizes are filled in after the data, so an entry
    // that may not fit the 32-bit fields gets the Zip64 extra field now: the size is known
    // (fstat), and deflate never grows data by more than this bound.
    const TPackCipher cipher = !encrypted ? TPackCipher::None
                               : aes      ? TPackCipher::Aes
                                          : TPackCipher::Traditional;
    const int64_t bound =
        size + CipherOverhead(cipher, strength) + (store ? 0 : (size >> 12) + (size >> 14) + 64);
    if (bound >= kZip64Limit32) {
        // The Zip64 block comes before the blocks counted above.
        e.Zip64Local = true;
        e.LocalExtraFieldLength =
            static_cast<uint16_t>(e.LocalExtraFieldLength + kZip64LocalExtraSize);
        e.VersionNeeded = std::max(e.VersionNeeded, kZip64Version);
        e.VersionMadeBy =
            std::max(e.VersionMadeBy, static_cast<uint16_t>((HostUnix << 8) | kZip64Version));
    }
    job->Size = size;
    job->Store = store;
    job->Level = PackLevel;
    job->OutputBound = bound;
    job->Fields.Flags = e.Flags;
    job->Fields.InternalAttributes = e.InternalAttributes;
    job->Fields.CompressionMethod = store ? 0 : 8;
    job->Cipher = cipher;
    job->Strength = strength;
    if (encrypted) {
        job->Password = Password;
        // Random bytes are drawn here, in the archive's order, whatever thread packs the entry.
        if (aes) {
            DrawRandom(job->Salt.data(), AesSaltSize(strength));
        } else {
            DrawRandom(job->RandomHead.data(), job->RandomHead.size());
            if (OnEncrypt) {
                job->Encrypt = [this](uint8_t* buffer, int32_t count) {
                    OnEncrypt(*this, buffer, count, Password);
                };
            }
        }
    }
    return job;
}

void TZipWriter::ReportSourceBlock(int64_t size, int32_t n) {
    if (OnFilePercentDone) {
        FFileBytesDone += n;
        auto p = static_cast<int32_t>(Percent64(size, FFileBytesDone));
        // In multi-volume output the second half comes from copying the spill file.
        if (MultiVolume()) p /= 2;
        OnFilePercentDone(*this, p);
    }
    if (OnTotalPercentDone) {
        FBytesDone += n;
        OnTotalPercentDone(*this, static_cast<int>(Percent64(FTotalBytes, FBytesDone)));
    }
}

void TZipWriter::ConcludeEntry(TEntryPlan& plan, TPackJob& job, bool runHere) {
    TZipHeaderInfo& h = *plan.Header;
    TZipEntryCheck& check = plan.Check;
    FFileBytesDone = 0;
    if (job.Folder) {
        FitLocalHeader(h);
        WriteLocalHeader(h);
        check.HeaderOffset = h.RelativeOffset;
        check.DataOffset = h.RelativeOffset + h.LocalHeaderSize();
        check.StoredCRC = 0;
        check.Disk = h.DiskNumberStart;
        newChecks_.push_back(std::move(check));
        if (OnEndZip) OnEndZip(*this, plan.EventPath, 0, 0, 0);
        return;
    }
    // Deletes the spill file of multi-volume output on every way out.
    struct TSpillGuard {
        std::unique_ptr<TSpillFile>& spill;
        ~TSpillGuard() { spill.reset(); }
    } spillGuard{FSpillStream};
    if (MultiVolume()) {
        // The header is written once the data is known; the data waits in a spill file.
        FitLocalHeader(h);
        FSpillStream = std::make_unique<TSpillFile>(TempDirectory(), FBufferSize);
    } else {
        WriteLocalHeader(h);
    }
    if (runHere) {
        TDirectSink sink(*this);
        const int64_t size = job.Size;
        const std::function<void(int32_t)> report = [this, size](int32_t n) {
            ReportSourceBlock(size, n);
        };
        currentJob_ = &job;
        struct TCurrentGuard {
            TPackJob*& current;
            ~TCurrentGuard() { current = nullptr; }
        } currentGuard{currentJob_};
        job.Run(sink, report);
    } else {
        if (job.Error) std::rethrow_exception(job.Error);
        for (const int32_t n : job.Blocks)
            ReportSourceBlock(job.Size, n);
        const auto total = static_cast<int64_t>(job.Output.size());
        for (int64_t done = 0; done < total;) {
            const auto piece = static_cast<int32_t>(std::min<int64_t>(total - done, 1 << 20));
            WriteOut(job.Output.data() + done, piece);
            done += piece;
        }
        job.Output = {};
        if (DoProcessMessages) ProcessMessages();
    }

    const bool encrypted = job.Cipher != TPackCipher::None;
    const bool aes = job.Cipher == TPackCipher::Aes;
    if (job.Store) {
        h.CompressedSize = h.UncompressedSize;
        h.CompressionMethod = 0;
        h.InternalAttributes = 0;
    } else {
        h.CompressedSize = job.PackedSize;
        h.CompressionMethod = job.Fields.CompressionMethod;
        h.InternalAttributes = job.Fields.InternalAttributes;
        h.Flags = job.Fields.Flags;
    }
    // Fix-up: the final CRC and sizes go into the local header, which keeps its length.
    h.CRC32 = job.CRC;
    if (encrypted) {
        h.Flags |= kFlagEncrypted;
        h.CompressedSize += CipherOverhead(job.Cipher, job.Strength);
    }
    if (aes) {
        // Method 99 outside, the method of the data in the AES block; AE-2 shows no CRC.
        h.Aes->Method = h.CompressionMethod;
        h.CompressionMethod = kMethodAesMarker;
        if (h.Aes->Version == 2) h.CRC32 = 0;
    }
    if (!h.Zip64Local && h.CompressedSize >= kZip64Limit32)
        throw EArchiveTooLarge("File too large for the archive: " + job.Path);
    if (MultiVolume()) {
        FinishSpilledEntry(h);
    } else {
        RewriteLocalHeader(h);
    }
    job.Source.reset();

    if (ResetArchiveBitOnZip) FileResetArchiveAttr(plan.EventPath);

    check.HeaderOffset = h.RelativeOffset;
    check.DataOffset = h.RelativeOffset + h.LocalHeaderSize();
    check.StoredSize = h.CompressedSize;
    check.PrepassCRC = encrypted ? job.PrepassCRC : job.CRC;
    check.ReadCRC = job.CRC;
    check.StoredCRC = job.StoredCRC;
    check.HadPrepass = encrypted;
    check.Disk = h.DiskNumberStart;
    newChecks_.push_back(std::move(check));

    if (OnEndZip)
        OnEndZip(*this, plan.EventPath, h.UncompressedSize, h.CompressedSize,
                 FOutStream->Position());
}

int32_t TZipWriter::ReadSourceBlock(uint8_t* buffer, int32_t size) {
    return currentJob_ ? currentJob_->ReadSourceBlock(buffer, size) : 0;
}

int32_t TZipWriter::WriteArchiveBlock(uint8_t* buffer, int32_t size, int32_t count) {
    const int32_t n = size * count;
    if (n <= 0 || !currentJob_) return 0;
    return currentJob_->WriteArchiveBlock(buffer, n);
}

}  // namespace tessary
