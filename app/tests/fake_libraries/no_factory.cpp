// A library without the CreateInstance export.
#include <windows.h>

extern "C" __declspec(dllexport) int NotTheFactory() { return 0; }
