#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/AesCipher.h"
#include "archive/ZipCipher.h"
#include "archive/ZipExceptions.h"
#include "archive/ZipObj.h"
#include "fsutil/LFNFileStream.h"

namespace tessary {

class TDeflater;

// Where a packed entry's stored bytes go: straight into the archive, or into memory until the
// entry's turn comes.
class TPackSink {
  public:
    virtual ~TPackSink() = default;
    // Takes count stored bytes; raises when they can not be written.
    virtual void Write(const uint8_t* data, int32_t count) = 0;
};

// Writes stored bytes at an offset of the archive, on any thread; raises when they can not be
// written.
using TWriteAt = std::function<void(int64_t offset, const uint8_t* data, int32_t count)>;

// How an entry's data is enciphered.
enum class TPackCipher : uint8_t { None, Traditional, Aes };

// Stored bytes the cipher adds around an entry's data: the traditional header, or an AES
// entry's salt, verifier and authentication code.
int64_t CipherOverhead(TPackCipher cipher, TAesStrength strength);

// The failure of an entry whose source did not hold the bytes it was opened with.
ESourceChanged SourceChanged(const std::string& path);

// The data of one new entry, packed by one call on any thread: reads the source, sums its CRC
// (before encryption too, since the traditional header holds part of it), stores or deflates,
// enciphers, and hands the stored bytes to a sink. Everything it needs is handed in when it is
// made and everything it finds is kept in its results, so that jobs of different entries run
// side by side; the entry's headers are written by the caller.
class TPackJob {
  public:
    TPackJob();
    ~TPackJob();
    TPackJob(const TPackJob&) = delete;
    TPackJob& operator=(const TPackJob&) = delete;

    // --- Given ------------------------------------------------------------------------------
    std::string Path;                        // the source, for messages
    std::unique_ptr<TLFNFileStream> Source;  // opened; closed when the data is packed
    int64_t Size = 0;                        // the source's size when it was opened
    bool Folder = false;                     // a folder entry: no data at all
    bool Store = false;                      // stored, else deflated at Level
    int Level = 6;
    TPackCipher Cipher = TPackCipher::None;
    std::string Password;
    // The traditional header's ten random bytes, drawn in the archive's order.
    std::array<uint8_t, TZipCipher::kHeaderSize - 2> RandomHead{};
    TAesStrength Strength = TAesStrength::Aes256;
    std::array<uint8_t, kAesMaxSaltSize> Salt{};  // an AES entry's salt
    // Replaces the traditional cipher for the data (never for its header); only a job run on
    // the caller's thread has one.
    std::function<void(uint8_t* buffer, int32_t count)> Encrypt;
    // The fields the compressor reads and changes (Flags, InternalAttributes,
    // CompressionMethod), on a copy of the entry's header.
    TZipHeaderInfo Fields;
    // Bytes the sink takes at most: the stored size of a stored entry, a deflate bound otherwise.
    int64_t OutputBound = 0;
    // Where the entry's stored bytes begin in the archive when that is known before packing
    // (a stored entry or a folder after entries of known sizes), -1 otherwise: whoever packs it
    // then writes them there, into exactly OutputBound bytes.
    int64_t DataOffset = -1;

    // --- Found ------------------------------------------------------------------------------
    uint32_t PrepassCRC = 0;     // of the source, before packing (encrypted entries)
    uint32_t CRC = 0;            // of the bytes packed
    uint32_t StoredCRC = 0;      // of every stored byte, encryption header and code included
    int64_t BytesRead = 0;       // source bytes packed
    int64_t PackedSize = 0;      // data bytes written, without encryption header and code
    bool WholeInMemory = false;  // the source was read once, into memory

    // Packs the entry into sink. Each block of source bytes taken is told to onBlock (its
    // count), for progress; a compressor of the calling thread's is used. Raises what reading,
    // the sink or the cipher raised, and ESourceChanged when the source did not hold Size bytes
    // or changed between the passes.
    void Run(TPackSink& sink, const std::function<void(int32_t)>& onBlock);

