/*
 * Tests TSortedZip, a list of zip header entries kept in the order set by SortMode, with a
 * duplicate policy fixed at construction. The helpers build entries from an EntrySpec, pack DOS
 * stamps, reduce Compare results to their sign, and capture EListError messages. Table cases pin
 * Compare for every mode, including out-of-range modes. Later tests check how insertion places
 * entries with equal keys or refuses them, how non-owning views from SwitchView and MakeSortedView
 * share entries with the physical list, and that ByName order matches CompareText on the joined
 * path.
 */
#include "archive/SortedZip.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/DosTime.h"
#include "platform/Exceptions.h"
#include "platform/TextUtil.h"

namespace tessary {
namespace {

// Every field defaults to zero or empty, so a designated initializer sets only the key under test.
// SwitchingTheView also fills it by position in this field order.
struct EntrySpec {
    std::string directory{};
    std::string fileName{};
    uint32_t date = 0;
    int32_t compressed = 0;
    int32_t uncompressed = 0;
    uint16_t disk = 0;
    int32_t offset = 0;
};

// Copies each spec field into a fresh entry. The caller owns it until AddOwned takes it.
std::unique_ptr<TZipHeaderInfo> MakeEntry(const EntrySpec& s) {
    auto e = std::make_unique<TZipHeaderInfo>();
    e->SetDirectory(s.directory);
    e->SetFileName(s.fileName);
    e->LastModTimeDate = s.date;
    e->CompressedSize = s.compressed;
    e->UncompressedSize = s.uncompressed;
    e->DiskNumberStart = s.disk;
    e->RelativeOffset = s.offset;
    return e;
}

// Only the path is set; date, sizes, disk and offset stay zero.
std::unique_ptr<TZipHeaderInfo> Named(const std::string& dir, const std::string& name) {
    return MakeEntry({.directory = dir, .fileName = name});
}

// Hour defaults to noon. Tests also pass fields out of range, such as month 13, hour 24 or second
// 60, to build stamps that are no valid date.
uint32_t Dos(int year, int month, int day, int hour = 12, int minute = 0, int second = 0) {
    return PackDosDateTime({year, month, day, hour, minute, second});
}

// Two bool comparisons give -1, 0 or 1, e.g. Sign(-42) = 0 - 1 = -1, so expectations depend only
// on the direction of Compare's result.
int Sign(int v) {
    return (v > 0) - (v < 0);
}

// Returns the message of an EListError thrown by f, or an empty string if f returns normally.
// Other exception types pass through to gtest.
std::string ListErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const EListError& e) {
        return e.Message();
    }
    return "";
}

// Pins ByName at 0 and ByNone at 7, so the modes 8 and 255 tried in CompareByMode lie outside the
// enum.
TEST(SortedZip, StartsInPhysicalOrder) {
    const TSortedZip list(dupError);
    EXPECT_EQ(list.SortMode, ByNone);
    EXPECT_EQ(list.Duplicates, dupError);
    EXPECT_TRUE(list.OwnsObjects);
    EXPECT_EQ(static_cast<int>(ByName), 0);
    EXPECT_EQ(static_cast<int>(ByNone), 7);
}

