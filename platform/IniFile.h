#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/Strings.h"

namespace tessary {

// An INI file that could not be written, or a name or value that an INI line cannot hold.
class EIniFileException : public Exception {
  public:
    using Exception::Exception;
};

// An INI file of "[section]" headers and "key=value" lines, used the way programs use Windows
// INI files:
// - Section and key names are compared without regard to ASCII letter case; names and values
//   are trimmed of surrounding blanks, and a value enclosed in a matching pair of double or
//   single quotes is read without them (so such quotes and surrounding blanks do not survive a
//   round trip).
// - Every operation reads the file afresh; nothing is cached, so several TIniFile objects on one
//   file always see each other's writes. A missing or unreadable file reads as empty.
// - Every write, delete and erase rewrites the file at once, atomically: the new contents go to
//   a temporary file in the same folder, which is flushed to disk and renamed over the file.
//   Comments (";" or "#" lines), blank lines, unknown lines, line-ending style and a UTF-8 byte
//   order mark are kept. When the name is a symbolic link, its target is rewritten.
// - Lines before the first section header belong to no section and are ignored by lookups.
//   When a section or key occurs more than once, reads and writes use the first occurrence;
//   DeleteKey and EraseSection remove every occurrence.
// - Writes raise EIniFileException when the file cannot be written (also when it exists but
//   cannot be read, so that its contents are never lost) or when a section name, key or value
//   holds a line break or a zero byte, a section name holds "]" or a key holds "=" (or is empty
//   or starts with "[", ";" or "#"): such text would break the file's line structure.
class TIniFile {
  public:
    // fixedMode: when set, the file always gets exactly these permission bits when written;
    // otherwise a new file is created with 0666 less the umask and an existing file keeps its
    // permission bits.
    explicit TIniFile(std::string fileName, std::optional<unsigned> fixedMode = std::nullopt);

    const std::string& FileName() const { return fileName_; }

    std::string ReadString(const std::string& section, const std::string& key,
                           const std::string& defaultValue) const;
    // Decimal with an optional sign, or hexadecimal after "$" or "0x"; text that is not a whole
    // 32-bit number (hexadecimal up to FFFFFFFF, taken as two's complement) gives the default.
    int32_t ReadInteger(const std::string& section, const std::string& key,
                        int32_t defaultValue) const;
    // An integer; any value other than 0 is true.
    bool ReadBool(const std::string& section, const std::string& key, bool defaultValue) const;

    void WriteString(const std::string& section, const std::string& key, const std::string& value);
    void WriteInteger(const std::string& section, const std::string& key, int32_t value);
    void WriteBool(const std::string& section, const std::string& key, bool value);

    bool SectionExists(const std::string& section) const;
    bool ValueExists(const std::string& section, const std::string& key) const;
    // Removes the key; nothing is written when it is not there.
    void DeleteKey(const std::string& section, const std::string& key);
    // Removes the section with its header, keys and the lines between them.
    void EraseSection(const std::string& section);

    // Key names of a section, in file order, each once (first spelling kept).
    void ReadSection(const std::string& section, TStrings& keys) const;
    // Section names, in file order, each once (first spelling kept).
    void ReadSections(TStrings& sections) const;
    // "key=value" lines of a section with the values as ReadString gives them.
    void ReadSectionValues(const std::string& section, TStrings& values) const;

    // Writes are immediate; kept so that callers written for buffered INI files work unchanged.
    void UpdateFile() {}

    // Writes a section header even when no key is written into it (no-op when it exists).
    void AddSection(const std::string& section);

  private:
    std::string fileName_;
    std::optional<unsigned> fixedMode_;
};

// The name of an existing entry of folder (the current folder when empty) whose name equals
// name without regard to ASCII letter case: name itself when it exists as given, else the first
// such entry in byte order, else name unchanged. Lets "Setting.ini" and "setting.ini" name one
// file on a case-sensitive file system.
std::string FindFileIgnoringCase(const std::string& folder, const std::string& name);

// path with its last component replaced as FindFileIgnoringCase finds it.
std::string ResolvePathIgnoringCase(const std::string& path);

}  // namespace tessary
