// The AES steps of an extraction (AE-1/AE-2 entries): the password check by the verifier, the
// decipher step, and the authentication code checked before an entry's file is kept.

#include <algorithm>
#include <array>

#include "archive/ExtractContext.h"
#include "archive/ZipReader.h"

namespace tessary {

std::optional<TAesKeys> TZipReader::CheckAesPassword(TExtractContext& context, int index,
                                                     int64_t& dataStart, int64_t& compressed) {
    const TZipHeaderInfo& h = FCurrentHeader;
    // DataMethod() let the entry through only with a usable AES block.
    const auto strength = static_cast<TAesStrength>(h.Aes->Strength);
    const auto saltSize = static_cast<int32_t>(AesSaltSize(strength));
    if (compressed < static_cast<int64_t>(AesOverhead(strength))) {
        GiveUpEntry(srCreateError, h.FullName(), index, TExtractProblemKind::Unreadable,
                    h.FullName() + " is damaged: it is too short for its encryption");
        return std::nullopt;
    }
    std::array<uint8_t, kAesMaxSaltSize + kAesVerifierSize> head{};
    FZipStream->Seek(dataStart, TSeekOrigin::soBeginning);
    context.ReadArchive(head.data(), saltSize + static_cast<int32_t>(kAesVerifierSize));
    const std::span<const uint8_t> salt(head.data(), static_cast<size_t>(saltSize));
    for (;;) {
        TAesKeys keys = DeriveAesKeys(strength, Password, salt);
        if (std::equal(keys.Verifier.begin(), keys.Verifier.end(), head.begin() + saltSize)) {
            dataStart += saltSize + static_cast<int64_t>(kAesVerifierSize);
            compressed -= static_cast<int64_t>(AesOverhead(strength));
            return keys;
        }
        std::string newPassword = Password;
        if (OnBadPassword) OnBadPassword(*this, index, newPassword);
        if (!OnBadPassword || newPassword == Password) {
            GiveUpEntry(srBadPassword, h.FullName(), index, TExtractProblemKind::BadPassword,
                        "wrong archive password");
            return std::nullopt;
        }
        Password = newPassword;
    }
}

void TExtractContext::BeginAes(const TAesKeys& keys) {
    if (!aes_) aes_ = std::make_unique<TAesCipher>();
    aes_->Start(keys);
    aesEntry_ = true;
}

void TExtractContext::Decipher(uint8_t* data, int32_t count) {
    if (count <= 0) return;
    if (aesEntry_) {
        aes_->Decrypt(data, static_cast<size_t>(count));
    } else {
        reader_.FCipher.DecryptBuffer(data, static_cast<size_t>(count));
    }
}

bool TExtractContext::FinishAes() {
    // The code covers every stored byte, also those after the end of a compressed stream.
    while (remaining_ > 0) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(kBlockSize, remaining_));
        remaining_ -= n;
        ReadArchive(input_.data(), n);
        aes_->Authenticate(input_.data(), static_cast<size_t>(n));
    }
    std::array<uint8_t, kAesAuthCodeSize> stored{};
    ReadArchive(stored.data(), static_cast<int32_t>(stored.size()));
    aesEntry_ = false;
    return aes_->CheckAuthCode(stored.data());
}

}  // namespace tessary