// A negative expected sign means a sorts before b. The stamps below are built to sit on both sides
// of the date validity checks.
TEST(SortedZip, CompareByMode) {
    const uint32_t older = Dos(2001, 5, 1);
    const uint32_t newer = Dos(2001, 5, 1, 12, 0, 2);
    const uint32_t badMonth = Dos(2001, 13, 1);
    const uint32_t badDay = Dos(2001, 2, 29);  // 2001 is no leap year
    const uint32_t leapDay = Dos(2000, 2, 29);
    const uint32_t badHour = Dos(2001, 5, 1, 24);
    const uint32_t badSecond = Dos(2001, 5, 1, 12, 0, 60);
    // mode is a raw byte so values past the enum can be cast into SortMode.
    struct Case {
        uint8_t mode;
        EntrySpec a;
        EntrySpec b;
        int sign;
    };
    // ByName folds only ASCII case. Date and size modes put the larger value first and never
    // return 0, even for equal keys. Invalid stamps (month 13, Feb 29 2001, hour 24, second 60)
    // sort after 1980-01-01 00:00, while the real leap day 2000-02-29 sorts before it. ByRate
    // returns 0 for equal rates (1/2 and 50/100 are both 50). ByNone compares disk, then signed
    // offset, and returns 0 only when both match.
    const Case cases[] = {
        {ByName, {"Dir/", "A.txt"}, {"dir/", "a.TXT"}, 0},
        {ByName, {"a/", "b"}, {"a/", "bc"}, -1},  // a prefix sorts first
        {ByName, {"ab/", "c"}, {"a/", "bc"}, 1},  // "ab/c" after "a/bc"
        {ByName, {"", "a_"}, {"", "A"}, 1},
        {ByName, {"", "\xE4"}, {"", "\xC4"}, 1},  // only ASCII letters fold
        {ByFileName, {"x/", "b"}, {"a/", "B"}, 0},
        {ByFileName, {"z/", "a"}, {"a/", "b"}, -1},
        {ByDirectoryName, {"b/", "a"}, {"a/", "z"}, 1},
        {ByDirectoryName, {"", "z"}, {"a/", "a"}, -1},
        {ByDate, {.date = newer}, {.date = older}, -1},  // newest first
        {ByDate, {.date = older}, {.date = newer}, 1},
        {ByDate, {.date = older}, {.date = older}, -1},  // never equal
        {ByDate, {.date = badMonth}, {.date = older}, 1},
        {ByDate, {.date = older}, {.date = 0xFFFFFFFF}, -1},
        {ByDate, {.date = badDay}, {.date = Dos(1980, 1, 1, 0)}, 1},
        {ByDate, {.date = badHour}, {.date = Dos(1980, 1, 1, 0)}, 1},
        {ByDate, {.date = badSecond}, {.date = Dos(1980, 1, 1, 0)}, 1},
        {ByDate, {.date = leapDay}, {.date = Dos(1980, 1, 1, 0)}, -1},
        {ByDate, {.date = 0}, {.date = badMonth}, -1},
        {ByCompressedSize, {.compressed = 10}, {.compressed = 20}, 1},
        {ByCompressedSize, {.compressed = 20}, {.compressed = 10}, -1},
        {ByCompressedSize, {.compressed = 10}, {.compressed = 10}, -1},
        {ByCompressedSize, {.compressed = -1}, {.compressed = 5}, 1},  // signed
        {ByUnCompressedSize, {.uncompressed = 10}, {.uncompressed = 20}, 1},
        {ByUnCompressedSize, {.uncompressed = 20}, {.uncompressed = 10}, -1},
        {ByUnCompressedSize, {.uncompressed = 7}, {.uncompressed = 7}, -1},
        {ByRate,
         {.compressed = 995, .uncompressed = 1000},
         {.compressed = 500, .uncompressed = 1000},
         -1},
        {ByRate, {.compressed = 0, .uncompressed = 0}, {.compressed = 5, .uncompressed = 10}, 1},
        {ByRate, {.compressed = 1, .uncompressed = 2}, {.compressed = 50, .uncompressed = 100}, 0},
        {ByRate,
         {.compressed = INT32_MIN, .uncompressed = 1},
         {.compressed = 5, .uncompressed = 5},
         1},
        {ByNone, {.disk = 0, .offset = 5000}, {.disk = 1, .offset = 10}, -1},
        {ByNone, {.disk = 2, .offset = 10}, {.disk = 1, .offset = 5000}, 1},
        {ByNone, {.disk = 1, .offset = 10}, {.disk = 1, .offset = 5000}, -1},
        {ByNone, {.offset = -1}, {.offset = 10}, -1},  // signed 32-bit offsets
        {ByNone, {.offset = INT32_MAX}, {.offset = INT32_MIN}, 1},
        {ByNone, {.disk = 3, .offset = 10}, {.disk = 3, .offset = 10}, 0},
        {8, {.offset = 1}, {.offset = 1}, -1},  // unknown modes: always -1
        {255, {"a/", "a"}, {"a/", "a"}, -1},
    };
    // A fresh list per case stays empty; only its SortMode and Compare are used.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "mode " << int{c.mode} << " " << c.a.fileName << " " << c.b.fileName);
        TSortedZip list(dupAccept);
        list.SortMode = static_cast<TZipSortMode>(c.mode);
        const auto a = MakeEntry(c.a);
        const auto b = MakeEntry(c.b);
        EXPECT_EQ(Sign(list.Compare(a.get(), b.get())), c.sign);
    }
}

