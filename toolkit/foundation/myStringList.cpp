/*
 * Implements TmyStringList, an owning list of string copies built on TmyList. Insert and the text
 * loaders store items made by NewItem, and Delete and the destructor free them with DeleteItem, so
 * the one shared empty item is stored by many positions but never freed. Most changes fire
 * OnChange through Changed after the base list has been updated. Text, comma text and files are
 * converted line by line, with CRLF after every line.
 */
#include "foundation/myStringList.h"

#include <windows.h>

#include <cstring>

#include "foundation/myStringListOps.h"

namespace {

using tmy_stringlist::DeleteItem;
using tmy_stringlist::NewItem;

// Reads the stored pointer through the base list's Item, so there is no shared-empty fallback;
// every caller checks the index first.
TmyString* Raw(const TmyList* list, uint32_t index) { return tmy_stringlist::At<TmyString>(*list, index); }

}  // namespace

TmyStringList::TmyStringList(uint32_t initialCount, uint32_t maxCount)
    : TmyList(initialCount, maxCount) {
  RegisterType(this, 'R', "StringList");
}

TmyStringList::~TmyStringList() {
  // Items below are freed directly rather than through Delete, so no change event fires while the
  // list is destroyed.
  OnChange.Clear();
  // DeleteItem skips the shared empty item, which many positions may point to.
  for (uint32_t i = 0; i < Count(); ++i) DeleteItem(Raw(this, i));
  // The count is cleared once the strings are freed, so the base list keeps no pointers to them.
  size_ = 0;
}

void* TmyStringList::Delete(uint32_t index) {
  if (index >= Count()) return nullptr;
  // The base Delete hands back the removed pointer, which this list owns and frees here.
  DeleteItem(static_cast<TmyString*>(TmyList::Delete(index)));
  Changed();
  return nullptr;
}

// A string the full list refuses is deleted again.
int TmyStringList::Insert(const TmyString& s, uint32_t index) {
  // An empty untagged string is not copied: it becomes the shared empty item.
  TmyString* copy = NewItem(s);
  int at = TmyList::Insert(copy, index);
  if (at < 0) {
    DeleteItem(copy);
    return -1;
  }
  Changed();
  return at;
}

const TmyString* TmyStringList::Item(uint32_t index) const {
  return index < Count() ? Raw(this, index) : tmy_stringlist::SharedEmptyItem<TmyString>();
}

bool TmyStringList::SetItem(uint32_t index, const TmyString& s) {
  if (index >= Count()) return false;
  // A shared empty item is replaced rather than assigned, so the other empty lines stay empty; no
  // change event fires here.
  tmy_stringlist::SetItem(*this, index, s);
  return true;
}

void TmyStringList::SortRange(int low, int high) { tmy_stringlist::SortRange<TmyString>(*this, low, high); }

void TmyStringList::Sort() {
  if (Count() < 2) return;
  // Sorting a list of 0 or 1 strings is skipped, and so is its change event.
  SortRange(0, int(Count()) - 1);
  Changed();
}

bool TmyStringList::LoadFromFile(const TmyString& path) {
  // Cleared before the open, so a missing, empty or unmappable file leaves the list empty and
  // returns false.
  SetCount(0);
  HANDLE file = CreateFileA(path.CStr(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool ok = tmy_stringlist::UseMappedFile(
      file, [this](const void* bytes, uint32_t size) { SetText(static_cast<const char*>(bytes), size); });
  CloseHandle(file);
  return ok;
}

bool TmyStringList::SaveToFile(const TmyString& path, bool append) {
  HANDLE file = CreateFileA(path.CStr(), GENERIC_WRITE, 0, nullptr,
                            append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // With CREATE_ALWAYS the file is already empty, so this seek only matters when appending.
  SetFilePointer(file, 0, nullptr, FILE_END);
  bool ok = true;
  for (uint32_t i = 0; i < Count() && ok; ++i) {
    const TmyString* s = Raw(this, i);
    DWORD done;
    // A short write counts as a failure, which ends the loop and leaves the lines written so far
    // in the file.
    ok = WriteFile(file, s->CStr(), s->Length(), &done, nullptr) && done == s->Length() &&
         WriteFile(file, "\r\n", 2, &done, nullptr) && done == 2;
  }
  CloseHandle(file);
  return ok;
}

// Appends one item per line. CRLF, a lone CR or a lone LF ends a line, and a final terminator adds
// no empty line, so "a\r\nb\n\nc\n" gives "a", "b", "", "c", while "x\n\ry" gives "x", "", "y".
void TmyStringList::SetText(const char* bytes, uint32_t length) {
  uint32_t p = 0;
  while (p < length) {
    uint32_t e = p;
    while (e < length && bytes[e] != '\r' && bytes[e] != '\n') ++e;
    TmyString* line = NewItem(TmyString(bytes + p, e - p));
    // When the list is full, the line is freed and dropped, and parsing goes on.
    if (TmyList::Insert(line, kAppend) < 0) DeleteItem(line);
    if (e < length && bytes[e] == '\r' && e + 1 < length && bytes[e + 1] == '\n')
      p = e + 2;
    else
      p = e + 1;
  }
  Changed();
}

// Writes each line followed by CRLF, cut at size bytes, with no terminator, and returns the bytes
// written. For lines "ab" and "c", a size of 10 gives 7 bytes and a size of 3 gives "ab\r". A null
// buffer only counts, but size still limits the count.
uint32_t TmyStringList::GetText(char* buffer, uint32_t size) const {
  uint32_t total = 0, room = size;
  for (uint32_t i = 0; i < Count(); ++i) {
    const TmyString* s = Raw(this, i);
    uint32_t n = s->Length();
    if (room < n) {
      if (buffer) memcpy(buffer + total, s->CStr(), room);
      return total + room;
    }
    if (buffer) memcpy(buffer + total, s->CStr(), n);
    total += n;
    if (room == n) return total;
    if (buffer) buffer[total] = '\r';
    if (room == n + 1) return total + 1;
    if (buffer) buffer[total + 1] = '\n';
    total += 2;
    room -= n + 2;
  }
  return total;
}

int TmyStringList::Find(const char* text, int length, uint32_t first, uint32_t last) const {
  return tmy_stringlist::Find<TmyString>(*this, text, length, first, last);
}

int TmyStringList::AddSorted(const TmyString& s) {
  bool found;
  // On a duplicate, at is the equal string's index, and the copy is inserted before it.
  const int at = tmy_stringlist::SortedPlace(*this, s, &found);
  Insert(s, uint32_t(at));
  if (!found) Changed();
  return at;
}

// A string a"b is written as "a""b", with commas between items.
TmyString TmyStringList::GetCommaText() const { return tmy_stringlist::CommaText<TmyString>(*this); }

// One change event per item, and one more at the end.
void TmyStringList::SetCommaText(TmyString text) {
  SetCount(0);
  tmy_stringlist::SplitCommaText(text, [this](const TmyString& item) { Insert(item, kAppend); });
  Changed();
}

// Compares neighbours only, so only a sorted list loses all its duplicates; each Delete fires its
// own event before the final one.
void TmyStringList::RemoveDuplicates() {
  if (Count() < 2) return;
  bool removed = false;
  for (uint32_t i = Count() - 1; i >= 1; --i)
    if (*Raw(this, i) == *Raw(this, i - 1)) {
      Delete(i);
      removed = true;
    }
  if (removed) Changed();
}
