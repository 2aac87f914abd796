/*
 * Implements the growable byte buffer, the pointer list built on it, the bit set and two free
 * routines. TmyBuffer keeps its bytes in one malloc'd block whose capacity Reserve clamps between
 * maxSize_, the construction capacity, the size in use and 4. SetSize grows the block by repeated
 * doubling through the virtual Reserve, so a subclass that overrides Reserve changes how all of
 * this growth happens. TmyList stores its items as pointer-sized slots in that buffer and derives
 * Count from the byte size. TmySet keeps its bits in one inline word or in a calloc'd array,
 * chosen by the width of the range when Init runs.
 */
#include "foundation/myContainers.h"

#include <cstdlib>
#include <cstring>

// ---- TmyBuffer -------------------------------------------------------------------------------

TmyBuffer::TmyBuffer() { RegisterType(this, 71, "Buffer"); }

// When malloc fails, the capacity stays 0, so minCapacity_ also records 0 and no lower clamp
// applies later.
TmyBuffer::TmyBuffer(uint32_t capacity, uint32_t maxSize) : maxSize_(maxSize) {
  RegisterType(this, 71, "Buffer");
  if (capacity) {
    data_ = static_cast<uint8_t*>(malloc(capacity));
    if (data_) capacity_ = capacity;
  }
  minCapacity_ = capacity_;
}

TmyBuffer::~TmyBuffer() { free(data_); }

uint32_t TmyBuffer::Reserve(uint32_t r) {
  // The clamps run in order: down to maxSize_ (0 means no limit), then up to the minimum, the size
  // in use and 4, so a later clamp wins over an earlier one. Example: maxSize 100, minCapacity 0,
  // size 10 and a request of 2 give 10.
  if (maxSize_ && r > maxSize_) r = maxSize_;
  if (minCapacity_ && r < minCapacity_) r = minCapacity_;
  if (r < size_) r = size_;
  if (r < 4) r = 4;
  if (r != capacity_) {
    auto* grown = static_cast<uint8_t*>(realloc(data_, r));
    if (!grown) return capacity_;  // out of memory: the buffer stays as it was
    data_ = grown;
    capacity_ = r;
  }
  return r;
}

uint32_t TmyBuffer::SetSize(uint32_t n) {
  if (maxSize_ && n > maxSize_) n = maxSize_;
  // The capacity doubles until it covers n. From capacity 5 and n 30, Reserve is asked for 10, 20
  // and then 40. Above 0x7FFFFFFF the request saturates instead of wrapping, and Reserve then
  // clamps it.
  while (Capacity() < n) {
    uint32_t before = Capacity();
    Reserve(before > 0x7FFFFFFFu ? 0xFFFFFFFFu : before * 2);  // 0 doubles to the minimum of 4
    // Reserve made no progress because realloc failed or maxSize_ was reached, so the size is cut
    // to the capacity actually held.
    if (Capacity() == before) {  // cannot grow any further
      n = before;
      break;
    }
  }
  size_ = n;
  return n;
}

// A position past the size changes nothing. A range that reaches the end truncates at the
// position, and the 64-bit sum keeps a huge count from wrapping. Example: size 10 and Remove(3, 4)
// move 3 bytes down, giving size 6. The result is 1 in every case.
int TmyBuffer::Remove(uint32_t position, uint32_t count) {
  if (position > size_) return 1;
  if (uint64_t(position) + count < size_) {
    memmove(data_ + position, data_ + position + count, size_ - position - count);
    size_ -= count;
  } else {
    size_ = position;
  }
  return 1;
}

// ---- TmyList ---------------------------------------------------------------------------------

TmyList::TmyList() { RegisterType(this, 74, "List"); }

TmyList::TmyList(uint32_t initialCount, uint32_t maxCount)
    : TmyBuffer(initialCount * kItemSize, maxCount * kItemSize) {
  RegisterType(this, 74, "List");
}

// Inside a base destructor the virtual Delete resolves to TmyList's own, so items are only dropped
// here; TmyTypeList frees its objects in its own destructor first.
TmyList::~TmyList() { SetCount(0); }

int TmyList::Insert(void* item, uint32_t index) {
  // Growth is done here, before SetSize, because SetSize would silently cut the size on failure.
  // Asking first lets a failure be reported as -1. The request is double the capacity and at least
  // one slot more.
  if (Capacity() - Size() < kItemSize) {
    uint32_t want = Capacity() * 2;
    if (want < Size() + kItemSize) want = Size() + kItemSize;
    uint32_t got = Reserve(want);
    if (got < Size() + kItemSize) return -1;
  }
  uint32_t count = Count();
  // kAppend, or any index past the end, becomes count and so appends.
  if (index > count) index = count;
  SetSize(Size() + kItemSize);
  void** items = GetItems();
  // SetSize has already made room, so the count - index items from the slot upward shift up by
  // one.
  memmove(items + index + 1, items + index, size_t(count - index) * kItemSize);
  items[index] = item;
  return int(index);
}

void* TmyList::Delete(uint32_t index) {
  uint32_t count = Count();
  if (index >= count) return nullptr;
  // Shrinking the size never reallocates, so the slot being removed and those above it stay
  // readable for the memmove.
  SetSize(Size() - kItemSize);
  void** items = GetItems();
  void* item = items[index];
  memmove(items + index, items + index + 1, size_t(count - index - 1) * kItemSize);
  return item;
}

void TmyList::SetCount(uint32_t count) {
  while (Count() > count) Delete(Count() - 1);
  // Items are deleted from the end through the virtual Delete. Reserve then trims the capacity
  // toward the size, but not below the construction capacity or 4.
  Reserve(Size());
}

int TmyList::IndexOf(const void* item) const {
  // The search runs from the end, so with duplicates the last index is returned.
  for (uint32_t i = Count(); i-- > 0;)
    if (Item(i) == item) return int(i);
  return -1;
}