// Under ByName, "Dir/A.txt" and "dir/a.TXT" are one key. dupError refuses the second; dupAccept
// keeps both and puts the newly added one ahead of the existing one.
TEST(SortedZip, SameNameInAnotherCase) {
    auto first = Named("Dir/", "A.txt");
    auto second = Named("dir/", "a.TXT");
    const TZipHeaderInfo* secondPtr = second.get();

    TSortedZip index(dupError);
    index.SortMode = ByName;
    index.AddOwned(std::move(first));
    // The throw comes before ownership moves, so second is still non-null and is reused for the
    // second list.
    EXPECT_EQ(ListErrorOf([&] { index.AddOwned(std::move(second)); }), "Duplicate Object index");
    EXPECT_EQ(index.Count(), 1);
    ASSERT_NE(second, nullptr);  // refused, still the caller's

    TSortedZip both(dupAccept);
    both.SortMode = ByName;
    both.AddOwned(Named("Dir/", "A.txt"));
    both.AddOwned(std::move(second));
    ASSERT_EQ(both.Count(), 2);
    EXPECT_EQ(both.Entry(0), secondPtr);  // the later one in front
}

// In modes whose Compare never returns 0, equal keys never trip dupError, and entries with equal
// keys stay in the order they were added.
TEST(SortedZip, NeverEqualModesKeepAddingOrder) {
    const uint32_t d1 = Dos(2010, 1, 1);
    const uint32_t d2 = Dos(2020, 1, 1);
    // Dates in adding order; the tag of each entry is its position here.
    const uint32_t dates[] = {d1, d2, d1, 0xFFFFFFFF, d2, Dos(2001, 13, 1), 0};
    TSortedZip list(dupError);  // ties never count as duplicates in this mode
    list.SortMode = ByDate;
    for (uint32_t date : dates)
        list.AddOwned(MakeEntry({.date = date}));
    // The two d2 stamps come first, then the two d1 stamps. The three invalid stamps (0xFFFFFFFF,
    // month 13, 0) follow in their adding order.
    const std::vector<uint32_t> expected = {d2, d2, d1, d1, 0xFFFFFFFF, Dos(2001, 13, 1), 0};
    ASSERT_EQ(list.Count(), 7);
    for (int32_t i = 0; i < list.Count(); ++i) {
        EXPECT_EQ(list.Entry(i)->LastModTimeDate, expected[static_cast<size_t>(i)]) << i;
    }

    // The four entries are identical in date, compressed size and uncompressed size, so every mode
    // sees all-equal keys.
    for (TZipSortMode mode : {ByDate, ByCompressedSize, ByUnCompressedSize}) {
        SCOPED_TRACE(int{mode});
        TSortedZip sizes(dupError);
        sizes.SortMode = mode;
        std::vector<const TZipHeaderInfo*> added;
        for (int i = 0; i < 4; ++i) {
            auto e = MakeEntry({.date = d1, .compressed = 10, .uncompressed = 10});
            added.push_back(e.get());
            sizes.AddOwned(std::move(e));
        }
        for (int32_t i = 0; i < 4; ++i) {
            EXPECT_EQ(sizes.Entry(i), added[static_cast<size_t>(i)]);
            int32_t index = -1;
            // Find and IndexOf search by key, and no key compares equal here. Even the stored
            // pointer itself is reported as not found.
            EXPECT_FALSE(sizes.Find(sizes.Entry(i), index));
            EXPECT_EQ(sizes.IndexOf(sizes.Entry(i)), -1);
        }
    }
}

