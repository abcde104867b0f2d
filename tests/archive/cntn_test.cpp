/*
 * Tests TObjectList and its sorted subclass TSortedObjectList: how capacity grows, range errors
 * and their messages, insert, put and index-of, which operations free objects depending on
 * OwnsObjects, the sorted list's duplicate policies, and where Find places keys. TItem records its
 * key in a caller's vector when destroyed, so a test can see exactly which objects were freed and
 * in what order. TItemList orders TItem objects by Key alone. Items with equal keys therefore
 * count as duplicates, and their Tag tells them apart.
 */
#include "archive/Cntn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"

namespace tessary {
namespace {

// An object that records its destruction.
struct TItem : TObject {
    // With a null Freed pointer, destruction goes unrecorded. Tag is not used in ordering; it only
    // tells apart items that have equal keys.
    TItem(int key, std::vector<int>* freed = nullptr, int tag = 0)
        : Key(key), Tag(tag), Freed(freed) {}
    // Each destroyed item appends its Key, so a test can compare the freed vector with the
    // expected order in which items are freed.
    ~TItem() override {
        if (Freed != nullptr) Freed->push_back(Key);
    }
    int Key;
    int Tag;
    std::vector<int>* Freed;
};

class TItemList : public TSortedObjectList {
  public:
    using TSortedObjectList::TSortedObjectList;
    // This is a three-way comparison on Key only. Tag is ignored, so two items with the same Key
    // are duplicates under the list's duplicate policy.
    int Compare(const TObject* a, const TObject* b) const override {
        const int ka = static_cast<const TItem*>(a)->Key;
        const int kb = static_cast<const TItem*>(b)->Key;
        return ka < kb ? -1 : (ka > kb ? 1 : 0);
    }
};

// The cast is unchecked; it is sound only because every list in these tests holds TItem objects.
int KeyAt(const TObjectList& list, int32_t index) {
    return static_cast<const TItem*>(list.Items(index))->Key;
}

// Runs f and returns the message of the EListError it raises ("" when none).
template <typename F>
std::string ListErrorOf(F&& f) {
    // Only EListError is caught. Any other exception escapes and fails the test, rather than being
    // reported as a message.
    try {
        std::forward<F>(f)();
    } catch (const EListError& e) {
        return e.Message();
    }
    return "";
}

TEST(ObjectList, StartsEmptyAndOwning) {
    TObjectList list;
    EXPECT_EQ(list.Count(), 0);
    EXPECT_EQ(list.Capacity(), 0);
    EXPECT_TRUE(list.OwnsObjects);
}

TEST(ObjectList, GrowsByFourEightThenSixteen) {
    // Each pair is (count, capacity). Capacity is 4 up to 4 items, then 8, then 16, and after that
    // it grows in steps of 16. For example, the 9th item raises capacity from 8 to 16, the 17th
    // raises it to 32, and the 33rd raises it to 48.
    const std::pair<int, int32_t> expected[] = {{1, 4},   {4, 4},   {5, 8},   {8, 8},
                                                {9, 16},  {16, 16}, {17, 32}, {32, 32},
                                                {33, 48}, {48, 48}, {49, 64}, {65, 80}};
    TObjectList list;
    int added = 0;
    for (const auto& [count, capacity] : expected) {
        while (added < count) {
            // AddOwned returns the new item's index, which equals the count before the add.
            EXPECT_EQ(list.AddOwned(std::make_unique<TItem>(added)), added);
            ++added;
        }
        EXPECT_EQ(list.Count(), count);
        EXPECT_EQ(list.Capacity(), capacity) << "after " << count << " items";
    }
    for (int i = 0; i < added; ++i)
        EXPECT_EQ(KeyAt(list, i), i);
}

TEST(ObjectList, RangeErrorsNameTheValue) {
    TObjectList list;
    for (int i = 0; i < 3; ++i)
        list.AddOwned(std::make_unique<TItem>(i));
    TItem spare(9);
    // Each message names the rejected value. Insert accepts index Count (3), so 4 is the first
    // rejected index. SetCapacity below Count is refused with the requested value, 2 here.
    // MaxListSize + 1 appears in the message as 536870911.
    const std::pair<std::string, std::function<void()>> cases[] = {
        {"List index out of bounds (3)", [&] { list.Items(3); }},
        {"List index out of bounds (-1)", [&] { list.Items(-1); }},
        {"List index out of bounds (3)", [&] { list.Put(3, &spare); }},
        {"List index out of bounds (4)", [&] { list.Insert(4, &spare); }},
        {"List index out of bounds (-1)", [&] { list.Insert(-1, &spare); }},
        {"List index out of bounds (-1)", [&] { list.SetCount(-1); }},
        {"List index out of bounds (536870911)", [&] { list.SetCount(MaxListSize + 1); }},
        {"List index out of bounds (2)", [&] { list.SetCapacity(2); }},
        {"List index out of bounds (536870911)", [&] { list.SetCapacity(MaxListSize + 1); }},
    };
    for (const auto& [message, action] : cases)
        EXPECT_EQ(ListErrorOf(action), message);
    // Every failed call left the list unchanged: it still holds three items, and its capacity is
    // still 4 from normal growth.
    EXPECT_EQ(list.Count(), 3);
    EXPECT_EQ(list.Capacity(), 4);
}

TEST(ObjectList, InsertPutIndexOf) {
    std::vector<int> freed;
    TObjectList list;
    list.AddOwned(std::make_unique<TItem>(1, &freed));
    list.AddOwned(std::make_unique<TItem>(3, &freed));
    auto two = std::make_unique<TItem>(2, &freed);
    const TItem* twoPtr = two.get();
    // InsertOwned returns the index it used. Index 0 puts an item at the front and index Count
    // puts it at the end, which gives keys 0 to 4 in order.
    EXPECT_EQ(list.InsertOwned(1, std::move(two)), 1);
    EXPECT_EQ(list.InsertOwned(0, std::make_unique<TItem>(0, &freed)), 0);
    EXPECT_EQ(list.InsertOwned(4, std::make_unique<TItem>(4, &freed)), 4);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(KeyAt(list, i), i);
    // On an unsorted list, IndexOf compares pointers. A different object with an equal key is
    // therefore not found.
    EXPECT_EQ(list.IndexOf(twoPtr), 2);
    const TItem stranger(2);
    EXPECT_EQ(list.IndexOf(&stranger), -1);

    // Put drops the old pointer without freeing; here the caller takes the old one back.
    std::unique_ptr<TObject> old(list.Items(2));
    auto replacement = std::make_unique<TItem>(20, &freed);
    list.Put(2, replacement.release());
    EXPECT_TRUE(freed.empty());
    old.reset();
    EXPECT_EQ(freed, std::vector<int>{2});
    EXPECT_EQ(KeyAt(list, 2), 20);
}

TEST(ObjectList, SetCountAndCapacity) {
    TObjectList view;
    // A non-owning view lets the test add a stack object that the list must never free.
    view.OwnsObjects = false;
    TItem a(1);
    view.Add(&a);
    // SetCount grows capacity to exactly the new count (6), not by the growth steps, and fills the
    // new slots with null.
    view.SetCount(6);
    EXPECT_EQ(view.Count(), 6);
    EXPECT_EQ(view.Capacity(), 6);
    EXPECT_EQ(view.Items(0), &a);
    for (int i = 1; i < 6; ++i)
        EXPECT_EQ(view.Items(i), nullptr);
    view.SetCount(1);
    // Capacity can be shrunk down to the current count, but no lower.
    view.SetCapacity(1);
    EXPECT_EQ(view.Capacity(), 1);
    EXPECT_EQ(view.Items(0), &a);
    view.SetCount(2);  // a slot reused after shrinking holds no object
    EXPECT_EQ(view.Items(1), nullptr);
}

TEST(ObjectList, FreeingFollowsOwnership) {
    std::vector<int> freed;
    {
        TObjectList owner;
        for (int i = 0; i < 5; ++i)
            owner.AddOwned(std::make_unique<TItem>(i, &freed));
        TObjectList view;
        view.OwnsObjects = false;
        // Iterating over the list yields TObject pointers in index order.
        for (TObject* item : owner)
            view.Add(item);
        // On a non-owning list, FreeAll only empties the list and releases its storage.
        view.FreeAll();  // a view frees nothing
        EXPECT_TRUE(freed.empty());
        EXPECT_EQ(view.Count(), 0);
        EXPECT_EQ(view.Capacity(), 0);
        for (TObject* item : owner)
            view.Add(item);
        // The view is destroyed first and frees nothing; the owner frees in order.
    }
    // Destroying the owning list frees its items in index order.
    EXPECT_EQ(freed, (std::vector<int>{0, 1, 2, 3, 4}));

    freed.clear();
    TObjectList owner;
    for (int i = 0; i < 3; ++i)
        owner.AddOwned(std::make_unique<TItem>(i, &freed));
    owner.FreeAll();
    EXPECT_EQ(freed, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(owner.Count(), 0);
    EXPECT_EQ(owner.Capacity(), 0);
}

TEST(ObjectList, ClearFreesNothing) {
    std::vector<int> freed;
    auto a = std::make_unique<TItem>(1, &freed);
    TObjectList owner;
    // Add stores a raw pointer without taking ownership. Clear then empties the list without
    // destroying anything, even though OwnsObjects is true, so the unique_ptr still frees the item
    // when the test ends.
    owner.Add(a.get());  // the list holds it, the caller keeps ownership by hand here
    owner.Clear();
    EXPECT_TRUE(freed.empty());
    EXPECT_EQ(owner.Count(), 0);
    EXPECT_EQ(owner.Capacity(), 0);
}

TEST(ObjectList, OwnedItemsNeedAnOwningList) {
    std::vector<int> freed;
    TObjectList view;
    view.OwnsObjects = false;
    auto item = std::make_unique<TItem>(7, &freed);
    // std::move only casts here. Because item is still set afterwards, AddOwned must refuse before
    // it takes the pointer.
    EXPECT_THROW(view.AddOwned(std::move(item)), EListError);
    EXPECT_NE(item, nullptr);  // still the caller's
    EXPECT_EQ(view.Count(), 0);
    // The refused temporary is still destroyed by its unique_ptr, which is why key 8 appears as
    // freed.
    EXPECT_THROW(view.InsertOwned(0, std::make_unique<TItem>(8, &freed)), EListError);
    EXPECT_EQ(freed, std::vector<int>{8});
}

TEST(ObjectList, IndexErrorOverrideCannotLetAccessThrough) {
    struct TQuietList : TObjectList {
        mutable int Calls = 0;
        // This override only counts calls. Items still raises the error itself after calling
        // IndexError, so an override cannot let an out-of-range access go through.
        void IndexError(int32_t) const override { ++Calls; }
    };
    TQuietList list;
    EXPECT_EQ(ListErrorOf([&] { list.Items(0); }), "List index out of bounds (0)");
    EXPECT_EQ(list.Calls, 1);
}

TEST(SortedObjectList, Duplicates) {
    struct Case {
        uint8_t duplicates;
        int32_t added;  // result of adding the second item with key 5
        std::string error;
        int32_t count;
    };
    // The list starts as keys 1, 5 and 9, and a second item with key 5 is added. dupIgnore returns
    // -1 and keeps 3 items. dupAccept inserts the new item at index 1, in front of the old 5.
    // dupError, and an unknown value such as 7, throw and leave the list unchanged.
    const Case cases[] = {
        {dupIgnore, -1, "", 3},
        {dupAccept, 1, "", 4},
        {dupError, 0, "Duplicate Object index", 3},
        {7, 0, "Duplicate Object index", 3},  // unknown values refuse duplicates
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.duplicates));
        std::vector<int> freed;
        TItemList list(c.duplicates);
        list.AddOwned(std::make_unique<TItem>(9, &freed));
        list.AddOwned(std::make_unique<TItem>(5, &freed, 1));
        list.AddOwned(std::make_unique<TItem>(1, &freed));
        auto second = std::make_unique<TItem>(5, &freed, 2);
        const TItem* secondPtr = second.get();
        int32_t added = 0;
        // If AddOwned throws, added keeps its initial value of 0, so it is checked only in the
        // cases without an error.
        const std::string error = ListErrorOf([&] { added = list.AddOwned(std::move(second)); });
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(added, c.added);
        }
        EXPECT_EQ(list.Count(), c.count);
        if (c.count == 4) {
            EXPECT_EQ(second, nullptr);
            EXPECT_EQ(list.Items(1), secondPtr);  // the later duplicate goes in front
            EXPECT_EQ(static_cast<const TItem*>(list.Items(2))->Tag, 1);
        } else {
            EXPECT_EQ(second.get(), secondPtr);  // rejected: still the caller's
            EXPECT_EQ(static_cast<const TItem*>(list.Items(1))->Tag, 1);
        }
        EXPECT_TRUE(freed.empty());
    }
}

