/*
 * Packs one entry's data. Run gets the source bytes, starts the cipher (which writes its header),
 * then stores or deflates through TJobIO, appends the AES authentication code and checks the
 * result against Size and the pre-pass CRC. A source of at most kWholeReadLimit bytes may be read
 * once into a per-thread buffer; a larger encrypted one is summed by a pre-pass and then read
 * again block by block. Every stored byte goes through PutStored, which keeps StoredCRC and hands
 * the bytes to the sink. Load and EncipherPair take the reading, keying and enciphering ahead for
 * a pair, and the loaded_ and enciphered_ flags make Run skip those steps.
 */
#include "archive/PackJob.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

#include "archive/Crc32.h"
#include "archive/Deflate.h"
#include "archive/DeflateIO.h"
#include "archive/ZipExceptions.h"

namespace tessary {

namespace {

// The compressor's two routines, served by the job.
struct TJobIO final : TDeflateIO {
    // Holds only a reference: it lives on Run's stack for the one Deflate call.
    explicit TJobIO(TPackJob& j) : job(j) {}
    int32_t ReadSourceBlock(uint8_t* buffer, int32_t max) override {
        return job.ReadSourceBlock(buffer, max);
    }
    void WriteArchiveBlock(uint8_t* buffer, int32_t count) override {
        job.WriteArchiveBlock(buffer, count);
    }
    TPackJob& job;
};

// One compressor per thread: its window and tables serve every entry the thread packs.
TDeflater& ThreadDeflater() {
    // Made on a thread's first use and kept until that thread ends.
    thread_local std::unique_ptr<TDeflater> deflater;
    if (!deflater) deflater = std::make_unique<TDeflater>();
    return *deflater;
}

}  // namespace

int64_t CipherOverhead(TPackCipher cipher, TAesStrength strength) {
    switch (cipher) {
        case TPackCipher::Traditional:
            return TZipCipher::kHeaderSize;
        case TPackCipher::Aes:
            return static_cast<int64_t>(AesOverhead(strength));
        case TPackCipher::None:
            break;
    }
    return 0;
}

ESourceChanged SourceChanged(const std::string& path) {
    return ESourceChanged("The file changed while it was being zipped: " + path);
}

TPackJob::TPackJob() = default;
TPackJob::~TPackJob() = default;

bool TPackJob::Pairable() const {
    // An Encrypt handler rules pairing out because EncipherPair always uses cipher_ itself.
    return !Folder && Store && Cipher == TPackCipher::Traditional && !Encrypt && Size > 0 &&
           Size <= kPairLimit;
}

// Must come before EncipherPair and Run: Run sees loaded_ and neither reads nor keys again.
void TPackJob::Load(int slot) {
    PrepassCRC = ReadWhole(slot);
    KeyCipher();
    loaded_ = true;
}

void TPackJob::EncipherPair(TPackJob& a, TPackJob& b) {
    TZipCipher::EncryptPair(a.cipher_, a.whole_, static_cast<size_t>(a.Size), b.cipher_, b.whole_,
                            static_cast<size_t>(b.Size));
    // StoreSource then writes these bytes without enciphering them a second time; the header in
    // head_ was formed by KeyCipher and is not touched here.
    a.enciphered_ = true;
    b.enciphered_ = true;
}

void TPackJob::Run(TPackSink& sink, const std::function<void(int32_t)>& onBlock) {
    if (Folder) return;  // a folder entry has no data
    sink_ = &sink;
    onBlock_ = &onBlock;
    // Needed by SumSource and by the block-by-block store; the in-memory path does not use it.
    block_ = std::make_unique<uint8_t[]>(kBlockSize);
    if (Cipher != TPackCipher::None && !loaded_)
        PrepassCRC = Size <= kWholeReadLimit ? ReadWhole(0) : SumSource();
    StartCipher();
    // Reset after the pre-pass, so only the packing pass is summed.
    runningCRC_ = 0xFFFFFFFFu;
    if (Store) {
        StoreSource();
        PackedSize = BytesRead;
    } else {
        TJobIO io(*this);
        PackedSize = ThreadDeflater().Deflate(io, Fields, Level);
    }
    FinishCipher();
    // With the source in memory, Taken does not sum, so the pre-pass value stands in.
    CRC = WholeInMemory ? PrepassCRC : ~runningCRC_;
    StoredCRC = ~storedRunning_;
    Source.reset();
    // whole_ points into the thread's kept buffer, which is not freed here.
    whole_ = nullptr;
    block_.reset();
    // The entry must describe the bytes that went into it.
    if (BytesRead != Size || (Cipher != TPackCipher::None && CRC != PrepassCRC))
        throw SourceChanged(Path);
}

uint32_t TPackJob::ReadWhole(int slot) {
    // A file of moderate size is read once: the CRC and the packing both use these bytes, so
    // the entry always matches what was read.
    // Up to kWholeReadLimit bytes per thread, kept: a new buffer for every file would cost
    // fresh pages each time. The second buffer, for the partner of a pair, takes up to
    // kPairLimit bytes.
    thread_local std::array<std::vector<uint8_t>, 2> buffers;
    std::vector<uint8_t>& buffer = buffers.at(static_cast<size_t>(slot));
    // One byte more than Size is read so growth shows: with Size 100, a 101st byte makes total 101
    // and raises SourceChanged.
    if (buffer.size() < static_cast<size_t>(Size) + 1) buffer.resize(static_cast<size_t>(Size) + 1);
    whole_ = buffer.data();
    int64_t total = 0;
    for (;;) {
        const int32_t n = Source->Read(whole_ + total, static_cast<int32_t>(Size + 1 - total));
        if (Source->File().LastError() != 0) throw EReadError("Read error on " + Path);
        if (n <= 0) break;
        total += n;
        if (total > Size) break;
    }
    if (total != Size) throw SourceChanged(Path);
    WholeInMemory = true;
    wholePos_ = 0;
    // Sums exactly Size bytes; the spare byte is never part of the entry.
    return ~UpdateCRC32(0xFFFFFFFFu, whole_, static_cast<size_t>(Size));
}

uint32_t TPackJob::SumSource() {
    uint32_t crc = 0xFFFFFFFFu;
    int64_t total = 0;
    for (;;) {
        const int32_t n = Source->Read(block_.get(), kBlockSize);
        if (Source->File().LastError() != 0) throw EReadError("Read error on " + Path);
        if (n <= 0) break;
        crc = UpdateCRC32(crc, block_.get(), static_cast<size_t>(n));
        total += n;
    }
    // Checks both the stream's current size and the size it was opened with.
    if (total != Source->Size() || total != Size) throw SourceChanged(Path);
    // Rewinds so that the packing pass reads from the first byte again.
    Source->Seek(0, TSeekOrigin::soBeginning);
    return ~crc;
}

void TPackJob::KeyCipher() {
    // The header depends on PrepassCRC, so this must follow ReadWhole or SumSource.
    cipher_.MakeEncryptHeader(Password, PrepassCRC, RandomHead.data(), head_.data());
}

void TPackJob::StartCipher() {
    // Reset before the header is put, so StoredCRC covers it.
    storedRunning_ = 0xFFFFFFFFu;
    if (Cipher == TPackCipher::Traditional) {
        if (!loaded_) KeyCipher();
        PutStored(head_.data(), static_cast<int32_t>(head_.size()));
    } else if (Cipher == TPackCipher::Aes) {
        const TAesKeys keys = DeriveAesKeys(
            Strength, Password, std::span<const uint8_t>(Salt.data(), AesSaltSize(Strength)));
        uint8_t head[kAesMaxSaltSize + kAesVerifierSize];
        const size_t saltSize = AesSaltSize(Strength);
        std::copy_n(Salt.begin(), saltSize, head);
        std::copy(keys.Verifier.begin(), keys.Verifier.end(), head + saltSize);
        // The AES head is the salt followed by the verifier; its length depends on Strength.
        PutStored(head, static_cast<int32_t>(saltSize + kAesVerifierSize));
        aes_ = std::make_unique<TAesCipher>();
        aes_->Start(keys);
    }
}

void TPackJob::FinishCipher() {
    if (!aes_) return;
    // Comes after all the data; it counts in StoredCRC but not in PackedSize.
    const std::array<uint8_t, kAesAuthCodeSize> code = aes_->AuthCode();
    PutStored(code.data(), static_cast<int32_t>(code.size()));
    aes_.reset();
}

void TPackJob::StoreSource() {
    if (WholeInMemory) {
        // A source in memory is enciphered where it stands, block by block, and goes to the
        // sink in runs of several blocks: fewer, larger writes.
        for (;;) {
            uint8_t* run = nullptr;
            int32_t length = 0;
            // The blocks lie next to each other in whole_, so a run is its first block plus a
            // length. With Size 70000, one run takes 32768, 32768 and 4464 bytes and is written
            // once; the next pass finds length 0.
            while (length < kRunSize) {
                uint8_t* block = nullptr;
                const int32_t n = TakeWhole(kBlockSize, block);
                if (n <= 0) break;
                if (!enciphered_) Encipher(block, n);
                if (run == nullptr) run = block;
                length += n;
            }
            if (length == 0) return;
            PutStored(run, length);
        }
    }
    // A source read from the file, taken block by block.
    for (;;) {
        const int32_t n = ReadSourceBlock(block_.get(), kBlockSize);
        if (n <= 0) return;
        WriteArchiveBlock(block_.get(), n);
    }
}

int32_t TPackJob::TakeWhole(int32_t max, uint8_t*& block) {
    // Negative max counts as 0; 40000 bytes left with a max of 32768 gives 32768.
    const auto n = static_cast<int32_t>(std::min<int64_t>(std::max(max, 0), Size - wholePos_));
    if (n <= 0) return 0;
    block = whole_ + wholePos_;
    wholePos_ += n;
    return Taken(block, n);
}

int32_t TPackJob::ReadSourceBlock(uint8_t* buffer, int32_t size) {
    if (WholeInMemory) {
        uint8_t* taken = nullptr;
        const int32_t n = TakeWhole(size, taken);
        // The compressor reads from its own buffer, so the bytes are copied out of whole_.
        if (n > 0) std::memcpy(buffer, taken, static_cast<size_t>(n));
        return n;
    }
    const int32_t n = Source->Read(buffer, size);
    if (Source->File().LastError() != 0) throw EReadError("Read error");
    if (n <= 0) return 0;
    return Taken(buffer, n);
}

int32_t TPackJob::Taken(const uint8_t* buffer, int32_t n) {
    // A source held in memory was summed by the pre-pass, over these very bytes.
    if (!WholeInMemory) runningCRC_ = UpdateCRC32(runningCRC_, buffer, static_cast<size_t>(n));
    BytesRead += n;
    // onBlock_ may point to an empty function, which is then skipped.
    if (*onBlock_) (*onBlock_)(n);
    return n;
}

int32_t TPackJob::WriteArchiveBlock(uint8_t* buffer, int32_t count) {
    if (count <= 0) return 0;
    // Enciphers in place: the caller's buffer no longer holds plain bytes afterwards.
    Encipher(buffer, count);
    PutStored(buffer, count);
    return count;
}

void TPackJob::Encipher(uint8_t* buffer, int32_t count) {
    if (aes_) {
        aes_->Encrypt(buffer, static_cast<size_t>(count));
    } else if (Cipher == TPackCipher::Traditional) {
        if (Encrypt)
            Encrypt(buffer, count);
        else
            cipher_.EncryptBuffer(buffer, static_cast<size_t>(count));
    }
}

void TPackJob::PutStored(const uint8_t* data, int32_t count) {
    // StoredCRC covers exactly what the sink receives, in order.
    storedRunning_ = UpdateCRC32(storedRunning_, data, static_cast<size_t>(count));
    sink_->Write(data, count);
}

void TPlacedSink::Write(const uint8_t* data, int32_t count) {
    if (count <= 0) return;
    // With OutputBound 1000 and 900 already written, a count of 200 raises SourceChanged.
    if (written_ + count > job_.OutputBound) throw SourceChanged(job_.Path);
    if (stopping_ != nullptr && stopping_->load(std::memory_order_relaxed))
        throw EUserCanceled("Zip stopped");
    // Writes go one after another from DataOffset, so each lands right after the last.
    writeAt_(job_.DataOffset + written_, data, count);
    written_ += count;
}

}  // namespace tessary
