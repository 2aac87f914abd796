// The receiver library's enumerator interface (class id VORLIK_ID_DEVICE_ENUMERATOR) comes with
// the library's public header; it has enumerated the receivers when it is handed out.
#pragma once

#include "device/vorlik_api.h"