// Sorted largest first with signed sizes, so -3 comes last. The two 500s both stay under
// dupAccept.
TEST(SortedZip, SizesLargestFirst) {
    TSortedZip list(dupAccept);
    list.SortMode = ByUnCompressedSize;
    for (int32_t size : {5, 500, -3, 50, 500})
        list.AddOwned(MakeEntry({.uncompressed = size}));
    const int32_t expected[] = {500, 500, 50, 5, -3};
    for (int32_t i = 0; i < 5; ++i)
        EXPECT_EQ(list.Entry(i)->UncompressedSize, expected[i]);
}

// CompressionRate is compressed*100/uncompressed, rounded half to even and capped at 100; it is 0
// when uncompressed is 0 or negative. E.g. 3/200 is 1.5, which rounds to 2; 1/200 is 0.5, which
// rounds to 0; and 20/10 is 200, which is capped at 100.
TEST(SortedZip, Rate) {
    struct Case {
        int32_t compressed;
        int32_t uncompressed;
        int32_t rate;
    };
    const Case cases[] = {
        {995, 1000, 100},  // 99.5 rounds to the even 100
        {985, 1000, 98},   // 98.5 rounds to the even 98
        {0, 0, 0},        {5, 0, 0},     {5, -5, 0},      {1, 200, 0},
        {3, 200, 2},      {20, 10, 100}, {333, 1000, 33},
    };
    for (const Case& c : cases) {
        const auto e = MakeEntry({.compressed = c.compressed, .uncompressed = c.uncompressed});
        EXPECT_EQ(CompressionRate(*e), c.rate) << c.compressed << "/" << c.uncompressed;
    }

    TSortedZip list(dupAccept);
    list.SortMode = ByRate;
    for (const Case& c : cases) {
        list.AddOwned(MakeEntry({.compressed = c.compressed, .uncompressed = c.uncompressed}));
    }
    // ByRate order is checked through the computed rates only, highest first, because equal rates
    // may sit in either order.
    for (int32_t i = 1; i < list.Count(); ++i) {
        EXPECT_GE(CompressionRate(*list.Entry(i - 1)), CompressionRate(*list.Entry(i)));
    }
    // Equal rates are equal keys.
    TSortedZip unique(dupError);
    unique.SortMode = ByRate;
    unique.AddOwned(MakeEntry({.compressed = 1, .uncompressed = 2}));
    EXPECT_EQ(
        ListErrorOf([&] { unique.AddOwned(MakeEntry({.compressed = 50, .uncompressed = 100})); }),
        "Duplicate Object index");
}

// ByNone sorts by disk number, then offset, whatever the adding order: a (disk 0) comes first,
// then b (1, 0), then c (1, 10). A twin with the same disk and offset is a duplicate under
// dupError.
TEST(SortedZip, PhysicalOrderAndSameOffsetTwice) {
    TSortedZip physical(dupError);
    physical.AddOwned(MakeEntry({.fileName = "c", .disk = 1, .offset = 10}));
    physical.AddOwned(MakeEntry({.fileName = "a", .disk = 0, .offset = 5000}));
    physical.AddOwned(MakeEntry({.fileName = "b", .disk = 1, .offset = 0}));
    ASSERT_EQ(physical.Count(), 3);
    EXPECT_EQ(physical.Entry(0)->FileName(), "a");
    EXPECT_EQ(physical.Entry(1)->FileName(), "b");
    EXPECT_EQ(physical.Entry(2)->FileName(), "c");

    auto twin = MakeEntry({.fileName = "twin", .disk = 1, .offset = 10});
    EXPECT_EQ(ListErrorOf([&] { physical.AddOwned(std::move(twin)); }), "Duplicate Object index");
    EXPECT_NE(twin, nullptr);
    EXPECT_EQ(physical.Count(), 3);
    // IndexOf finds the stored entry c whose key matches twin, even though twin itself was never
    // added.
    EXPECT_EQ(physical.IndexOf(twin.get()), 2);  // found by key, not by pointer
}

