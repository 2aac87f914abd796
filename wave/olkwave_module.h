// The library's object factory, shared by the DLL export and the tests.
#pragma once

#include "olkwave/olkwave.h"

namespace olkwave {

BOOL CreateObject(DWORD classId, void** object);

}  // namespace olkwave
