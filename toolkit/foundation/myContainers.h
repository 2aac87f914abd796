// The toolkit's collections: byte buffer, pointer list, owning list, bit set, sort helper.
#pragma once

#include <cstdint>

#include "foundation/myObject.h"

// Growable block of bytes; the capacity doubles as it grows.
class TmyBuffer : public TmyObject {
 public:
  TmyBuffer();
  TmyBuffer(uint32_t capacity, uint32_t maxSize);
  ~TmyBuffer() override;

  virtual uint32_t Reserve(uint32_t capacity);
  virtual uint32_t SetSize(uint32_t size);
  virtual int Remove(uint32_t position, uint32_t count);
  virtual uint32_t Size() const { return size_; }
  virtual uint32_t MaxSize() const { return maxSize_; }
  virtual uint32_t Capacity() const { return capacity_; }
  virtual uint32_t Free() const { return capacity_ - size_; }

  uint8_t* Data(uint32_t offset = 0) const { return data_ + offset; }

 protected:
  uint8_t* data_ = nullptr;
  uint32_t capacity_ = 0;
  uint32_t size_ = 0;
  uint32_t maxSize_ = 0;
  uint32_t minCapacity_ = 0;
};

// List of pointer-sized items kept in a TmyBuffer. Index -1 (or any index past the end) appends.
class TmyList : public TmyBuffer {
 public:
  static constexpr uint32_t kItemSize = sizeof(void*);
  static constexpr uint32_t kAppend = 0xFFFFFFFFu;

  TmyList();
  TmyList(uint32_t initialCount, uint32_t maxCount);
  ~TmyList() override;

  // Returns the index used, or -1 when the maximum size prevents growth.
  virtual int Insert(void* item, uint32_t index = kAppend);
  // Removes the item and returns it; null past the end.
  virtual void* Delete(uint32_t index);

  uint32_t Count() const { return size_ / kItemSize; }
  void** GetItems() const { return reinterpret_cast<void**>(data_); }
  void* Item(uint32_t index) const { return GetItems()[index]; }
  void* ItemOrNull(uint32_t index) const { return index < Count() ? Item(index) : nullptr; }
  void SetCount(uint32_t count);
  int IndexOf(const void* item) const;
  void Exchange(uint32_t i, uint32_t j);
};

// A TmyList that owns the T objects its items point to.
template <class T>
class TmyTypeList : public TmyList {
 public:
  TmyTypeList() = default;
  ~TmyTypeList() override {
    for (uint32_t i = Count(); i-- > 0;) DeleteItem(i);
  }
  T* operator[](uint32_t index) const { return static_cast<T*>(Item(index)); }
  int Add(T* object) { return Insert(object, kAppend); }

  // Removes the item and deletes its object; returns null.
  void* Delete(uint32_t index) override {
    if (index < Count()) delete static_cast<T*>(RemoveItem(index));
    return nullptr;
  }
  void DeleteItem(uint32_t index) { Delete(index); }
  // Removes the item and hands the object back.
  virtual T* RemoveItem(uint32_t index) { return static_cast<T*>(TmyList::Delete(index)); }
};

// List of plain 32-bit values.
class TmyDwordList : public TmyList {
 public:
  TmyDwordList() = default;
  virtual int Add(uint32_t value, uint32_t position = kAppend) {
    return Insert(reinterpret_cast<void*>(uintptr_t(value)), position);
  }
  // The value at index; 0xFFFFFFFF past the end.
  uint32_t Get(uint32_t index) const {
    return index < Count() ? uint32_t(reinterpret_cast<uintptr_t>(Item(index))) : 0xFFFFFFFFu;
  }
};

// Set of the integers low..high. Ranges wider than 1048576 are refused with `throw 0`.
class TmySet : public TmyObject {
 public:
  TmySet(uint32_t low, uint32_t high);
  explicit TmySet(uint32_t count);
  TmySet(const TmySet& other, bool copyMembers = true);
  ~TmySet() override;
  TmySet& operator=(const TmySet& other);

  void Include(uint32_t n);
  void Exclude(uint32_t n);
  uint32_t Contains(uint32_t n) const;
  bool IsEmpty() const;
  int FirstSet() const;
  int FirstFree() const;
  bool operator==(const TmySet& other) const;
  bool operator!=(const TmySet& other) const { return !(*this == other); }

  uint32_t Low() const { return low_; }
  uint32_t High() const { return high_; }

 private:
  void Init(uint32_t low, uint32_t high);
  uint32_t* Words() { return wordCount_ == 1 ? &word_ : words_; }
  const uint32_t* Words() const { return wordCount_ == 1 ? &word_ : words_; }

  union {
    uint32_t word_;
    uint32_t* words_;
  };
  uint32_t wordCount_ = 1;
  uint32_t low_ = 0;
  uint32_t high_ = 0;
};

// Quicksort of the positions first..last of any indexed sequence. less(context, i, j) tells
// whether element i belongs before element j; swap exchanges two elements.
using TmySortLess = bool (*)(void* context, int i, int j);
using TmySortSwap = void (*)(void* context, int i, int j);
void QuickSortIndexed(void* context, TmySortLess less, TmySortSwap swap, int last, int first,
                      bool descending);

uint32_t FillDwords(uint32_t* destination, uint32_t value, uint32_t count);
