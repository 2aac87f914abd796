// TmyStringList: an owning list of TmyString with a change event.
#pragma once

#include <cstdint>

#include "foundation/myContainers.h"
#include "foundation/myString.h"
#include "framework/myEvent.h"

class TmyStringList : public TmyList {
 public:
  TmyEvent<TmyStringList*> OnChange;

  TmyStringList(uint32_t initialCount = 0, uint32_t maxCount = 0);
  ~TmyStringList() override;

  // Removes and deletes the string; fires the change event; returns null.
  void* Delete(uint32_t index) override;
  // Stores a heap copy of the string (index past the end appends) and fires the change event;
  // returns the index, or -1 when the list is full.
  virtual int Insert(const TmyString& s, uint32_t index = kAppend);
  int Add(const TmyString& s) { return Insert(s, kAppend); }

  // The string at index, for reading: empty items share one object, so an item is changed
  // through SetItem only. A shared empty string past the end.
  const TmyString* Item(uint32_t index) const;
  bool SetItem(uint32_t index, const TmyString& s);
  void Sort();
  bool LoadFromFile(const TmyString& path);
  bool SaveToFile(const TmyString& path, bool append);
  void SetText(const char* bytes, uint32_t length);
  uint32_t GetText(char* buffer, uint32_t size) const;
  int Find(const char* text, int length, uint32_t first = 0, uint32_t last = 0xFFFFFFFFu) const;
  int AddSorted(const TmyString& s);
  TmyString GetCommaText() const;
  void SetCommaText(TmyString text);
  void RemoveDuplicates();

 private:
  void Changed() { OnChange(this); }
  void SortRange(int low, int high);
};
