// The new entries of a Zip call: source, stored name, store or deflate, CRC, encryption and the
// local header fix-up, with the two routines through which every byte of entry data flows.

#include "archive/ZipWriteEntry.h"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <deque>
#include <optional>
#include <span>

#include "archive/PackPipeline.h"
#include "archive/ZipExceptions.h"
#include "archive/ZipWriteDirectory.h"
#include "archive/ZipWriteExpand.h"
#include "archive/ZipWriteOutput.h"
#include "archive/ZipWriteProgress.h"
#include "archive/ZipWriteRecords.h"
#include "archive/ZipWriteVolumes.h"
#include "platform/AbsentFeatures.h"
#include "platform/DosTime.h"
#include "platform/FileAttributes.h"
#include "platform/Fs.h"
#include "platform/Path.h"

namespace tessary {

namespace {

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

// The DOS stamp of a time; 1 January 1980 for one the format can not hold.
uint32_t DosStampOf(std::time_t time) {
    const uint32_t stamp = TimeToDosDateTime(time);
    return stamp != DosDateTimeInvalid ? stamp : 0x00210000u;
}

// Where the entries handed to the pipeline stand in the archive, as long as that is known before
// they are packed: every entry before them, back to the last one written, has a known size
// (stored data, or none at all). A deflated entry hides the places of those after it until it
// is written.
class TPlacement {
  public:
    explicit TPlacement(int64_t position) : end_(position) {}
    // An entry of span bytes (local header and stored data; -1: known only once packed) is
    // handed over: its offset in the archive, -1 when not known.
    int64_t Add(int64_t span) {
        if (span < 0) {
            ++unknown_;
            end_ = -1;
            return -1;
        }
        knownAhead_ += span;
        const int64_t offset = end_;
        if (end_ >= 0) end_ += span;
        return offset;
    }
    // The oldest entry, of span bytes as for Add, was written, up to position.
    void Written(int64_t span, int64_t position) {
        if (span >= 0) {
            knownAhead_ -= span;
        } else if (--unknown_ == 0) {
            end_ = position + knownAhead_;
        }
    }

  private:
    int64_t end_;             // where the entries handed over end, -1 while not known
    int unknown_ = 0;         // entries handed over whose size is not known yet
    int64_t knownAhead_ = 0;  // bytes of the entries handed over whose size is known
};

}  // namespace

// Writes a caller-packed entry's stored bytes straight into the archive (or the volume's spill
// file), giving the event loop its turn.
class TEntryPacker::TDirectSink final : public TPackSink {
  public:
    TDirectSink(TEntryPacker& packer, TSpillFile* spill) : packer_(packer), spill_(spill) {}
    void Write(const uint8_t* data, int32_t count) override {
        packer_.PutData(spill_, data, count);
        packer_.progress_.LetEventsRun();
    }

  private:
    TEntryPacker& packer_;
    TSpillFile* const spill_;
};

// Writes a caller-packed entry's stored bytes at its place in the archive, giving the event loop
// its turn.
class TEntryPacker::TPlacedHereSink final : public TPackSink {
  public:
    TPlacedHereSink(TEntryPacker& packer, const TPackJob& job)
        : packer_(packer),
          writeAt_([&packer](int64_t offset, const uint8_t* data, int32_t count) {
              packer.output_.WriteAt(offset, data, count);
          }),
          placed_(job, writeAt_) {}
    void Write(const uint8_t* data, int32_t count) override {
        placed_.Write(data, count);
        packer_.progress_.LetEventsRun();
    }

