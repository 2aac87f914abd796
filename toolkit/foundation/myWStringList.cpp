/*
 * Keeps a list of heap-allocated UTF-16 strings on the pointer list TmyList, with the
 * tmy_stringlist helpers doing allocation, sorting, searching and comma text. Insert stores a copy
 * and the overridden Delete frees it, so every removal path, Clear through SetCount included,
 * releases its string. SetText splits raw text into lines and GetText joins them back with CR LF.
 * The file methods move that same text through a mapped file or WriteFile.
 */
#include "foundation/myWStringList.h"

#include <windows.h>

#include <cstring>
#include <initializer_list>

#include "foundation/myStringListOps.h"

TmyWStringList::TmyWStringList(uint32_t initialCount, uint32_t maxCount)
    : TmyList(initialCount, maxCount) {
  RegisterType(this, 'R', "StringList");
}

TmyWStringList::~TmyWStringList() { Clear(); }

// SetCount removes through the virtual Delete, which deletes each string.
void TmyWStringList::Clear() { SetCount(0); }

void* TmyWStringList::Delete(uint32_t index) {
  // Only an index inside the list reaches the base Delete; any other index does nothing. The
  // result is always null because the string is freed here and cannot be handed back.
  if (index < Count()) tmy_stringlist::DeleteItem(static_cast<TmyWString*>(TmyList::Delete(index)));
  return nullptr;
}

int TmyWStringList::Insert(const TmyWString& s, uint32_t index) {
  TmyWString* copy = tmy_stringlist::NewItem(s);
  int at = TmyList::Insert(copy, index);
  // A full list makes the base Insert give -1, and the copy is then freed rather than leaked.
  if (at < 0) tmy_stringlist::DeleteItem(copy);
  return at;
}

const TmyWString* TmyWStringList::Item(uint32_t index) const {
  // Raw is reached only under the bounds check, so no index past the end touches the base list.
  return index < Count() ? Raw(index) : tmy_stringlist::SharedEmptyItem<TmyWString>();
}

bool TmyWStringList::SetItem(uint32_t index, const TmyWString& s) {
  if (index >= Count()) return false;
  tmy_stringlist::SetItem(*this, index, s);
  return true;
}

void TmyWStringList::SortRange(int low, int high) {
  tmy_stringlist::SortRange<TmyWString>(*this, low, high);
}

void TmyWStringList::Sort() {
  // High is an inclusive index: five items sort 0..4. Fewer than two items need no sorting.
  if (Count() >= 2) SortRange(0, int(Count()) - 1);
}

int TmyWStringList::Find(const wchar_t* text, int length, uint32_t first, uint32_t last) const {
  return tmy_stringlist::Find<TmyWString>(*this, text, length, first, last);
}

int TmyWStringList::AddSorted(const TmyWString& s) {
  bool found;
  // The found flag is not used, so an equal string is inserted again next to its twin and
  // duplicates are kept.
  const int at = tmy_stringlist::SortedPlace(*this, s, &found);
  Insert(s, uint32_t(at));
  return at;
}

TmyWString TmyWStringList::GetCommaText() const { return tmy_stringlist::CommaText<TmyWString>(*this); }

void TmyWStringList::SetCommaText(TmyWString text) {
  // Clearing first makes the comma text replace the list instead of adding to it.
  Clear();
  tmy_stringlist::SplitCommaText(text, [this](const TmyWString& item) { Insert(item, kAppend); });
}

void TmyWStringList::RemoveDuplicates() {
  // Walking from the end means a deletion never shifts items that are still to be compared. Only
  // neighbours are compared, so only a sorted list loses every duplicate. For a,a,b: i=2 keeps b,
  // and i=1 deletes the second a.
  for (uint32_t i = Count(); i-- > 1;)
    if (*Raw(i) == *Raw(i - 1)) Delete(i);
}

void TmyWStringList::SetText(const wchar_t* text, uint32_t count) {
  uint32_t p = 0;
  while (p < count) {
    uint32_t e = p;
    while (e < count && text[e] != L'\r' && text[e] != L'\n') ++e;
    Insert(TmyWString(text + p, e - p), kAppend);
    // CR LF is skipped as one break and any other break as one character. For "ab\r\ncd", e=2 and
    // p jumps to 4. A break at the very end adds no empty line because the loop stops at count.
    p = (e + 1 < count && text[e] == L'\r' && text[e + 1] == L'\n') ? e + 2 : e + 1;
  }
}

uint32_t TmyWStringList::GetText(wchar_t* buffer, uint32_t size) const {
  static const wchar_t kEnd[2] = {L'\r', L'\n'};
  uint32_t total = 0;
  for (uint32_t i = 0; i < Count() && total < size; ++i) {
    const TmyWString* s = Raw(i);
    for (const wchar_t* part : {s->CStr(), kEnd}) {
      uint32_t n = part == kEnd ? 2 : s->Length();
      // Each part is cut to the room left. With size 5 and "abc","d", "abc" takes 3, CR LF takes
      // 2, and the loop stops at total 5 before "d".
      if (n > size - total) n = size - total;
      if (buffer) memcpy(buffer + total, part, n * sizeof(wchar_t));
      total += n;
    }
  }
  return total;
}

bool TmyWStringList::LoadFromFile(const TmyWString& path) {
  Clear();
  HANDLE file = CreateFileW(path.CStr(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // An odd last byte is not used.
  const bool ok = tmy_stringlist::UseMappedFile(file, [this](const void* bytes, uint32_t size) {
    // The size is in bytes and is halved to characters. Because Clear ran first, a failed open or
    // map leaves the list empty.
    SetText(static_cast<const wchar_t*>(bytes), size / 2);
  });
  CloseHandle(file);
  return ok;
}

bool TmyWStringList::SaveToFile(const TmyWString& path, bool append) {
  HANDLE file = CreateFileW(path.CStr(), GENERIC_WRITE, 0, nullptr,
                            append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER zero = {};
  // With append the lines follow the existing contents; with CREATE_ALWAYS the file is empty, so
  // its end is its start.
  bool ok = SetFilePointerEx(file, zero, nullptr, FILE_END) != 0;
  static const wchar_t kEnd[2] = {L'\r', L'\n'};
  for (uint32_t i = 0; i < Count() && ok; ++i) {
    const TmyWString* s = Raw(i);
    DWORD done;
    DWORD bytes = s->Length() * sizeof(wchar_t);
    // A short or failed write ends the loop with false, and the lines already written stay in the
    // file.
    ok = WriteFile(file, s->CStr(), bytes, &done, nullptr) && done == bytes &&
         WriteFile(file, kEnd, sizeof kEnd, &done, nullptr) && done == sizeof kEnd;
  }
  CloseHandle(file);
  return ok;
}
