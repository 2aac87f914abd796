#include "foundation/myWStringList.h"

#include <windows.h>

#include <cstring>
#include <cwchar>
#include <initializer_list>

TmyWStringList::TmyWStringList(uint32_t initialCount, uint32_t maxCount)
    : TmyList(initialCount, maxCount) {
  RegisterType(this, 'R', "StringList");
}

TmyWStringList::~TmyWStringList() { Clear(); }

// SetCount removes through the virtual Delete, which deletes each string.
void TmyWStringList::Clear() { SetCount(0); }

void* TmyWStringList::Delete(uint32_t index) {
  if (index < Count()) delete static_cast<TmyWString*>(TmyList::Delete(index));
  return nullptr;
}

int TmyWStringList::Insert(const TmyWString& s, uint32_t index) {
  auto* copy = new TmyWString(s);
  int at = TmyList::Insert(copy, index);
  if (at < 0) delete copy;
  return at;
}

TmyWString* TmyWStringList::Item(uint32_t index) const {
  static TmyWString empty;
  return index < Count() ? Raw(index) : &empty;
}

bool TmyWStringList::SetItem(uint32_t index, const TmyWString& s) {
  if (index >= Count()) return false;
  *Raw(index) = s;
  return true;
}

void TmyWStringList::SortRange(int low, int high) {
  while (low < high) {
    TmyWString pivot = *Raw(uint32_t((low + high) / 2));
    int i = low, j = high;
    while (i <= j) {
      while (*Raw(uint32_t(i)) < pivot) ++i;
      while (*Raw(uint32_t(j)) > pivot) --j;
      if (i <= j) Exchange(uint32_t(i++), uint32_t(j--));
    }
    if (low < j) SortRange(low, j);
    low = i;
  }
}

void TmyWStringList::Sort() {
  if (Count() >= 2) SortRange(0, int(Count()) - 1);
}

int TmyWStringList::Find(const wchar_t* text, int length, uint32_t first, uint32_t last) const {
  if (Count() == 0) return -1;
  if (last > Count() - 1) last = Count() - 1;
  uint32_t n = length < 0 ? uint32_t(wcslen(text)) + 1 : uint32_t(length);
  int low = first < Count() ? int(first) : 0, high = int(last);
  while (high >= low) {
    int middle = (low + high) / 2;
    const TmyWString* s = Raw(uint32_t(middle));
    uint32_t limit = n < s->Length() + 1 ? n : s->Length() + 1;
    int c = wcsncmp(text, s->CStr(), limit);
    if (c < 0)
      high = middle - 1;
    else if (c > 0)
      low = middle + 1;
    else
      return middle;
  }
  return -1;
}

int TmyWStringList::AddSorted(const TmyWString& s) {
  int low = 0, high = int(Count()) - 1;
  while (high >= low) {
    int middle = (low + high) / 2;
    int c = wcscmp(s.CStr(), Raw(uint32_t(middle))->CStr());
    if (c == 0) {
      Insert(s, uint32_t(middle));
      return middle;
    }
    if (c < 0)
      high = middle - 1;
    else
      low = middle + 1;
  }
  Insert(s, uint32_t(low));
  return low;
}

TmyWString TmyWStringList::GetCommaText() const {
  TmyWString r;
  for (uint32_t i = 0; i < Count(); ++i) {
    if (i) r += L',';
    r += Raw(i)->Quoted(L'"');
  }
  return r;
}

void TmyWStringList::SetCommaText(TmyWString text) {
  Clear();
  uint32_t lead = 0;
  while (lead < text.Length() && text.CStr()[lead] <= 32) ++lead;
  text.DeleteLeft(lead);
  while (text.Length()) {
    TmyWString item;
    if (text.CStr()[0] == L'"') {
      item = text.TakeQuoted(L'"');
    } else {
      int comma = text.IndexOf(L',');
      if (comma < 0) {
        item = text;
        text = L"";
      } else {
        item = text.Mid(0, uint32_t(comma));
        text.DeleteLeft(uint32_t(comma));
      }
    }
    Insert(item, kAppend);
    text.Trim();
    if (text.Length() && text.CStr()[0] == L',') {
      text.DeleteLeft(1);
      text.Trim();
      if (text.Length() == 0) Insert(TmyWString(), kAppend);
    }
    text.Trim();
  }
}

void TmyWStringList::RemoveDuplicates() {
  for (uint32_t i = Count(); i-- > 1;)
    if (*Raw(i) == *Raw(i - 1)) Delete(i);
}

void TmyWStringList::SetText(const wchar_t* text, uint32_t count) {
  uint32_t p = 0;
  while (p < count) {
    uint32_t e = p;
    while (e < count && text[e] != L'\r' && text[e] != L'\n') ++e;
    Insert(TmyWString(text + p, e - p), kAppend);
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
  bool ok = false;
  LARGE_INTEGER size = {};
  // The whole 64-bit size: a file of 4 GB or more cannot be held and is refused, not cut.
  if (GetFileSizeEx(file, &size) && size.QuadPart > 0 && size.QuadPart < 0xFFFFFFFFll) {
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping) {
      const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      if (view) {
        SetText(static_cast<const wchar_t*>(view), uint32_t(size.QuadPart / 2));
        UnmapViewOfFile(view);
        ok = true;
      }
      CloseHandle(mapping);
    }
  }
  CloseHandle(file);
  return ok;
}

bool TmyWStringList::SaveToFile(const TmyWString& path, bool append) {
  HANDLE file = CreateFileW(path.CStr(), GENERIC_WRITE, 0, nullptr,
                            append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER zero = {};
  bool ok = SetFilePointerEx(file, zero, nullptr, FILE_END) != 0;
  static const wchar_t kEnd[2] = {L'\r', L'\n'};
  for (uint32_t i = 0; i < Count() && ok; ++i) {
    const TmyWString* s = Raw(i);
    DWORD done;
    DWORD bytes = s->Length() * sizeof(wchar_t);
    ok = WriteFile(file, s->CStr(), bytes, &done, nullptr) && done == bytes &&
         WriteFile(file, kEnd, sizeof kEnd, &done, nullptr) && done == sizeof kEnd;
  }
  CloseHandle(file);
  return ok;
}
