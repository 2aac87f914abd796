// The algorithms TmyStringList and TmyWStringList share: each list holds owned string pointers
// of one width in a TmyList, and differs from the other only in its change events and its
// file encoding. S is TmyString or TmyWString.
#pragma once

#include <windows.h>

#include <cstdint>
#include <type_traits>

#include "foundation/myContainers.h"
#include "foundation/myString.h"

namespace tmy_stringlist {

template <class S>
S* At(const TmyList& list, uint32_t index) {
  return static_cast<S*>(list.TmyList::Item(index));
}

// Quicksort of positions low..high: the pivot is a copy of the middle string; equal strings may
// change their order.
template <class S>
void SortRange(TmyList& list, int low, int high) {
  while (low < high) {
    const S pivot = *At<S>(list, uint32_t((low + high) / 2));
    int i = low, j = high;
    while (i <= j) {
      while (*At<S>(list, uint32_t(i)) < pivot) ++i;
      while (*At<S>(list, uint32_t(j)) > pivot) --j;
      if (i <= j) list.Exchange(uint32_t(i++), uint32_t(j--));
    }
    if (low < j) SortRange<S>(list, low, j);
    low = i;
  }
}

// Binary search of a sorted list over first..last. A length of -1 compares the terminator too,
// so that only a whole string matches; a shorter length finds a string that begins with the
// text. -1 when none.
template <class S>
int Find(const TmyList& list, const typename S::CharType* text, int length, uint32_t first, uint32_t last) {
  using Traits = tmy_detail::CharTraits<typename S::CharType>;
  const uint32_t count = list.Count();
  if (count == 0) return -1;
  if (last > count - 1) last = count - 1;
  const uint32_t n = length < 0 ? uint32_t(Traits::Len(text)) + 1 : uint32_t(length);
  int low = first < count ? int(first) : 0, high = int(last);
  while (high >= low) {
    const int middle = (low + high) / 2;
    const S* s = At<S>(list, uint32_t(middle));
    const uint32_t limit = n < s->Length() + 1 ? n : s->Length() + 1;
    const int c = Traits::NCmp(text, s->CStr(), limit);
    if (c < 0)
      high = middle - 1;
    else if (c > 0)
      low = middle + 1;
    else
      return middle;
  }
  return -1;
}

// Where a sorted list takes s: the index of an equal string (*found set), else the position
// after all smaller and before all greater strings.
template <class S>
int SortedPlace(const TmyList& list, const S& s, bool* found) {
  int low = 0, high = int(list.Count()) - 1;
  while (high >= low) {
    const int middle = (low + high) / 2;
    const int c = s.Compare(*At<S>(list, uint32_t(middle)));
    if (c == 0) {
      *found = true;
      return middle;
    }
    if (c < 0)
      high = middle - 1;
    else
      low = middle + 1;
  }
  *found = false;
  return low;
}

// Every string quoted with double quotes (inner ones doubled), joined by commas.
template <class S>
S CommaText(const TmyList& list) {
  using Char = typename S::CharType;
  S r;
  for (uint32_t i = 0; i < list.Count(); ++i) {
    if (i) r += Char(',');
    r += At<S>(list, i)->Quoted(Char('"'));
  }
  return r;
}

// Hands each item of a comma-separated text to `add`: a quoted item loses its quotes (doubled
// ones become single); an unquoted one runs to the next comma and keeps the blanks before it;
// blanks after a comma are dropped, and a trailing comma makes an empty last item. The text is
// walked by position, never copied, so a line of a million items splits in linear time.
template <class S, class Add>
void SplitCommaText(const S& text, Add add) {
  using Char = typename S::CharType;
  using Unsigned = typename std::make_unsigned<Char>::type;
  const Char* d = text.CStr();
  uint32_t at = 0, end = text.Length();
  auto trim = [&] {
    while (at < end && Unsigned(d[at]) <= 32) ++at;
    while (end > at && Unsigned(d[end - 1]) <= 32) --end;
  };
  while (at < end && Unsigned(d[at]) <= 32) ++at;
  while (at < end) {
    if (d[at] == Char('"')) {
      uint32_t next;
      add(text.Unquoted(at, end, Char('"'), &next));
      at = next;
    } else {
      uint32_t comma = at;
      while (comma < end && d[comma] != Char(',')) ++comma;
      add(text.Mid(at, comma - at));
      at = comma;
    }
    trim();
    if (at < end && d[at] == Char(',')) {
      ++at;
      trim();
      if (at == end) add(S::Empty());
    }
    trim();
  }
}

// The item a list stores for a string: every empty, untagged string shares one process-wide
// object (and that its block), so that a text of a million empty lines costs a pointer a line.
// The shared object is never changed: SetItem replaces it, and DeleteItem leaves it alone.
template <class S>
S* SharedEmptyItem() {
  static S empty(S::Empty());
  return &empty;
}

template <class S>
S* NewItem(const S& s) {
  return s.Length() == 0 && s.GetTag() == 0 ? SharedEmptyItem<S>() : new S(s);
}

template <class S>
void DeleteItem(S* item) {
  if (item != SharedEmptyItem<S>()) delete item;
}

// Stores s at index (below the count): a shared empty item is replaced, an own one assigned.
template <class S>
void SetItem(TmyList& list, uint32_t index, const S& s) {
  S* item = At<S>(list, index);
  if (item == SharedEmptyItem<S>())
    list.GetItems()[index] = NewItem(s);
  else
    *item = s;
}

// Maps the whole of an open file read-only and hands `use` its bytes and size. False when the
// file is empty (it cannot be mapped), when it reaches 4 GB (the lists' text lengths are 32-bit:
// such a file is refused, not cut) or when mapping fails.
template <class Use>
bool UseMappedFile(HANDLE file, Use use) {
  LARGE_INTEGER size = {};
  if (!GetFileSizeEx(file, &size) || size.QuadPart <= 0 || size.QuadPart >= 0xFFFFFFFFll) return false;
  HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (!mapping) return false;
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  if (view) {
    use(view, uint32_t(size.QuadPart));
    UnmapViewOfFile(view);
  }
  CloseHandle(mapping);
  return view != nullptr;
}

}  // namespace tmy_stringlist
