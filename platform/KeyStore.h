#pragma once

#include <string>

#include "platform/Exceptions.h"

namespace tessary {

// A key store operation without an open key, or a folder for the store that cannot be made.
class EKeyStoreError : public Exception {
  public:
    using Exception::Exception;
};

// The per-user store of named string values under backslash-separated key paths, in place of
// the system registry. It is one INI file ("registry.ini" in ConfigDirectory()) with one section
// per key path, for example "[EncryptedFile\info]".
//
// - Key paths and value names are compared without regard to ASCII letter case. Leading and
//   trailing backslashes of a key path are ignored; a path is always taken from the root.
// - Every read goes to the file afresh; every write, delete and key removal rewrites it at once
//   and atomically (see TIniFile). The file is always written with mode 0600, and a missing
//   folder is created with mode 0700.
// - Any string value survives a round trip, line breaks, zero bytes and surrounding blanks
//   included: backslashes, control bytes and a blank or quote at either end are stored escaped
//   ("\\", "\xHH"). Plain text, a password hash string for one, is stored as it stands.
// - Values are never written to any log or message, also not in exception texts.
// - A key opened with canCreate comes into being in the file with its first value; until then
//   nothing is written, so merely reading never creates the store.
class TKeyStore {
  public:
    // The store of the current user, DefaultFileName().
    TKeyStore();
    // A store in another file (tests, tools).
    explicit TKeyStore(std::string fileName);

    // $TESSARY_CONFIG_DIR when set and not empty; else $XDG_CONFIG_HOME/tessary-folder-locker
    // when that variable holds an absolute path; else ~/.config/tessary-folder-locker, the home
    // folder from $HOME or, without it, from the user database. Not created here.
    static std::string ConfigDirectory();
    // ConfigDirectory() + "/registry.ini".
    static std::string DefaultFileName();

    const std::string& FileName() const { return fileName_; }

    // Makes key the current key. A missing key gives false unless canCreate is set; an empty key
    // path, or one that a section header cannot hold ("]", line breaks), gives false.
    bool OpenKey(const std::string& key, bool canCreate);
    void CloseKey() { currentKey_.clear(); }
    // The open key's path as normalised by OpenKey, empty when none is open.
    const std::string& CurrentPath() const { return currentKey_; }

    bool KeyExists(const std::string& key) const;
    // Removes the key with its values and every key below it; false when none was there.
    bool DeleteKey(const std::string& key);

    // Value operations on the current key; EKeyStoreError when no key is open.
    bool ValueExists(const std::string& name) const;
    // The value, or the empty string when it is missing.
    std::string ReadString(const std::string& name) const;
    void WriteString(const std::string& name, const std::string& value);
    // false when the value was not there.
    bool DeleteValue(const std::string& name);

    // The stored form of a value and back (exposed for tests).
    static std::string EncodeValue(const std::string& value);
    static std::string DecodeValue(const std::string& stored);

  private:
    const std::string& RequireKey() const;
    void EnsureFolder() const;

    std::string fileName_;
    std::string currentKey_;
};

}  // namespace tessary
