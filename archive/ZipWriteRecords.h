#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "archive/ZipObj.h"

namespace tessary {

class TZipOutput;
class TZipWriter;

// True when the name holds a byte outside ASCII (it is then stored as UTF-8).
bool HasHighByte(const std::string& name);

// The header records of the entries one Zip call writes, as this writer makes them: a new entry
// gets the extra field this writer makes, an entry carried over from the archive being updated
// keeps the blocks it had; both get a Zip64 block of their own where a value needs one.
class TEntryRecords {
  public:
    // writer: the component, whose AddExtendedTimestamp is read.
    explicit TEntryRecords(const TZipWriter& writer);
    TEntryRecords(const TEntryRecords&) = delete;
    TEntryRecords& operator=(const TEntryRecords&) = delete;

    // Marks the entry as carried over, with its old central extra field (its other local
    // blocks follow its local header from the caller).
    void Carry(const TZipHeaderInfo& entry, std::vector<uint8_t> centralExtra);

    // The extra field this writer makes for a new entry besides Zip64: the extended timestamp
    // when asked for, then the AES block of an AES entry.
    std::vector<uint8_t> NewEntryExtra(const TZipHeaderInfo& header) const;
    // The local header as written: the record, then the Zip64 extra field when it has one, then
    // for a new entry the extra field this writer makes.
    std::vector<uint8_t> LocalHeaderBytes(TZipHeaderInfo& header) const;
    // The central record of an entry as the directory holds it: the record, the name, the extra
    // field (the Zip64 block when a value does not fit, then the other blocks) and the comment.
    // Sets the entry's extra field length, and the version fields when it is Zip64.
    std::vector<uint8_t> CentralRecordBytes(TZipHeaderInfo& entry) const;

    // The local header of an entry placed at position, which it records.
    std::vector<uint8_t> PlaceLocalHeader(TZipHeaderInfo& header, int64_t position) const;
    // Writes the local header at the output's position and records that position.
    void WriteLocalHeader(TZipHeaderInfo& header, TZipOutput& output) const;
    // Writes the local header again at its recorded position, with the same length.
    void RewriteLocalHeader(TZipHeaderInfo& header, TZipOutput& output) const;

  private:
    const TZipWriter& writer_;
    // Entries carried over, with their central extra fields.
    std::map<const TZipHeaderInfo*, std::vector<uint8_t>> carried_;
};

}  // namespace tessary
