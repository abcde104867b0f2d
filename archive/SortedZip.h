#pragma once

#include <cstdint>
#include <memory>

#include "archive/Cntn.h"
#include "archive/ZipObj.h"

namespace tessary {

// Orders of an entry list.
enum TZipSortMode : uint8_t {
    ByName = 0,              // Directory + FileName, ASCII case ignored
    ByFileName = 1,          // FileName, ASCII case ignored
    ByDirectoryName = 2,     // Directory, ASCII case ignored
    ByDate = 3,              // newest first; invalid dates count as the earliest
    ByCompressedSize = 4,    // largest first
    ByUnCompressedSize = 5,  // largest first
    ByRate = 6,              // highest rate (least compressed) first
    ByNone = 7,              // physical order: disk, then offset
};

// Compressed size as a percentage of the uncompressed size (0 when that is not above 0).
int32_t CompressionRate(const TZipHeaderInfo& entry);

// A sorted list of archive entries (TZipHeaderInfo objects). SortMode is fixed by the owner right
// after creation; changing it later does not reorder the entries already in the list.
//
// ByDate, ByCompressedSize and ByUnCompressedSize never compare two entries as equal: an entry
// goes behind the entries that tie with it, so ties keep the order of adding, and Find and
// IndexOf never report a match in these modes.
class TSortedZip : public TSortedObjectList {
  public:
    explicit TSortedZip(uint8_t duplicates) : TSortedObjectList(duplicates) {}

    TZipSortMode SortMode = ByNone;

    // Raises EListError when either key is not an archive entry.
    int Compare(const TObject* keyA, const TObject* keyB) const override;

    // Items(index) as an entry; EListError when the slot holds no entry.
    TZipHeaderInfo* Entry(int32_t index) const;
};

// A new non-owning list in the given order that holds every entry of `entries` (inserted in
// their order, equal keys accepted).
std::unique_ptr<TSortedZip> MakeSortedView(const TObjectList& entries, TZipSortMode mode);

// Replaces `view` by a view of `physical` in the given order and returns the list to look
// through: `physical` itself for ByNone (the view is then dropped), otherwise the new view. The
// new view is built before the old one is dropped, so on failure `view` is unchanged.
TSortedZip& SwitchView(TSortedZip& physical, std::unique_ptr<TSortedZip>& view, TZipSortMode mode);

}  // namespace tessary
