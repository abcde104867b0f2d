#include "archive/SortedZip.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "fsutil/Percent.h"
#include "platform/DosTime.h"
#include "platform/Exceptions.h"
#include "platform/TextUtil.h"

namespace tessary {

namespace {

constexpr const char* kNoEntry = "The entry list holds an object that is no entry";

const TZipHeaderInfo& AsEntry(const TObject* item) {
    const auto* entry = dynamic_cast<const TZipHeaderInfo*>(item);
    if (entry == nullptr) throw EListError(kNoEntry);
    return *entry;
}

// Byte-wise text comparison of a1 + a2 with b1 + b2, ASCII letters folded to upper case, a
// prefix sorting first; the same as CompareText on the joined strings, without joining them.
int CompareJoinedText(std::string_view a1, std::string_view a2, std::string_view b1,
                      std::string_view b2) {
    const size_t lengthA = a1.size() + a2.size();
    const size_t lengthB = b1.size() + b2.size();
    const size_t n = std::min(lengthA, lengthB);
    for (size_t i = 0; i < n; ++i) {
        const char ra = i < a1.size() ? a1[i] : a2[i - a1.size()];
        const char rb = i < b1.size() ? b1[i] : b2[i - b1.size()];
        const auto ca = static_cast<unsigned char>(AsciiUpper(ra));
        const auto cb = static_cast<unsigned char>(AsciiUpper(rb));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (lengthA == lengthB) return 0;
    return lengthA < lengthB ? -1 : 1;
}

bool IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool IsValidDosDateTime(uint32_t value) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const TDosParts p = UnpackDosDateTime(value);
    if (p.Month < 1 || p.Month > 12 || p.Hour > 23 || p.Minute > 59 || p.Second > 59) {
        return false;
    }
    const int days = kDays[p.Month - 1] + ((p.Month == 2 && IsLeapYear(p.Year)) ? 1 : 0);
    return p.Day >= 1 && p.Day <= days;
}

// A key that orders packed DOS values in time. The packed fields run from year down to
// seconds, so valid values already order as numbers; an invalid one becomes 0, below them all.
uint32_t TimePoint(uint32_t dosDateTime) {
    return IsValidDosDateTime(dosDateTime) ? dosDateTime : 0;
}

// +1 when b is larger, otherwise -1: largest first, never equal.
template <typename T>
int LargerFirst(T a, T b) {
    return b > a ? 1 : -1;
}

}  // namespace

int32_t CompressionRate(const TZipHeaderInfo& entry) {
    return static_cast<int32_t>(Percent64(entry.UncompressedSize, entry.CompressedSize));
}

int TSortedZip::Compare(const TObject* keyA, const TObject* keyB) const {
    const TZipHeaderInfo& a = AsEntry(keyA);
    const TZipHeaderInfo& b = AsEntry(keyB);
    switch (SortMode) {
        case ByName:
            return CompareJoinedText(a.Directory(), a.FileName(), b.Directory(), b.FileName());
        case ByFileName:
            return CompareText(a.FileName(), b.FileName());
        case ByDirectoryName:
            return CompareText(a.Directory(), b.Directory());
        case ByDate:
            return LargerFirst(TimePoint(a.LastModTimeDate), TimePoint(b.LastModTimeDate));
        case ByCompressedSize:
            return LargerFirst(a.CompressedSize, b.CompressedSize);
        case ByUnCompressedSize:
            return LargerFirst(a.UncompressedSize, b.UncompressedSize);
        case ByRate: {
            // Rates can be far below 0 for damaged sizes; keep the difference in range.
            const int64_t d = int64_t{CompressionRate(b)} - CompressionRate(a);
            return static_cast<int>(std::clamp<int64_t>(d, std::numeric_limits<int>::min(),
                                                        std::numeric_limits<int>::max()));
        }
        case ByNone:
            if (a.DiskNumberStart != b.DiskNumberStart) {
                return a.DiskNumberStart < b.DiskNumberStart ? -1 : 1;
            }
            return (a.RelativeOffset > b.RelativeOffset) - (a.RelativeOffset < b.RelativeOffset);
    }
    return -1;
}

TZipHeaderInfo* TSortedZip::Entry(int32_t index) const {
    auto* entry = dynamic_cast<TZipHeaderInfo*>(Items(index));
    if (entry == nullptr) throw EListError(kNoEntry);
    return entry;
}

std::unique_ptr<TSortedZip> MakeSortedView(const TObjectList& entries, TZipSortMode mode) {
    auto view = std::make_unique<TSortedZip>(dupAccept);
    view->OwnsObjects = false;
    view->SortMode = mode;
    view->SetCapacity(entries.Count());
    for (TObject* entry : entries)
        view->Add(entry);
    return view;
}

TSortedZip& SwitchView(TSortedZip& physical, std::unique_ptr<TSortedZip>& view, TZipSortMode mode) {
    if (mode == ByNone) {
        view.reset();
        return physical;
    }
    std::unique_ptr<TSortedZip> fresh = MakeSortedView(physical, mode);
    view = std::move(fresh);
    return *view;
}

}  // namespace tessary
