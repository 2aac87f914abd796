// The receiver library's enumerator interface (class id VORLIK_ID_DEVICE_ENUMERATOR): it has
// enumerated the receivers when it is handed out. Released, never deleted.
#pragma once

#include "device/vorlik_api.h"

class IVORLIKDeviceEnumerator {
 public:
  virtual BOOL Release() = 0;    // frees the enumerator at once
  virtual BOOL Enumerate() = 0;  // searches the receivers again, at most 32
  virtual UINT32 GetCount() = 0;
  // Copies one record; a bad index or a null record: ERROR_INVALID_PARAMETER.
  virtual BOOL GetDeviceInfo(UINT32 index, VORLIK_DEVICE_INFO* info) = 0;

 protected:
  ~IVORLIKDeviceEnumerator() = default;
};
