#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "archive/SortedZip.h"
#include "archive/ZipObj.h"
#include "archive/ZipWriter.h"

namespace tessary {

class TEntryRecords;
class TVolumeWriter;
class TZipOutput;

// The directory of the archive a Zip call writes: its entries in the archive's order and by
// name, the names taken, the entry checks and the end record, and the writing of the central
// directory and the end records after the entries. The component takes the entries, the name
// index and the checks over when the call succeeds.
class TNewDirectory {
  public:
    TNewDirectory();
    ~TNewDirectory();
    TNewDirectory(const TNewDirectory&) = delete;
    TNewDirectory& operator=(const TNewDirectory&) = delete;

    // The new end record; it starts empty, or from the component's (see StartFrom).
    TEndCentral& EndRecord() { return endRecord_; }
    // Takes the comment and the other fields of an end record, without its entry counts.
    void StartFrom(const TEndCentral& old);

    // Adds a new entry (made from a line of FilesList) or one carried over from the archive
    // being updated; EListError "Duplicate Object index" for a name that is already there.
    void AddNew(std::unique_ptr<TZipHeaderInfo> entry);
    void AddCarried(std::unique_ptr<TZipHeaderInfo> entry);
    // The number of new entries added.
    int NewCount() const { return newCount_; }

    // Names of entries prepared and not yet added (packed on several threads) are reserved.
    void Reserve(const std::string& name) { pendingNames_.insert(name); }
    void Unreserve(const std::string& name) { pendingNames_.erase(name); }
    // True when the header's name is added or reserved. Names are exact: names that differ only
    // in letter case are different files on this system and each gets its entry.
    bool NameTaken(const TZipHeaderInfo& header) const;

    void AddCheck(TZipEntryCheck check) { checks_.push_back(std::move(check)); }

    // Writes the central records and the end records at the output's position; a record is
    // never split over volumes.
    void Write(TZipOutput& output, const TEntryRecords& records, TVolumeWriter& volumes);

    std::unique_ptr<TSortedZip> TakeEntries() { return std::move(entries_); }
    // The entries by name (not owning them).
    std::unique_ptr<TSortedZip> TakeNameIndex() { return std::move(nameIndex_); }
    std::vector<TZipEntryCheck> TakeChecks() { return std::move(checks_); }

  private:
    void Add(std::unique_ptr<TZipHeaderInfo> entry);

    std::unique_ptr<TSortedZip> entries_;
    std::unique_ptr<TSortedZip> nameIndex_;
    TEndCentral endRecord_;
    int newCount_ = 0;
    std::set<std::string> writtenNames_;
    std::set<std::string> pendingNames_;
    std::vector<TZipEntryCheck> checks_;
};

}  // namespace tessary
