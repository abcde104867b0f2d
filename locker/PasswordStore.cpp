/*
 * Stores the master password as an Argon2id hash string made with libsodium, kept in a value of
 * the key store, and checks typed text against it. AddPassWord and a matching legacy check both
 * hash through HashOf, whose cost the store's hashcost value chooses. CheckPassWord reads the
 * value without creating the key and accepts either a hash string or a scrambled legacy value.
 */
#include "locker/PasswordStore.h"

#include <sodium.h>

#include <stdexcept>

#include "platform/KeyStore.h"

namespace tessary {
namespace {

constexpr unsigned kScrambleKey = 0x6D;

void InitSodium() {
    // sodium_init may be called repeatedly; only a negative result means failure, so each path
    // that hashes or verifies calls it first.
    if (sodium_init() < 0) throw Exception("The password library could not be initialised.");
}

// Opens the password key (created when missing, as the store writes it with its first value).
TKeyStore OpenPasswordKey() {
    TKeyStore store;
    if (!store.OpenKey(kPasswordKey, true)) throw EKeyStoreError("The key store is unusable.");
    return store;
}

bool MinimumCost(const TKeyStore& store) {
    return store.ReadString(kHashCostValue) == "minimum";
}

std::string HashOf(const std::string& password, bool minimumCost) {
    InitSodium();
    char out[crypto_pwhash_STRBYTES];
    const unsigned long long ops =
        minimumCost ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
    const size_t mem =
        minimumCost ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), ops, mem,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw Exception("Out of memory while storing the password.");
    std::string hash(out);
    // Only the local buffer is cleared; the returned string holds the hash, not the password.
    sodium_memzero(out, sizeof out);
    return hash;
}

}  // namespace

std::string jiami(const std::string& input) {
    std::string output(input.size(), '\0');
    for (size_t i = 0; i < input.size(); ++i) {
        // Index i uses multiplier i + 1, and only the low byte of the product is kept, so the mask
        // sequence repeats every 256 bytes.
        const auto mask = static_cast<unsigned char>((kScrambleKey * (i + 1)) & 0xFF);
        output[i] = static_cast<char>(static_cast<unsigned char>(input[i]) ^ mask);
    }
    return output;
}

bool IsPasswordHash(const std::string& stored) {
    // rfind at position 0 is a prefix test: only text starting with libsodium's "$argon2id$"
    // counts.
    return stored.rfind(crypto_pwhash_argon2id_STRPREFIX, 0) == 0;
}

bool MasterPasswordStored() {
    TKeyStore store;
    if (!store.OpenKey(kPasswordKey, false)) return false;
    return !store.ReadString(kPasswordValue).empty();
}

void AddPassWord(const std::string& password) {
    TKeyStore store = OpenPasswordKey();
    store.WriteString(kPasswordValue,
                      password.empty() ? std::string() : HashOf(password, MinimumCost(store)));
}

bool CheckPassWord(const std::string& typed) {
    TKeyStore store;
    const std::string stored =
        store.OpenKey(kPasswordKey, false) ? store.ReadString(kPasswordValue) : std::string();
    if (stored.empty()) return typed.empty();
    if (IsPasswordHash(stored)) {
        InitSodium();
        return crypto_pwhash_str_verify(stored.c_str(), typed.data(), typed.size()) == 0;
    }
    // A legacy scrambled value: compare in constant time, then keep only a hash of it.
    const std::string legacy = jiami(stored);
    // A different length rejects before any bytes are compared, since sodium_memcmp compares
    // buffers of one size.
    const bool same =
        legacy.size() == typed.size() &&
        (typed.empty() || sodium_memcmp(legacy.data(), typed.data(), typed.size()) == 0);
    // The key is open here, because the non-empty stored value was read from it.
    if (same) store.WriteString(kPasswordValue, HashOf(typed, MinimumCost(store)));
    return same;
}

}  // namespace tessary
