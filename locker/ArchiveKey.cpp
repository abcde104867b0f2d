/*
 * Keeps one random archive key per user in the key store, sealed with XChaCha20-Poly1305 under a
 * key that Argon2id derives from the master password. Wrap and Unwrap convert between the key and
 * its stored text. OpenArchiveKey tries the current value, then the value a password change writes
 * first, and ChangeMasterPassword orders its writes around that. A mutex guards the copy kept for
 * this run, which OpenSessionArchiveKey and ArchiveKeyForCommand fill once the password is
 * accepted.
 */
#include "locker/ArchiveKey.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "locker/LockerSettings.h"
#include "locker/PasswordStore.h"
#include "platform/KeyStore.h"
#include "platform/UiServices.h"

namespace tessary {

namespace {

constexpr const char* kBlobPrefix = "v1:";
// Binds the sealed key to its purpose.
constexpr const char* kAssociatedData = "tessary archive key v1";
constexpr size_t kCostSize = 8;
constexpr size_t kSealedSize = kArchiveKeySize + crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Blob layout is ops cost, memory cost, salt, nonce, then the sealed key with its tag; Unwrap
// rejects any decoded length other than this.
constexpr size_t kBlobSize = 2 * kCostSize + crypto_pwhash_SALTBYTES +
                             crypto_aead_xchacha20poly1305_ietf_NPUBBYTES + kSealedSize;

void InitSodium() {
    if (sodium_init() < 0) throw EArchiveKeyError("The key library could not be initialised.");
}

TKeyStore OpenStore(bool create) {
    TKeyStore store;
    if (!store.OpenKey(kPasswordKey, create) && create)
        throw EArchiveKeyError("The key store is unusable.");
    return store;
}

void PutU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetU64(const uint8_t* p) {
    uint64_t v = 0;
    // Reads from the highest byte down, undoing PutU64's little-endian order, where byte i holds
    // bits 8i to 8i+7.
    for (int i = 7; i >= 0; --i)
        v = v << 8 | p[i];
    return v;
}

// The wrapping key from the master password and the blob's salt and costs.
bool DeriveWrappingKey(const std::string& master, const uint8_t* salt, uint64_t ops, uint64_t mem,
                       uint8_t* out) {
    // Any nonzero result of crypto_pwhash is failure, which both callers report as running out of
    // memory.
    return crypto_pwhash(out, crypto_aead_xchacha20poly1305_ietf_KEYBYTES, master.data(),
                         master.size(), salt, ops, static_cast<size_t>(mem),
                         crypto_pwhash_ALG_ARGON2ID13) == 0;
}

// The stored form: "v1:" and base64 of the Argon2id costs, its salt, the nonce and the sealed
// key. The costs are those of the master password's own hash.
std::string Wrap(const TArchiveKey& key, const std::string& master, bool minimumCost) {
    InitSodium();
    // The store's cost setting selects the library's minimum or interactive limits. The values go
    // into the blob, so Unwrap reuses them even if the setting changes later.
    const uint64_t ops =
        minimumCost ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    const uint64_t mem =
        minimumCost ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    std::array<uint8_t, kBlobSize> blob{};
    uint8_t* p = blob.data();
    PutU64(p, ops);
    PutU64(p + kCostSize, mem);
    uint8_t* salt = p + 2 * kCostSize;
    uint8_t* nonce = salt + crypto_pwhash_SALTBYTES;
    uint8_t* sealed = nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    // A fresh salt and nonce on each wrap, so wrapping the same key under the same password gives
    // a different blob each time.
    randombytes_buf(salt, crypto_pwhash_SALTBYTES);
    randombytes_buf(nonce, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES);
    uint8_t wrapping[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    if (!DeriveWrappingKey(master, salt, ops, mem, wrapping))
        throw EArchiveKeyError("Out of memory while storing the archive key.");
    unsigned long long sealedLength = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        sealed, &sealedLength, key.Bytes.data(), key.Bytes.size(),
        reinterpret_cast<const unsigned char*>(kAssociatedData), std::strlen(kAssociatedData),
        nullptr, nonce, wrapping);
    sodium_memzero(wrapping, sizeof wrapping);
    // The encoded length includes the terminating NUL, which lets the text be read back as a C
    // string below.
    std::vector<char> text(sodium_base64_encoded_len(blob.size(), sodium_base64_VARIANT_ORIGINAL));
    sodium_bin2base64(text.data(), text.size(), blob.data(), blob.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    return kBlobPrefix + std::string(text.data());
}

// The key sealed in a stored value; none when the value is not one or the password does not
// open it.
std::optional<TArchiveKey> Unwrap(const std::string& value, const std::string& master) {
    InitSodium();
    // rfind at position 0 tests for the prefix only.
    if (value.rfind(kBlobPrefix, 0) != 0) return std::nullopt;
    const std::string text = value.substr(std::strlen(kBlobPrefix));
    std::array<uint8_t, kBlobSize> blob{};
    size_t length = 0;
    if (sodium_base642bin(blob.data(), blob.size(), text.data(), text.size(), nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != blob.size())
        return std::nullopt;
    const uint64_t ops = GetU64(blob.data());
    const uint64_t mem = GetU64(blob.data() + kCostSize);
    // Costs outside what this program writes are not spent.
    if (ops < crypto_pwhash_OPSLIMIT_MIN || ops > crypto_pwhash_OPSLIMIT_SENSITIVE ||
        mem < crypto_pwhash_MEMLIMIT_MIN || mem > crypto_pwhash_MEMLIMIT_SENSITIVE)
        return std::nullopt;
    const uint8_t* salt = blob.data() + 2 * kCostSize;
    const uint8_t* nonce = salt + crypto_pwhash_SALTBYTES;
    const uint8_t* sealed = nonce + crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
    uint8_t wrapping[crypto_aead_xchacha20poly1305_ietf_KEYBYTES];
    if (!DeriveWrappingKey(master, salt, ops, mem, wrapping))
        throw EArchiveKeyError("Out of memory while opening the archive key.");
    TArchiveKey key;
    unsigned long long opened = 0;
    // Decryption checks the tag over the ciphertext and the associated text, so a wrong password
    // or an altered blob fails here rather than yielding a wrong key.
    const int result = crypto_aead_xchacha20poly1305_ietf_decrypt(
        key.Bytes.data(), &opened, nullptr, sealed, kSealedSize,
        reinterpret_cast<const unsigned char*>(kAssociatedData), std::strlen(kAssociatedData),
        nonce, wrapping);
    sodium_memzero(wrapping, sizeof wrapping);
    if (result != 0 || opened != kArchiveKeySize) return std::nullopt;
    return key;
}

bool MinimumCost(const TKeyStore& store) {
    // Any other stored text means interactive costs.
    return store.ReadString(kHashCostValue) == "minimum";
}

std::mutex& SessionMutex() {
    static std::mutex m;
    return m;
}

std::optional<TArchiveKey>& SessionSlot() {
    static std::optional<TArchiveKey> key;
    return key;
}

}  // namespace

TArchiveKey::~TArchiveKey() {
    // sodium_memzero is not optimised away, so each key object's bytes are wiped when it ends,
    // copies included.
    sodium_memzero(Bytes.data(), Bytes.size());
}

// Base32 takes five bits per letter: 32 bytes are 256 bits, which give 51 full letters and one
// last letter from the leftover bit, 52 in all.
std::string TArchiveKey::RecoveryCode() const {
    static const char* const kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string code;
    uint32_t buffer = 0;
    int bits = 0;
    int letters = 0;
    const auto put = [&](uint32_t value) {
        // A dash before every fourth letter except the first gives groups of four, such as
        // ABCD-EFGH.
        if (letters > 0 && letters % 4 == 0) code += '-';
        code += kAlphabet[value & 31];
        ++letters;
    };
    for (const uint8_t byte : Bytes) {
        // Bits shifted out at the top are already used; at most 12 unread bits are held at a time.
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            put(buffer >> (bits - 5));
            bits -= 5;
        }
    }
    // The leftover bits are padded with zeros on the right: a single leftover bit b becomes b0000.
    if (bits > 0) put(buffer << (5 - bits));
    sodium_memzero(&buffer, sizeof buffer);
    return code;
}

bool ArchiveKeyStored() {
    TKeyStore store;
    // Either value counts, so a key left only in the next value by an interrupted change is still
    // found.
    return store.OpenKey(kPasswordKey, false) && (!store.ReadString(kArchiveKeyValue).empty() ||
                                                  !store.ReadString(kArchiveKeyNextValue).empty());
}

std::optional<TArchiveKey> OpenArchiveKey(const std::string& master) {
    TKeyStore store;
    if (!store.OpenKey(kPasswordKey, false)) return std::nullopt;
    const std::string current = store.ReadString(kArchiveKeyValue);
    const std::string next = store.ReadString(kArchiveKeyNextValue);
    if (current.empty() && next.empty()) return std::nullopt;
    // A password change cut off after the new password was stored left the key wrapped by it
    // in the second value only.
    for (const std::string* value : {&current, &next}) {
        if (value->empty()) continue;
        // Unwrap gives none for a value this password does not open, so the second value is tried
        // before the error is raised.
        if (std::optional<TArchiveKey> key = Unwrap(*value, master)) return key;
    }
    throw EArchiveKeyError("The archive key can not be opened with this master password.");
}

TArchiveKey OpenOrCreateArchiveKey(const std::string& master) {
    // A wrong password raises inside OpenArchiveKey, so a new key is made only when none is
    // stored.
    if (std::optional<TArchiveKey> key = OpenArchiveKey(master)) return *key;
    InitSodium();
    TArchiveKey key;
    randombytes_buf(key.Bytes.data(), key.Bytes.size());
    TKeyStore store = OpenStore(true);
    store.WriteString(kArchiveKeyValue, Wrap(key, master, MinimumCost(store)));
    return key;
}

void ChangeMasterPassword(const std::string& oldMaster, const std::string& newMaster) {
    const std::optional<TArchiveKey> key = OpenArchiveKey(oldMaster);
    // No key is stored, because one that does not open would have raised above; only the password
    // is stored.
    if (!key) {
        AddPassWord(newMaster);
        return;
    }
    TKeyStore store = OpenStore(true);
    // Wrapping happens before any write, so a failure there leaves the store unchanged.
    const std::string wrapped = Wrap(*key, newMaster, MinimumCost(store));
    // Each write replaces the store in one step: whichever of them a crash cuts off, the stored
    // master password opens one of the two values.
    store.WriteString(kArchiveKeyNextValue, wrapped);
    AddPassWord(newMaster);
    // Only after the new password is stored does the new blob become the current value, and only
    // then is the next value removed.
    store.WriteString(kArchiveKeyValue, wrapped);
    store.DeleteValue(kArchiveKeyNextValue);
}

void SetMasterPassword(const std::string& newMaster) {
    try {
        // When the empty password does not open the stored key, ChangeMasterPassword raises before
        // writing, and the password is stored here instead.
        ChangeMasterPassword("", newMaster);
    } catch (const EArchiveKeyError&) {
        AddPassWord(newMaster);
    }
}

void SetSessionArchiveKey(const TArchiveKey& key) {
    const std::lock_guard lock(SessionMutex());
    SessionSlot() = key;
}

std::optional<TArchiveKey> SessionArchiveKey() {
    const std::lock_guard lock(SessionMutex());
    // Returns a copy, so the caller keeps the key after the lock is released and after a later
    // ForgetSessionArchiveKey.
    return SessionSlot();
}

void ForgetSessionArchiveKey() {
    const std::lock_guard lock(SessionMutex());
    // Resetting destroys the held key, whose destructor wipes its bytes.
    SessionSlot().reset();
}

void OpenSessionArchiveKey(const std::string& master) {
    try {
        std::optional<TArchiveKey> key;
        // With AES chosen, a missing key is made now; otherwise only an existing key is opened.
        if (ReadEncryptionSetting() == TArchiveEncryption::Aes256)
            key = OpenOrCreateArchiveKey(master);
        else
            key = OpenArchiveKey(master);
        if (key) SetSessionArchiveKey(*key);
    } catch (const Exception&) {
        // The commands that need the key ask again and tell why it does not open.
    }
}

std::optional<TArchiveKey> ArchiveKeyForCommand(bool create, std::string& reason, TUiServices& ui) {
    if (std::optional<TArchiveKey> key = SessionArchiveKey()) return key;
    TTextRequest request;
    request.caption = "Notice";
    request.prompt = "Master password (it opens the archive key)";
    request.hidden = true;
    const std::optional<std::string> master = ui.InputText(request);
    if (!master) {
        reason = "the archive key is needed and no master password was given.";
        return std::nullopt;
    }
    try {
        // Checked first, so a wrong password gets its own reason instead of the unwrap error.
        if (!CheckPassWord(*master)) {
            reason = "the master password is wrong, so the archive key stays closed.";
            return std::nullopt;
        }
        std::optional<TArchiveKey> key =
            create ? std::optional(OpenOrCreateArchiveKey(*master)) : OpenArchiveKey(*master);
        if (!key) {
            reason =
                "no archive key is stored on this machine; the recovery code opens the "
                "archive with another archiver.";
            return std::nullopt;
        }
        SetSessionArchiveKey(*key);
        return key;
    } catch (const Exception& e) {
        // Any raised error, such as a key that does not open, becomes the reason.
        reason = e.what();
        return std::nullopt;
    }
}

}  // namespace tessary