// SwitchView stores a new non-owning dupAccept view sorted by the requested mode in view and
// returns it. For ByNone it clears view and returns the physical list itself.
TEST(SortedZip, SwitchingTheView) {
    TSortedZip physical(dupError);
    // Positional fields end with the offset, which tags each entry by its physical position (100
    // to 400).
    physical.AddOwned(MakeEntry({"b/", "same", 0, 0, 0, 0, 100}));
    physical.AddOwned(MakeEntry({"a/", "zeta", 0, 0, 0, 0, 200}));
    physical.AddOwned(MakeEntry({"c/", "same", 0, 0, 0, 0, 300}));
    physical.AddOwned(MakeEntry({"a/", "alpha", 0, 0, 0, 0, 400}));

    std::unique_ptr<TSortedZip> view;
    TSortedZip* shown = &SwitchView(physical, view, ByName);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(shown, view.get());
    EXPECT_FALSE(view->OwnsObjects);
    EXPECT_EQ(view->SortMode, ByName);
    EXPECT_EQ(view->Duplicates, dupAccept);
    const char* byName[] = {"a/alpha", "a/zeta", "b/same", "c/same"};
    ASSERT_EQ(view->Count(), 4);
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_EQ(view->Entry(i)->FullName(), byName[i]);
    EXPECT_NE(physical.IndexOf(view->Entry(0)), -1);  // the same objects

    shown = &SwitchView(physical, view, ByFileName);
    const int32_t byFileName[] = {400, 300, 100, 200};  // equal names: the later one first
    for (int32_t i = 0; i < 4; ++i)
        EXPECT_EQ(shown->Entry(i)->RelativeOffset, byFileName[i]);

    // Back to physical order: the view is released, while the physical list keeps all four
    // entries.
    shown = &SwitchView(physical, view, ByNone);
    EXPECT_EQ(shown, &physical);
    EXPECT_EQ(view, nullptr);
    EXPECT_EQ(physical.Count(), 4);

    // A view built and dropped on its own frees nothing (the sanitizer build checks the rest).
    auto standalone = MakeSortedView(physical, ByDirectoryName);
    EXPECT_EQ(standalone->Entry(0)->Directory(), "a/");
    standalone.reset();
    // After the standalone view is dropped, the physical list's last entry (offset 400) is still
    // readable.
    EXPECT_EQ(physical.Entry(3)->FileName(), "alpha");
}

// A plain TObject gets in only because an empty list needs no comparison. Any later insert must
// compare against it and throws, leaving the new entry with the caller.
TEST(SortedZip, ObjectsThatAreNoEntriesAreRefused) {
    TSortedZip list(dupAccept);
    list.SortMode = ByName;
    list.AddOwned(std::make_unique<TObject>());  // nothing to compare with yet
    EXPECT_THROW(list.Entry(0), EListError);
    auto entry = Named("", "a");
    EXPECT_THROW(list.AddOwned(std::move(entry)), EListError);
    EXPECT_NE(entry, nullptr);
    EXPECT_EQ(list.Count(), 1);
    // Growing the count adds an empty slot, which Entry also refuses.
    list.SetCount(2);  // an empty slot is no entry either
    EXPECT_THROW(list.Entry(1), EListError);
    list.SetCount(1);
}

// The fixed seed 7 makes the 2000 random pairs repeat from run to run. The alphabet mixes both
// cases, '/', '.', '_' and one non-ASCII byte, so case folding and separator placement are both
// exercised.
TEST(SortedZip, NameOrderMatchesJoinedTextComparison) {
    std::mt19937 rng(7);
    const std::string alphabet = "aAbB/._\xE4";
    const auto randomText = [&](size_t maxLength) {
        std::string s;
        // Lengths run from 0 to maxLength inclusive, so empty directories and names occur.
        const size_t n = rng() % (maxLength + 1);
        for (size_t i = 0; i < n; ++i)
            s += alphabet[rng() % alphabet.size()];
        return s;
    };
    TSortedZip list(dupAccept);
    list.SortMode = ByName;
    for (int i = 0; i < 2000; ++i) {
        const auto a = Named(randomText(4), randomText(4));
        const auto b = Named(randomText(4), randomText(4));
        ASSERT_EQ(Sign(list.Compare(a.get(), b.get())),
                  Sign(CompareText(a->FullName(), b->FullName())))
            << a->FullName() << " | " << b->FullName();
    }
}

}  // namespace
}  // namespace tessary
