/*
 * Wraps one open registry key, key_, which is the base of every read, write, listing and deletion.
 * SetRoot and OpenKey replace key_ only after the new key opens, and they close the old one. A
 * failed open therefore leaves the object on its previous key. Reads fall back to the caller's
 * default, or 0, on any failure; writes report success as a bool.
 */
#include "foundation/myRegistry.h"

#include <cstdlib>

TmyRegistry::TmyRegistry(HKEY root, REGSAM access) {
  RegisterType(this, 'C', "Registry");
  HKEY key;
  // An empty sub key path opens a second handle to the root itself, which Close later releases; on
  // failure key_ stays null.
  if (RegOpenKeyExA(root, "", 0, access, &key) == ERROR_SUCCESS) key_ = key;
}

TmyRegistry::~TmyRegistry() { Close(); }

bool TmyRegistry::SetRoot(HKEY root, REGSAM access) {
  HKEY key;
  if (RegOpenKeyExA(root, "", 0, access, &key) != ERROR_SUCCESS) return false;
  Close();
  key_ = key;
  return true;
}

bool TmyRegistry::OpenKey(TmyString path, bool create, REGSAM access) {
  HKEY key;
  // The path is resolved against the current key, so successive calls descend from wherever the
  // object points.
  LONG err = RegOpenKeyExA(key_, path.CStr(), 0, access, &key);
  if (err == ERROR_SUCCESS) {
    Close();
    key_ = key;
    return true;
  }
  Trace(this, 0, "Key %s not opened, err=%d", path.CStr(), int(err));
  // Creation is tried only after the open failed, and that failure is traced even when creation
  // then succeeds.
  if (create) {
    err = RegCreateKeyExA(key_, path.CStr(), 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr,
                          &key, nullptr);
    if (err == ERROR_SUCCESS) {
      Close();
      key_ = key;
      return true;
    }
    Trace(this, 0, "Key %s not created, err=%d", path.CStr(), int(err));
  }
  return false;
}

bool TmyRegistry::Close() {
  // A second call finds key_ null and does nothing more; the result is always true.
  if (key_) RegCloseKey(key_);
  key_ = nullptr;
  return true;
}

