// The AES steps of an extraction on the caller's side (AE-1/AE-2 entries): the salt and
// verifier read before an entry's data, and the answer to a password that does not open it.
// The keys, the deciphering and the authentication code belong to the entry's job.

#include <algorithm>

#include "archive/EntryJob.h"
#include "archive/Extraction.h"
#include "fsutil/LFNFileStream.h"

namespace tessary {

std::optional<TAesEntry> TExtraction::ReadAesStart(const TZipHeaderInfo& h, int64_t& dataStart,
                                                   int64_t& compressed) {
    // DataMethod() let the entry through only with a usable AES block.
    TAesEntry aes;
    aes.Strength = static_cast<TAesStrength>(h.Aes->Strength);
    aes.CheckCrc = h.Aes->Version != 2;
    if (compressed < static_cast<int64_t>(AesOverhead(aes.Strength))) return std::nullopt;
    const auto headSize = static_cast<int32_t>(AesSaltSize(aes.Strength) + kAesVerifierSize);
    ArchiveStream().Seek(dataStart, TSeekOrigin::soBeginning);
    ReadArchive(aes.Head.data(), headSize);
    dataStart += headSize;
    compressed -= static_cast<int64_t>(AesOverhead(aes.Strength));
    return aes;
}

bool TExtraction::AskNewPassword(int index) {
    std::string newPassword = reader_.Password;
    if (reader_.OnBadPassword) reader_.OnBadPassword(reader_, index, newPassword);
    if (!reader_.OnBadPassword || newPassword == reader_.Password) return false;
    reader_.Password = newPassword;
    return true;
}

}  // namespace tessary
