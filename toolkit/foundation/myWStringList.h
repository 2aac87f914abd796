// TmyWStringList: the UTF-16 twin of TmyStringList (no change event), with UTF-16 text files
// without byte-order mark, every string followed by CR LF.
#pragma once

#include <cstdint>

#include "foundation/myContainers.h"
#include "foundation/myString.h"

class TmyWStringList : public TmyList {
 public:
  TmyWStringList(uint32_t initialCount = 0, uint32_t maxCount = 0);
  ~TmyWStringList() override;

  // Removes and deletes the string; returns null.
  void* Delete(uint32_t index) override;
  // Stores a heap copy that shares the string's text (index past the end appends); returns the
  // index, or -1 when the list is full.
  virtual int Insert(const TmyWString& s, uint32_t index = kAppend);
  int Add(const TmyWString& s) { return Insert(s, kAppend); }

  // The string at index, for reading: empty items share one object, so an item is changed
  // through SetItem only. A shared empty string past the end.
  const TmyWString* Item(uint32_t index) const;
  bool SetItem(uint32_t index, const TmyWString& s);
  void Clear();
  void Sort();
  // Binary search of a sorted list; length -1 matches whole strings only, a shorter length
  // finds a string that begins with that many characters. -1 when none.
  int Find(const wchar_t* text, int length, uint32_t first = 0, uint32_t last = 0xFFFFFFFFu) const;
  int AddSorted(const TmyWString& s);
  TmyWString GetCommaText() const;
  void SetCommaText(TmyWString text);
  void RemoveDuplicates();
  // Appends one string per line; CR LF, a lone CR and a lone LF each end a line.
  void SetText(const wchar_t* text, uint32_t count);
  // Every string followed by CR LF, cut at size characters (no terminator); the characters of
  // that text within the size. A null buffer only measures.
  uint32_t GetText(wchar_t* buffer, uint32_t size) const;
  bool LoadFromFile(const TmyWString& path);
  bool SaveToFile(const TmyWString& path, bool append);

 private:
  TmyWString* Raw(uint32_t index) const { return static_cast<TmyWString*>(TmyList::Item(index)); }
  void SortRange(int low, int high);
};
