// TmyRegistry: a cursor on one open registry key with typed reads and writes.
#pragma once

#include <windows.h>

#include <cstdint>

#include "foundation/myObject.h"
#include "foundation/myStringList.h"

class TmyRegistry : public TmyObject {
 public:
  TmyRegistry(HKEY root, REGSAM access);
  ~TmyRegistry() override;

  bool SetRoot(HKEY key, REGSAM access);
  bool OpenKey(TmyString path, bool create, REGSAM access);
  bool Close();
  bool KeyExists(TmyString path);
  // A new object on the sub key; null when it cannot be opened. The caller owns it.
  TmyRegistry* OpenSubKey(TmyString path, bool create, REGSAM access);

  int ReadInt(TmyString name, int defaultValue);
  TmyString ReadString(TmyString name, TmyString defaultValue);
  bool WriteInt(TmyString name, int value);
  bool WriteString(TmyString name, TmyString value);
  uint32_t ReadBinary(TmyString name, void* buffer, uint32_t size, DWORD* type);
  bool WriteBinary(TmyString name, const void* data, uint32_t size, DWORD type);
  bool ValueExists(TmyString name);
  bool DeleteValue(TmyString name);
  // Deletes the sub key with all its sub keys; returns the Win32 error of the final deletion.
  LONG DeleteKey(TmyString path);
  LONG GetKeyNames(TmyStringList* list);
  LONG GetValueNames(TmyStringList* list);

  HKEY GetKey() const { return key_; }

 private:
  HKEY key_ = nullptr;
};