    // --- Two at once ---------------------------------------------------------------------------
    // True when the job may be enciphered beside another on one thread: a stored entry with the
    // traditional cipher (and no handler for it), small enough to be read whole beside another.
    bool Pairable() const;
    // The first steps of Run, taken ahead: reads the source whole into the thread's buffer
    // `slot` (0, or 1 for a second job) and keys the cipher. Raises as Run does.
    void Load(int slot);
    // Enciphers the data of two loaded pairable jobs, their cipher chains in one loop (faster
    // than one after the other on one thread); each job's Run then writes its bytes as alone.
    static void EncipherPair(TPackJob& a, TPackJob& b);

    // One block of the source for the compressor or the store loop, with its CRC and progress.
    int32_t ReadSourceBlock(uint8_t* buffer, int32_t size);
    // Enciphers count bytes where they stand and writes them.
    int32_t WriteArchiveBlock(uint8_t* buffer, int32_t count);

    // --- Held for the pipeline -----------------------------------------------------------------
    std::vector<uint8_t> Output;  // stored bytes kept in memory
    std::vector<int32_t> Blocks;  // source blocks taken, for progress replayed later
    std::exception_ptr Error;     // what the run raised on another thread
    std::atomic<bool> Finished{false};

    // Up to this many source bytes are read once into memory and packed from there.
    static constexpr int64_t kWholeReadLimit = 8 << 20;
    // Up to this many source bytes are enciphered beside another job's.
    static constexpr int64_t kPairLimit = 1 << 20;

  private:
    static constexpr int32_t kBlockSize = 32768;
    // A source in memory goes to the sink in runs of this many bytes at most.
    static constexpr int32_t kRunSize = 8 * kBlockSize;

    // The next at most max bytes of a source held in memory, in place; 0 at its end.
    int32_t TakeWhole(int32_t max, uint8_t*& block);
    uint32_t ReadWhole(int slot);
    uint32_t SumSource();
    void StoreSource();
    // Keys the traditional cipher and forms its enciphered header in head_.
    void KeyCipher();
    void StartCipher();
    void FinishCipher();
    // Enciphers count bytes where they stand.
    void Encipher(uint8_t* buffer, int32_t count);
    void PutStored(const uint8_t* data, int32_t count);
    int32_t Taken(const uint8_t* buffer, int32_t n);

    TPackSink* sink_ = nullptr;
    const std::function<void(int32_t)>* onBlock_ = nullptr;
    // The source read whole: the running thread's buffer, kept from one job to the next.
    uint8_t* whole_ = nullptr;
    int64_t wholePos_ = 0;
    std::unique_ptr<uint8_t[]> block_;
    uint32_t runningCRC_ = 0xFFFFFFFFu;
    uint32_t storedRunning_ = 0xFFFFFFFFu;
    TZipCipher cipher_;
    bool loaded_ = false;      // Load ran: the source is whole in memory, the cipher keyed
    bool enciphered_ = false;  // the data in memory is enciphered already
    std::array<uint8_t, TZipCipher::kHeaderSize> head_{};
    std::unique_ptr<TAesCipher> aes_;
};

// A sink to a job's place in the archive, its DataOffset: it writes no more than the job's
// OutputBound bytes (ESourceChanged), and nothing once stopping is set (EUserCanceled).
class TPlacedSink final : public TPackSink {
  public:
    TPlacedSink(const TPackJob& job, const TWriteAt& writeAt,
                const std::atomic<bool>* stopping = nullptr)
        : job_(job), writeAt_(writeAt), stopping_(stopping) {}
    void Write(const uint8_t* data, int32_t count) override;

  private:
    const TPackJob& job_;
    const TWriteAt& writeAt_;
    const std::atomic<bool>* const stopping_;
    int64_t written_ = 0;
};

}  // namespace tessary
