#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/Object.h"
#include "platform/Persistent.h"

namespace tessary {

// Largest number of slots an object list can hold.
inline constexpr int32_t MaxListSize = 536870910;

// A growable array of object pointers that can own its objects.
//
// Ownership: with OwnsObjects true (the default) every object in the list belongs to the list
// and is freed by FreeAll and by the destructor. Clear, SetCount and Put only drop pointers and
// never free anything, whatever OwnsObjects says. A non-owning list (OwnsObjects false) is a
// view of objects that belong elsewhere; it must not outlive them.
//
// Add and Insert take the item only when they return a position (>= 0). When they return -1
// (a sorted list that drops duplicates) or raise an exception, the item is untouched and still
// belongs to the caller. AddOwned and InsertOwned build on that: they move a std::unique_ptr
// into the list only when the item was taken, so a rejected item is freed by the caller's
// unique_ptr and nothing can leak. Overrides of Add and Insert must keep this rule: store the
// pointer as their last step.
class TObjectList : public TPersistent {
  public:
    TObjectList() = default;
    ~TObjectList() override;
    TObjectList(const TObjectList&) = delete;
    TObjectList& operator=(const TObjectList&) = delete;

    bool OwnsObjects = true;

    int32_t Count() const { return count_; }
    // Sets the number of items in use; new slots hold no object. Raises EListError outside
    // 0..MaxListSize.
    void SetCount(int32_t count);
    int32_t Capacity() const { return static_cast<int32_t>(items_.size()); }
    // Reallocates to exactly `capacity` slots. Raises EListError below Count or above
    // MaxListSize.
    void SetCapacity(int32_t capacity);

    // The item at index; EListError "List index out of bounds (n)" outside 0..Count-1.
    TObject* Items(int32_t index) const;
    TObject* operator[](int32_t index) const { return Items(index); }
    TObject* const* begin() const { return items_.data(); }
    TObject* const* end() const { return items_.data() + count_; }

    // Replaces the pointer at index; the object that was there is not freed.
    virtual void Put(int32_t index, TObject* item);
    // Frees item when the list owns its objects.
    virtual void FreeItem(TObject* item);
    // Appends item and returns its position.
    virtual int32_t Add(TObject* item);
    // Drops every pointer and releases the storage; frees no object.
    virtual void Clear();
    // First position holding this very pointer, -1 when absent.
    virtual int32_t IndexOf(const TObject* item) const;
    // Inserts item at index (0..Count) and returns its position.
    virtual int32_t Insert(int32_t index, TObject* item);
    // FreeItem for every item from first to last, then Clear.
    void FreeAll();

    template <std::derived_from<TObject> T>
    int32_t AddOwned(std::unique_ptr<T>&& item) {
        RequireOwnership();
        const int32_t position = Add(item.get());
        if (position >= 0) static_cast<void>(item.release());
        return position;
    }
    template <std::derived_from<TObject> T>
    int32_t InsertOwned(int32_t index, std::unique_ptr<T>&& item) {
        RequireOwnership();
        const int32_t position = Insert(index, item.get());
        if (position >= 0) static_cast<void>(item.release());
        return position;
    }

  protected:
    // Raises EListError "List index out of bounds (n)" with the offending index or count.
    virtual void IndexError(int32_t index) const;
    // Enlarges the storage: by 4 slots up to a capacity of 4, by 8 up to 8, then by 16.
    virtual void Grow();
    // IndexError, and the default error should an override of it return.
    [[noreturn]] void RaiseIndexError(int32_t index) const;

  private:
    void RequireOwnership() const;

    std::vector<TObject*> items_;  // Capacity slots; the first Count are in use
    int32_t count_ = 0;
};

// Treatment of an item whose key equals one already in a sorted list.
enum TDuplicates : uint8_t {
    dupIgnore = 0,  // the item is not added and stays the caller's
    dupAccept = 1,  // the item goes in front of the equal ones
    dupError = 2,   // EListError "Duplicate Object index"; the item stays the caller's
};

// An object list kept in the order of Compare. Positions are chosen by the list: the index
// given to Insert is ignored and Put is refused.
class TSortedObjectList : public TObjectList {
  public:
    explicit TSortedObjectList(uint8_t duplicates) : Duplicates(duplicates) {}

    // One of TDuplicates; any other value is treated like dupError.
    uint8_t Duplicates;

    // Always raises EListError "Cannot <Put> an Object in a sorted list!".
    void Put(int32_t index, TObject* item) override;
    // Inserts item at its sorted position; returns it, or -1 when a duplicate was dropped.
    int32_t Add(TObject* item) override;
    // Position of an item whose key equals item's key, -1 when there is none.
    int32_t IndexOf(const TObject* item) const override;
    // Same as Add; index is ignored.
    int32_t Insert(int32_t index, TObject* item) override;

    // The key by which item is ordered; the item itself here.
    virtual const TObject* KeyOf(const TObject* item) const { return item; }
    // Negative when keyA sorts before keyB, 0 when equal, positive when after.
    virtual int Compare(const TObject* keyA, const TObject* keyB) const = 0;
    // Binary search for key. Returns whether an equal key was met; index is the insertion
    // position: in front of the first equal item with dupAccept, otherwise the position of the
    // equal item the search met.
    virtual bool Find(const TObject* key, int32_t& index) const;
};

}  // namespace tessary