// Both indices must be below Count(); they are not checked.
void TmyList::Exchange(uint32_t i, uint32_t j) {
  void** items = GetItems();
  void* t = items[i];
  items[i] = items[j];
  items[j] = t;
}

// ---- TmySet ----------------------------------------------------------------------------------

void TmySet::Init(uint32_t low, uint32_t high) {
  // A reversed range collapses to the single value low.
  if (high < low) high = low;
  if (high - low > 1048576) throw 0;
  low_ = low;
  high_ = high;
  // Example: low 10 and high 73 give 63 / 32 + 1 = 2 words, so an array is calloc'd. A width of up
  // to 31, which is 32 values, fits in the inline word_.
  wordCount_ = (high - low) / 32 + 1;
  if (wordCount_ == 1)
    word_ = 0;
  else
    words_ = static_cast<uint32_t*>(calloc(wordCount_, sizeof(uint32_t)));
}

TmySet::TmySet(uint32_t low, uint32_t high) {
  Init(low, high);
  RegisterType(this, 69, "Set");
}

// Covers 0..count, which is count + 1 values.
TmySet::TmySet(uint32_t count) { Init(0, count); }

TmySet::TmySet(const TmySet& other, bool copyMembers) : TmyObject() {
  Init(other.low_, other.high_);
  // With copyMembers false the copy has the same range and no members, because Init zeroes the
  // word or callocs the array.
  if (copyMembers) memcpy(Words(), other.Words(), wordCount_ * sizeof(uint32_t));
}

TmySet::~TmySet() {
  if (wordCount_ > 1) free(words_);
}

TmySet& TmySet::operator=(const TmySet& other) {
  if (this == &other) return *this;
  // The array is freed before Init overwrites the union.
  if (wordCount_ > 1) free(words_);
  Init(other.low_, other.high_);
  memcpy(Words(), other.Words(), wordCount_ * sizeof(uint32_t));
  return *this;
}

void TmySet::Include(uint32_t n) {
  if (n < low_ || n > high_) return;
  // Example: low 10 and n 45 give offset 35, which is word 1, bit 3.
  Words()[(n - low_) / 32] |= 1u << ((n - low_) % 32);
}

void TmySet::Exclude(uint32_t n) {
  if (n < low_ || n > high_) return;
  Words()[(n - low_) / 32] &= ~(1u << ((n - low_) % 32));
}

uint32_t TmySet::Contains(uint32_t n) const {
  if (n < low_ || n > high_) return 0;
  // The masked bit is returned, not 1: bit 3 gives 8. Treat any nonzero result as true.
  return Words()[(n - low_) / 32] & (1u << ((n - low_) % 32));
}

bool TmySet::IsEmpty() const {
  for (uint32_t i = 0; i < wordCount_; ++i)
    if (Words()[i]) return false;
  return true;
}

int TmySet::FirstSet() const {
  for (uint32_t i = 0; i < wordCount_; ++i) {
    uint32_t w = Words()[i];
    if (w) {
      // __builtin_ctz gives the lowest set bit. The 64-bit sum and the check against high_ keep a
      // position outside the range from being reported.
      uint64_t n = uint64_t(low_) + i * 32 + __builtin_ctz(w);
      return n > high_ ? -1 : int(n);
    }
  }
  return -1;
}

int TmySet::FirstFree() const {
  for (uint32_t i = 0; i < wordCount_; ++i) {
    // Bits past high_ in the last word are never set, so they look free. Example: low 0, high 3
    // with all four included gives ctz 4, which exceeds 3, so -1 means the range is full.
    uint32_t w = ~Words()[i];
    if (w) {
      uint64_t n = uint64_t(low_) + i * 32 + __builtin_ctz(w);
      return n > high_ ? -1 : int(n);
    }
  }
  return -1;
}

bool TmySet::operator==(const TmySet& other) const {
  // Whole words are compared, including the bits past high_; Include never sets those bits, so
  // they are zero on both sides.
  return low_ == other.low_ && high_ == other.high_ &&
         memcmp(Words(), other.Words(), wordCount_ * sizeof(uint32_t)) == 0;
}

// ---- free routines ---------------------------------------------------------------------------

// Positions are signed, so a partition that moves j below position 0 ends cleanly.
void QuickSortIndexed(void* context, TmySortLess less, TmySortSwap swap, int last, int first,
                      bool descending) {
  while (last > first) {
    // The middle position is the pivot. When a swap moves the pivot's element, pivot follows it to
    // its new position, so later comparisons still use the same value.
    int pivot = first + (last - first) / 2;
    int i = first, j = last;
    auto before = [&](int a, int b) { return descending ? less(context, b, a) : less(context, a, b); };
    do {
      while (i != pivot && before(i, pivot)) ++i;
      while (j != pivot && before(pivot, j)) --j;
      // i and j stop at the pivot because comparisons against it are skipped. After a swap both
      // step past the exchanged pair, and crossing ends the partition.
      if (j >= i) {
        if (i != j) {
          swap(context, i, j);
          if (pivot == i)
            pivot = j;
          else if (pivot == j)
            pivot = i;
        }
        ++i;
        --j;
      }
    } while (j >= i);
    // Recurse into the smaller part, loop on the larger: the stack stays logarithmic.
    if (j - first < last - i) {
      if (first < j) QuickSortIndexed(context, less, swap, j, first, descending);
      first = i;
    } else {
      if (i < last) QuickSortIndexed(context, less, swap, last, i, descending);
      last = j;
    }
  }
}

// A count of 0 writes nothing; value is returned unchanged.
uint32_t FillDwords(uint32_t* destination, uint32_t value, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) destination[i] = value;
  return value;
}
