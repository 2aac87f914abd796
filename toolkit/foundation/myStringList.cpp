#include "foundation/myStringList.h"

#include <windows.h>

#include <cstring>

namespace {

TmyString* Raw(const TmyList* list, uint32_t index) {
  return static_cast<TmyString*>(list->TmyList::Item(index));
}

}  // namespace

TmyStringList::TmyStringList(uint32_t initialCount, uint32_t maxCount)
    : TmyList(initialCount, maxCount) {
  RegisterType(this, 'R', "StringList");
}

TmyStringList::~TmyStringList() {
  OnChange.Clear();
  for (uint32_t i = 0; i < Count(); ++i) TmyString::Delete(Raw(this, i));
  size_ = 0;
}

void* TmyStringList::Delete(uint32_t index) {
  if (index >= Count()) return nullptr;
  TmyString::Delete(static_cast<TmyString*>(TmyList::Delete(index)));
  Changed();
  return nullptr;
}

// A string the full list refuses is deleted again.
int TmyStringList::Insert(const TmyString& s, uint32_t index) {
  auto* copy = new TmyString(s);
  int at = TmyList::Insert(copy, index);
  if (at < 0) {
    TmyString::Delete(copy);
    return -1;
  }
  Changed();
  return at;
}

TmyString* TmyStringList::Item(uint32_t index) const {
  static TmyString empty;
  return index < Count() ? Raw(this, index) : &empty;
}

bool TmyStringList::SetItem(uint32_t index, const TmyString& s) {
  if (index >= Count()) return false;
  *Raw(this, index) = s;
  return true;
}

void TmyStringList::SortRange(int low, int high) {
  while (low < high) {
    TmyString pivot = *Raw(this, uint32_t((low + high) / 2));
    int i = low, j = high;
    while (i <= j) {
      while (Raw(this, uint32_t(i))->Compare(pivot) < 0) ++i;
      while (Raw(this, uint32_t(j))->Compare(pivot) > 0) --j;
      if (i <= j) {
        Exchange(uint32_t(i), uint32_t(j));
        ++i;
        --j;
      }
    }
    if (low < j) SortRange(low, j);
    low = i;
  }
}

void TmyStringList::Sort() {
  if (Count() < 2) return;
  SortRange(0, int(Count()) - 1);
  Changed();
}

bool TmyStringList::LoadFromFile(const TmyString& path) {
  SetCount(0);
  HANDLE file = CreateFileA(path.CStr(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = false;
  DWORD size = GetFileSize(file, nullptr);
  if (size != INVALID_FILE_SIZE && size > 0) {
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping) {
      const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
      if (view) {
        SetText(static_cast<const char*>(view), size);
        UnmapViewOfFile(view);
        ok = true;
      }
      CloseHandle(mapping);
    }
  }
  CloseHandle(file);
  return ok;
}

bool TmyStringList::SaveToFile(const TmyString& path, bool append) {
  HANDLE file = CreateFileA(path.CStr(), GENERIC_WRITE, 0, nullptr,
                            append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  SetFilePointer(file, 0, nullptr, FILE_END);
  bool ok = true;
  for (uint32_t i = 0; i < Count() && ok; ++i) {
    const TmyString* s = Raw(this, i);
    DWORD done;
    ok = WriteFile(file, s->CStr(), s->Length(), &done, nullptr) && done == s->Length() &&
         WriteFile(file, "\r\n", 2, &done, nullptr) && done == 2;
  }
  CloseHandle(file);
  return ok;
}

void TmyStringList::SetText(const char* bytes, uint32_t length) {
  uint32_t p = 0;
  while (p < length) {
    uint32_t e = p;
    while (e < length && bytes[e] != '\r' && bytes[e] != '\n') ++e;
    auto* line = new TmyString(bytes + p, e - p);
    if (TmyList::Insert(line, kAppend) < 0) TmyString::Delete(line);
    if (e < length && bytes[e] == '\r' && e + 1 < length && bytes[e + 1] == '\n')
      p = e + 2;
    else
      p = e + 1;
  }
  Changed();
}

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
  if (Count() == 0) return -1;
  if (last > Count() - 1) last = Count() - 1;
  uint32_t n = length < 0 ? uint32_t(strlen(text)) + 1 : uint32_t(length);
  int low = first < Count() ? int(first) : 0, high = int(last);
  while (high >= low) {
    int middle = (low + high) / 2;
    const TmyString* s = Raw(this, uint32_t(middle));
    uint32_t limit = n < s->Length() + 1 ? n : s->Length() + 1;
    int c = strncmp(text, s->CStr(), limit);
    if (c < 0)
      high = middle - 1;
    else if (c > 0)
      low = middle + 1;
    else
      return middle;
  }
  return -1;
}

int TmyStringList::AddSorted(const TmyString& s) {
  int low = 0, high = int(Count()) - 1;
  while (high >= low) {
    int middle = (low + high) / 2;
    int c = s.Compare(*Raw(this, uint32_t(middle)));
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
  Changed();
  return low;
}

TmyString TmyStringList::GetCommaText() const {
  if (Count() == 1 && Raw(this, 0)->Length() == 0) return TmyString("\"\"");
  TmyString r;
  for (uint32_t i = 0; i < Count(); ++i) {
    if (i) r += ',';
    r += Raw(this, i)->Quoted('"');
  }
  return r;
}

void TmyStringList::SetCommaText(TmyString text) {
  SetCount(0);
  uint32_t lead = 0;
  while (lead < text.Length() && static_cast<unsigned char>(text.CStr()[lead]) <= 32) ++lead;
  text.DeleteLeft(lead);
  while (text.Length()) {
    TmyString item;
    if (text.CStr()[0] == '"') {
      item = text.TakeQuoted('"');
    } else {
      int comma = text.IndexOf(',');
      if (comma < 0) {
        item = text;
        text = "";
      } else {
        item = text.Mid(0, uint32_t(comma));
        text.DeleteLeft(uint32_t(comma));
      }
    }
    Insert(item, kAppend);
    text.Trim();
    if (text.Length() && text.CStr()[0] == ',') {
      text.DeleteLeft(1);
      text.Trim();
      if (text.Length() == 0) Insert(TmyString(), kAppend);
    }
    text.Trim();
  }
  Changed();
}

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