TEST(SortedObjectList, FindPositions) {
    TItemList unique(dupError);
    for (int key : {5, 1, 3})
        unique.AddOwned(std::make_unique<TItem>(key));
    TItemList multi(dupAccept);
    for (int key : {2, 1, 2, 3, 2})
        multi.AddOwned(std::make_unique<TItem>(key));

    struct Case {
        const TItemList* list;
        int key;
        bool found;
        int32_t index;
    };
    // Find returns true with the index of the first equal item, or false with the index where the
    // key would be inserted. unique holds 1, 3, 5, so key 4 gives 2 and key 9 gives 3. multi holds
    // 1, 2, 2, 2, 3, so key 2 is found at 1, key 3 at 4, and key 4 is not found, with index 5.
    const Case cases[] = {
        {&unique, 0, false, 0}, {&unique, 1, true, 0}, {&unique, 3, true, 1},
        {&unique, 4, false, 2}, {&unique, 5, true, 2}, {&unique, 9, false, 3},
        {&multi, 2, true, 1},  // in front of the first equal item
        {&multi, 3, true, 4},   {&multi, 0, false, 0}, {&multi, 4, false, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const TItem key(c.key);
        int32_t index = -1;
        EXPECT_EQ(c.list->Find(&key, index), c.found);
        EXPECT_EQ(index, c.index);
        // On a sorted list, IndexOf matches by key, not by pointer, so a separate object with an
        // equal key is found.
        EXPECT_EQ(c.list->IndexOf(&key), c.found ? c.index : -1);
    }
    TItemList empty(dupError);
    const TItem key(1);
    int32_t index = -1;
    EXPECT_FALSE(empty.Find(&key, index));
    // On an empty list, Find fails and gives insertion index 0.
    EXPECT_EQ(index, 0);
}

TEST(SortedObjectList, InsertIgnoresIndexAndPutIsRefused) {
    TItemList list(dupError);
    TObjectList& asBase = list;  // the operations are reached through the base class too
    asBase.AddOwned(std::make_unique<TItem>(3));
    // On a sorted list, InsertOwned ignores the index it is given and places the item by key. Key
    // 7 lands at 1 although 0 was asked for, and key 1 lands at 0 although 2 was asked for.
    EXPECT_EQ(asBase.InsertOwned(0, std::make_unique<TItem>(7)), 1);
    EXPECT_EQ(asBase.InsertOwned(2, std::make_unique<TItem>(1)), 0);
    EXPECT_EQ(KeyAt(list, 0), 1);
    EXPECT_EQ(KeyAt(list, 1), 3);
    EXPECT_EQ(KeyAt(list, 2), 7);
    TItem spare(4);
    // Put is refused even through a base-class reference, and the list stays as it was.
    EXPECT_EQ(ListErrorOf([&] { asBase.Put(0, &spare); }),
              "Cannot <Put> an Object in a sorted list!");
    EXPECT_EQ(KeyAt(list, 0), 1);
}

TEST(SortedObjectList, RandomInsertionKeepsOrderAndNewestDuplicateFirst) {
    // A fixed seed makes the keys repeatable. 500 items over 40 possible keys guarantee many
    // duplicates.
    std::mt19937 rng(2024);
    TItemList list(dupAccept);
    // Sorting (key, -tag) pairs in ascending order reproduces the list's order: by key first, then
    // newest tag first within equal keys, because each later duplicate goes in front.
    std::vector<std::pair<int, int>> expected;  // key, -tag: later tags sort first
    for (int tag = 0; tag < 500; ++tag) {
        const int key = static_cast<int>(rng() % 40);
        list.AddOwned(std::make_unique<TItem>(key, nullptr, tag));
        expected.emplace_back(key, -tag);
    }
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(list.Count(), 500);
    for (int32_t i = 0; i < list.Count(); ++i) {
        const auto* item = static_cast<const TItem*>(list.Items(i));
        EXPECT_EQ(item->Key, expected[static_cast<size_t>(i)].first);
        EXPECT_EQ(-item->Tag, expected[static_cast<size_t>(i)].second);
    }
}

}  // namespace
}  // namespace tessary
