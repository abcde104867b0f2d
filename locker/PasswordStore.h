#pragma once

#include <string>

namespace tessary {

// The master password store: value "mima" of the key "EncryptedFile\info" in the user's key
// store. The value holds an Argon2id hash string, never the password; an empty or missing value
// means that no master password is set. A value that is not a hash string is a legacy value
// scrambled with jiami: it is compared unscrambled and, once it matched, stored again as a hash.
// No operation gives the plain master password back.
inline constexpr const char* kPasswordKey = "EncryptedFile\\info";
inline constexpr const char* kPasswordValue = "mima";
// Value of the same key that lowers the hash cost to the minimum when it reads "minimum". For
// tests only: the product never writes it, and without it the interactive cost applies (64 MiB, two
// passes).
inline constexpr const char* kHashCostValue = "hashcost";

// The legacy scramble: byte i (from 1) XOR the low byte of K * i. Its own inverse.
std::string jiami(const std::string& input);

// True when a master password is stored (the raw value is not empty).
bool MasterPasswordStored();
// Stores the hash of password; the empty password stores an empty value (no password).
void AddPassWord(const std::string& password);
// True when typed is the stored master password; the empty text matches when none is stored.
bool CheckPassWord(const std::string& typed);
// True when a stored value is a hash string of this store.
bool IsPasswordHash(const std::string& stored);

}  // namespace tessary
