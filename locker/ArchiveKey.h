#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/Exceptions.h"
#include "platform/UiServices.h"

namespace tessary {

// The archive key of AES locks: 256 random bits made once per user, kept in the key store beside
// the master password hash (value "archivekey" of the same key), wrapped by a key that Argon2id
// derives from the master password (XChaCha20-Poly1305). The archives' password is the key's
// recovery code, so that whoever has the code opens them with any archiver that reads AES
// entries; on this machine the master password opens the key.
inline constexpr const char* kArchiveKeyValue = "archivekey";
// The key wrapped by a new master password while the password changes: a change cut off at any
// point leaves a wrapped key that the stored master password opens.
inline constexpr const char* kArchiveKeyNextValue = "archivekey.next";
inline constexpr size_t kArchiveKeySize = 32;

// The stored key can not be opened with the master password given (or can not be stored).
class EArchiveKeyError : public Exception {
  public:
    using Exception::Exception;
};

// The key's bytes; wiped when the object ends.
class TArchiveKey {
  public:
    TArchiveKey() = default;
    TArchiveKey(const TArchiveKey&) = default;
    TArchiveKey& operator=(const TArchiveKey&) = default;
    ~TArchiveKey();

    std::array<uint8_t, kArchiveKeySize> Bytes{};

    // The recovery code: the key in base32 (A-Z, 2-7), 52 characters in 13 groups of four
    // joined by "-". The whole text, dashes included, is the archive password of AES locks.
    std::string RecoveryCode() const;
};

// True when an archive key is stored.
bool ArchiveKeyStored();
// The stored key, opened with the master password; none when no key is stored. Raises
// EArchiveKeyError when the master password does not open it.
std::optional<TArchiveKey> OpenArchiveKey(const std::string& master);
// The stored key, or a new random key, stored wrapped by the master password, when there is
// none yet.
TArchiveKey OpenOrCreateArchiveKey(const std::string& master);
// Stores the new master password (as AddPassWord does) and wraps the stored archive key anew
// with it, so that every archive stays readable. Raises EArchiveKeyError, having changed
// nothing, when oldMaster does not open the stored key.
void ChangeMasterPassword(const std::string& oldMaster, const std::string& newMaster);

// Stores the first master password (none is stored): a key wrapped by the empty password (left
// when the password was removed) is wrapped by the new one; a key the empty password does not
// open stays as it is (its recovery code still opens the archives).
void SetMasterPassword(const std::string& newMaster);

// The archive key of this run of the program, once the master password opened it, so that the
// commands do not ask for the password again.
void SetSessionArchiveKey(const TArchiveKey& key);
std::optional<TArchiveKey> SessionArchiveKey();
void ForgetSessionArchiveKey();
// For the password gate, once the master password proved right: opens the stored key for this
// run, or makes it when the settings ask for AES and none exists. A key that does not open is
// left for the commands, which then say so.
void OpenSessionArchiveKey(const std::string& master);
// The key of this run; otherwise the master password is asked (through the UI services), checked
// and the key opened (made when create is set and none exists). None when the user gave no
// password, a wrong one, or the key does not open; why in `reason`.
// The question goes through ui (UiServices() by default).
std::optional<TArchiveKey> ArchiveKeyForCommand(bool create, std::string& reason,
                                                TUiServices& ui = UiServices());

}  // namespace tessary