bool TmyRegistry::KeyExists(TmyString path) {
  HKEY key;
  if (RegOpenKeyExA(key_, path.CStr(), 0, READ_CONTROL, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

TmyRegistry* TmyRegistry::OpenSubKey(TmyString path, bool create, REGSAM access) {
  // The new object starts on a READ_CONTROL handle to this key. OpenKey closes that handle when
  // the sub key opens; on failure, deleting the object closes it.
  auto* sub = new TmyRegistry(key_, READ_CONTROL);
  if (!sub->OpenKey(path, create, access)) {
    delete sub;
    return nullptr;
  }
  return sub;
}

int TmyRegistry::ReadInt(TmyString name, int defaultValue) {
  DWORD type = 0, value = 0, size = sizeof value;
  // A value of any other type, such as text holding digits, gives the default and is not
  // converted.
  if (RegQueryValueExA(key_, name.CStr(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD)
    return defaultValue;
  return int(value);
}

TmyString TmyRegistry::ReadString(TmyString name, TmyString defaultValue) {
  TmyString buffer(16);
  DWORD size = buffer.Capacity();
  LONG err = RegQueryValueExA(key_, name.CStr(), nullptr, nullptr,
                              reinterpret_cast<BYTE*>(buffer.At(0)), &size);
  // ERROR_MORE_DATA leaves the needed byte count in size, so a buffer of that size is made and the
  // value read again; if the second read fails, the default is returned.
  if (err == ERROR_MORE_DATA) {
    TmyString larger{int(size)};
    size = larger.Capacity();
    if (RegQueryValueExA(key_, name.CStr(), nullptr, nullptr,
                         reinterpret_cast<BYTE*>(larger.At(0)), &size) != ERROR_SUCCESS)
      return defaultValue;
    buffer = larger;
  } else if (err != ERROR_SUCCESS) {
    return defaultValue;
  }
  // The text ends with the bytes the registry returned (a value without a terminator, such as a
  // REG_DWORD, must not pick up stale bytes after it), and binary data at its first zero byte.
  if (size < buffer.Capacity()) *buffer.At(size) = 0;
  // The length is counted up to the first zero byte, since size may already include the
  // terminator.
  buffer.UpdateLength();
  return buffer;
}

bool TmyRegistry::WriteInt(TmyString name, int value) {
  DWORD v = DWORD(value);
  return RegSetValueExA(key_, name.CStr(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v),
                        sizeof v) == ERROR_SUCCESS;
}

bool TmyRegistry::WriteString(TmyString name, TmyString value) {
  return RegSetValueExA(key_, name.CStr(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.CStr()),
                        value.Length() + 1) == ERROR_SUCCESS;
}

uint32_t TmyRegistry::ReadBinary(TmyString name, void* buffer, uint32_t size, DWORD* type) {
  // A buffer too small for the value also gives 0, so 0 does not tell a missing value from a large
  // one.
  DWORD got = size;
  if (RegQueryValueExA(key_, name.CStr(), nullptr, type, static_cast<BYTE*>(buffer), &got) !=
      ERROR_SUCCESS)
    return 0;
  return got;
}

bool TmyRegistry::WriteBinary(TmyString name, const void* data, uint32_t size, DWORD type) {
  return RegSetValueExA(key_, name.CStr(), 0, type, static_cast<const BYTE*>(data), size) ==
         ERROR_SUCCESS;
}

bool TmyRegistry::ValueExists(TmyString name) {
  // With no data buffer and no size, the query only tests whether the value exists.
  return RegQueryValueExA(key_, name.CStr(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

bool TmyRegistry::DeleteValue(TmyString name) {
  return RegDeleteValueA(key_, name.CStr()) == ERROR_SUCCESS;
}

// A sub key that cannot be deleted (for lack of rights) ends the loop instead of being retried
// forever; the final deletion then reports the failure.
LONG TmyRegistry::DeleteKey(TmyString path) {
  HKEY opened;
  if (RegOpenKeyExA(key_, path.CStr(), 0, KEY_ENUMERATE_SUB_KEYS, &opened) == ERROR_SUCCESS) {
    char* name = static_cast<char*>(malloc(16384));  // heap: the recursion may run deep
    for (; name;) {
      DWORD length = 16384;
      // Index 0 every time: each deletion removes the first sub key, so the next one moves up into
      // that place.
      if (RegEnumKeyExA(opened, 0, name, &length, nullptr, nullptr, nullptr, nullptr) !=
          ERROR_SUCCESS)
        break;
      // The recursive call resolves its path against key_, so key_ is pointed at the opened key
      // for that call and restored afterwards.
      HKEY held = key_;
      key_ = opened;
      LONG err = DeleteKey(TmyString(name, length));
      key_ = held;
      if (err != ERROR_SUCCESS) break;
    }
    free(name);
    RegCloseKey(opened);
  }
  return RegDeleteKeyA(key_, path.CStr());
}

LONG TmyRegistry::GetKeyNames(TmyStringList* list) {
  char name[256];
  LONG err;
  for (DWORD i = 0;; ++i) {
    DWORD length = sizeof name;
    err = RegEnumKeyExA(key_, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    // The loop ends only on an error; running past the last key gives ERROR_NO_MORE_ITEMS, which
    // is what a complete listing returns.
    if (err != ERROR_SUCCESS) return err;
    list->Insert(TmyString(name, length), TmyList::kAppend);
  }
}

LONG TmyRegistry::GetValueNames(TmyStringList* list) {
  char name[32768];
  LONG err;
  for (DWORD i = 0;; ++i) {
    DWORD length = sizeof name;
    err = RegEnumValueA(key_, i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (err != ERROR_SUCCESS) return err;
    // length holds the name's length without its terminator, and that is the count TmyString
    // receives.
    list->Insert(TmyString(name, length), TmyList::kAppend);
  }
}
