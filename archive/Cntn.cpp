/*
 * Implements an array of object pointers with its own slot growth, and a sorted variant that
 * places each item by binary search over Compare. Every bound check here goes through
 * RaiseIndexError, so an override of IndexError can change the message but cannot let execution
 * continue. The sorted list routes Add and Insert into one placement routine, which calls the base
 * Insert at the chosen position. The pointer is stored only after every check has passed.
 */
#include "archive/Cntn.h"

#include <algorithm>
#include <string>

#include "platform/Exceptions.h"

namespace tessary {

namespace {

std::string IndexMessage(int32_t index) {
    return "List index out of bounds (" + std::to_string(index) + ")";
}

}  // namespace

TObjectList::~TObjectList() {
    FreeAll();
}

void TObjectList::IndexError(int32_t index) const {
    throw EListError(IndexMessage(index));
}

void TObjectList::RaiseIndexError(int32_t index) const {
    IndexError(index);
    throw EListError(IndexMessage(index));
}

void TObjectList::RequireOwnership() const {
    if (!OwnsObjects) throw EListError("An owned object cannot go into a list of references");
}

void TObjectList::SetCapacity(int32_t capacity) {
    if (capacity == Capacity()) return;
    if (capacity < count_ || capacity > MaxListSize) RaiseIndexError(capacity);
    if (capacity > Capacity()) {
        // The slots grow by a fixed step, but the storage under them by a factor (the vector's
        // own growth), so that a list filled one item at a time costs time linear in its size.
        items_.resize(static_cast<size_t>(capacity), nullptr);
        return;
    }
    // A smaller capacity releases the storage beyond it.
    std::vector<TObject*> storage;
    storage.reserve(static_cast<size_t>(capacity));
    // Only the used slots are copied, and the new storage is sized for capacity, so the old,
    // larger block is released by the swap.
    storage.assign(items_.begin(), items_.begin() + count_);
    storage.resize(static_cast<size_t>(capacity), nullptr);
    items_.swap(storage);
}

void TObjectList::SetCount(int32_t count) {
    if (count < 0 || count > MaxListSize) RaiseIndexError(count);
    if (count > Capacity()) SetCapacity(count);
    if (count > count_) {
        // New slots are cleared so that growing the count never exposes old pointers; shrinking
        // clears the dropped slots so they keep no stale pointer.
        std::fill(items_.begin() + count_, items_.begin() + count, nullptr);
    } else {
        std::fill(items_.begin() + count, items_.begin() + count_, nullptr);
    }
    count_ = count;
}

TObject* TObjectList::Items(int32_t index) const {
    if (index < 0 || index >= count_) RaiseIndexError(index);
    return items_[static_cast<size_t>(index)];
}

void TObjectList::Grow() {
    const int32_t capacity = Capacity();
    // From 0 the capacity goes 4, 8, 16, 32, 48, 64: a step of 4 up to 8, then 8, then 16 from
    // then on.
    const int32_t delta = capacity > 8 ? 16 : (capacity > 4 ? 8 : 4);
    SetCapacity(capacity + delta);
}

void TObjectList::Put(int32_t index, TObject* item) {
    if (index < 0 || index >= count_) RaiseIndexError(index);
    items_[static_cast<size_t>(index)] = item;
}

void TObjectList::FreeItem(TObject* item) {
    if (OwnsObjects) std::default_delete<TObject>()(item);
}

int32_t TObjectList::Add(TObject* item) {
    // Grow raises past MaxListSize; the pointer is stored only after it, so an Add that raises
    // leaves the item with the caller.
    if (count_ == Capacity()) Grow();
    items_[static_cast<size_t>(count_)] = item;
    return count_++;
}

void TObjectList::Clear() {
    SetCount(0);
    // With the count already 0, the smaller capacity releases all storage.
    SetCapacity(0);
}

int32_t TObjectList::IndexOf(const TObject* item) const {
    const auto last = items_.begin() + count_;
    const auto it = std::find(items_.begin(), last, item);
    return it == last ? -1 : static_cast<int32_t>(it - items_.begin());
}

int32_t TObjectList::Insert(int32_t index, TObject* item) {
    if (index < 0 || index > count_) RaiseIndexError(index);
    if (count_ == Capacity()) Grow();
    const auto at = items_.begin() + index;
    // Shifts slots index..Count-1 up by one; Grow above makes sure slot Count exists. An index
    // equal to Count appends with nothing to shift.
    std::copy_backward(at, items_.begin() + count_, items_.begin() + count_ + 1);
    *at = item;
    ++count_;
    return index;
}

void TObjectList::FreeAll() {
    for (int32_t i = 0; i < count_; ++i) {
        TObject* item = items_[static_cast<size_t>(i)];
        // The slot is emptied before its object is freed, so while the free runs the list holds
        // null there rather than the object being destroyed.
        items_[static_cast<size_t>(i)] = nullptr;
        FreeItem(item);
    }
    Clear();
}

void TSortedObjectList::Put(int32_t, TObject*) {
    throw EListError("Cannot <Put> an Object in a sorted list!");
}

int32_t TSortedObjectList::Add(TObject* item) {
    return Insert(0, item);
}

int32_t TSortedObjectList::IndexOf(const TObject* item) const {
    int32_t index = 0;
    return Find(KeyOf(item), index) ? index : -1;
}

int32_t TSortedObjectList::Insert(int32_t, TObject* item) {
    // Items that come in order (the entries of a directory as it is read) go after the last one
    // without a search.
    const TObject* key = KeyOf(item);
    // Only a key strictly greater than the last one takes the shortcut; an equal key still goes
    // through Find, so the duplicate rule applies.
    if (Count() > 0 && Compare(KeyOf(Items(Count() - 1)), key) < 0)
        return TObjectList::Insert(Count(), item);
    int32_t index = 0;
    if (Find(key, index)) {
        // Returning -1 without storing the pointer leaves the item the caller's.
        if (Duplicates == dupIgnore) return -1;
        if (Duplicates != dupAccept) throw EListError("Duplicate Object index");
    }
    return TObjectList::Insert(index, item);
}

bool TSortedObjectList::Find(const TObject* key, int32_t& index) const {
    int32_t lo = 0;
    int32_t hi = Count() - 1;
    bool found = false;
    while (lo <= hi) {
        // Computed this way, the midpoint cannot overflow.
        const int32_t mid = lo + (hi - lo) / 2;
        const int c = Compare(KeyOf(Items(mid)), key);
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
            if (c == 0) {
                found = true;
                // Without dupAccept, lo becomes mid while hi is mid - 1, which ends the loop with
                // index at the equal item. With dupAccept the search keeps going left: keys 1, 3,
                // 3, 5 searched for 3 end with lo at 1, the first 3.
                if (Duplicates != dupAccept) lo = mid;
            }
        }
    }
    index = lo;
    return found;
}

}  // namespace tessary
