#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/AesCipher.h"
#include "archive/ExtraFields.h"
#include "archive/ExtractContext.h"
#include "archive/ExtractOutput.h"
#include "archive/ZipCipher.h"

namespace tessary {

// An AES entry's start: the salt and password verifier stored before its data, and the keys once
// the password was checked against them.
struct TAesEntry {
    TAesStrength Strength = TAesStrength::Aes256;
    std::array<uint8_t, kAesMaxSaltSize + kAesVerifierSize> Head{};
    std::optional<TAesKeys> Keys;  // set when the password was checked before the job ran
    bool CheckCrc = true;          // false for AE-2 entries, which store no CRC

    std::span<const uint8_t> Salt() const { return {Head.data(), AesSaltSize(Strength)}; }
    // Derives the keys from password; true (and Keys set) when they match the verifier.
    bool Open(std::string_view password);
};

// The data stage of one file entry: everything needed to decode it into its output file and to
// give that file the target's name, and what came of it. The archive component prepares a job
// on the caller's thread (target, overwrite policy, password check, output file) and concludes
// it there (events, counts, problems); between the two it may run on any thread, as it touches
// nothing but its own fields, its output and the range it reads.
struct TEntryJob {
    // Prepared before the data stage.
    int Index = 0;       // the entry's index in the sorted view
    std::string Target;  // the file's final name
    TExtractOutput Output;
    int64_t DataStart = 0;   // archive offset of the data, after any encryption header
    int64_t Compressed = 0;  // stored bytes from DataStart
    int64_t Limit = 0;       // the entry's uncompressed size
    uint16_t Method = 0;
    uint16_t Flags = 0;
    uint32_t StoredCrc = 0;
    bool Encrypted = false;  // with the traditional cipher
    TZipCipher Cipher;       // keyed and past the encryption header when Encrypted
    std::optional<TAesEntry> Aes;
    std::string Password;  // for an AES entry whose keys are still to be derived
    uint32_t DosTime = 0;
    std::optional<TUtcTime> ModTimeUtc;
    bool RestoreMode = false;  // give the file the entry's attributes
    uint32_t ExternalAttributes = 0;
    uint8_t Host = 0;

    // The outcome.
    bool BadPassword = false;  // the password does not open the AES entry: nothing was done
    bool Authentic = true;     // false when an AES entry's authentication code does not match
    bool Decoded = true;       // false when the data decodes past the entry's size
    bool OutOfMemory = false;  // the decoder could not allocate its tables
    bool WriteFailed = false;  // the output refused a write: the extraction ends
    bool Committed = false;    // the file has its final name
    int CommitError = 0;       // errno when complete data could not take its name
    int64_t Written = 0;
    uint32_t Crc = 0;
    std::exception_ptr Error;  // any other failure (a premature end of the archive, ...)
    std::atomic<bool> Finished{false};

    // With TrackBlocks, every block written (the entry's bytes written after it, and its
    // size), so that the caller can report the blocks on its own thread while the job runs.
    bool TrackBlocks = false;
    std::mutex BlocksMutex;
    std::vector<std::pair<int64_t, int32_t>> Blocks;
    size_t BlocksReported = 0;  // the caller's own count

    // Notes one block written (any thread).
    void NoteBlock(int64_t written, int32_t count);
    // The blocks noted since the last call (the caller's thread).
    std::vector<std::pair<int64_t, int32_t>> NewBlocks();

    // True when the stored CRC is matched (AE-2 entries have none).
    bool CrcMatches() const { return Crc == StoredCrc || (Aes && !Aes->CheckCrc); }
    // True when the data came out whole: decoded to its size with its CRC, and authentic.
    bool DataSound() const { return Decoded && Written == Limit && CrcMatches() && Authentic; }
};

// Decodes the job's data from range into its output with the context, and gives a sound file
// its time, attributes and final name; anything else is discarded. Records the outcome in the
// job and never throws.
void RunEntryJob(TEntryJob& job, TExtractContext& context, TEntryRange& range,
                 TExtractContext::TDecipher decipher, TExtractContext::TBlockWritten blockWritten);

}  // namespace tessary