  private:
    TEntryPacker& packer_;
    const TWriteAt writeAt_;
    TPlacedSink placed_;
};

TEntryPacker::TEntryPacker(TZipWriter& writer, TZipOutput& output, const TEntryRecords& records,
                           TVolumeWriter& volumes, TNewDirectory& directory, TZipProgress& progress,
                           TStrings* disposeList)
    : w_(writer),
      output_(output),
      records_(records),
      volumes_(volumes),
      directory_(directory),
      progress_(progress),
      disposeList_(disposeList) {}

TEntryPacker::~TEntryPacker() = default;

void TEntryPacker::WriteNewFiles() {
    if (w_.FilesList().Count() == 0) return;
    bool stopNow = false;
    if (w_.OnStartZipInfo) {
        w_.OnStartZipInfo(w_, w_.FilesList().Count(), progress_.TotalBytes(),
                          directory_.EndRecord(), stopNow);
    }
    if (stopNow) throw EUserCanceled("User canceled Zip operation");
    // Every byte is counted when read from its source and again when copied from the spill file.
    if (volumes_.Active()) progress_.CountTwice();
    // A set of volumes is written one entry after the other (each entry's size decides where
    // the next begins), and an encryption handler runs on the caller's thread.
    const unsigned threads = w_.EffectiveThreads();
    if (threads > 1 && !volumes_.Active() && !(w_.OnEncrypt && !w_.Password.empty())) {
        WriteNewFilesInParallel(threads);
        return;
    }
    const int count = w_.FilesList().Count();
    for (int i = 0; i < count; ++i)
        PackLine(i);
}

void TEntryPacker::WriteNewFilesInParallel(unsigned threads) {
    // In the single archive file, a worker writes an entry whose place is known straight there.
    TWriteAt writeAt;
    if (output_.WritesAtOffsets()) {
        writeAt = [this](int64_t offset, const uint8_t* data, int32_t count) {
            output_.WriteAt(offset, data, count);
        };
    }
    TPlacement placement(output_.Position());
    TPackPipeline pipeline(threads - 1, TZipWriter::kPackMemoryBudget, writeAt);
    std::deque<TEntryPlan> plans;  // beside the pipeline's jobs, in the same order
    const int count = w_.FilesList().Count();
    int next = 0;
    while (next < count || pipeline.Pending() > 0) {
        // Entries are prepared ahead, so that the workers have entries to pack.
        while (next < count && pipeline.MayTakeMore()) {
            TEntryPlan plan = NewPlan(next);
            std::unique_ptr<TPackJob> job = PrepareEntry(w_.FilesList()[next], plan);
            if (job) {
                // The name is taken now; the entry joins the directory when it is written.
                directory_.Reserve(plan.Owned->FullName());
                const int32_t header = plan.Header->LocalHeaderSize();
                if (job->Folder)
                    plan.Span = header;
                else if (job->Store)
                    plan.Span = header + job->OutputBound;
                const int64_t offset = placement.Add(plan.Span);
                if (writeAt && offset >= 0) job->DataOffset = offset + header;
                plans.push_back(std::move(plan));
                pipeline.Submit(std::move(job));
            }
            ++next;
        }
        if (pipeline.Pending() == 0) continue;
        const TPackPipeline::TClaim claim = pipeline.ClaimOldest(next < count);
        if (claim == TPackPipeline::TClaim::PrepareMore) continue;
        TEntryPlan& plan = plans.front();
        ConcludeEntry(plan, pipeline.Oldest(), claim == TPackPipeline::TClaim::RunHere);
        placement.Written(plan.Span, output_.Position());
        pipeline.PopOldest();
        directory_.Unreserve(plan.Owned->FullName());
        Register(plan);
        plans.pop_front();
    }
}

bool TEntryPacker::PackLine(int line) {
    TEntryPlan plan = NewPlan(line);
    {
        const std::string text = w_.FilesList()[line];
        const std::unique_ptr<TPackJob> job = PrepareEntry(text, plan);
        if (!job) return false;
        ConcludeEntry(plan, *job, true);
    }
    Register(plan);
    return true;
}

TEntryPacker::TEntryPlan TEntryPacker::NewPlan(int line) const {
    TEntryPlan plan;
    plan.Owned = std::make_unique<TZipHeaderInfo>();
    plan.Owned->OEMConvert = w_.OEMConvert;
    plan.Line = line;
    return plan;
}

void TEntryPacker::Register(TEntryPlan& plan) {
    directory_.AddNew(std::move(plan.Owned));
    if (disposeList_ && plan.Line >= 0) disposeList_->Add(w_.FilesList()[plan.Line]);
}

std::unique_ptr<TLFNFileStream> TEntryPacker::OpenSource(const std::string& path) {
    for (;;) {
        try {
            return std::make_unique<TLFNFileStream>(path, fmOpenRead | fmShareDenyNone, false,
                                                    w_.FBufferSize, TFileStream::NoFollow);
        } catch (const EStreamError&) {
            bool retry = false;
            if (w_.OnSkippingFile)
                w_.OnSkippingFile(w_, TSkipReason::srFileOpenError, path, -1, retry);
            if (!retry) return nullptr;
        }
    }
}

void TEntryPacker::DrawRandom(uint8_t* out, size_t count) {
    TRandomSource& source = w_.randomSource_ != nullptr ? *w_.randomSource_ : SystemRandom();
    source.Fill(std::span<uint8_t>(out, count));
}

std::unique_ptr<TPackJob> TEntryPacker::PrepareEntry(const std::string& line, TEntryPlan& plan) {
    const bool folder = !line.empty() && line.back() == PathDelim;
    TZipHeaderInfo& h = *plan.Owned;
    std::string path = line;
    int64_t size = 0;
    TFileIdentity sourceId;
    auto job = std::make_unique<TPackJob>();
    job->Path = line;
    job->Folder = folder;

    if (folder) {
        const std::string dir = line.substr(0, line.size() - 1);
        struct stat st {};
        if (!sys::LStat(dir, st) && S_ISDIR(st.st_mode)) {
            h.LastModTimeDate = DosStampOf(st.st_mtim.tv_sec);
            h.ExternalAttributes = ExternalAttributesOf(st.st_mode, NameOf(dir));
            if (w_.AddExtendedTimestamp) h.ModTimeUtc = TimestampOf(st.st_mtim);
            sourceId = TFileIdentity::Of(st);
        } else {
            h.LastModTimeDate = DosStampOf(std::time(nullptr));
        }
        h.UncompressedSize = 0;
        h.CompressedSize = 0;
        h.CompressionMethod = 0;
        h.InternalAttributes = 0;
        h.CRC32 = 0;
    } else {
        // Only regular files are packed; a link is never followed.
        struct stat st {};
        if (sys::LStat(line, st) || S_ISDIR(st.st_mode)) return nullptr;
        if (!S_ISREG(st.st_mode)) {
            ReportRefused(w_, line);  // became a link or special file since the expansion
            return nullptr;
        }
        h.ExternalAttributes = ExternalAttributesOf(st.st_mode, NameOf(line));
        job->Source = OpenSource(line);
        if (!job->Source) return nullptr;
        struct stat opened {};
        if (sys::FStat(job->Source->FileHandle(), opened) || !S_ISREG(opened.st_mode)) {
            ReportRefused(w_, line);
            return nullptr;
        }
        sourceId = TFileIdentity::Of(opened);
        h.LastModTimeDate = DosStampOf(opened.st_mtim.tv_sec);
        if (w_.AddExtendedTimestamp) h.ModTimeUtc = TimestampOf(opened.st_mtim);
        size = static_cast<int64_t>(opened.st_size);
        h.UncompressedSize = size;
    }

    std::string root = w_.RootDir();
    if (w_.Store83Names) {
        path = ToShortPath(path);
        if (!root.empty()) root = ToShortPath(root);
    }
    if (w_.OEMConvert) OemRecode(path);
    h.SetFileName(folder ? std::string() : NameOf(path));
    h.RelativeOffset = output_.Position();
    h.DiskNumberStart = static_cast<uint32_t>(volumes_.Disk());
    if (!folder) h.InternalAttributes = 2;
    if (w_.storePaths_) h.SetDirectory(w_.MakeStoredDirectory(path, root));
    h.VersionMadeBy = static_cast<uint16_t>((HostUnix << 8) | 20);

    // A second entry of the same stored name is refused.
    const auto duplicate = [&](const TZipHeaderInfo& header) {
        if (!directory_.NameTaken(header)) return false;
        bool retry = false;
        if (w_.OnSkippingFile) w_.OnSkippingFile(w_, TSkipReason::srNoOverwrite, line, -1, retry);
        progress_.LeaveOut(size);
        return true;
    };
    // A folder whose stored name comes out empty (no paths stored, or the root itself) would
    // give an entry without a name: there is nothing to write for it.
    if (folder && h.FullName().empty()) return nullptr;
    if (duplicate(h)) return nullptr;
    bool skip = false;
    if (w_.OnStartZip) w_.OnStartZip(w_, path, plan.Owned, skip);
    // The handler may have given another header object; none at all leaves the file out.
    if (!plan.Owned) skip = true;
    if (skip) {
        progress_.LeaveOut(size);
        return nullptr;
    }
    // The handler may have renamed the entry.
    TZipHeaderInfo& e = *plan.Owned;
    e.UncompressedSize = size;  // the size is the source's, whatever object describes it
    if (e.FullName().empty() || duplicate(e)) return nullptr;
    if (HasHighByte(e.FullName()))
        e.Flags |= kFlagUtf8Name;
    else
        e.Flags &= static_cast<uint16_t>(~kFlagUtf8Name);
    // An AES entry carries the AES block in both headers; its method there is settled once the
    // data is written.
    const bool aes =
        !folder && !w_.Password.empty() && w_.encryption_ != TZipEncryption::Traditional;
    const TAesStrength strength = AesStrengthOf(w_.encryption_);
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
    e.ExtraFieldLength = static_cast<uint16_t>(records_.NewEntryExtra(e).size());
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

    const bool encrypted = !w_.Password.empty();
    const bool store = w_.PackLevel == 0 || w_.IsNoCompress(e.FileName());
    // The local header keeps its length when its sizes are filled in after the data, so an entry
    // that may not fit the 32-bit fields gets the Zip64 extra field now: the size is known
    // (the opened source's status), and deflate never grows data by more than this bound.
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
    job->Level = w_.PackLevel;
    job->OutputBound = bound;
    job->Fields.Flags = e.Flags;
    job->Fields.InternalAttributes = e.InternalAttributes;
    job->Fields.CompressionMethod = store ? 0 : 8;
    job->Cipher = cipher;
    job->Strength = strength;
    if (encrypted) {
        job->Password = w_.Password;
        // Random bytes are drawn here, in the archive's order, whatever thread packs the entry.
        if (aes) {
            DrawRandom(job->Salt.data(), AesSaltSize(strength));
        } else {
            DrawRandom(job->RandomHead.data(), job->RandomHead.size());
            if (w_.OnEncrypt) {
                job->Encrypt = [this](uint8_t* buffer, int32_t count) {
                    w_.OnEncrypt(w_, buffer, count, w_.Password);
                };
            }
        }
    }
    return job;
}

void TEntryPacker::PutData(TSpillFile* spill, const uint8_t* data, int32_t count) {
    if (spill != nullptr)
        TZipOutput::WriteTo(spill->Stream(), data, count);
    else
        output_.Write(data, count);
}

void TEntryPacker::ConcludeFolder(TEntryPlan& plan, const TPackJob& job) {
    TZipHeaderInfo& h = *plan.Header;
    TZipEntryCheck& check = plan.Check;
    if (job.DataOffset >= 0) {
        WritePlacedHeader(h, job);
    } else {
        volumes_.FitLocalHeader(h);
        records_.WriteLocalHeader(h, output_);
    }
    check.HeaderOffset = h.RelativeOffset;
    check.DataOffset = h.RelativeOffset + h.LocalHeaderSize();
    check.StoredCRC = 0;
    check.Disk = h.DiskNumberStart;
    directory_.AddCheck(std::move(check));
    if (w_.OnEndZip) w_.OnEndZip(w_, plan.EventPath, 0, 0, 0);
}

void TEntryPacker::ConcludeEntry(TEntryPlan& plan, TPackJob& job, bool runHere) {
    progress_.StartFile();
    if (job.Folder) {
        ConcludeFolder(plan, job);
        return;
    }
    TZipHeaderInfo& h = *plan.Header;
    if (job.DataOffset >= 0) {
        ConcludePlaced(h, job, runHere);
        ConcludeChecked(plan, job);
        return;
    }
    // Multi-volume output: the header is written once the data is known; the data waits in a
    // spill file, deleted on every way out.
    std::unique_ptr<TSpillFile> spill;
    if (volumes_.Active()) {
        volumes_.FitLocalHeader(h);
        spill = volumes_.OpenSpill();
    } else {
        records_.WriteLocalHeader(h, output_);
    }
    if (runHere) {
        TDirectSink sink(*this, spill.get());
        RunHere(job, sink);
    } else {
        TakePacked(job);
        const auto total = static_cast<int64_t>(job.Output.size());
        for (int64_t done = 0; done < total;) {
            const auto piece = static_cast<int32_t>(std::min<int64_t>(total - done, 1 << 20));
            PutData(spill.get(), job.Output.data() + done, piece);
            done += piece;
        }
        job.Output = {};
    }

    FixHeader(h, job);
    if (spill) {
        volumes_.FinishSpilledEntry(h, std::move(spill), progress_);
    } else {
        records_.RewriteLocalHeader(h, output_);
    }
    ConcludeChecked(plan, job);
}

void TEntryPacker::RunHere(TPackJob& job, TPackSink& sink) {
    const int64_t size = job.Size;
    const std::function<void(int32_t)> report = [this, size](int32_t n) {
        progress_.SourceBlock(size, n);
    };
    currentJob_ = &job;
    struct TCurrentGuard {
        TPackJob*& current;
        ~TCurrentGuard() { current = nullptr; }
    } currentGuard{currentJob_};
    job.Run(sink, report);
}

void TEntryPacker::TakePacked(const TPackJob& job) {
    if (job.Error) std::rethrow_exception(job.Error);
    for (const int32_t n : job.Blocks)
        progress_.SourceBlock(job.Size, n);
    progress_.LetEventsRun();
}

namespace {

// The archive would not hold what its headers say: the Zip fails rather than write it.
[[noreturn]] void ThrowPlacedWrongly(const TPackJob& job) {
    throw EWriteError("Entry placed wrongly in the archive: " + job.Path);
}

}  // namespace

void TEntryPacker::ConcludePlaced(TZipHeaderInfo& h, TPackJob& job, bool runHere) {
    // The entry begins here, and its data where its place was reckoned: the stream passes over
    // both once the data is there and its header written in front of it.
    const int64_t at = output_.Position();
    if (at + h.LocalHeaderSize() != job.DataOffset) ThrowPlacedWrongly(job);
    if (runHere) {
        TPlacedHereSink sink(*this, job);
        RunHere(job, sink);
    } else {
        TakePacked(job);
    }
    FixHeader(h, job);
    WritePlacedHeader(h, job);
}

void TEntryPacker::WritePlacedHeader(TZipHeaderInfo& h, const TPackJob& job) {
    const int64_t at = output_.Position();
    const std::vector<uint8_t> header = records_.PlaceLocalHeader(h, at);
    const int64_t data = job.Folder ? 0 : job.OutputBound;
    if (at + static_cast<int64_t>(header.size()) != job.DataOffset ||
        (!job.Folder && h.CompressedSize != data))
        ThrowPlacedWrongly(job);
    output_.WriteAt(at, header.data(), static_cast<int32_t>(header.size()));
    output_.Skip(static_cast<int64_t>(header.size()) + data);
}

void TEntryPacker::ConcludeChecked(TEntryPlan& plan, TPackJob& job) {
    TZipHeaderInfo& h = *plan.Header;
    job.Source.reset();

    if (w_.ResetArchiveBitOnZip) FileResetArchiveAttr(plan.EventPath);

    const bool encrypted = job.Cipher != TPackCipher::None;
    TZipEntryCheck& check = plan.Check;
    check.HeaderOffset = h.RelativeOffset;
    check.DataOffset = h.RelativeOffset + h.LocalHeaderSize();
    check.StoredSize = h.CompressedSize;
    check.PrepassCRC = encrypted ? job.PrepassCRC : job.CRC;
    check.ReadCRC = job.CRC;
    check.StoredCRC = job.StoredCRC;
    check.HadPrepass = encrypted;
    check.Disk = h.DiskNumberStart;
    directory_.AddCheck(std::move(check));

    if (w_.OnEndZip)
        w_.OnEndZip(w_, plan.EventPath, h.UncompressedSize, h.CompressedSize, output_.Position());
}

void TEntryPacker::FixHeader(TZipHeaderInfo& h, const TPackJob& job) {
    FillHeader(h, job);
    if (!h.Zip64Local && h.CompressedSize >= kZip64Limit32)
        throw EArchiveTooLarge("File too large for the archive: " + job.Path);
}

void TEntryPacker::FillHeader(TZipHeaderInfo& h, const TPackJob& job) {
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
    // The final CRC and sizes go into the local header, which keeps its length.
    h.CRC32 = job.CRC;
    if (job.Cipher != TPackCipher::None) {
        h.Flags |= kFlagEncrypted;
        h.CompressedSize += CipherOverhead(job.Cipher, job.Strength);
    }
    if (job.Cipher == TPackCipher::Aes) {
        // Method 99 outside, the method of the data in the AES block; AE-2 shows no CRC.
        h.Aes->Method = h.CompressionMethod;
        h.CompressionMethod = kMethodAesMarker;
        if (h.Aes->Version == 2) h.CRC32 = 0;
    }
}

int32_t TEntryPacker::ReadSourceBlock(uint8_t* buffer, int32_t size) {
    return currentJob_ ? currentJob_->ReadSourceBlock(buffer, size) : 0;
}

int32_t TEntryPacker::WriteArchiveBlock(uint8_t* buffer, int32_t count) {
    return currentJob_ ? currentJob_->WriteArchiveBlock(buffer, count) : 0;
}

}  // namespace tessary
